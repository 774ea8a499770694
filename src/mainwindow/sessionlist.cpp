#include "mainwindow/sessionlist.h"

#include "chat/chatformat.h"
#include "mainwindow/palette.h"
#include "media/avatars.h"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace {
QString elided(const QString &text, int limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit - 1) + QChar(0x2026);
}
} // namespace

QString sessionListSignature(const QMap<int, SessionEntry> &sessions, int currentSessionId, const QSet<int> &draftMarks)
{
    // Texts go in with their length, so that no name or message can pass for a separator.
    const auto field = [](const QString &text) { return QString::number(text.size()) + QLatin1Char(':') + text; };
    QString signature;
    const QChar bar = QLatin1Char('|');
    for (const SessionEntry &entry : sessions) {
        signature += QString::number(entry.id) + bar + field(entry.visitorName) + bar + field(entry.lastMessage) + bar +
                     QString::number(entry.unread) + bar + field(entry.avatarKey);
        if (draftMarks.contains(entry.id))
            signature += QStringLiteral("|draft");
        signature += QLatin1Char(';');
    }
    signature += QStringLiteral("#cur=") + QString::number(currentSessionId);
    return signature;
}

QString sessionRowName(const QString &visitorName)
{
    if (visitorName.isEmpty())
        return QStringLiteral("未知访客");
    return elided(visitorName, 14);
}

QString sessionRowLastMessage(const QString &lastMessage)
{
    if (lastMessage.isEmpty())
        return QStringLiteral("暂无消息");
    QString text = lastMessage;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return elided(text, 17);
}

bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId)
{
    return entry.unread > 0 && entry.id != currentSessionId;
}

QString unreadBadgeText(int unread)
{
    return QString::number(qMin(unread, 99));
}

int sessionBadgeCount(const SessionEntry &entry, int currentSessionId, qint64 newestVisitorId, qint64 readMark)
{
    if (readMark == kMarkedUnread)
        return qMax(entry.unread, 1);
    if (entry.id == currentSessionId || entry.unread <= 0)
        return 0;
    if (readMark > 0 && newestVisitorId <= readMark)
        return 0;
    return entry.unread;
}

qint64 newestVisitorMessageId(const QList<ChatMessage> &messages)
{
    qint64 newest = 0;
    for (const ChatMessage &message : messages) {
        if (!isOwnMessage(message))
            newest = qMax(newest, message.id);
    }
    return newest;
}

QByteArray readStateJson(const QMap<int, qint64> &marks)
{
    QJsonObject object;
    for (auto it = marks.constBegin(); it != marks.constEnd(); ++it)
        object.insert(QString::number(it.key()), double(it.value()));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QMap<int, qint64> readStateFromJson(const QByteArray &json)
{
    QMap<int, qint64> marks;
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        bool ok = false;
        const int sid = it.key().toInt(&ok);
        const double mark = it.value().toDouble(0);
        // Ids are integers well inside a double's exact range; anything else is not ours.
        if (!ok || sid <= 0 || mark != double(qint64(mark)) || (mark <= 0 && qint64(mark) != kMarkedUnread))
            continue;
        marks.insert(sid, qint64(mark));
    }
    return marks;
}

qint64 visitorWaitingSince(const QList<ChatMessage> &messages)
{
    // From the end back to the agent's last confirmed message, so the cost is the unanswered tail.
    const auto replyOnItsWay = [](const ChatMessage &message) {
        return isOwnMessage(message) && message.id <= 0 && !message.sendFailed;
    };
    qint64 since = -1;
    for (int i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &message = messages.at(i);
        if (replyOnItsWay(message))
            return -1;
        if (isOwnMessage(message)) {
            if (message.id > 0)
                break;
            continue;
        }
        since = message.createdAt;
    }
    // Copies on their way sort before the site's messages but were written after them.
    for (const ChatMessage &message : messages) {
        if (message.id > 0)
            break;
        if (replyOnItsWay(message))
            return -1;
    }
    return since;
}

SessionWaiting sessionWaiting(qint64 since, const QDateTime &now, int warnMinutes, int urgentMinutes)
{
    SessionWaiting waiting;
    if (since < 0)
        return waiting;
    const qint64 waited = qMax<qint64>(0, now.toSecsSinceEpoch() - since);
    const qint64 minutes = waited / 60;
    waiting.text = QStringLiteral("等待 %1 分钟").arg(minutes);
    if (minutes >= urgentMinutes)
        waiting.colour = CsPalette::waitUrgent;
    else if (minutes >= warnMinutes)
        waiting.colour = CsPalette::waitWarn;
    else
        waiting.colour = CsPalette::statusIdle;
    waiting.refreshMs = int((60 - waited % 60) * 1000);
    return waiting;
}

QString waitingCountText(int waiting)
{
    if (waiting <= 0)
        return QString();
    return QStringLiteral("%1 人等待").arg(waiting);
}

QList<int> sessionOrder(const QMap<int, SessionEntry> &sessions, const QMap<int, qint64> &latestActivity,
                        const QString &order)
{
    QList<int> ids = sessions.keys();
    if (order != QLatin1String("activity"))
        return ids;
    std::stable_sort(ids.begin(), ids.end(), [&latestActivity](int a, int b) {
        return latestActivity.value(a, -1) > latestActivity.value(b, -1);
    });
    return ids;
}

SessionEntry sessionFromSite(const QJsonObject &object)
{
    SessionEntry entry;
    entry.id = object.value(QLatin1String("id")).toInt();
    entry.visitorName = object.value(QLatin1String("visitor_name")).toString();
    entry.lastMessage = object.value(QLatin1String("last_msg")).toString();
    entry.unread = object.value(QLatin1String("unread")).toInt();
    entry.avatarKey = defaultAvatarKey(entry.visitorName.isEmpty() ? QString::number(entry.id) : entry.visitorName);
    return entry;
}

QString plainTextToolTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

QWidget *createSessionRow(const SessionEntry &entry, bool showBadge, bool showDraft, QWidget *parent)
{
    auto *row = new QWidget(parent);
    row->setObjectName(QStringLiteral("sessionRow"));
    row->setStyleSheet(QStringLiteral("background:transparent;"));
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(12, 8, 10, 8);
    rowLayout->setSpacing(10);

    auto *avatar = new QLabel(row);
    avatar->setObjectName(QStringLiteral("sessionAvatar"));
    avatar->setFixedSize(42, 42);
    avatar->setStyleSheet(QStringLiteral("background:transparent;"));
    avatar->setPixmap(
        avatarPixmap(entry.avatarKey.isEmpty() ? defaultAvatarKey(entry.visitorName) : entry.avatarKey, 42));
    rowLayout->addWidget(avatar);

    auto *textColumn = new QVBoxLayout;
    textColumn->setSpacing(5);
    // Names and messages come from visitors: never markup.
    auto *name = new QLabel(sessionRowName(entry.visitorName), row);
    name->setObjectName(QStringLiteral("sessionName"));
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("color:#191919;font-size:14px;font-weight:500;background:transparent;"));
    name->setMaximumWidth(158);
    textColumn->addWidget(name);
    auto *lastLine = new QHBoxLayout;
    lastLine->setSpacing(3);
    int lastWidth = 158;
    if (showDraft) {
        auto *mark = new QLabel(QStringLiteral("[草稿]"), row);
        mark->setObjectName(QStringLiteral("sessionDraftMark"));
        mark->setTextFormat(Qt::PlainText);
        mark->setStyleSheet(QStringLiteral("color:%1;font-size:12px;background:transparent;")
                                .arg(QLatin1String(CsPalette::statusFailed)));
        lastLine->addWidget(mark);
        lastWidth -= mark->sizeHint().width() + lastLine->spacing();
    }
    auto *last = new QLabel(sessionRowLastMessage(entry.lastMessage), row);
    last->setObjectName(QStringLiteral("sessionLastMessage"));
    last->setTextFormat(Qt::PlainText);
    last->setStyleSheet(QStringLiteral("color:#9a9a9a;font-size:12px;background:transparent;"));
    last->setMaximumWidth(lastWidth);
    lastLine->addWidget(last);
    lastLine->addStretch();
    textColumn->addLayout(lastLine);
    rowLayout->addLayout(textColumn, 1);

    QLabel *waiting = nullptr;
    if (!entry.waitingText.isEmpty()) {
        name->setMaximumWidth(120);
        last->setMaximumWidth(120);
        waiting = new QLabel(entry.waitingText, row);
        waiting->setObjectName(QStringLiteral("sessionWaiting"));
        waiting->setStyleSheet(
            QStringLiteral("color:%1;font-size:11px;background:transparent;").arg(entry.waitingColour));
    }
    QLabel *badge = nullptr;
    if (showBadge) {
        badge = new QLabel(unreadBadgeText(entry.unread), row);
        badge->setObjectName(QStringLiteral("sessionBadge"));
        badge->setFixedSize(20, 20);
        badge->setAlignment(Qt::AlignCenter);
        badge->setStyleSheet(QStringLiteral(
            "QLabel{background:#fa5151;color:#fff;border-radius:10px;font-size:11px;font-weight:bold;}"));
    }
    if (waiting) {
        auto *side = new QVBoxLayout;
        side->setSpacing(4);
        side->addWidget(waiting, 0, Qt::AlignRight | Qt::AlignTop);
        if (badge)
            side->addWidget(badge, 0, Qt::AlignRight | Qt::AlignBottom);
        else
            side->addStretch();
        rowLayout->addLayout(side);
    } else if (badge) {
        rowLayout->addWidget(badge, 0, Qt::AlignRight | Qt::AlignVCenter);
    } else {
        // The labels stop at their maximum width; without this the layout would spread the spare
        // width between avatar and text and push the row to the right.
        rowLayout->addStretch();
    }

    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QList<QWidget *> children = row->findChildren<QWidget *>();
    for (QWidget *child : children)
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    return row;
}

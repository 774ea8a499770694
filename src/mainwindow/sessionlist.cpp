#include "mainwindow/sessionlist.h"

#include "chat/chatformat.h"
#include "mainwindow/palette.h"
#include "media/avatars.h"

#include <QHBoxLayout>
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

QString sessionListSignature(const QMap<int, SessionEntry> &sessions, int currentSessionId)
{
    // Texts go in with their length, so that no name or message can pass for a separator.
    const auto field = [](const QString &text) { return QString::number(text.size()) + QLatin1Char(':') + text; };
    QString signature;
    const QChar bar = QLatin1Char('|');
    for (const SessionEntry &entry : sessions) {
        signature += QString::number(entry.id) + bar + field(entry.visitorName) + bar + field(entry.lastMessage) + bar +
                     QString::number(entry.unread) + bar + field(entry.avatarKey) + QLatin1Char(';');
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

QWidget *createSessionRow(const SessionEntry &entry, bool showBadge, QWidget *parent)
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
    auto *last = new QLabel(sessionRowLastMessage(entry.lastMessage), row);
    last->setObjectName(QStringLiteral("sessionLastMessage"));
    last->setTextFormat(Qt::PlainText);
    last->setStyleSheet(QStringLiteral("color:#9a9a9a;font-size:12px;background:transparent;"));
    last->setMaximumWidth(158);
    textColumn->addWidget(last);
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

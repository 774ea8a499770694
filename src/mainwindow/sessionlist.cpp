#include "mainwindow/sessionlist.h"

#include "media/avatars.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>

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

    if (showBadge) {
        auto *badge = new QLabel(unreadBadgeText(entry.unread), row);
        badge->setObjectName(QStringLiteral("sessionBadge"));
        badge->setFixedSize(20, 20);
        badge->setAlignment(Qt::AlignCenter);
        badge->setStyleSheet(QStringLiteral(
            "QLabel{background:#fa5151;color:#fff;border-radius:10px;font-size:11px;font-weight:bold;}"));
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

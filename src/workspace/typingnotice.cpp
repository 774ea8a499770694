/*
 * Sends the site typing notices for the current session. Each input change reports at once and
 * restarts one idle timer, whose timeout reports that typing stopped. With no session selected
 * nothing is sent.
 */
#include "workspace/typingnotice.h"

#include "client/siteapi.h"
#include "workspace/conversations.h"

#include <QTimer>

TypingNotice::TypingNotice(SiteApi *site, Conversations *conversations, std::function<QString()> agentKey,
                           QObject *parent)
    : QObject(parent)
    , m_site(site)
    , m_conversations(conversations)
    , m_agentKey(std::move(agentKey))
    , m_idle(new QTimer(this))
{
    m_idle->setObjectName(QStringLiteral("typingIdleTimer"));
    m_idle->setSingleShot(true);
    m_idle->setInterval(kIdleMs);
    connect(m_idle, &QTimer::timeout, this, &TypingNotice::onIdle);
}

void TypingNotice::inputChanged(const QString &text)
{
    const int sid = m_conversations->currentSessionId();
    if (sid == 0)
        return;
    m_site->sendTyping(m_agentKey(), sid, !text.trimmed().isEmpty());
    // start() restarts a running timer: changes at 0 and 2000 ms give one timeout, at 4500 ms.
    m_idle->start();
}

void TypingNotice::onIdle()
{
    const int sid = m_conversations->currentSessionId();
    if (sid != 0)
        m_site->sendTyping(m_agentKey(), sid, false);
}

#pragma once

#include <QObject>
#include <QString>

#include <functional>

class Conversations;
class QTimer;
class SiteApi;

// Tells the visitor's page whether the agent is typing: at every change of the input, and
// "stopped" once no key came for a while. Both go to the session selected at that moment.
class TypingNotice : public QObject
{
    Q_OBJECT
public:
    // `agentKey` is asked as each notice goes out.
    TypingNotice(SiteApi *site, Conversations *conversations, std::function<QString()> agentKey,
                 QObject *parent = nullptr);

    static constexpr int kIdleMs = 2500;

    // The input holds `text` now; blank text is no typing.
    void inputChanged(const QString &text);

private:
    void onIdle();

    SiteApi *m_site = nullptr;
    Conversations *m_conversations = nullptr;
    std::function<QString()> m_agentKey;
    QTimer *m_idle = nullptr;
};

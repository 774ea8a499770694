#pragma once

#include "workspace/heldpoll.h"

#include <QDateTime>
#include <QObject>

#include <functional>

class Desktop;
class QTimer;
class SiteApi;

// The poll loop of a binding: one poll on its way at a time, the next one scheduled on the
// desktop's clock after each answer (later after failures in a row), a poll that waits sent at
// once when the network comes back or the machine woke up, and one sent at once behind a reply
// that filled the site's page. What a reply says is for whoever
// listens to `replied`.
class PollLoop : public QObject
{
    Q_OBJECT
public:
    // `key` is asked for the agent key as each poll goes out.
    PollLoop(SiteApi *site, Desktop *desktop, std::function<QString()> key, QObject *parent = nullptr);
    ~PollLoop() override;

    // Polls now, unless a poll is on its way; while held, once the hold ends.
    void start();
    // The replies merge into histories still being read from disk: no poll until they are in.
    void setHeld(bool held);
    // The network is back or the clock check ran: a poll that waits goes now if it is due; a held
    // poll on its way goes again when the network is back or its hold should be over.
    void wake(bool networkBack);

    // Where the first poll starts: the cursor a run before this one kept, 0 without one.
    void setCursor(qint64 cursor) { m_cursor = cursor; }

    bool inFlight() const { return m_inFlight; }
    // What the next poll asks for messages after: the last good reply's cursor, 0 before one.
    qint64 cursor() const { return m_cursor; }
    // Failed polls in a row.
    int failures() const { return m_failures; }
    // When the last good reply came in; invalid before one.
    QDateTime lastGoodPoll() const { return m_lastGood; }
    // The site's answers were cut short too often: the 2 s rhythm for the rest of the binding.
    bool heldPollsGivenUp() const { return m_rhythm.givenUp(); }

signals:
    // A poll went out.
    void started();
    // The poll on its way is unanswered for longer than a reply takes after its hold; it goes on
    // waiting.
    void slow();
    // The loop schedules its next poll only after these return.
    void replied(const PollReply &reply);
    void failed(const QString &err, int failures);
    // The handlers of a good reply have returned: what it brought is merged and its files asked for.
    void taken(qint64 cursor);

private:
    void onAnswer(bool ok, const PollReply &reply, const QString &err);
    void scheduleNext(int delayMs);

    SiteApi *m_site = nullptr;
    Desktop *m_desktop = nullptr;
    std::function<QString()> m_key;
    QTimer *m_slowTimer = nullptr;
    bool m_inFlight = false;
    bool m_held = false;
    bool m_startWhenReleased = false;
    int m_timerId = 0;
    QDateTime m_dueAt;
    int m_failures = 0;
    qint64 m_cursor = 0;
    QDateTime m_lastGood;
    HeldPollRhythm m_rhythm;
    // What the poll on its way asked the site to hold, and when it went.
    PollHold m_asked;
    QDateTime m_sentAt;
    int m_pollNumber = 0;
};

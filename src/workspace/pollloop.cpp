#include "workspace/pollloop.h"

#include "client/csclient.h"
#include "client/siteapi.h"
#include "platform/desktop.h"
#include "workspace/pollrhythm.h"

#include <QPointer>
#include <QTimer>

PollLoop::PollLoop(SiteApi *site, Desktop *desktop, std::function<QString()> key, QObject *parent)
    : QObject(parent)
    , m_site(site)
    , m_desktop(desktop)
    , m_key(std::move(key))
    , m_slowTimer(new QTimer(this))
{
    m_slowTimer->setObjectName(QStringLiteral("pollSlowTimer"));
    m_slowTimer->setSingleShot(true);
    connect(m_slowTimer, &QTimer::timeout, this, [this] {
        if (m_inFlight)
            emit slow();
    });
}

PollLoop::~PollLoop()
{
    if (m_timerId != 0)
        m_desktop->cancel(m_timerId);
}

void PollLoop::start()
{
    if (m_inFlight)
        return;
    if (m_held) {
        m_startWhenReleased = true;
        return;
    }
    m_inFlight = true;
    m_asked = m_rhythm.nextHold();
    m_sentAt = m_desktop->now();
    m_slowTimer->start(m_asked.waitMs + CsClientTuning::slowReplyMs);
    emit started();
    // An answer after this loop is gone, or after another poll took this one's place, goes nowhere.
    const int number = ++m_pollNumber;
    m_site->poll(
        m_key(), m_cursor,
        [loop = QPointer<PollLoop>(this), number](bool ok, const PollReply &reply, const QString &err) {
            if (loop && loop->m_pollNumber == number)
                loop->onAnswer(ok, reply, err);
        },
        m_asked);
}

void PollLoop::setHeld(bool held)
{
    m_held = held;
    if (!held && m_startWhenReleased) {
        m_startWhenReleased = false;
        start();
    }
}

void PollLoop::wake(bool networkBack)
{
    // A held poll may sit on a connection that died with the network or in the machine's sleep,
    // for as long as its hold and time-out: a new one from the same cursor takes its place.
    if (m_inFlight && m_asked.waitMs > 0 &&
        (networkBack || pollOverdue(m_sentAt.addMSecs(m_asked.waitMs), m_desktop->now()))) {
        m_inFlight = false;
        start();
        return;
    }
    // A poll on its way answers by itself; without a waiting one nobody polls at all.
    if (m_inFlight || m_timerId == 0)
        return;
    if (!networkBack && !pollOverdue(m_dueAt, m_desktop->now()))
        return;
    m_desktop->cancel(m_timerId);
    m_timerId = 0;
    start();
}

void PollLoop::onAnswer(bool ok, const PollReply &reply, const QString &err)
{
    m_slowTimer->stop();
    int delayMs = 0;
    if (ok) {
        m_failures = 0;
        m_lastGood = m_desktop->now();
        m_cursor = reply.cursor;
        delayMs = m_rhythm.takeAnswer(m_asked, reply, m_sentAt.msecsTo(m_lastGood));
        emit replied(reply);
        emit taken(reply.cursor);
    } else {
        ++m_failures;
        delayMs = pollDelayMs(m_failures);
        emit failed(err, m_failures);
    }
    m_inFlight = false;
    // More waits at the site behind a full page; after a restart the newest would wait behind the
    // whole backlog, a page every two seconds.
    if (ok && pollPageFull(int(reply.messages.size()))) {
        if (m_timerId != 0)
            m_desktop->cancel(m_timerId);
        m_timerId = 0;
        start();
        return;
    }
    scheduleNext(delayMs);
}

void PollLoop::scheduleNext(int delayMs)
{
    // One loop only: whatever was scheduled before is void.
    if (m_timerId != 0)
        m_desktop->cancel(m_timerId);
    m_dueAt = m_desktop->now().addMSecs(delayMs);
    m_timerId = m_desktop->schedule(delayMs, this, [this] {
        m_timerId = 0;
        start();
    });
}

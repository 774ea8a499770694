#include "workspace/heldpoll.h"

#include "workspace/pollrhythm.h"

#include <QtGlobal>

QString heldPollsGivenUpNotice()
{
    return QStringLiteral("服务器不支持长连接，改为每 2 秒轮询");
}

int holdWaitMs(qint64 siteMaxMs)
{
    return int(qBound<qint64>(0, siteMaxMs, kLongestHoldMs));
}

bool answerCutShort(int waitMs, qint64 tookMs, bool nothingNew)
{
    // A quarter: far from what a loaded site or a slow line take off a hold that did run out.
    return waitMs > 0 && nothingNew && tookMs < waitMs / 4;
}

PollHold HeldPollRhythm::nextHold() const
{
    // Without a state version the site would answer at once anyway.
    if (m_givenUp || m_waitMs <= 0 || !m_sv)
        return PollHold();
    return PollHold{m_waitMs, m_sv};
}

int HeldPollRhythm::takeAnswer(const PollHold &asked, const PollReply &reply, qint64 tookMs)
{
    const bool nothingNew = reply.messages.isEmpty() && reply.sv == asked.sv;
    const bool cutShort = answerCutShort(asked.waitMs, tookMs, nothingNew);
    m_cutShortInRow = cutShort ? m_cutShortInRow + 1 : 0;
    if (m_cutShortInRow >= kCutShortAnswersToGiveUp)
        m_givenUp = true;
    m_waitMs = holdWaitMs(reply.pollWaitMaxMs);
    m_sv = reply.sv;
    // A site past its number of holds answers at once too: the 2 s rhythm until it holds again.
    if (cutShort || nextHold().waitMs <= 0)
        return pollDelayMs(0);
    return int(qBound<qint64>(0, kShortestPollGapMs - tookMs, kShortestPollGapMs));
}

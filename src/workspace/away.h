#pragma once

#include <QtGlobal>

// How long the agent has been gone: since their last input in the program's windows, or since the
// last anywhere in the session (-1: not known) when that is sooner.
inline qint64 agentIdleMs(qint64 sinceProgramInputMs, qint64 sessionIdleMs)
{
    return sessionIdleMs < 0 ? sinceProgramInputMs : qMin(sinceProgramInputMs, sessionIdleMs);
}

// When to look again after a check found the agent idle for `idleMs` of the `limitMs` allowed.
inline int awayCheckDelayMs(qint64 idleMs, qint64 limitMs)
{
    // A second at least: a clock that went back must not turn this into a busy loop.
    return int(qBound<qint64>(1000, limitMs - idleMs, limitMs));
}

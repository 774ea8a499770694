#pragma once

#include <QtGlobal>

// How long the whole desktop session has gone without keyboard or mouse input, where the platform
// tells it: the screensaver service over D-Bus on Linux, GetLastInputInfo on Windows.
class IdleSource
{
public:
    // Milliseconds since the last input anywhere in the session; -1 when the platform does not say.
    // A locked or blanked screen counts as idle for as long as anyone can tell.
    static qint64 sessionIdleMs();
};

#pragma once

#include <QString>

// Starting with the desktop session, in the tray: an XDG autostart entry on Linux, the Run key
// of the current user on Windows.
namespace Autostart {

bool isEnabled();
// False when the entry could not be written or removed.
bool setEnabled(bool enabled);
// The Linux entry's path (empty elsewhere); the tests read it.
QString entryPath();

} // namespace Autostart

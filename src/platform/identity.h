#pragma once

#include <QString>

// The one name the program goes by. The Chinese form is also the application name, so it names
// the data folder (stored files depend on it) and, on X11, the windows' class.
namespace Identity {
inline QString displayName()
{
    return QStringLiteral("Korvanesti在线客服");
}
inline QString englishName()
{
    return QStringLiteral("Korvanesti Customer Service");
}
// The desktop entry's file name without ".desktop", the icon's theme name and the program's.
inline QString desktopId()
{
    return QStringLiteral("korvanesti-cs");
}
} // namespace Identity

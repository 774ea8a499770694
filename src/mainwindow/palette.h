#pragma once

#include <QLatin1String>
#include <QString>

// Colours and style texts that more than one place of the workbench uses.

// The accent green of buttons, selections and focus rings. A plain literal, so that it joins the
// style sheet literals around it at compile time.
#define CS_ACCENT_GREEN "#07c160"

namespace CsPalette {
// Colours of the status line and the status dot.
inline constexpr QLatin1String statusIdle("#9a9a9a");
inline constexpr QLatin1String statusConnected("#2e9e4f");
inline constexpr QLatin1String statusFailed("#e53935");

// The tray icon's tool tip, also the title of the window's own balloons.
inline QString trayToolTip(const QString &appName)
{
    return appName + QStringLiteral("客服端");
}

// The status line under the navigation bar in one of the status colours.
inline QString statusLineStyle(QLatin1String colour)
{
    return QStringLiteral("font-size:11px;color:%1;background:transparent;").arg(colour);
}

// The round status dot; without the hover ring while the site cannot be reached.
inline QString statusDotStyle(const QString &colour, bool hoverRing = true)
{
    QString style =
        QStringLiteral("QPushButton{background:%1;border:2px solid #4a4a4a;border-radius:7px;}").arg(colour);
    if (hoverRing)
        style += QStringLiteral("QPushButton:hover{border-color:#fff;}");
    return style;
}
} // namespace CsPalette

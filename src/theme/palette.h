#pragma once

#include <QLatin1String>
#include <QString>
#include <QWidget>

// Colours and style texts that more than one place of the workbench uses.

// The accent green of buttons, selections and focus rings. A plain literal, so that it joins the
// style sheet literals around it at compile time.
#define CS_ACCENT_GREEN "#07c160"

namespace CsPalette {
// Colours of the status line and the status dot. Not constexpr: clang counts QLatin1String's
// strlen as a run-time call.
inline const QLatin1String statusIdle("#9a9a9a");
inline const QLatin1String statusConnected("#2e9e4f");
inline const QLatin1String statusFailed("#e53935");
// A visitor waiting for an answer, waiting long, and too long. Dark enough for 3:1 on every row
// background of the list, the selected row's #c9c9c9 included.
inline const QLatin1String waitCalm("#636363");
inline const QLatin1String waitWarn("#934f00");
inline const QLatin1String waitUrgent("#b3261e");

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

// Sets a style sheet the widget does not have already: even the same sheet again polishes the
// widget anew, which the status line and dot would pay at every poll.
inline void applyStyle(QWidget *widget, const QString &styleSheet)
{
    if (widget->styleSheet() != styleSheet)
        widget->setStyleSheet(styleSheet);
}

// The round status dot; without the hover ring while the site cannot be reached.
inline QString statusDotStyle(const QString &colour, bool hoverRing = true)
{
    QString style = QStringLiteral("QPushButton{background:%1;border:2px solid #4a4a4a;border-radius:7px;}"
                                   "QPushButton:focus{border-color:" CS_ACCENT_GREEN ";}")
                        .arg(colour);
    if (hoverRing)
        style += QStringLiteral("QPushButton:hover{border-color:#fff;}");
    return style;
}

// The white popup menu style shared by the status menu and the session menu.
inline const QString &popupMenuStyle()
{
    static const QString style =
        QStringLiteral("QMenu{background:#ffffff;border:1px solid #e6e6e6;border-radius:8px;padding:6px;}"
                       "QMenu::item{padding:9px 28px 9px 14px;color:#1a1a1a;font-size:13px;border-radius:5px;}"
                       "QMenu::item:selected{background:#e8f7ee;color:" CS_ACCENT_GREEN ";}"
                       "QMenu::indicator{width:14px;height:14px;border:1px solid #d0d0d0;border-radius:7px;}"
                       "QMenu::indicator:checked{background:" CS_ACCENT_GREEN ";border-color:" CS_ACCENT_GREEN ";}"
                       "QMenu::separator{height:1px;background:#eeeeee;margin:5px 8px;}");
    return style;
}
} // namespace CsPalette

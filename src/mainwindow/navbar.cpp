/*
 * Builds the narrow dark column of navigation buttons. The layout stacks avatar, sessions,
 * settings and work from the top, while a stretch pushes the quit button and status dot to the
 * bottom. The badge floats outside the layout. No clicks are connected here, and the colours and
 * icons set are only starting values; the widgets are kept in members for other code to use. Icons
 * come from navIcon(), drawn once during construction.
 */
#include "mainwindow/navbar.h"

#include "mainwindow/frameicons.h"
#include "theme/palette.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

NavBar::NavBar(bool hasTray, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("navBar"));
    // The 42 px buttons are centred in this width with 9 px free on either side.
    setFixedWidth(60);
    // This rule also matches the badge, because QLabel is a QFrame; the badge's own sheet
    // overrides the background.
    setStyleSheet(QStringLiteral("QFrame{background:#2e2e2e;border:none;}"));
    auto *navLayout = new QVBoxLayout(this);
    navLayout->setContentsMargins(0, 24, 0, 16);
    navLayout->setSpacing(12);
    navLayout->setAlignment(Qt::AlignHCenter);

    avatarButton = new QPushButton(this);
    avatarButton->setObjectName(QStringLiteral("avatarButton"));
    avatarButton->setFixedSize(38, 38);
    avatarButton->setCursor(Qt::PointingHandCursor);
    avatarButton->setToolTip(QStringLiteral("点击修改我的头像"));
    // The radius is half of 38, which makes a circle. The accent colour is joined in by literal
    // concatenation, so CS_ACCENT_GREEN has to be a string literal. The focus rule stands after
    // the hover rule and wins when both apply.
    avatarButton->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;border-radius:19px;}"
                                               "QPushButton:hover{border:2px solid " CS_ACCENT_GREEN ";}"
                                               // A round ring would lie under the round picture.
                                               "QPushButton:focus{border:2px solid #ffffff;border-radius:6px;}"));
    navLayout->addWidget(avatarButton, 0, Qt::AlignHCenter);
    navLayout->addSpacing(12);

    sessionsButton = new QPushButton(this);
    sessionsButton->setObjectName(QStringLiteral("sessionsButton"));
    sessionsButton->setFixedSize(42, 42);
    sessionsButton->setCursor(Qt::PointingHandCursor);
    sessionsButton->setToolTip(QStringLiteral("会话"));
    // Drawn as active, in white, to stand out on the green background; the other icons start grey.
    sessionsButton->setIcon(QIcon(navIcon(QStringLiteral("chat"), true)));
    sessionsButton->setIconSize(QSize(26, 26));
    sessionsButton->setStyleSheet(
        QStringLiteral("QPushButton{background:" CS_ACCENT_GREEN
                       ";border:none;border-radius:8px;}QPushButton:hover{background:#09ad56;}"
                       "QPushButton:focus{border:2px solid #ffffff;}"));
    navLayout->addWidget(sessionsButton, 0, Qt::AlignHCenter);

    settingsButton = new QPushButton(this);
    settingsButton->setObjectName(QStringLiteral("settingsButton"));
    settingsButton->setFixedSize(42, 42);
    settingsButton->setCursor(Qt::PointingHandCursor);
    settingsButton->setToolTip(QStringLiteral("设置"));
    // navIcon() has no case for "settings"; the name falls through to its default, the gear.
    settingsButton->setIcon(QIcon(navIcon(QStringLiteral("settings"), false)));
    settingsButton->setIconSize(QSize(26, 26));
    settingsButton->setStyleSheet(QStringLiteral(
        "QPushButton{background:transparent;border:none;border-radius:8px;}QPushButton:hover{background:#3a3a3a;}"
        "QPushButton:focus{border:2px solid #ffffff;}"));
    navLayout->addWidget(settingsButton, 0, Qt::AlignHCenter);

    workButton = new QPushButton(this);
    workButton->setObjectName(QStringLiteral("workButton"));
    workButton->setFixedSize(42, 42);
    workButton->setCursor(Qt::PointingHandCursor);
    workButton->setToolTip(QStringLiteral("我的工作"));
    workButton->setIcon(QIcon(navIcon(QStringLiteral("work"), false)));
    workButton->setIconSize(QSize(26, 26));
    // Copied from the settings button, so that button's sheet must be set first. Later changes to
    // it do not carry over.
    workButton->setStyleSheet(settingsButton->styleSheet());
    navLayout->addWidget(workButton, 0, Qt::AlignHCenter);

    navLayout->addStretch(1);

    quitButton = new QPushButton(this);
    quitButton->setObjectName(QStringLiteral("quitButton"));
    quitButton->setFixedSize(42, 42);
    quitButton->setCursor(Qt::PointingHandCursor);
    quitButton->setToolTip(QStringLiteral("退出"));
    quitButton->setIcon(QIcon(navIcon(QStringLiteral("quit"), false)));
    quitButton->setIconSize(QSize(22, 22));
    quitButton->setStyleSheet(QStringLiteral(
        "QPushButton{background:transparent;border:none;border-radius:8px;}QPushButton:hover{background:#3a3a3a;}"
        "QPushButton:focus{border:2px solid #ffffff;}"));
    // Shown only when there is no tray. A hidden widget takes no room in the layout, so the status
    // dot keeps its place at the bottom.
    quitButton->setVisible(!hasTray);
    navLayout->addWidget(quitButton, 0, Qt::AlignHCenter);

    statusDot = new QPushButton(this);
    statusDot->setObjectName(QStringLiteral("statusDot"));
    statusDot->setFixedSize(14, 14);
    statusDot->setCursor(Qt::PointingHandCursor);
    statusDot->setToolTip(QStringLiteral("点击切换工作状态"));
    // The dot starts grey until a real status is applied through the same style function.
    statusDot->setStyleSheet(CsPalette::statusDotStyle(QStringLiteral("#8a8a8a")));
    navLayout->addWidget(statusDot, 0, Qt::AlignHCenter);

    // Placed by whoever shows it.
    badge = new QLabel(this);
    badge->setObjectName(QStringLiteral("navBadge"));
    // The fixed size and the 9 px radius below belong together: half of 18 gives a full circle.
    badge->setFixedSize(18, 18);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(
        QStringLiteral("QLabel{background:#fa5151;color:#fff;border-radius:9px;font-size:10px;font-weight:bold;}"));
    badge->hide();
    // Keeps the badge above its siblings, so it can overlap a button's corner without being
    // covered.
    badge->raise();
}

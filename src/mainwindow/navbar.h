#pragma once

#include <QFrame>

class QLabel;
class QPushButton;

// The dark bar at the window's left: the agent's avatar, the sessions, settings and "我的工作" entries, the
// way out when there is no tray, and the work status dot.
class NavBar : public QFrame
{
    Q_OBJECT
public:
    // Without a tray the bar offers "退出"; the tray menu has it otherwise.
    explicit NavBar(bool hasTray, QWidget *parent = nullptr);

    QPushButton *avatarButton = nullptr;
    QPushButton *sessionsButton = nullptr;
    QPushButton *settingsButton = nullptr;
    QPushButton *workButton = nullptr;
    QPushButton *quitButton = nullptr;
    QPushButton *statusDot = nullptr;
    // Not in the layout: whenever it shows, it sits on the avatar's corner.
    QLabel *badge = nullptr;
};

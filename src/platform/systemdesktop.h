#pragma once

#include "platform/desktop.h"

#include <QHash>
#include <QPointer>

#ifdef CS_HAVE_DBUS
#include "platform/dbusnotifier.h"
#endif

#include <memory>

class GlobalHotkey;
class QTimer;

// Where a file picker opens: the user's Pictures folder for a filter of pictures only, else the
// home folder; a suggested bare name is placed there.
QString pickerStartPath(const QString &filter, const QString &suggested);

// The real desktop: Qt's menus, dialogs and timers, the tray's balloons, the taskbar (FlashWindowEx
// on Windows, the desktop's attention request elsewhere) and the system's sound output.
class SystemDesktop : public Desktop
{
public:
    SystemDesktop() = default;
    ~SystemDesktop() override;
    SystemDesktop(const SystemDesktop &) = delete;
    SystemDesktop &operator=(const SystemDesktop &) = delete;

    QAction *runMenu(QMenu *menu, const QPoint &globalPos) override;
    int execDialog(QDialog &dialog) override;
    int ask(QWidget *parent, const Question &question) override;
    QString openFileName(QWidget *parent, const QString &caption, const QString &filter) override;
    QString saveFileName(QWidget *parent, const QString &caption, const QString &suggested,
                         const QString &filter) override;
    bool openUrl(const QUrl &url) override;
    QRect screenArea() override;
    QDateTime now() override;
    int schedule(int delayMs, QObject *context, std::function<void()> call) override;
    void cancel(int scheduledId) override;
    void setWakeHandler(std::function<void(bool networkBack)> handler) override;
    qint64 sessionIdleMs() override;
    void showNotification(QSystemTrayIcon *tray, const QString &title, const QString &text,
                          QSystemTrayIcon::MessageIcon icon, int ms, int sessionId = 0) override;
    bool hasSystemTray() override;
    void setNotificationHandler(std::function<void(int sessionId)> activated) override;
#ifdef CS_HAVE_DBUS
    // The bus whose notification service is asked (the session bus unless a test names another).
    void useNotificationBus(const QDBusConnection &bus);
#endif
    void flashTaskbar(QWidget *window, bool on) override;
    void playSound(const QString &path) override;
    bool setGlobalShortcut(const QKeySequence &sequence, std::function<void()> activated, QString *error) override;

private:
    void onNotificationActivated(int sessionId);
#ifdef CS_HAVE_DBUS
    DBusNotifier *notifier();
    std::unique_ptr<DBusNotifier> m_notifier;
#endif
    QString notificationIconPath();
    std::function<void(int)> m_notificationHandler;
    std::function<void(bool)> m_wakeHandler;
    QPointer<QObject> m_wakeSources;
    QPointer<QSystemTrayIcon> m_connectedTray;
    int m_balloonSessionId = 0;
    QString m_iconPath;

    // Made at the first request, a child of the application: its Windows side needs the
    // application to the end.
    QPointer<GlobalHotkey> m_hotkey;
    std::function<void()> m_hotkeyActivated;

    // Shared with the timers, which may outlive this desktop along with their context.
    std::shared_ptr<QHash<int, QTimer *>> m_timers = std::make_shared<QHash<int, QTimer *>>();
    int m_lastId = 0;
};

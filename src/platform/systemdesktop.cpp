/*
 * Carries out the program's desktop requests with Qt and, where Qt has no answer, with the
 * platform helpers. Menus, dialogs and pickers block until the user answers; timers, wake checks,
 * notification clicks and the global shortcut come back later through stored handlers. Those
 * handlers are read at the moment of the event, so setting a new one needs no new connection. The
 * desktop can outlive the application object, so what belongs to the application is held by
 * QPointer.
 */
#include "platform/systemdesktop.h"

#include "platform/globalhotkey.h"
#include "platform/identity.h"
#include "platform/idlesource.h"
#include "platform/soundplayer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkConfigurationManager>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <climits>

#ifdef Q_OS_WIN
#include <QLibrary>
#include <QLoggingCategory>

#include <windows.h>

namespace {
// QT_LOGGING_RULES="korvanesti.taskbar.debug=true" shows every flash that reached the desktop.
Q_LOGGING_CATEGORY(lcTaskbar, "korvanesti.taskbar", QtInfoMsg)
} // namespace
#endif

Desktop &Desktop::system()
{
    // Built at the first call and destroyed with the process's statics, by which time an
    // application object living in main() is already gone.
    static SystemDesktop desktop;
    return desktop;
}

SystemDesktop::~SystemDesktop()
{
    // Its presses call back into this desktop. Gone already when the application went first.
    delete m_hotkey.data();
}

QAction *SystemDesktop::runMenu(QMenu *menu, const QPoint &globalPos)
{
    return menu->exec(globalPos);
}

int SystemDesktop::execDialog(QDialog &dialog)
{
    return dialog.exec();
}

int SystemDesktop::ask(QWidget *parent, const Question &question)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(question.title);
    // Names in the text come from web pages.
    box.setTextFormat(Qt::PlainText);
    box.setText(question.text);
    QList<QPushButton *> buttons;
    // Buttons are added in the order of the question, so a position in this list is the index
    // returned to the caller.
    for (int i = 0; i < question.buttons.size(); ++i)
        buttons.append(box.addButton(question.buttons.at(i),
                                     i == question.cancelButton ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    // value() gives null for an index out of range, so a wrong default or cancel index sets no
    // button instead of crashing.
    if (QPushButton *button = buttons.value(question.defaultButton))
        box.setDefaultButton(button);
    if (QPushButton *button = buttons.value(question.cancelButton))
        box.setEscapeButton(button);
    box.exec();
    const int chosen = int(buttons.indexOf(qobject_cast<QPushButton *>(box.clickedButton())));
    // A box closed without one of these buttons gives index -1, which counts as cancelling.
    return chosen >= 0 ? chosen : question.cancelButton;
}

QString pickerStartPath(const QString &filter, const QString &suggested)
{
    // Started from a menu the working folder is wherever the launcher stood; the agent's own
    // folders are where the files are.
    QString folder = QDir::homePath();
    // Matches a single group made up of picture patterns: "Images (*.png *.jpg)" does, "Images
    // (*.png);;All (*)" does not, because nothing may follow the first closing bracket.
    static const QRegularExpression imagesOnly(QStringLiteral(R"(^[^(]*\((\s*\*\.(png|jpe?g|gif|webp|bmp))+\s*\)$)"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (imagesOnly.match(filter).hasMatch()) {
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
            folder = pictures;
    }
    if (suggested.isEmpty())
        return folder;
    // With a pictures filter "a.png" becomes a.png inside the Pictures folder; an absolute path
    // keeps its own folder.
    return QDir::isAbsolutePath(suggested) ? suggested : QDir(folder).filePath(suggested);
}

QString SystemDesktop::openFileName(QWidget *parent, const QString &caption, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, pickerStartPath(filter, QString()), filter);
}

QString SystemDesktop::saveFileName(QWidget *parent, const QString &caption, const QString &suggested,
                                    const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, pickerStartPath(filter, suggested), filter);
}

bool SystemDesktop::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

QRect SystemDesktop::screenArea()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the rectangle is null, so callers must not count on a size.
    return screen ? screen->availableGeometry() : QRect();
}

QDateTime SystemDesktop::now()
{
    return QDateTime::currentDateTime();
}

int SystemDesktop::schedule(int delayMs, QObject *context, std::function<void()> call)
{
    // Wraps from INT_MAX to 1, which keeps 0 free as "nothing scheduled".
    m_lastId = m_lastId == INT_MAX ? 1 : m_lastId + 1;
    const int id = m_lastId;
    // A child of the context, so the call dies with it.
    auto *timer = new QTimer(context);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::CoarseTimer);
    m_timers->insert(id, timer);
    // The entry goes however the timer ends: fired, cancelled or deleted with its context. The
    // lambda holds its own reference to the hash, so it works even after this desktop is gone.
    QObject::connect(timer, &QObject::destroyed, timer, [timers = m_timers, id] { timers->remove(id); });
    QObject::connect(timer, &QTimer::timeout, timer, [timer, call = std::move(call)] {
        // Deleted later because the timer is still emitting its signal here. The id therefore
        // stays in the hash while the call runs.
        timer->deleteLater();
        call();
    });
    timer->start(delayMs);
    return id;
}

void SystemDesktop::cancel(int scheduledId)
{
    // An unknown or already finished id yields null, and deleting null does nothing. Deleting a
    // live timer also removes its entry, through the destroyed handler set in schedule().
    delete m_timers->value(scheduledId);
}

qint64 SystemDesktop::sessionIdleMs()
{
    return IdleSource::sessionIdleMs();
}

void SystemDesktop::setWakeHandler(std::function<void(bool networkBack)> handler)
{
    m_wakeHandler = std::move(handler);
    // The clock timer and network watcher are made once; later calls only swap the handler,
    // otherwise each would add another tick.
    if (m_wakeSources)
        return;
    // Gone with the application, before this desktop's static end.
    m_wakeSources = new QObject(QCoreApplication::instance());
    auto *clockCheck = new QTimer(m_wakeSources);
    // Very coarse timers keep only whole-second accuracy, so whoever compares the clock must allow
    // some slack around the five seconds.
    clockCheck->setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(clockCheck, &QTimer::timeout, m_wakeSources, [this] {
        if (m_wakeHandler)
            m_wakeHandler(false);
    });
    clockCheck->start(5000);
    // The bearer classes are deprecated in Qt 5.15 and have no successor before Qt 6.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    auto *network = new QNetworkConfigurationManager(m_wakeSources);
    QObject::connect(network, &QNetworkConfigurationManager::onlineStateChanged, m_wakeSources, [this](bool online) {
        // Going offline is not reported, only coming back.
        if (online && m_wakeHandler)
            m_wakeHandler(true);
    });
    QT_WARNING_POP
}

void SystemDesktop::showNotification(QSystemTrayIcon *tray, const QString &title, const QString &text,
                                     QSystemTrayIcon::MessageIcon icon, int ms, int sessionId)
{
#ifdef CS_HAVE_DBUS
    // The service is used only for a message tied to a conversation. If it is absent or the bus is
    // down, the message falls through to the tray balloon.
    if (sessionId != 0) {
        DBusNotifier *service = notifier();
        if (service->isAvailable() && service->notify(sessionId, title, text, notificationIconPath()))
            return;
    }
#endif
    if (!tray)
        return;
    // Connected once per tray icon; connecting at every message would run the handler several
    // times for one click. The lambda reads the conversation when clicked, and 0 means the balloon
    // leads nowhere.
    if (m_connectedTray != tray) {
        m_connectedTray = tray;
        QObject::connect(tray, &QSystemTrayIcon::messageClicked, tray, [this] {
            if (m_balloonSessionId != 0)
                onNotificationActivated(m_balloonSessionId);
        });
    }
    // A balloon replaces the one before, so a click is about the last one shown.
    m_balloonSessionId = sessionId;
    tray->showMessage(title, text, icon, ms);
}

void SystemDesktop::setNotificationHandler(std::function<void(int sessionId)> activated)
{
    m_notificationHandler = std::move(activated);
}

// Clicks on service notifications and on balloons both end here.
void SystemDesktop::onNotificationActivated(int sessionId)
{
    if (m_notificationHandler)
        m_notificationHandler(sessionId);
}

#ifdef CS_HAVE_DBUS
void SystemDesktop::useNotificationBus(const QDBusConnection &bus)
{
    // Replacing the notifier destroys the earlier one with its connections and remembered ids.
    // This desktop is no QObject, so the notifier itself is the context of the connection.
    m_notifier = std::make_unique<DBusNotifier>(bus);
    QObject::connect(m_notifier.get(), &DBusNotifier::activated, m_notifier.get(),
                     [this](int sessionId) { onNotificationActivated(sessionId); });
}

DBusNotifier *SystemDesktop::notifier()
{
    // A bus chosen through useNotificationBus() before the first notification keeps the session
    // bus from being used at all.
    if (!m_notifier)
        useNotificationBus(QDBusConnection::sessionBus());
    return m_notifier.get();
}
#endif

QString SystemDesktop::notificationIconPath()
{
    // An installed program names its icon in the theme, so the service picks the size it needs;
    // run from the build folder, the built-in picture is copied out once for the service to read.
    if (!QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                QStringLiteral("icons/hicolor/scalable/apps/%1.svg").arg(Identity::desktopId()))
             .isEmpty())
        return Identity::desktopId();
    if (m_iconPath.isEmpty()) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        const QString path = folder + QStringLiteral("/korvanesti-cs.png");
        // QFile::copy never overwrites, so an existing copy has to be accepted first. If copying
        // fails the path stays empty and the next notification tries again.
        if (QFileInfo::exists(path) ||
            (QDir().mkpath(folder) && QFile::copy(QStringLiteral(":/vesk/ico/app.png"), path)))
            m_iconPath = path;
    }
    return m_iconPath;
}

bool SystemDesktop::hasSystemTray()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemDesktop::flashTaskbar(QWidget *window, bool on)
{
    if (!window)
        return;
#ifdef Q_OS_WIN
    using FlashFn = BOOL(WINAPI *)(PFLASHWINFO);
    QLibrary user32(QStringLiteral("user32.dll"));
    auto flash = reinterpret_cast<FlashFn>(user32.resolve("FlashWindowEx"));
    if (!flash)
        return;
    FLASHWINFO info;
    info.cbSize = sizeof(FLASHWINFO);
    info.hwnd = reinterpret_cast<HWND>(window->winId());
    // FLASHW_TIMERNOFG keeps flashing until the window is in the foreground; the zero timeout
    // below means the default cursor blink rate.
    info.dwFlags = on ? (FLASHW_ALL | FLASHW_TIMERNOFG) : FLASHW_STOP;
    info.uCount = 0;
    info.dwTimeout = 0;
    // The result is the window's active state before the call, not success or failure, so it is
    // only logged.
    const BOOL wasActive = flash(&info);
    qCDebug(lcTaskbar) << "FlashWindowEx" << (on ? "start" : "stop") << "hwnd" << info.hwnd << "was active"
                       << wasActive;
#else
    // The desktop clears its attention request by itself when the window is activated.
    if (on)
        QApplication::alert(window);
#endif
}

void SystemDesktop::playSound(const QString &path)
{
    SoundPlayer::playFile(path);
}

bool SystemDesktop::setGlobalShortcut(const QKeySequence &sequence, std::function<void()> activated, QString *error)
{
    // Stored before the registration, so the connection made once below runs the newest callback.
    m_hotkeyActivated = std::move(activated);
    if (error)
        error->clear();
    if (!m_hotkey) {
        // Nothing was ever registered, so there is nothing to remove and no hotkey object is made.
        if (sequence.isEmpty())
            return true;
        m_hotkey = new GlobalHotkey(QString(), QCoreApplication::instance());
        QObject::connect(m_hotkey, &GlobalHotkey::activated, m_hotkey, [this] {
            if (m_hotkeyActivated)
                m_hotkeyActivated();
        });
    }
    const bool ok = m_hotkey->setShortcut(sequence);
    if (error)
        *error = m_hotkey->lastError();
    return ok;
}

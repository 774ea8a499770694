/*
 * Claims one key combination for the whole desktop and emits activated() when it is pressed, with
 * the implementation picked at build time: RegisterHotKey, an X key grab, or a stub that refuses.
 * x11KeyFor() and windowsKeyFor() translate the sequence and share the test of what may be global.
 * The two working versions of setShortcut() give up the old shortcut before they try the new one,
 * so after a failure none is active and m_error says why. Presses come back through Qt's event
 * loop, by a native event filter on Windows and a socket notifier on X11.
 */
#include "platform/globalhotkey.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <windows.h>
#elif defined(CS_HAVE_X11)
#include <X11/Xlib.h>
#include <X11/keysym.h>
#endif

namespace {
// X's and Windows' modifier bits, spelled out so the key tables need neither system's headers.
constexpr unsigned int kShift = 1u << 0;
constexpr unsigned int kControl = 1u << 2;
constexpr unsigned int kMod1 = 1u << 3; // Alt
constexpr unsigned int kMod4 = 1u << 6; // Super
// Not interchangeable with the X bits above: 0x1 is Alt here but Shift there.
constexpr unsigned int kModAlt = 0x1;
constexpr unsigned int kModControl = 0x2;
constexpr unsigned int kModShift = 0x4;
constexpr unsigned int kModWin = 0x8;

// The key and modifiers of a sequence that can be global: one key, and a modifier beyond Shift,
// since a bare letter would be taken from every program.
bool splitGlobalKey(const QKeySequence &sequence, int *key, Qt::KeyboardModifiers *mods)
{
    // Rejects both the empty sequence and chords such as Ctrl+K, Ctrl+C, so the index below is
    // valid.
    if (sequence.count() != 1)
        return false;
    // Key and modifiers share one integer: Ctrl+K is 0x04000000 | 0x4b, which the masks take
    // apart.
    const int combined = sequence[0];
    *key = combined & ~int(Qt::KeyboardModifierMask);
    *mods = Qt::KeyboardModifiers(combined & int(Qt::KeyboardModifierMask));
    // Ctrl+F5 passes and Shift+F5 does not; the outputs are written in both cases.
    return (*mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
}
} // namespace

// Ctrl+Alt+K gives keysym 0x61 + 10 = 0x6b and mask 0x4 | 0x8 = 0xc. A letter keeps its lower-case
// keysym even with Shift, which goes into the mask alone.
bool x11KeyFor(const QKeySequence &sequence, unsigned long *keysym, unsigned int *modifiers)
{
    int key = 0;
    Qt::KeyboardModifiers mods;
    if (!splitGlobalKey(sequence, &key, &mods))
        return false;
    unsigned long sym = 0;
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        sym = 0x61 + (key - Qt::Key_A); // XK_a ...
    else if (key >= Qt::Key_0 && key <= Qt::Key_9)
        sym = 0x30 + (key - Qt::Key_0); // XK_0 ...
    else if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        sym = 0xffbe + (key - Qt::Key_F1); // XK_F1 ...
    else if (key == Qt::Key_Space)
        sym = 0x20;
    else
        return false;
    unsigned int mask = 0;
    if (mods & Qt::ShiftModifier)
        mask |= kShift;
    if (mods & Qt::ControlModifier)
        mask |= kControl;
    if (mods & Qt::AltModifier)
        mask |= kMod1;
    if (mods & Qt::MetaModifier)
        mask |= kMod4;
    // Either output may be null, and neither is touched when the function returns false.
    if (keysym)
        *keysym = sym;
    if (modifiers)
        *modifiers = mask;
    return true;
}

// Ctrl+Shift+F5 gives key code 0x70 + 4 = 0x74 and modifiers 0x2 | 0x4 = 0x6.
bool windowsKeyFor(const QKeySequence &sequence, unsigned int *virtualKey, unsigned int *modifiers)
{
    int key = 0;
    Qt::KeyboardModifiers mods;
    if (!splitGlobalKey(sequence, &key, &mods))
        return false;
    unsigned int vk = 0;
    // Letters and digits are their upper-case ASCII codes; Qt's key codes are the same.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        vk = unsigned(key);
    else if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        vk = 0x70 + unsigned(key - Qt::Key_F1); // VK_F1 ...
    else if (key == Qt::Key_Space)
        vk = 0x20; // VK_SPACE
    else
        return false;
    unsigned int mask = 0;
    if (mods & Qt::ShiftModifier)
        mask |= kModShift;
    if (mods & Qt::ControlModifier)
        mask |= kModControl;
    if (mods & Qt::AltModifier)
        mask |= kModAlt;
    if (mods & Qt::MetaModifier)
        mask |= kModWin;
    if (virtualKey)
        *virtualKey = vk;
    if (modifiers)
        *modifiers = mask;
    return true;
}

#ifdef Q_OS_WIN
struct GlobalHotkey::Native : QAbstractNativeEventFilter
{
    GlobalHotkey *owner = nullptr;
    // A thread's hot keys are told apart by their id alone, so each object has its own.
    int ownId = 0;
    // It is 0 otherwise, which matches no object's ownId, as those count up from 0x4b43.
    int id = 0; // ownId while registered
    bool nativeEventFilter(const QByteArray &, void *message, long *) override
    {
        const MSG *msg = static_cast<MSG *>(message);
        // Every object's filter sees the messages of all of them; the id picks the right one.
        if (msg->message == WM_HOTKEY && int(msg->wParam) == id)
            emit owner->activated();
        // The message stays unconsumed so that the filters of other objects get it too.
        return false;
    }
};

GlobalHotkey::GlobalHotkey(const QString &display, QObject *parent)
    : QObject(parent)
    , m_native(std::make_unique<Native>())
    , m_display(display)
{
    static int lastId = 0x4b42;
    m_native->owner = this;
    m_native->ownId = ++lastId;
    QCoreApplication::instance()->installNativeEventFilter(m_native.get());
}

GlobalHotkey::~GlobalHotkey()
{
    setShortcut(QKeySequence());
    // A child of the application is deleted after the application has let go of its instance.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(m_native.get());
}

bool GlobalHotkey::setShortcut(const QKeySequence &sequence)
{
    if (m_native->id) {
        UnregisterHotKey(nullptr, m_native->id);
        m_native->id = 0;
    }
    m_error.clear();
    if (sequence.isEmpty())
        return true;
    unsigned int vk = 0;
    unsigned int mods = 0;
    if (!windowsKeyFor(sequence, &vk, &mods)) {
        m_error = QStringLiteral("该按键不能用作全局快捷键");
        return false;
    }
    // Without a window the press is posted to the calling thread's queue, so that thread must run
    // the event loop. MOD_NOREPEAT makes a held key count once.
    if (!RegisterHotKey(nullptr, m_native->ownId, mods | MOD_NOREPEAT, vk)) {
        m_error = QStringLiteral("快捷键已被其他程序占用");
        return false;
    }
    m_native->id = m_native->ownId;
    return true;
}

#elif defined(CS_HAVE_X11)
struct GlobalHotkey::Native
{
    // Opened by the first setShortcut() that needs the server, then kept until the destructor.
    Display *display = nullptr;
    QSocketNotifier *notifier = nullptr;
    // The combination last tried; it describes a live grab only while `grabbed` is true, and
    // releasing needs the same values.
    unsigned int keycode = 0;
    unsigned int modifiers = 0;
    bool grabbed = false;
    // The grab must hold with Caps Lock and Num Lock on as well.
    static constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
};

namespace {
// A grab refused by the server arrives as an error event; Xlib would end the program.
bool g_grabFailed = false;
// Xlib takes a plain function for the whole process, so the outcome has to travel through a
// global.
int recordGrabError(Display *, XErrorEvent *event)
{
    if (event->error_code == BadAccess)
        g_grabFailed = true;
    return 0;
}
} // namespace

GlobalHotkey::GlobalHotkey(const QString &display, QObject *parent)
    : QObject(parent)
    , m_native(std::make_unique<Native>())
    , m_display(display)
{}

GlobalHotkey::~GlobalHotkey()
{
    // The release needs the connection, so it comes before the close.
    setShortcut(QKeySequence());
    if (m_native->display)
        XCloseDisplay(m_native->display);
}

bool GlobalHotkey::setShortcut(const QKeySequence &sequence)
{
    Native &n = *m_native;
    m_error.clear();
    if (n.grabbed) {
        const Window root = DefaultRootWindow(n.display);
        for (unsigned int lock : Native::kLockVariants)
            XUngrabKey(n.display, int(n.keycode), n.modifiers | lock, root);
        // Xlib buffers requests; without the flush the old keys could stay taken after this
        // returns.
        XFlush(n.display);
        n.grabbed = false;
    }
    if (sequence.isEmpty())
        return true;
    const QString platform = QGuiApplication::platformName();
    // Checked before connecting, since an X server may well run inside a Wayland session, where a
    // grab would miss the keys of native windows. A display named explicitly skips the check.
    if (m_display.isEmpty() && platform.startsWith(QLatin1String("wayland"))) {
        m_error = QStringLiteral("Wayland 桌面不支持全局快捷键");
        return false;
    }
    unsigned long keysym = 0;
    unsigned int modifiers = 0;
    if (!x11KeyFor(sequence, &keysym, &modifiers)) {
        m_error = QStringLiteral("该按键不能用作全局快捷键");
        return false;
    }
    if (!n.display) {
        // A connection of its own: the grab's key events come to it, not into Qt's.
        const QByteArray name = m_display.toLocal8Bit();
        n.display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
        if (!n.display) {
            m_error = QStringLiteral("没有可用的 X 显示，无法注册全局快捷键");
            return false;
        }
        n.notifier = new QSocketNotifier(ConnectionNumber(n.display), QSocketNotifier::Read, this);
        connect(n.notifier, &QSocketNotifier::activated, this, [this] {
            Native &native = *m_native;
            // One read can bring several events into Xlib's own queue, where the notifier no
            // longer sees them, so the loop empties it. Key releases arrive as well and are
            // dropped.
            while (XPending(native.display)) {
                XEvent event;
                XNextEvent(native.display, &event);
                if (event.type == KeyPress && event.xkey.keycode == native.keycode)
                    emit activated();
            }
        });
    }
    // The keycode depends on the keyboard mapping, so it is looked up at each call; 0 means no key
    // produces the symbol.
    const KeyCode code = XKeysymToKeycode(n.display, KeySym(keysym));
    if (code == 0) {
        m_error = QStringLiteral("键盘上没有这个按键");
        return false;
    }
    n.keycode = code;
    n.modifiers = modifiers;
    const Window root = DefaultRootWindow(n.display);
    g_grabFailed = false;
    XErrorHandler previous = XSetErrorHandler(recordGrabError);
    // X matches modifiers exactly: Ctrl+Alt, 0xc, is grabbed as 0xc, 0xe, 0x1c and 0x1e.
    for (unsigned int lock : Native::kLockVariants)
        XGrabKey(n.display, int(code), modifiers | lock, root, True, GrabModeAsync, GrabModeAsync);
    // Waits for the server to handle the grabs, so that a refusal arrives while recordGrabError is
    // still installed.
    XSync(n.display, False);
    XSetErrorHandler(previous);
    if (g_grabFailed) {
        // Some of the four grabs may have succeeded, and a partial set must not keep the key from
        // other programs.
        for (unsigned int lock : Native::kLockVariants)
            XUngrabKey(n.display, int(code), modifiers | lock, root);
        XFlush(n.display);
        m_error = QStringLiteral("快捷键已被其他程序占用");
        return false;
    }
    n.grabbed = true;
    return true;
}

#else
// Empty, but the destructor of the unique_ptr needs a complete type; m_native stays null here.
struct GlobalHotkey::Native
{
};

GlobalHotkey::GlobalHotkey(const QString &display, QObject *parent)
    : QObject(parent)
    , m_display(display)
{}

GlobalHotkey::~GlobalHotkey() = default;

bool GlobalHotkey::setShortcut(const QKeySequence &sequence)
{
    // Removing a shortcut succeeds, as there is none to remove.
    m_error = sequence.isEmpty() ? QString() : QStringLiteral("此系统不支持全局快捷键");
    return sequence.isEmpty();
}
#endif

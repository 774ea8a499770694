#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>

#include <memory>

// A shortcut that works while another program has the keyboard: RegisterHotKey on Windows, a
// key grab on the X server elsewhere. Wayland offers none to ordinary programs.
class GlobalHotkey : public QObject
{
    Q_OBJECT

public:
    // `display` names the X server (empty: $DISPLAY); ignored on Windows.
    explicit GlobalHotkey(const QString &display = QString(), QObject *parent = nullptr);
    ~GlobalHotkey() override;

    // Replaces the registered shortcut; an empty sequence only removes it. False, with a reason,
    // when the shortcut cannot be had here (no X server, Wayland, a key without a global form,
    // taken by another program).
    bool setShortcut(const QKeySequence &sequence);
    QString lastError() const { return m_error; }

signals:
    void activated();

private:
    struct Native;
    std::unique_ptr<Native> m_native;
    QString m_display;
    QString m_error;
};

// The X keysym and modifier mask of a one-key sequence; false for keys without one here.
bool x11KeyFor(const QKeySequence &sequence, unsigned long *keysym, unsigned int *modifiers);
// The Windows virtual-key code and RegisterHotKey modifiers (MOD_ALT ... MOD_WIN) of the same keys.
bool windowsKeyFor(const QKeySequence &sequence, unsigned int *virtualKey, unsigned int *modifiers);

#pragma once

#include <QString>
#include <QStringList>

class QApplication;
class QLocalServer;
class QObject;
class CsMainWindow;

// The application-wide style sheet: thin scroll bars and white tool tips.
QString globalStyleSheet();

// Where Qt's own translation catalogues are: beside the program when deployed with it, else
// the installed Qt's folder.
QString qtTranslationsFolder();

// The interface font's families, in order of preference.
QStringList uiFontFamilies();

// Name, version and desktop entry; needs no application object, so --version can answer
// without a display.
void setApplicationIdentity();

// Application name, icon, font, style and translators; the quit policy.
void setUpApplication(QApplication &app);

// Whether a Unix socket of that path, with a profile's suffix added, fits a socket address.
bool fitsSocketAddress(const QString &socketPath);

// Where the hand-over socket lives: the per-user runtime folder (owner only) where there is one
// and the address fits, else /tmp/korvanesti-cs-<uid> (made owner only), else the plain name. On
// Windows a pipe name that carries the user's SID.
QString singleInstanceServerName();

// What a newcomer sends: anything but the quit request brings the window to the front.
inline constexpr char kShowRequest[] = "show";
inline constexpr char kQuitRequest[] = "quit";

// A newcomer: true when a running instance took the hand-over, so this start should end.
bool handOverToRunningInstance(const QString &serverName, const char *request = kShowRequest);

// The running instance: listens for later starts. Returns the server even when listening
// failed; the program then runs without hand-over.
QLocalServer *listenForHandOver(const QString &serverName, QObject *parent = nullptr);

// Every accepted connection brings the window to the front, unless its first bytes are the quit
// request: then the application quits (the window saves its drafts as it goes).
void connectHandOver(QLocalServer *server, CsMainWindow *window);

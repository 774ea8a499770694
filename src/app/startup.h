#pragma once

#include <QString>

class QApplication;
class QLocalServer;
class QObject;
class CsMainWindow;

// The application-wide style sheet: thin scroll bars and white tool tips.
QString globalStyleSheet();

// Application name, icon, font, style and translator; the quit policy.
void setUpApplication(QApplication &app);

// Where the hand-over socket lives: the per-user runtime folder (owner only) where there is
// one, else the plain name. On Windows a pipe name that carries the user's SID.
QString singleInstanceServerName();

// A newcomer: true when a running instance took the hand-over, so this start should end.
bool handOverToRunningInstance(const QString &serverName);

// The running instance: listens for later starts. Returns the server even when listening
// failed; the program then runs without hand-over.
QLocalServer *listenForHandOver(const QString &serverName, QObject *parent = nullptr);

// Every accepted connection brings the window to the front, whatever it sent.
void connectHandOver(QLocalServer *server, CsMainWindow *window);

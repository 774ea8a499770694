// Placeholder bodies until the poll loop lands.
#include "mainwindow/csmainwindow.h"
void CsMainWindow::onPollDone(bool, const QJsonObject &, const QString &) {}
void CsMainWindow::startPolling() {}
void CsMainWindow::scheduleNextPoll(int) {}
void CsMainWindow::refreshSessionList(const QJsonArray &) {}
void CsMainWindow::saveSessionIndex() {}
void CsMainWindow::renderSessionList() {}
void CsMainWindow::loadLocalSessions() {}

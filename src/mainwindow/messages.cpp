// Placeholder bodies until the message model lands.
#include "mainwindow/csmainwindow.h"
void CsMainWindow::onSelectSession(QListWidgetItem *) {}
void CsMainWindow::onHistoryLoaded(bool, const QJsonArray &, const QString &, int) {}
void CsMainWindow::mergePolledMessages(const QJsonArray &) {}
void CsMainWindow::dedupeMessages(int) {}
void CsMainWindow::showSessionMessages(int) {}
void CsMainWindow::saveSessionHistory(int) {}
void CsMainWindow::downloadRemoteFile(int, qlonglong, const QString &, const QString &) {}

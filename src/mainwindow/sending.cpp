// Placeholder bodies until sending lands.
#include "mainwindow/csmainwindow.h"
void CsMainWindow::onSendText(const QString &) {}
void CsMainWindow::onClientTyping(const QString &) {}
void CsMainWindow::onPickImage() {}
void CsMainWindow::onPasteImage(const QString &) {}
void CsMainWindow::onPickFile() {}
void CsMainWindow::onSendFileResult(bool, qlonglong, const QString &, int, qlonglong, const QString &) {}
void CsMainWindow::onSessionContextMenu(const QPoint &) {}
void CsMainWindow::onDeleteMessage(qlonglong) {}
qlonglong CsMainWindow::addLocalMessage(int, const QString &, const QString &, const QString &, const QString &) { return 0; }
void CsMainWindow::confirmMessageId(int, qlonglong, qlonglong) {}
void CsMainWindow::removeLocalMessage(int, qlonglong) {}
void CsMainWindow::sendFileMessage(int, const QString &, const QString &) {}
void CsMainWindow::onTypingIdle() {}

// The window's side of the local search: a session the results point at is opened as a click on
// its row would.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"

#include <QListWidget>

void CsMainWindow::onSearchChosen(int sessionId, qint64 messageId)
{
    for (int index = 0; index < m_sessionList->count(); ++index) {
        QListWidgetItem *item = m_sessionList->item(index);
        if (item->data(Qt::UserRole).toInt() != sessionId)
            continue;
        m_sessionList->setCurrentItem(item);
        onSelectSession(item);
        renderSessionList();
        break;
    }
    if (messageId != 0)
        m_chat->jumpToMessage(messageId);
}

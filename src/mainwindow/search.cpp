// The window's side of the local search: a session the results point at is opened as a click on
// its row would.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "mainwindow/sessionlist.h"

#include <QListView>

void CsMainWindow::onSearchChosen(int sessionId, qint64 messageId, int site)
{
    // A hit of a site the list's filter hides opens all the same.
    if (m_siteFilter >= 0 && m_siteFilter != site) {
        m_siteFilter = -1;
        updateSiteChips();
        renderSessionList();
    }
    const QModelIndex index = m_sessionModel->indexOfSession(sessionId, site);
    if (index.isValid()) {
        m_sessionList->setCurrentIndex(index);
        onSelectSession(index);
        renderSessionList();
    }
    if (messageId != 0)
        m_chat->jumpToMessage(messageId);
}

// The window's way to the conversations as files and to the agent's own figures: both read the
// binding's folder on this machine only.

#include "mainwindow/csmainwindow.h"

#include "mainwindow/searchpane.h"
#include "records/workpage.h"
#include "store/cannedreplies.h"
#include "store/csstore.h"
#include "workspace/conversations.h"
#include "workspace/workspace.h"

namespace {

QStringList cannedReplyTexts(const CannedReplyLibrary *library)
{
    QStringList texts;
    if (library) {
        for (const CannedReply &reply : library->replies())
            texts.append(reply.text);
    }
    return texts;
}

} // namespace

void CsMainWindow::exportConversations(int sessionId, const QString &visitorName)
{
    runExportDialog(m_desktop, m_ws, sessionId, visitorName, this);
}

void CsMainWindow::openWorkPage()
{
    if (!m_workPage) {
        m_workPage = new WorkPage(m_desktop, this);
        // Kept once made: what it has read stays, so opening it again reads only what changed.
        m_workPage->setWindowFlag(Qt::Window);
        m_workPage->move(geometry().center() - m_workPage->rect().center());
    }
    m_ws->conversations()->writeChangedHistories();
    CsStore::waitForWrites();
    m_workPage->setSource(m_ws->store()->rootPath(), cannedReplyTexts(m_ws->cannedReplies()));
    m_workPage->show();
    m_workPage->raise();
    m_workPage->activateWindow();
}

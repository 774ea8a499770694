// The canned-reply library of the data folder, and "存为快捷回复" from a bubble's menu.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "platform/desktop.h"
#include "settings/cannedreplydialog.h"
#include "store/cannedreplies.h"
#include "store/csstore.h"
#include "theme/palette.h"

void CsMainWindow::openCannedLibrary()
{
    if (!m_cannedReplies) {
        m_cannedReplies = new CannedReplyLibrary(this);
        m_chat->setCannedReplies(m_cannedReplies);
    }
    // The store's folder, so the library follows the data when the binding moves it.
    m_cannedReplies->open(m_store->rootPath());
}

void CsMainWindow::onSaveAsCannedReply(const QString &text)
{
    CannedReplyDialog dialog(m_cannedReplies, m_desktop, this);
    dialog.addEntry(CannedReply{cannedTitleFor(text), text, {}});
    m_desktop->execDialog(dialog);
}

// The canned-reply library of the data folder, and "存为快捷回复" from a bubble's menu.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "platform/desktop.h"
#include "settings/cannedreplydialog.h"
#include "store/cannedreplies.h"
#include "store/csstore.h"
#include "theme/palette.h"
#include "workspace/workspace.h"

void CsMainWindow::onSaveAsCannedReply(const QString &text)
{
    CannedReplyDialog dialog(m_ws->cannedReplies(), m_desktop, this);
    dialog.addEntry(CannedReply{cannedTitleFor(text), text, {}});
    m_desktop->execDialog(dialog);
}

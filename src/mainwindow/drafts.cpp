// The conversation in the chat panel and the agent's unsent text of each session: kept when the
// agent switches, marked in the list, restored after a restart from drafts.json.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "mainwindow/sessionlist.h"
#include "store/csstore.h"
#include "workspace/conversations.h"
#include "workspace/workspace.h"

#include <QTimer>

namespace {
// drafts.json is written at most this often while the agent types.
constexpr int kDraftSaveMs = 1000;
} // namespace

void CsMainWindow::showSession(int sessionId)
{
    const auto it = m_ws->conversations()->sessions.constFind(sessionId);
    if (it == m_ws->conversations()->sessions.constEnd())
        return;
    keepShownDraft();
    m_ws->conversations()->setShownSessionId(sessionId);
    m_chat->setSession(*it);
    showSessionMessages(sessionId);
    const SessionDraft draft = m_ws->conversations()->drafts.value(sessionId);
    m_chat->setInput(draft.text, draft.cursor);
}

void CsMainWindow::keepShownDraft()
{
    if (m_ws->conversations()->shownSessionId() == 0)
        return;
    const SessionDraft draft{m_chat->inputText(), m_chat->inputCursor()};
    if (m_ws->conversations()->drafts.value(m_ws->conversations()->shownSessionId()) == draft)
        return;
    if (draft.text.isEmpty())
        m_ws->conversations()->drafts.remove(m_ws->conversations()->shownSessionId());
    else
        m_ws->conversations()->drafts.insert(m_ws->conversations()->shownSessionId(), draft);
    scheduleDraftSave();
}

void CsMainWindow::onDraftEdited(const QString &text)
{
    Q_UNUSED(text)
    // Taken from the box when the file is written, with the cursor where it is by then.
    scheduleDraftSave();
}

void CsMainWindow::scheduleDraftSave()
{
    m_ws->conversations()->draftsDirty = true;
    if (!m_draftSaveTimer->isActive())
        m_draftSaveTimer->start(kDraftSaveMs);
}

void CsMainWindow::saveDrafts()
{
    keepShownDraft();
    m_draftSaveTimer->stop();
    if (!m_ws->conversations()->draftsDirty)
        return;
    m_ws->conversations()->draftsDirty = false;
    m_ws->store()->saveDrafts(draftsToJson(m_ws->conversations()->drafts));
}

// The window's keys: moving between sessions, the search field, the send mode handed to the
// chat panel and the show/hide shortcut that works from any program.
#include "mainwindow/shortcuts.h"

#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "mainwindow/searchpane.h"
#include "mainwindow/sessionlist.h"

#include "platform/desktop.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/sessionrules.h"
#include "workspace/workspace.h"

#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QShortcut>

// The current row's index plus the step is clamped to the list, so at either end the current id
// itself comes back and openSessionRow has nothing to do if that session is already on screen.
int steppedSessionId(const QList<int> &rowIds, int currentId, int step)
{
    if (rowIds.isEmpty())
        return 0;
    const int at = rowIds.indexOf(currentId);
    if (at < 0)
        return rowIds.first();
    // With rows {7, 3, 9}, current 9 and step 1, index 2 + 1 = 3 is clamped to 2 and gives 9
    // again; step -1 gives index 1, session 3.
    return rowIds.at(qBound(0, at + step, int(rowIds.size()) - 1));
}

int nextUnreadSessionId(const QList<SessionEntry> &rows, int currentId)
{
    // Stays -1 when the current session has no row; the search below then begins at row 0.
    int at = -1;
    for (int i = 0; i < rows.size(); ++i) {
        if (rows.at(i).id == currentId)
            at = i;
    }
    // Looks at every row once, ending on the current one. With 4 rows and the current one at 2,
    // the indexes are 3, 0, 1, 2. An empty list skips the loop, so there is no modulo by zero.
    for (int k = 1; k <= rows.size(); ++k) {
        const SessionEntry &entry = rows.at((at + k + int(rows.size())) % int(rows.size()));
        if (entry.id != currentId && entry.unread > 0)
            return entry.id;
    }
    return currentId;
}

int longestWaitingSessionId(const QList<int> &rowIds, const QHash<int, qint64> &waitingSince)
{
    // Id 0 means nothing found yet, and `earliest` counts only once `found` is set; a start time
    // of 0 is therefore still a valid wait.
    int found = 0;
    qint64 earliest = 0;
    for (int id : rowIds) {
        const qint64 since = waitingSince.value(id, -1);
        // The comparison is >= so that a later row with the same time does not replace the earlier
        // one: rows {4, 8, 5} with times -1, 120, 120 give 8.
        if (since < 0 || (found != 0 && since >= earliest))
            continue;
        found = id;
        earliest = since;
    }
    return found;
}

qint64 lastFailedCopyId(const QList<ChatMessage> &messages)
{
    // Walks from the end of the list, so the first match is the last failed copy and older ones
    // are not looked at.
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        // The agent's copies wait under temporary ids below 0 until the site gives them one.
        if (it->fromAgent && it->sendFailed && it->id < 0)
            return it->id;
    }
    // Cannot be mistaken for a copy, since the ids returned above are below 0.
    return 0;
}

QString shortcutHelpText(const QString &sendMode, const QKeySequence &hideHotkey)
{
    // Any send mode other than "ctrl" gets the line for sending with Enter.
    QStringList lines{
        QStringLiteral("设置"),
        QString(),
        QStringLiteral("快捷键"),
        QStringLiteral("Alt+↑ / Alt+↓　上一个 / 下一个会话"),
        QStringLiteral("Ctrl+Tab　下一个有未读消息的会话"),
        QStringLiteral("Alt+W　等待最久的访客"),
        QStringLiteral("Ctrl+L / Esc（会话列表中）　到输入框"),
        QStringLiteral("Ctrl+Shift+R　重发最后一条发送失败的消息"),
        QStringLiteral("Ctrl+F　搜索"),
        QStringLiteral("/（输入框开头）　快捷回复"),
        QStringLiteral("Esc　关闭弹出的列表和菜单"),
        sendMode == QLatin1String("ctrl") ? QStringLiteral("Ctrl+Enter　发送，Enter 换行")
                                          : QStringLiteral("Enter　发送，Ctrl+Enter 换行"),
    };
    // Shown in the platform's own notation, while the settings keep the portable one that
    // applyKeyboardSettings parses. No shortcut set, no line.
    if (!hideHotkey.isEmpty())
        lines << hideHotkey.toString(QKeySequence::NativeText) + QStringLiteral("　显示 / 隐藏主窗口");
    return lines.join(QLatin1Char('\n'));
}

// The session list and the chat panel must exist already: the Esc shortcut hangs on the one, the
// tab order runs through both.
void CsMainWindow::buildShortcuts()
{
    // The window owns each shortcut, and the default context lets it work wherever the focus is
    // inside the active window.
    const auto add = [this](const QKeySequence &keys, void (CsMainWindow::*slot)()) {
        auto *shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    add(QKeySequence(Qt::ALT | Qt::Key_Up), &CsMainWindow::selectPreviousSession);
    add(QKeySequence(Qt::ALT | Qt::Key_Down), &CsMainWindow::selectNextSession);
    add(QKeySequence(Qt::CTRL | Qt::Key_Tab), &CsMainWindow::selectNextUnreadSession);
    add(QKeySequence(Qt::CTRL | Qt::Key_F), &CsMainWindow::focusSearchField);
    add(QKeySequence(Qt::CTRL | Qt::Key_L), &CsMainWindow::focusMessageInput);
    add(QKeySequence(Qt::ALT | Qt::Key_W), &CsMainWindow::selectLongestWaitingSession);
    add(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), &CsMainWindow::resendLastFailedCopy);
    // Only in the list: elsewhere Esc closes what is open.
    auto *leaveList = new QShortcut(QKeySequence(Qt::Key_Escape), m_sessionList, nullptr, nullptr, Qt::WidgetShortcut);
    connect(leaveList, &QShortcut::activated, this, &CsMainWindow::focusMessageInput);
    // From the list straight to the answer, then send and the tools.
    QWidget *previous = m_sessionList;
    // Each call links only one pair, so the chain is built by moving `previous` along.
    for (QWidget *next : m_chat->keyboardChain()) {
        setTabOrder(previous, next);
        previous = next;
    }
}

// Only the rows of the site in front, so the session keys do not cross into another site; the
// functions above compare bare ids and know nothing of sites.
QList<int> CsMainWindow::sessionRowIds() const
{
    return m_sessionModel->ids(siteOf(m_ws));
}

void CsMainWindow::selectPreviousSession()
{
    openSessionRow(steppedSessionId(sessionRowIds(), m_ws->conversations()->currentSessionId(), -1));
}

void CsMainWindow::selectNextSession()
{
    openSessionRow(steppedSessionId(sessionRowIds(), m_ws->conversations()->currentSessionId(), 1));
}

void CsMainWindow::selectNextUnreadSession()
{
    // The order comes from the list, the unread counts from the conversations.
    QList<SessionEntry> rows;
    for (int id : sessionRowIds())
        rows.append(m_ws->conversations()->sessions.value(id));
    // When no other session has unread messages the current id comes back, and the keyboard still
    // moves to the input.
    openSessionRow(nextUnreadSessionId(rows, m_ws->conversations()->currentSessionId()));
    // The agent moves on to answer: the keyboard goes where the answer is written.
    focusMessageInput();
}

void CsMainWindow::selectLongestWaitingSession()
{
    const QList<int> ids = sessionRowIds();
    QHash<int, qint64> waitingSince;
    for (int id : ids)
        waitingSince.insert(id, m_ws->conversations()->activity(id).waitingSince);
    const int found = longestWaitingSessionId(ids, waitingSince);
    // Nobody waits: neither the session nor the keyboard focus changes.
    if (found == 0)
        return;
    openSessionRow(found);
    focusMessageInput();
}

void CsMainWindow::resendLastFailedCopy()
{
    if (m_ws->conversations()->shownSessionId() == 0)
        return;
    // Takes the conversation on screen, which need not be the current session; openSessionRow
    // checks the two apart as well.
    const qint64 id = lastFailedCopyId(m_ws->conversations()->history(m_ws->conversations()->shownSessionId()));
    if (id != 0)
        onResendMessage(id);
}

void CsMainWindow::focusMessageInput()
{
    m_chat->focusInput();
}

void CsMainWindow::openSessionRow(int sessionId)
{
    // Both ids must match to skip the work: a session that is current but not yet shown is still
    // opened.
    if (sessionId == 0 || (sessionId == m_ws->conversations()->currentSessionId() &&
                           sessionId == m_ws->conversations()->shownSessionId()))
        return;
    // A session without a row in the list cannot be opened this way, and the selection stays as it
    // was.
    const QModelIndex index = m_sessionModel->indexOfSession(sessionId, siteOf(m_ws));
    if (!index.isValid())
        return;
    m_sessionList->setCurrentIndex(index);
    m_sessionList->scrollTo(index);
    // The same path as a click on the row.
    onSelectSession(index);
}

void CsMainWindow::focusSearchField()
{
    m_searchPane->focusField();
}

// Has to run again whenever the send mode or the show/hide shortcut changes; openSettings does so
// after an accepted dialog.
void CsMainWindow::applyKeyboardSettings()
{
    const CsConfig *config = CsConfig::instance();
    m_chat->setSendMode(config->sendMode);
    const QKeySequence hotkey = QKeySequence::fromString(config->hideHotkey, QKeySequence::PortableText);
    QString problem;
    // The desktop outlives a window in the tests; a press after this window is gone does nothing.
    const bool held = m_desktop->setGlobalShortcut(
        hotkey,
        [window = QPointer<CsMainWindow>(this)] {
            if (window)
                window->onGlobalShortcut();
        },
        &problem);
    // Kept for openSettings, which hands it to the dialog and shows it in a balloon when the
    // shortcut was changed; a shortcut that is held clears it.
    m_hotkeyProblem = held ? QString() : problem;
    m_settingsButton->setToolTip(shortcutHelpText(config->sendMode, hotkey));
}

void CsMainWindow::onGlobalShortcut()
{
    // In front: it goes away. Hidden, minimised or behind another window: it comes to the front.
    if (isVisible() && !isMinimized() && isActiveWindow()) {
        hide();
        return;
    }
    // Clears the minimised bit alone, so a maximised window comes back maximised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    // Silences the alerts of all sites, not just of the one in front.
    stopAlerts();
}

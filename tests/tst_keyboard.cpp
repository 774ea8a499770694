// The window's keys: moving between sessions, the search field, both send modes, the show/hide
// shortcut through the desktop and its settings; canned replies reached from the window.
#include "chat/chatwidget.h"
#include "mainwindow/shortcuts.h"
#include "settings/cannedreplydialog.h"
#include "store/cannedreplies.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFrame>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextEdit>

// Checks the workbench's keyboard handling on two levels: first the plain functions that pick a
// session, a failed copy or the help text, fed from tables, then a real window that receives
// simulated key presses. A fresh Workbench in w, made before and dropped after each test, supplies
// the window, the site it talks to and a desktop that records shortcuts, dialogs and
// notifications. Window tests call open() first and then act on the widgets. Answers to dialogs
// and menus are queued before the click or event that opens them, and their handlers fill local
// variables that are compared afterwards.
Q_DECLARE_METATYPE(ChatMessage)

namespace {
// Sessions 7, 8 and 9, with these unread counts.
QJsonArray unreadSessions(const QList<int> &unread)
{
    QJsonArray array;
    for (int i = 0; i < unread.size(); ++i) {
        // Ids follow the position: {0, 0, 3} gives session 9 the three unread messages, and a list
        // of two makes only 7 and 8.
        const int id = 7 + i;
        array.append(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("visitor_name"), QStringLiteral("访客%1").arg(id)},
                                 {QStringLiteral("unread"), unread.at(i)}});
    }
    return array;
}

template <typename T> T *field(QDialog &dialog, const char *name)
{
    // Searches the whole widget tree below the dialog. Null when type and name do not both fit;
    // callers use the result at once, so the name must match the dialog's object name.
    return dialog.findChild<T *>(QLatin1String(name));
}

QPushButton *buttonWithText(QDialog &dialog, const QString &text)
{
    // For buttons that are found by their caption; the text must match exactly, and the first
    // match wins.
    for (QPushButton *b : dialog.findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}
} // namespace

class TestKeyboard : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls init() and cleanup() around each data row too, so the rows of one table do not
    // share a window.
    void init() { w = std::make_unique<Workbench>(); }
    void cleanup() { w.reset(); }

    void steppedSessions_data();
    void steppedSessions();
    void nextUnread_data();
    void nextUnread();
    void helpText_data();
    void helpText();

    void sessionKeys_data();
    void sessionKeys();
    void sendModes_data();
    void sendModes();
    void longestWaiting_data();
    void longestWaiting();
    void lastFailedCopy_data();
    void lastFailedCopy();
    void keysPutTheCaretInTheInput_data();
    void keysPutTheCaretInTheInput();
    void altWOpensTheLongestWaitingVisitor();
    void tabGoesFromTheListToTheInputAndOn();
    void everyFocusableControlShowsItsFocus();
    void ctrlFFocusesTheSearchField();
    void escapeClosesPopups();
    void globalShortcutShowsAndHides();
    void refusedShortcutIsShown();
    void settingsChangeTheKeysAtOnce();

    void cannedLibraryFollowsTheDataFolder();
    void saveAsCannedReplyFromTheWindow();
    void settingsOpenTheCannedManager();

private:
    // The window on screen and in front, its first poll listing `sessions`.
    void open(const QJsonArray &sessions, const QJsonArray &messages = {});
    void clickRow(int sessionId);
    // Looked up anew on each call instead of being kept, so no pointer outlives the window. It
    // needs w->window to exist.
    ChatWidget *chat() const { return w->window->findChild<ChatWidget *>(); }
    QTextEdit *input() const { return chat()->findChild<QTextEdit *>(QStringLiteral("messageInput")); }
    QString chatTitle() const { return chat()->findChild<QLabel *>(QStringLiteral("chatTitle"))->text(); }
    int currentRowId() const { return w->currentRowId(); }

    // Owned here; globalShortcutShowsAndHides drops only the window inside it and goes on using
    // the recorded desktop.
    std::unique_ptr<Workbench> w;
};

void TestKeyboard::open(const QJsonArray &sessions, const QJsonArray &messages)
{
    w->start(pollData(10, sessions, messages));
    QVERIFY(w->waitScheduled(1));
    w->window->show();
    w->window->activateWindow();
    // A widget has the keyboard focus only while its window is active, so the focus checks depend
    // on this wait. A failure is recorded but returns only from open(), not from the test that
    // called it.
    QVERIFY(QTest::qWaitForWindowActive(w->window.get()));
}

void TestKeyboard::clickRow(int sessionId)
{
    // visualRect() is in the viewport's coordinates, which is why the click goes to the viewport
    // and not to the list itself.
    const QRect rect = w->list()->visualRect(w->row(sessionId));
    QTest::mouseClick(w->list()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

// --- pure decisions ---

void TestKeyboard::longestWaiting_data()
{
    QTest::addColumn<QList<int>>("rows");
    // Start of the wait for the row at the same position; -1 stands for a visitor who is not
    // waiting.
    QTest::addColumn<QList<qint64>>("since");
    QTest::addColumn<int>("expected");
    QTest::newRow("the earliest start") << QList<int>{7, 8, 9} << QList<qint64>{300, 100, 200} << 8;
    QTest::newRow("nobody waits at some rows") << QList<int>{7, 8, 9} << QList<qint64>{-1, 500, -1} << 8;
    // The rows are in list order, not sorted by id: at equal times 9 wins because it is listed
    // first. A hash has no such order, so the function has to go by the rows.
    QTest::newRow("a tie: the earlier row") << QList<int>{9, 7} << QList<qint64>{100, 100} << 9;
    // Zero is a valid time and earlier than 50; only negative values mean that nobody waits.
    QTest::newRow("the epoch itself counts") << QList<int>{7, 8} << QList<qint64>{50, 0} << 8;
    // 0 is the answer for no session, here and for the empty list.
    QTest::newRow("nobody waits") << QList<int>{7, 8} << QList<qint64>{-1, -1} << 0;
    QTest::newRow("empty list") << QList<int>() << QList<qint64>() << 0;
}

void TestKeyboard::longestWaiting()
{
    QFETCH(QList<int>, rows);
    QFETCH(QList<qint64>, since);
    QFETCH(int, expected);
    QHash<int, qint64> waiting;
    // Rows that do not wait get an explicit -1; a row missing from the hash is not covered by this
    // table.
    for (int i = 0; i < rows.size(); ++i)
        waiting.insert(rows.at(i), since.at(i));
    QCOMPARE(longestWaitingSessionId(rows, waiting), expected);
}

void TestKeyboard::lastFailedCopy_data()
{
    // Fills only the three fields the rows differ in. In the tables, failed and pending copies
    // have negative ids, ordinary messages positive ones, and 0 is expected when nothing failed.
    const auto message = [](qint64 id, bool fromAgent, bool failed) {
        ChatMessage m;
        m.id = id;
        m.fromAgent = fromAgent;
        m.sendFailed = failed;
        return m;
    };
    // QList<ChatMessage> can be a column because ChatMessage is declared as a metatype above.
    QTest::addColumn<QList<ChatMessage>>("messages");
    QTest::addColumn<qint64>("expected");
    // The position in the list decides, not the number: -2 comes after -1 and is returned, with a
    // visitor's message in between.
    QTest::newRow("the newest failed one")
        << QList<ChatMessage>{message(-1, true, true), message(5, false, false), message(-2, true, true)} << qint64(-2);
    // -2 is newer but has not failed, so the search goes on back to -1.
    QTest::newRow("a copy on its way is no failure")
        << QList<ChatMessage>{message(-1, true, true), message(-2, true, false)} << qint64(-1);
    QTest::newRow("none failed") << QList<ChatMessage>{message(4, true, false), message(5, false, false)} << qint64(0);
    QTest::newRow("empty") << QList<ChatMessage>() << qint64(0);
}

void TestKeyboard::lastFailedCopy()
{
    QFETCH(QList<ChatMessage>, messages);
    QFETCH(qint64, expected);
    QCOMPARE(lastFailedCopyId(messages), expected);
}

void TestKeyboard::steppedSessions_data()
{
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("expected");
    // Deliberately not in numerical order: from 3 a step down gives 9 and a step up gives 7, which
    // only holds when steps go by position.
    const QList<int> rows{7, 3, 9};
    QTest::newRow("down") << rows << 3 << 1 << 9;
    QTest::newRow("up") << rows << 3 << -1 << 7;
    QTest::newRow("down from the last stays") << rows << 9 << 1 << 9;
    QTest::newRow("up from the first stays") << rows << 7 << -1 << 7;
    QTest::newRow("no current row: the first") << rows << 0 << 1 << 7;
    // Session 5 is not in the list, so there is no place to step from and the direction does not
    // matter: even -1 leads to the first row.
    QTest::newRow("current not listed: the first") << rows << 5 << -1 << 7;
    QTest::newRow("empty list") << QList<int>() << 0 << 1 << 0;
}

void TestKeyboard::steppedSessions()
{
    QFETCH(QList<int>, rows);
    QFETCH(int, current);
    QFETCH(int, step);
    QFETCH(int, expected);
    QCOMPARE(steppedSessionId(rows, current, step), expected);
}

void TestKeyboard::nextUnread_data()
{
    QTest::addColumn<QList<int>>("unread");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("expected");
    // Rows 7, 8, 9, 10 with these unread counts.
    QTest::newRow("the next one with unread") << QList<int>{0, 0, 4, 2} << 7 << 9;
    // From 9 the search passes 10, which has none, and starts again at the top, where 7 has three.
    QTest::newRow("round the end") << QList<int>{3, 0, 0, 0} << 9 << 7;
    // Session 8 has six unread messages but is already open; with no other candidate the answer is
    // 8 again, so the key changes nothing.
    QTest::newRow("the current one's own unread do not count") << QList<int>{0, 6, 0, 0} << 8 << 8;
    QTest::newRow("none: stays") << QList<int>{0, 0, 0, 0} << 8 << 8;
    // 0 matches no row, so the search begins at the top and takes 8, not the later 10.
    QTest::newRow("no current row: the first with unread") << QList<int>{0, 1, 0, 1} << 0 << 8;
}

void TestKeyboard::nextUnread()
{
    QFETCH(QList<int>, unread);
    QFETCH(int, current);
    QFETCH(int, expected);
    QList<SessionEntry> rows;
    for (int i = 0; i < unread.size(); ++i) {
        SessionEntry entry;
        // Only id and unread are set, so the choice is made from these two and the order of the
        // rows.
        entry.id = 7 + i;
        entry.unread = unread.at(i);
        rows.append(entry);
    }
    QCOMPARE(nextUnreadSessionId(rows, current), expected);
}

void TestKeyboard::helpText_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("hotkey");
    // The gap after the key is a full-width space. The lines are compared whole, so an ordinary
    // space in the help text would fail.
    QTest::addColumn<QString>("sendLine");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("enter mode, the default shortcut")
        << QStringLiteral("enter") << QStringLiteral("Ctrl+Alt+M") << QStringLiteral("Enter　发送，Ctrl+Enter 换行")
        << QStringLiteral("Ctrl+Alt+M　显示 / 隐藏主窗口");
    // An empty shortcut gets no line of its own, which makes the line about sending the last one.
    QTest::newRow("ctrl mode, no shortcut")
        << QStringLiteral("ctrl") << QString() << QStringLiteral("Ctrl+Enter　发送，Enter 换行")
        << QStringLiteral("Ctrl+Enter　发送，Enter 换行");
}

void TestKeyboard::helpText()
{
    QFETCH(QString, mode);
    QFETCH(QString, hotkey);
    QFETCH(QString, sendLine);
    QFETCH(QString, lastLine);
    const QStringList lines = shortcutHelpText(mode, QKeySequence::fromString(hotkey)).split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), QStringLiteral("设置"));
    for (const char *key : {"Alt+↑ / Alt+↓", "Ctrl+Tab", "Ctrl+F", "Esc", "Alt+W", "Ctrl+L", "Ctrl+Shift+R"}) {
        // The arrows are not ASCII, so the keys are decoded from UTF-8 before the comparison.
        const QString k = QString::fromUtf8(key);
        // Only the beginning is compared, so the explanation after a key can be reworded without
        // touching this test.
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.startsWith(k); }), key);
    }
    QVERIFY(lines.contains(sendLine));
    QCOMPARE(lines.last(), lastLine);
}

// --- keys on the real window ---

void TestKeyboard::sessionKeys_data()
{
    QTest::addColumn<QList<int>>("unread");
    QTest::addColumn<int>("start");
    // Key and modifiers are kept as plain int and turned back into Qt's types when the key is
    // pressed.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("expected");
    const int alt = Qt::AltModifier;
    const int ctrl = Qt::ControlModifier;
    const QList<int> none{0, 0, 0};
    QTest::newRow("Alt+Down: the next session") << none << 7 << int(Qt::Key_Down) << alt << 8;
    QTest::newRow("Alt+Down from the last stays") << none << 9 << int(Qt::Key_Down) << alt << 9;
    QTest::newRow("Alt+Up: the previous session") << none << 8 << int(Qt::Key_Up) << alt << 7;
    QTest::newRow("Alt+Up from the first stays") << none << 7 << int(Qt::Key_Up) << alt << 7;
    // From 7 the key jumps over 8, which has nothing unread, to 9 with its three.
    QTest::newRow("Ctrl+Tab: the next with unread") << QList<int>{0, 0, 3} << 7 << int(Qt::Key_Tab) << ctrl << 9;
    // 9 has nothing unread, so the search from 8 wraps round to 7.
    QTest::newRow("Ctrl+Tab round the end") << QList<int>{2, 0, 0} << 8 << int(Qt::Key_Tab) << ctrl << 7;
    QTest::newRow("Ctrl+Tab with no unread stays") << none << 8 << int(Qt::Key_Tab) << ctrl << 8;
}

void TestKeyboard::sessionKeys()
{
    QFETCH(QList<int>, unread);
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, expected);
    open(unreadSessions(unread));
    clickRow(start);
    QCOMPARE(chatTitle(), QStringLiteral("访客%1").arg(start));
    // While the agent types: the input box has the keyboard.
    input()->setFocus();
    // Leaves a draft in the session, so a key that types into the box or loses the text shows up
    // below.
    QTest::keyClicks(input(), QStringLiteral("ok"));
    QTest::keyClick(input(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(chatTitle(), QStringLiteral("访客%1").arg(expected));
    QCOMPARE(currentRowId(), expected);
    // The keys moved between sessions and typed nothing: the text stays with the session it was
    // typed for.
    QCOMPARE(input()->toPlainText(), expected == start ? QStringLiteral("ok") : QString());
    if (expected != start) {
        // Going back must bring the draft out again, which shows that it was kept and not just
        // cleared.
        clickRow(start);
        QCOMPARE(input()->toPlainText(), QStringLiteral("ok"));
    }
}

void TestKeyboard::sendModes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("modifiers");
    // Four rows cover both modes with and without Ctrl; in each mode exactly one of the two
    // combinations sends.
    QTest::addColumn<bool>("sends");
    const int ctrl = Qt::ControlModifier;
    const int none = Qt::NoModifier;
    QTest::newRow("enter: Return sends") << QStringLiteral("enter") << none << true;
    QTest::newRow("enter: Ctrl+Return breaks the line") << QStringLiteral("enter") << ctrl << false;
    QTest::newRow("ctrl: Ctrl+Return sends") << QStringLiteral("ctrl") << ctrl << true;
    QTest::newRow("ctrl: Return breaks the line") << QStringLiteral("ctrl") << none << false;
}

void TestKeyboard::sendModes()
{
    QFETCH(QString, mode);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);
    // Set directly on the shared configuration before open(). The way through the settings dialog
    // is tested in settingsChangeTheKeysAtOnce.
    CsConfig::instance()->sendMode = mode;
    open(sessions({7}));
    input()->setFocus();
    // Inserted rather than typed, so the Return below is the only key event. The caret ends up
    // behind the text, where the line break is expected.
    input()->insertPlainText(QStringLiteral("你好"));
    QTest::keyClick(input(), Qt::Key_Return, Qt::KeyboardModifiers(modifiers));
    if (sends) {
        // The request travels to the test site, so its arrival is waited for before its content is
        // read.
        QVERIFY(w->site.waitForAction(QStringLiteral("agent_send")));
        QCOMPARE(w->site.lastRequest(QStringLiteral("agent_send")).field(QStringLiteral("content")),
                 QStringLiteral("你好"));
        QCOMPARE(w->shownMessages(), QStringList{QStringLiteral("me:你好")});
        QVERIFY(input()->toPlainText().isEmpty());
    } else {
        QCOMPARE(input()->toPlainText(), QStringLiteral("你好\n"));
        // A request count of 0 alone could also mean that the request has not arrived yet; the
        // untouched text and the empty message list show that nothing was sent.
        QVERIFY(w->shownMessages().isEmpty());
        QCOMPARE(w->site.requestCount(QStringLiteral("agent_send")), 0);
    }
}

void TestKeyboard::keysPutTheCaretInTheInput_data()
{
    // Object name of the widget that has the keyboard when the key is pressed.
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("session");
    QTest::newRow("Ctrl+L from the list")
        << QStringLiteral("sessionList") << int(Qt::Key_L) << int(Qt::ControlModifier) << 7;
    QTest::newRow("Ctrl+L from the search field")
        << QStringLiteral("searchField") << int(Qt::Key_L) << int(Qt::ControlModifier) << 7;
    QTest::newRow("Esc from the list") << QStringLiteral("sessionList") << int(Qt::Key_Escape) << 0 << 7;
    // The only row that changes the session: 9 is the one with unread messages, and the caret must
    // follow there.
    QTest::newRow("Ctrl+Tab from the list: the unread one")
        << QStringLiteral("sessionList") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << 9;
}

void TestKeyboard::keysPutTheCaretInTheInput()
{
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, session);
    open(unreadSessions({0, 0, 2}));
    clickRow(7);
    input()->setPlainText(QStringLiteral("你好"));
    auto *start = w->window->findChild<QWidget *>(from);
    start->setFocus();
    // The input must really have lost the focus first. Otherwise the check after the key press
    // could pass without the key doing anything.
    QTRY_VERIFY(start->hasFocus());
    QTest::keyClick(start, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(input()->hasFocus());
    QCOMPARE(chatTitle(), QStringLiteral("访客%1").arg(session));
}

void TestKeyboard::altWOpensTheLongestWaitingVisitor()
{
    // 8 has waited since 100, 9 since 50 (both after an answer of the agent's), 7 is answered.
    const QJsonArray messages{
        siteMessage(7, 1, "visitor", QStringLiteral("a")), siteMessage(7, 2, "agent", QStringLiteral("b")),
        siteMessage(8, 3, "visitor", QStringLiteral("c")), siteMessage(9, 4, "visitor", QStringLiteral("d"))};
    QJsonArray dated;
    // Matched to the messages by index, so session 9's message gets 50 and session 8's gets 100.
    // Session 7's visitor wrote at 10, earlier than both, but the agent's message at 20 answers
    // it.
    const QList<int> times{10, 20, 100, 50};
    for (int i = 0; i < messages.size(); ++i) {
        QJsonObject m = messages.at(i).toObject();
        m.insert(QStringLiteral("created_at"), times.at(i));
        dated.append(m);
    }
    open(unreadSessions({0, 0, 0}), dated);
    clickRow(7);
    w->list()->setFocus();
    QTest::keyClick(w->list(), Qt::Key_W, Qt::AltModifier);
    // 9 is further down the list than 8 but has waited since 50 against 100, so list order alone
    // would give the wrong visitor.
    QTRY_COMPARE(chatTitle(), QStringLiteral("访客9"));
    QCOMPARE(currentRowId(), 9);
    QTRY_VERIFY(input()->hasFocus());
}

void TestKeyboard::tabGoesFromTheListToTheInputAndOn()
{
    open(unreadSessions({0, 0}));
    clickRow(7);
    w->list()->setFocus();
    QTest::keyClick(w->list(), Qt::Key_Tab);
    QTRY_VERIFY(input()->hasFocus());
    // The send button takes the focus once there is something to send.
    QTest::keyClicks(input(), QStringLiteral("ok"));
    const QStringList expected{QStringLiteral("sendButton"), QStringLiteral("emojiButton"),
                               QStringLiteral("imageButton"), QStringLiteral("fileButton")};
    for (const QString &name : expected) {
        // The key goes to whichever widget has the focus now, so each step starts where the last
        // one ended. The first one starts in the input.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), name);
    }
    // Tab in a text edit could also insert a tab character; the unchanged text shows that it only
    // moved the focus.
    QCOMPARE(input()->toPlainText(), QStringLiteral("ok"));
}

// A control the keyboard can reach looks different while it has the keyboard.
void TestKeyboard::everyFocusableControlShowsItsFocus()
{
    open(unreadSessions({0, 0}));
    clickRow(7);
    // With text in the box the send button can be reached, so it is examined as well.
    QTest::keyClicks(input(), QStringLiteral("ok"));
    QStringList unmarked;
    int checked = 0;
    for (QWidget *widget : w->window->findChildren<QWidget *>()) {
        // Leaves only widgets that Tab can stop at now: visible, enabled and taking the focus
        // themselves. One with a focus proxy hands it on to another widget.
        if (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisibleTo(w->window.get()) || !widget->isEnabled() ||
            widget->focusProxy())
            continue;
        // Takes the focus away from the widget first and lets pending repaints happen, so the
        // first picture shows it without focus.
        w->window->setFocus();
        QApplication::processEvents();
        const QImage before = widget->grab().toImage();
        // The reason matters: Qt marks a focus change by Tab as made from the keyboard, and styles
        // may draw their focus frame only then.
        widget->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(widget->hasFocus());
        // The text edit's caret blinks; its box shows the focus by the caret alone.
        if (qobject_cast<QTextEdit *>(widget))
            continue;
        ++checked;
        // Failures are collected rather than reported one by one, so a single run names every
        // control without a focus mark.
        if (widget->grab().toImage() == before)
            unmarked << widget->objectName() + QLatin1Char('/') + QLatin1String(widget->metaObject()->className());
    }
    // Without a lower bound the test would also pass if the filter above let nothing through.
    QVERIFY(checked >= 8);
    QVERIFY2(unmarked.isEmpty(), qPrintable(unmarked.join(QStringLiteral(", "))));
}

void TestKeyboard::ctrlFFocusesTheSearchField()
{
    open(sessions({7}));
    auto *search = w->window->findChild<QLineEdit *>(QStringLiteral("searchField"));
    QVERIFY(search);
    // Text from an earlier search, so it can be seen that Ctrl+F selects it and the next typing
    // replaces it.
    search->setText(QStringLiteral("王"));
    input()->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), input());
    QTest::keyClick(input(), Qt::Key_F, Qt::ControlModifier);
    QTRY_COMPARE(QApplication::focusWidget(), search);
    QCOMPARE(search->selectedText(), QStringLiteral("王"));
    // The shortcut must not leave an "f" in the box it was pressed in.
    QVERIFY(input()->toPlainText().isEmpty());
}

void TestKeyboard::escapeClosesPopups()
{
    open(sessions({7}));
    input()->setFocus();
    // A slash in the empty box brings up the canned replies above it.
    QTest::keyClick(input(), '/');
    auto *canned = chat()->findChild<QFrame *>(QStringLiteral("cannedPopup"));
    QVERIFY(canned->isVisible());
    QTest::keyClick(input(), Qt::Key_Escape);
    QVERIFY(!canned->isVisible());
    // Escape closes the list only; the slash that opened it stays as ordinary text.
    QCOMPARE(input()->toPlainText(), QStringLiteral("/"));

    chat()->findChild<QPushButton *>(QStringLiteral("emojiButton"))->click();
    auto *emoji = chat()->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(emoji && emoji->isVisible());
    // Sent to a button inside the panel, so Escape has to work from there and not only from the
    // input box.
    QTest::keyClick(emoji->findChild<QPushButton *>(), Qt::Key_Escape);
    QVERIFY(!emoji->isVisible());
    // Closing the panel must not insert an emoji; the text is still the slash from before.
    QCOMPARE(input()->toPlainText(), QStringLiteral("/"));
}

void TestKeyboard::globalShortcutShowsAndHides()
{
    open(sessions({7}));
    // Exactly one request so far, for the default keys; the desktop keeps the requests in order,
    // so last() below is the current one.
    QCOMPARE(w->desktop.globalShortcuts, QList<QKeySequence>{QKeySequence(QStringLiteral("Ctrl+Alt+M"))});
    QVERIFY(w->desktop.pressGlobalShortcut());
    QVERIFY(w->window->isHidden());
    QVERIFY(w->desktop.pressGlobalShortcut());
    QVERIFY(w->window->isVisible());
    // Being visible is not enough: the window has to come to the front so that the agent can type.
    QTRY_VERIFY(w->window->windowHandle()->isActive());
    // Minimised, it comes back.
    w->window->showMinimized();
    QVERIFY(w->desktop.pressGlobalShortcut());
    QVERIFY(!w->window->isMinimized());
    QVERIFY(w->window->isVisible());
    // No balloon: the agent asked for the window.
    QVERIFY(w->desktop.notifications.isEmpty());

    // A closed window lets the shortcut go.
    w->window.reset();
    // An empty key sequence is the way to give the shortcut up, and afterwards a press reaches
    // nobody.
    QVERIFY(w->desktop.globalShortcuts.last().isEmpty());
    QVERIFY(!w->desktop.pressGlobalShortcut());
}

void TestKeyboard::refusedShortcutIsShown()
{
    const QString reason = QStringLiteral("Wayland 桌面不支持全局快捷键");
    // Refused before open(), so the status text has to be right the first time the settings are
    // shown.
    w->desktop.refuseGlobalShortcuts(reason);
    open(sessions({7}));
    QString shown;
    // Runs while the click further down is being handled, so shown is filled by the time click()
    // returns. Rejected closes the dialog without applying anything.
    w->desktop.answerDialog([&](QDialog &d) {
        shown = field<QLabel>(d, "hotkeyStatus")->text();
        return int(QDialog::Rejected);
    });
    w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    QCOMPARE(shown, QStringLiteral("全局快捷键不可用：") + reason);

    // A new key that is refused too says so at once.
    w->desktop.answerDialog([&](QDialog &d) {
        field<QKeySequenceEdit>(d, "hotkeyEdit")->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+K")));
        // Clicking the primary button finishes the dialog the way a user would, and result()
        // passes that outcome on.
        field<QPushButton>(d, "primaryBtn")->click();
        return d.result();
    });
    w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    // The new keys are asked for although the desktop refuses them; the refusal is then reported
    // in a notification with the reason.
    QCOMPARE(w->desktop.globalShortcuts.last(), QKeySequence(QStringLiteral("Ctrl+Alt+K")));
    QCOMPARE(w->desktop.notifications.last().text, QStringLiteral("全局快捷键不可用：") + reason);

    // Granted again: the field says what it does.
    w->desktop.refuseGlobalShortcuts(QString());
    w->desktop.answerDialog([&](QDialog &d) {
        field<QKeySequenceEdit>(d, "hotkeyEdit")->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+J")));
        field<QPushButton>(d, "primaryBtn")->click();
        return d.result();
    });
    w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    w->desktop.answerDialog([&](QDialog &d) {
        shown = field<QLabel>(d, "hotkeyStatus")->text();
        return int(QDialog::Rejected);
    });
    w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    // The status field now explains the shortcut instead of carrying the old refusal along.
    QCOMPARE(shown, QStringLiteral("在任何程序中按下都可显示或隐藏主窗口"));
}

void TestKeyboard::settingsChangeTheKeysAtOnce()
{
    open(sessions({7}));
    QString shownMode;
    QKeySequence shownHotkey;
    w->desktop.answerDialog([&](QDialog &d) {
        auto *mode = field<QComboBox>(d, "sendModeCombo");
        auto *hotkey = field<QKeySequenceEdit>(d, "hotkeyEdit");
        // Read before anything is changed: these are the values the dialog opened with, compared
        // after it has closed.
        shownMode = mode->currentData().toString();
        shownHotkey = hotkey->keySequence();
        // Chosen by the stored value and not by the visible label, which may be reworded.
        mode->setCurrentIndex(mode->findData(QStringLiteral("ctrl")));
        hotkey->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Shift+F9")));
        field<QPushButton>(d, "primaryBtn")->click();
        return d.result();
    });
    w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    // The dialog showed the stored values.
    QCOMPARE(shownMode, QStringLiteral("enter"));
    QCOMPARE(shownHotkey, QKeySequence(QStringLiteral("Ctrl+Alt+M")));
    // Points to the shared instance, so the checks after the second dialog see its changes too.
    const CsConfig *config = CsConfig::instance();
    QCOMPARE(config->sendMode, QStringLiteral("ctrl"));
    QCOMPARE(config->hideHotkey, QStringLiteral("Ctrl+Shift+F9"));
    QCOMPARE(w->desktop.globalShortcuts.last(), QKeySequence(QStringLiteral("Ctrl+Shift+F9")));
    // The button's tooltip carries the help text, so it has to be rebuilt with the new mode and
    // keys.
    const QString tip = w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->toolTip();
    QVERIFY2(tip.contains(QStringLiteral("Ctrl+Enter　发送，Enter 换行")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("Ctrl+Shift+F9")), qPrintable(tip));
    // The chat panel takes the new mode without a restart.
    input()->setFocus();
    input()->insertPlainText(QStringLiteral("你好"));
    // Under the enter mode from the start of the test this key would have sent the text; now it
    // breaks the line.
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(input()->toPlainText(), QStringLiteral("你好\n"));

    // Cleared: no shortcut at all.
    w->desktop.answerDialog([&](QDialog &d) {
        buttonWithText(d, QStringLiteral("清除"))->click();
        field<QPushButton>(d, "primaryBtn")->click();
        return d.result();
    });
    w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    // Clearing is stored as an empty string, and the desktop receives an empty key sequence to
    // match.
    QVERIFY(config->hideHotkey.isEmpty());
    QVERIFY(w->desktop.globalShortcuts.last().isEmpty());
    QVERIFY(!w->desktop.pressGlobalShortcut());
}

// --- canned replies from the window ---

void TestKeyboard::cannedLibraryFollowsTheDataFolder()
{
    const QList<CannedReply> mine{{QStringLiteral("稍等"), QStringLiteral("马上就好"), {}}};
    // Written before open() with a single reply, so the first entry offered for a slash must be
    // this one and not a built-in one.
    QVERIFY(CannedReplyLibrary::writeFile(Workbench::dataPath() + QStringLiteral("/canned_replies.json"), mine));
    open(sessions({7}));
    input()->setFocus();
    QTest::keyClick(input(), '/');
    // While the list is up, Return takes the selected entry. The slash is replaced and nothing is
    // sent.
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(input()->toPlainText(), QStringLiteral("马上就好"));
}

void TestKeyboard::saveAsCannedReplyFromTheWindow()
{
    open(sessions({7}), {siteMessage(7, 11, "agent", QStringLiteral("退货地址：上海市浦东新区 100 号"))});
    // The bubble must be there before it can be asked for its menu.
    QTRY_COMPARE(w->shownMessages(), QStringList{QStringLiteral("me:退货地址：上海市浦东新区 100 号")});
    QString title;
    // Menu choice and dialog answer are both queued now, because one event below sets off the
    // whole sequence.
    w->desktop.answerMenu(QStringLiteral("存为快捷回复"));
    w->desktop.answerDialog([&](QDialog &d) {
        title = field<QLineEdit>(d, "cannedTitleEdit")->text();
        QTest::keyClicks(field<QLineEdit>(d, "cannedTagsEdit"), QStringLiteral("return"));
        field<QPushButton>(d, "primaryBtn")->click();
        return d.result();
    });
    QWidget *label =
        chat()->findChild<QWidget *>(QStringLiteral("agentBubble"))->findChild<QWidget *>(QStringLiteral("bubbleText"));
    // The position is given in the label's own and in screen coordinates; both must mean the same
    // point.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
    // sendEvent() returns only after the event has been handled, so the menu, the dialog and the
    // saving are over at the next line.
    QApplication::sendEvent(label, &event);

    QCOMPARE(w->desktop.dialogs, QStringList{QStringLiteral("CannedReplyDialog")});
    // The suggested title is the first 12 characters of the message and an ellipsis, cut before
    // the house number.
    QCOMPARE(title, QStringLiteral("退货地址：上海市浦东新区…"));
    const std::optional<QList<CannedReply>> stored =
        CannedReplyLibrary::readFile(Workbench::dataPath() + QStringLiteral("/canned_replies.json"));
    // The optional is empty when the file could not be read, and it must not be dereferenced then.
    QVERIFY(stored);
    // The four replies that are there without a file, as settingsOpenTheCannedManager counts them,
    // and the new one at the end.
    QCOMPARE(stored->size(), 5);
    QCOMPARE(stored->last(),
             (CannedReply{title, QStringLiteral("退货地址：上海市浦东新区 100 号"), {QStringLiteral("return")}}));
    // At once in the list over the input box.
    input()->setFocus();
    // Searches by the tag entered in the dialog; the message text itself does not contain this
    // word.
    QTest::keyClicks(input(), QStringLiteral("/return"));
    QTest::keyClick(input(), Qt::Key_Tab);
    // The whole typed "/return" has been replaced, not just added to.
    QCOMPARE(input()->toPlainText(), QStringLiteral("退货地址：上海市浦东新区 100 号"));
}

void TestKeyboard::settingsOpenTheCannedManager()
{
    open(sessions({7}));
    // -1 cannot be a count, so a manager that never opened is told apart from one with an empty
    // list.
    int rows = -1;
    w->desktop.answerDialog([&](QDialog &d) {
        // Opens the manager while this handler is still running, so the second queued answer is
        // used inside the first.
        buttonWithText(d, QStringLiteral("管理快捷回复…"))->click();
        return int(QDialog::Rejected);
    });
    w->desktop.answerDialog([&](QDialog &d) {
        rows = field<QListWidget>(d, "cannedEntries")->count();
        return int(QDialog::Rejected);
    });
    w->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    // Recorded in the order of opening, the settings first and the manager on top of them.
    QCOMPARE(w->desktop.dialogs,
             (QStringList{QStringLiteral("CSSettingsDialog"), QStringLiteral("CannedReplyDialog")}));
    QCOMPARE(rows, 4);
}

CS_TEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"

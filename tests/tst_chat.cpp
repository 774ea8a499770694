/*
 * Drives a real ChatWidget with mouse clicks, key presses and setter calls, then checks the child
 * widgets, found by object name, and the signals that come out of the panel. Each test builds its
 * own panel with newPanel() on top of the fake desktop made in init(), which fixes the clock,
 * answers menus with a choice set beforehand and records the menus opened. Tests that depend on
 * scrolling or visibility show the panel and wait with the QTRY macros, because layout may settle
 * only once events have run. The invite and send tests also check that the panel only reports a
 * request, leaving the reaction to its owner.
 */
#include "chat/bubblewidgets.h"
#include "chat/chatwidget.h"
#include "support/chatpanel.h"
#include "support/fakedesktop.h"
#include "support/testmain.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextEdit>

#include <memory>

// The chat panel as a whole: the header, the message column over the composer, and what either
// part hands on through the panel.
class TestChat : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs init() and cleanup() around each test function and around each data row, so the
    // three rows of menuChoicesReachThePanel() each get a fresh desktop and panel.
    void init();
    void cleanup();

    void frame();
    void header();
    void ownSendGoesToTheNewest();
    void menuChoicesReachThePanel_data();
    void menuChoicesReachThePanel();
    void composerReachesThePanel();
    void readOnly();
    void longVisitorNameKeepsTheWidth();

private:
    // Call this before any helper below, since they all go through m_chat. The panel stays hidden
    // unless asked for, which lets header() check its state before the window is up.
    ChatWidget *newPanel(bool show = false);
    QTextEdit *input() const { return m_chat->findChild<QTextEdit *>(QStringLiteral("messageInput")); }
    QScrollBar *scrollBar() const { return messageScroll(m_chat.get())->verticalScrollBar(); }
    // The leading :: picks the free function; without it the name would resolve to this member,
    // which takes no argument.
    QList<qint64> visibleIds() const { return ::visibleIds(m_chat.get()); }
    QPushButton *button(const char *name) const { return m_chat->findChild<QPushButton *>(QLatin1String(name)); }
    // Opens the menu of the newest message's bubble.
    void openLastMenu();

    // Declared before m_chat so that it is destroyed after it: the panel is given a raw pointer to
    // this desktop.
    std::unique_ptr<FakeDesktop> m_desktop;
    std::unique_ptr<ChatWidget> m_chat;
};

void TestChat::init()
{
    m_desktop = std::make_unique<FakeDesktop>();
    // A fixed time of day keeps the results independent of when the tests run.
    m_desktop->setNow(QDateTime(QDate(2024, 6, 11), QTime(15, 0)));
}

void TestChat::cleanup()
{
    // The panel has to go first, because the next init() replaces the desktop it was given.
    m_chat.reset();
}

ChatWidget *TestChat::newPanel(bool show)
{
    return newPanelIn(m_chat, m_desktop.get(), QSize(620, 680), show);
}

// --- frame and header ---

void TestChat::frame()
{
    newPanel(true);
    QCOMPARE(m_chat->findChild<QWidget *>(QStringLiteral("chatHeader"))->height(), 58);
    QTextEdit *edit = input();
    QCOMPARE(edit->placeholderText(), QStringLiteral("输入消息"));
    QVERIFY(edit->height() >= 130);
    QVERIFY(edit->toPlainText().isEmpty());
    const struct
    {
        const char *name;
        const char *tip;
    } tools[] = {{"emojiButton", "表情"},
                 {"imageButton", "发送图片"},
                 {"fileButton", "发送文件"},
                 {"cannedButton", "快捷回复（在输入框开头输入 / 搜索）"}};
    for (const auto &tool : tools) {
        QPushButton *b = button(tool.name);
        // Names the missing button in the failure message and stops before the pointer is used.
        QVERIFY2(b, tool.name);
        QCOMPARE(b->size(), QSize(34, 30));
        QCOMPARE(b->toolTip(), QString::fromUtf8(tool.tip));
        QCOMPARE(b->iconSize(), QSize(20, 20));
        QVERIFY(b->text().isEmpty());
        QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
    }
    QPushButton *send = button("sendButton");
    QCOMPARE(send->text(), QStringLiteral("发送"));
    // With an empty input there is nothing to send, so the button starts disabled and in its
    // disabled style.
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->styleSheet(), QLatin1String(kDisabledSendStyle));

    // The tool buttons only ask; the main window picks the file.
    QSignalSpy image(m_chat.get(), &ChatWidget::sendImageRequested);
    QSignalSpy file(m_chat.get(), &ChatWidget::sendFileRequested);
    QTest::mouseClick(button("imageButton"), Qt::LeftButton);
    QTest::mouseClick(button("fileButton"), Qt::LeftButton);
    QCOMPARE(image.count(), 1);
    QCOMPARE(file.count(), 1);

    // The input frame is the rounded white box around the text and the tools.
    auto *box = m_chat->findChild<QWidget *>(QStringLiteral("inputBox"));
    QVERIFY(box);
    QVERIFY(box->isAncestorOf(edit));
    QVERIFY(box->isAncestorOf(send));
}

void TestChat::header()
{
    newPanel();
    auto *title = m_chat->findChild<QLabel *>(QStringLiteral("chatTitle"));
    auto *subtitle = m_chat->findChild<QLabel *>(QStringLiteral("chatSubtitle"));
    QPushButton *invite = button("inviteButton");
    QCOMPARE(title->text(), QStringLiteral("选择会话"));
    QVERIFY(subtitle->text().isEmpty());
    // The panel is not shown yet, so isVisible() would be false for every child; isHidden() tells
    // whether the widget itself was hidden.
    QVERIFY(!subtitle->isHidden());
    QVERIFY(!invite->isHidden());
    QCOMPARE(invite->text(), QStringLiteral("+"));
    QCOMPARE(invite->toolTip(), QStringLiteral("添加成员"));
    QCOMPARE(invite->size(), QSize(28, 28));

    QSignalSpy spy(m_chat.get(), &ChatWidget::inviteRequested);
    m_chat->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_chat.get()));
    QTest::mouseClick(invite, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(title->text(), QStringLiteral("选择会话"));

    // A visitor's name is shown as it is, never as markup.
    SessionEntry session;
    session.id = 9;
    session.visitorName = QStringLiteral("<b>王</b>&amp;");
    m_chat->setSession(session);
    QCOMPARE(title->text(), session.visitorName);
    // text() returns the same string in either format, so the format is checked too: as rich text
    // this name would appear as a bold 王 followed by a plain &.
    QCOMPARE(title->textFormat(), Qt::PlainText);
    QVERIFY(subtitle->isHidden());
    QVERIFY(invite->isHidden());

    // Marks that would draw the name backwards are left out of it.
    session.visitorName = QStringLiteral("abc\u202Eexe.txt");
    m_chat->setSession(session);
    QCOMPARE(title->text(), QStringLiteral("abcexe.txt"));

    session.visitorName.clear();
    m_chat->setSession(session);
    // A session without a name gets its own fallback title, different from the one shown before a
    // session is chosen.
    QCOMPARE(title->text(), QStringLiteral("在线客服"));
    QVERIFY(invite->isHidden());
}

void TestChat::longVisitorNameKeepsTheWidth()
{
    newPanel(true);
    SessionEntry session;
    session.id = 3;
    session.visitorName = QStringLiteral("访客");
    m_chat->setSession(session);
    // The width needed with a two-character name is the baseline for the long one.
    const int shortMinimum = m_chat->minimumSizeHint().width();
    // A name that looks like markup is shown as written, in the title and in its tool tip.
    session.visitorName =
        QString(QStringLiteral("来自上海市浦东新区的客户")).repeated(3) + QStringLiteral("<b>张先生</b>与李女士");
    // Three times 12 characters plus 14 for the ending gives 50.
    QCOMPARE(session.visitorName.size(), 50);
    m_chat->setSession(session);
    // If the title asked for its full text width, a long name would push the panel's minimum width
    // up.
    QCOMPARE(m_chat->minimumSizeHint().width(), shortMinimum);
    auto *title = m_chat->findChild<QLabel *>(QStringLiteral("chatTitle"));
    // The title is cut with an ellipsis to fit, so the tool tip is where the whole name can be
    // read.
    QTRY_VERIFY(title->text().endsWith(QStringLiteral("…")));
    QCOMPARE(shownToolTip(title->toolTip()), session.visitorName);
    QVERIFY(title->geometry().right() < m_chat->width());
    const QString written = session.visitorName;
    session.visitorName = QStringLiteral("\u202E") + written;
    m_chat->setSession(session);
    // The direction mark is dropped from the tool tip as well, leaving the name without its first
    // character.
    QCOMPARE(shownToolTip(title->toolTip()), written);
}

void TestChat::ownSendGoesToTheNewest()
{
    newPanel(true);
    m_chat->showMessages(conversation(300));
    // Waits for the first jump to the end before scrolling up; a late jump could otherwise undo
    // setValue(0).
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    scrollBar()->setValue(0);
    settle();
    // Proves the view really stayed up, so that the check after sending cannot pass by itself.
    QVERIFY(scrollBar()->value() < scrollBar()->maximum());

    // Sending from far up: the view goes down, and the copy shown while sending follows.
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    // Plays the owner's part: while sendText is being emitted it adds the outgoing copy under the
    // temporary id -1. With the panel as context object the connection ends with it.
    connect(m_chat.get(), &ChatWidget::sendText, m_chat.get(),
            [this](const QString &text) { m_chat->addMessage(makeMessage(-1, QStringLiteral("text"), text), true); });
    input()->setPlainText(QStringLiteral("我发的"));
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(sent.count(), 1);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    QTRY_VERIFY(visibleIds().contains(-1));
    QVERIFY(!button("newMessagesButton")->isVisible());
}

void TestChat::openLastMenu()
{
    // Looks for the text part of the last bubble, so the newest message has to be a text message.
    QWidget *content = columnWidgets(m_chat.get()).last()->findChild<QWidget *>(QStringLiteral("bubbleText"));
    QVERIFY(content);
    QTRY_VERIFY(content->isVisible());
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), content->mapToGlobal(QPoint(1, 1)));
    // sendEvent() delivers at once, so callers can check the recorded menu and the signals right
    // after this helper returns.
    QApplication::sendEvent(content, &event);
}

// --- what the two parts hand on ---

void TestChat::menuChoicesReachThePanel_data()
{
    QTest::addColumn<qint64>("id");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("choice");
    // Holds the signature in the normalized form moc uses, hence qlonglong for the ids.
    QTest::addColumn<QByteArray>("signal");
    // A QVariant lets one column hold either a message id or a text.
    QTest::addColumn<QVariant>("argument");
    QTest::newRow("delete") << qint64(5) << false << QStringLiteral("删除该条记录")
                            << QByteArray("deleteMessageRequested(qlonglong)") << QVariant(qlonglong(5));
    QTest::newRow("send again") << qint64(-3) << true << QStringLiteral("重新发送")
                                << QByteArray("resendMessageRequested(qlonglong)") << QVariant(qlonglong(-3));
    QTest::newRow("save as a canned reply")
        << qint64(6) << false << QStringLiteral("存为快捷回复") << QByteArray("saveAsCannedReplyRequested(QString)")
        << QVariant(QStringLiteral("我的回复"));
}

void TestChat::menuChoicesReachThePanel()
{
    QFETCH(qint64, id);
    QFETCH(bool, failed);
    QFETCH(QString, choice);
    QFETCH(QByteArray, signal);
    QFETCH(QVariant, argument);
    newPanel(true);
    ChatMessage m = makeMessage(id, QStringLiteral("text"), QStringLiteral("我的回复"));
    m.fromAgent = true;
    m.sendFailed = failed;
    m_chat->addMessage(m, true);
    // The string form of QSignalSpy expects what SIGNAL() produces, which is the signature with a
    // "2" in front, as in "2deleteMessageRequested(qlonglong)".
    QSignalSpy spy(m_chat.get(), QByteArray('2' + signal).constData());
    // A misspelt signature shows up only at run time, as an invalid spy; this tells it apart from
    // a signal that was not emitted.
    QVERIFY(spy.isValid());

    // The choice must be set before the menu opens, because it is answered while openLastMenu() is
    // still running.
    m_desktop->answerMenu(choice);
    openLastMenu();
    QCOMPARE(m_desktop->menus.size(), 1);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0), argument);
}

void TestChat::composerReachesThePanel()
{
    newPanel(true);
    QSignalSpy typing(m_chat.get(), &ChatWidget::typingChanged);
    QSignalSpy pasted(m_chat.get(), &ChatWidget::pasteImageRequested);
    QSignalSpy cancelled(m_chat.get(), &ChatWidget::cancelTransferRequested);

    QTest::keyClicks(input(), QStringLiteral("ab"));
    // One signal for each key, carrying the whole text so far: "a", then "ab".
    QCOMPARE(typing.count(), 2);
    QCOMPARE(typing.at(1).at(0).toString(), QStringLiteral("ab"));
    QCOMPARE(m_chat->inputText(), QStringLiteral("ab"));
    QCOMPARE(m_chat->inputCursor(), 2);
    m_chat->setInput(QStringLiteral("xyz"), 1);
    QCOMPARE(input()->toPlainText(), QStringLiteral("xyz"));
    QCOMPARE(m_chat->inputCursor(), 1);
    // Text set from code is not typing, so setInput() leaves the count at 2.
    QCOMPARE(typing.count(), 2);

    // Ctrl+Return sends in "ctrl" mode; Return alone breaks the line.
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    m_chat->setSendMode(QStringLiteral("ctrl"));
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(sent.count(), 0);
    QTest::keyClick(input(), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(sent.count(), 1);

    // A picture pasted from far up takes the view to the newest message, as a sent text does.
    m_chat->showMessages(conversation(300));
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    scrollBar()->setValue(0);
    settle();
    QVERIFY(!visibleIds().contains(300));
    // Given as milliseconds since the epoch, the time is the same in any time zone, and these
    // digits return in the expected file name.
    m_desktop->setNow(QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1718090000789)));
    const QString expected = QDir::tempPath() + QStringLiteral("/vesk_clip_1718090000789.png");
    QFile::remove(expected);
    QImage picture(6, 6, QImage::Format_RGB32);
    // A new QImage has uninitialized pixels, so it is filled before use.
    picture.fill(Qt::red);
    QGuiApplication::clipboard()->setImage(picture);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(pasted.count(), 1);
    QCOMPARE(pasted.at(0).at(0).toString(), expected);
    // No message is added in answer to the request here, so it is the paste itself that moves the
    // view. The transfer steps below rely on message 300 being in view.
    QTRY_VERIFY(visibleIds().contains(300));
    QFile::remove(expected);

    // The bar under a picture on its way, and its "取消".
    m_chat->setTransferProgress(300, 40, 100, true);
    auto *cancel = m_chat->findChild<QPushButton *>(QStringLiteral("transferCancel"));
    QVERIFY(cancel);
    QTRY_VERIFY(cancel->isVisible());
    QTest::mouseClick(cancel, Qt::LeftButton);
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(cancelled.at(0).at(0).toLongLong(), 300);
    m_chat->endTransfer(300);
    // Checked without waiting: the bar must be out of the object tree by the time endTransfer()
    // returns.
    QVERIFY(!m_chat->findChild<QWidget *>(QStringLiteral("transferBar")));
}

void TestChat::readOnly()
{
    newPanel(true);
    auto *subtitle = m_chat->findChild<QLabel *>(QStringLiteral("chatSubtitle"));
    QWidget *bottom = m_chat->findChild<QWidget *>(QStringLiteral("chatBottom"));
    QVERIFY(bottom->isVisible());
    ChatMessage m = makeMessage(8, QStringLiteral("text"), QStringLiteral("我的回复"));
    m.fromAgent = true;
    m_chat->addMessage(m, true);

    m_chat->setReadOnly(true);
    QVERIFY(!bottom->isVisible());
    QCOMPARE(subtitle->text(), QStringLiteral("会话已结束，仅供查看"));
    QVERIFY(subtitle->isVisible());
    SessionEntry session;
    session.visitorName = QStringLiteral("访客");
    // Setting a session normally hides the subtitle, as header() checks; in read-only mode the
    // notice has to survive it.
    m_chat->setSession(session);
    QVERIFY(subtitle->isVisible());
    // Nothing that would change or send the conversation.
    openLastMenu();
    QCOMPARE(m_desktop->menus.size(), 1);
    QCOMPARE(m_desktop->menus.last().texts, QStringList{QStringLiteral("复制")});

    m_chat->setReadOnly(false);
    QVERIFY(bottom->isVisible());
    // A session is set by now, so leaving read-only mode hides the subtitle instead of showing it
    // empty.
    QVERIFY(subtitle->isHidden());
    openLastMenu();
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    QCOMPARE(m_desktop->menus.last().texts,
             (QStringList{QStringLiteral("复制"), QStringLiteral("存为快捷回复"), QStringLiteral("删除该条记录")}));
}

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
CS_TEST_MAIN(TestChat)
#include "tst_chat.moc"

/*
 * Drives a real Composer widget with simulated keys and clicks and checks what comes out: its
 * signals, the text left in the input, the picture files it writes and the place of its popup.
 * Before a test, init() makes a new temporary folder and a fake desktop whose clock the tests set,
 * and empties the clipboard. The test then builds its panel through newPanel(), which hands that
 * desktop on, so init() has to run first. Widgets are found by object name, and signal spies are
 * set up after the preparing steps so that they record just the action under test.
 */
#include "chat/bubblewidgets.h"
#include "chat/chatformat.h"
#include "chat/composer.h"
#include "chat/emoji.h"
#include "support/chatpanel.h"
#include "support/fakedesktop.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "system/privatedir.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>

#include <memory>

// The composer on its own: the send key and button, the typing notices, the clipboard picture
// and the emoji popup.
class TestComposer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void sendKeys_data();
    void sendKeys();
    void typingFollowsEveryChange();
    void sendButton();
    void pasteImage();
    void pasteImageDefaultName();
    void pasteWithoutImage();
    void pasteRefusesExistingName_data();
    void pasteRefusesExistingName();
    void writeNewPrivateFile();
    void emojiPopupGrid();
    void emojiInsertsToken();
    void emojiToggle();
    void emojiPlacement_data();
    void emojiPlacement();
    void emojiPopupOnScreen_data();
    void emojiPopupOnScreen();
    void toolIcons();

private:
    // Left hidden by default, so that a test can move the window before it is first shown, as
    // emojiPopupOnScreen() does.
    Composer *newPanel(bool show = false);
    // Looked up by object name on every call, so the result belongs to the current panel. It is
    // null if no child has that name and type.
    QTextEdit *input() const { return m_chat->findChild<QTextEdit *>(QStringLiteral("messageInput")); }
    QPushButton *button(const char *name) const { return m_chat->findChild<QPushButton *>(QLatin1String(name)); }

    // Declared before m_chat so that it is destroyed after it: the panel is given a bare pointer
    // to this desktop.
    std::unique_ptr<FakeDesktop> m_desktop;
    std::unique_ptr<Composer> m_chat;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestComposer::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_desktop = std::make_unique<FakeDesktop>();
    m_desktop->setNow(QDateTime(QDate(2024, 6, 11), QTime(15, 0)));
    // The clipboard belongs to the whole process, so a picture left by one test would otherwise
    // turn up in the paste of the next.
    QGuiApplication::clipboard()->clear();
}

// Destroys the panel while its desktop still exists. The desktop itself stays until the next
// init() replaces it, which is safe to do only because no panel is left by then.
void TestComposer::cleanup()
{
    m_chat.reset();
    m_dir.reset();
}

Composer *TestComposer::newPanel(bool show)
{
    // About the height the chat panel gives it.
    return newPanelIn(m_chat, m_desktop.get(), QSize(620, 220), show);
}

// --- input box ---

void TestComposer::sendKeys_data()
{
    // Each row gives the send mode, the text before, the key with its modifiers, the texts that
    // must be sent and the text left in the input. Key and modifiers travel as plain int and are
    // cast back in sendKeys().
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("after");

    const QString enter = QStringLiteral("enter");
    const QString ctrl = QStringLiteral("ctrl");
    const int none = Qt::NoModifier;
    const QString ab = QStringLiteral("ab");
    const QStringList sentAb{ab};
    // The key press is swallowed: the input keeps its two spaces and gains no line break, unlike a
    // Return in a plain text box.
    QTest::newRow("two spaces: Return sends nothing and breaks no line")
        << enter << QStringLiteral("  ") << int(Qt::Key_Return) << none << QStringList() << QStringLiteral("  ");
    QTest::newRow("two letters: Return sends them")
        << enter << ab << int(Qt::Key_Return) << none << sentAb << QString();
    QTest::newRow("Shift+Return breaks the line")
        << enter << ab << int(Qt::Key_Return) << int(Qt::ShiftModifier) << QStringList() << QStringLiteral("ab\n");
    QTest::newRow("Ctrl+Return breaks the line")
        << enter << ab << int(Qt::Key_Return) << int(Qt::ControlModifier) << QStringList() << QStringLiteral("ab\n");
    // In enter mode only Shift and Ctrl turn the key into a line break; Alt makes no difference.
    QTest::newRow("Alt+Return sends") << enter << ab << int(Qt::Key_Return) << int(Qt::AltModifier) << sentAb
                                      << QString();
    // Qt reports the keypad's Enter as a key of its own with KeypadModifier set. That flag must
    // not count as a held modifier, or the key would not send.
    QTest::newRow("keypad Enter sends") << enter << ab << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << sentAb
                                        << QString();
    QTest::newRow("Shift+keypad Enter breaks the line")
        << enter << ab << int(Qt::Key_Enter) << int(Qt::ShiftModifier | Qt::KeypadModifier) << QStringList()
        << QStringLiteral("ab\n");
    // Only the ends are trimmed: " \tfirst\nsecond \n" goes out as "first\nsecond".
    QTest::newRow("outer white space trimmed, inner line break kept")
        << enter << QStringLiteral(" \tfirst\nsecond \n") << int(Qt::Key_Return) << none
        << QStringList{QStringLiteral("first\nsecond")} << QString();
    QTest::newRow("only line breaks: nothing sent")
        << enter << QStringLiteral("\n\n") << int(Qt::Key_Return) << none << QStringList() << QStringLiteral("\n\n");
    // A mode that is neither "enter" nor "ctrl" behaves like "enter".
    QTest::newRow("unknown mode: Return sends")
        << QStringLiteral("space") << ab << int(Qt::Key_Return) << none << sentAb << QString();

    QTest::newRow("ctrl mode: Return breaks the line")
        << ctrl << ab << int(Qt::Key_Return) << none << QStringList() << QStringLiteral("ab\n");
    QTest::newRow("ctrl mode: Ctrl+Return sends")
        << ctrl << ab << int(Qt::Key_Return) << int(Qt::ControlModifier) << sentAb << QString();
    QTest::newRow("ctrl mode: Ctrl+keypad Enter sends")
        << ctrl << ab << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << sentAb << QString();
    // Shift wins over Ctrl: with both held the key breaks the line even in the mode where Ctrl
    // alone would send.
    QTest::newRow("ctrl mode: Shift+Ctrl+Return breaks the line")
        << ctrl << ab << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << QStringList()
        << QStringLiteral("ab\n");
    QTest::newRow("ctrl mode: Ctrl+Return with nothing typed sends nothing")
        << ctrl << QStringLiteral(" ") << int(Qt::Key_Return) << int(Qt::ControlModifier) << QStringList()
        << QStringLiteral(" ");
}

void TestComposer::sendKeys()
{
    QFETCH(QString, mode);
    QFETCH(QString, before);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QStringList, sent);
    QFETCH(QString, after);

    newPanel(true);
    m_chat->setSendMode(mode);
    QTextEdit *edit = input();
    edit->setPlainText(before);
    // setPlainText() leaves the cursor at the start, where a line break would give "\nab" instead
    // of the expected "ab\n".
    edit->moveCursor(QTextCursor::End);
    QSignalSpy spy(m_chat.get(), &Composer::sendText);
    QTest::keyClick(edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    // Comparing the whole list also catches a text sent twice and an empty text sent where nothing
    // should be.
    QStringList got;
    for (const QList<QVariant> &args : spy)
        got << args.at(0).toString();
    QCOMPARE(got, sent);
    QCOMPARE(edit->toPlainText(), after);
    // The button follows the trimmed text: "ab\n" leaves it enabled, while two spaces or an empty
    // input disable it.
    QCOMPARE(button("sendButton")->isEnabled(), !after.trimmed().isEmpty());
}

void TestComposer::typingFollowsEveryChange()
{
    newPanel(true);
    QTextEdit *edit = input();
    QSignalSpy typing(m_chat.get(), &Composer::typingChanged);
    QSignalSpy sent(m_chat.get(), &Composer::sendText);
    QPushButton *send = button("sendButton");

    // Typing notices carry the raw text, so two typed spaces give two notices, " " and then "  ",
    // although there is nothing to send and the button stays disabled.
    QTest::keyClicks(edit, QStringLiteral("  "));
    QCOMPARE(typing.count(), 2);
    QCOMPARE(typing.at(0).at(0).toString(), QStringLiteral(" "));
    QCOMPARE(typing.at(1).at(0).toString(), QStringLiteral("  "));
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->styleSheet(), QLatin1String(kDisabledSendStyle));

    edit->clear();
    // Emptied after edit->clear(), not before, so that a notice caused by the clearing does not
    // end up in the list compared below.
    typing.clear();
    QTest::keyClicks(edit, QStringLiteral("hi"));
    QVERIFY(send->isEnabled());
    QCOMPARE(send->styleSheet(), QLatin1String(kEnabledSendStyle));
    QTest::keyClick(edit, Qt::Key_Return);

    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("hi"));
    QStringList texts;
    for (const QList<QVariant> &args : typing)
        texts << args.at(0).toString();
    // The empty text comes once, after the send.
    QCOMPARE(texts, (QStringList{QStringLiteral("h"), QStringLiteral("hi"), QString()}));
    QVERIFY(edit->toPlainText().isEmpty());
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->styleSheet(), QLatin1String(kDisabledSendStyle));
}

void TestComposer::sendButton()
{
    newPanel(true);
    QSignalSpy sent(m_chat.get(), &Composer::sendText);
    // An emoji is sent as its bracketed token; only the spaces around the text are cut, as with
    // the key.
    input()->setPlainText(QStringLiteral(" [微笑] ok "));
    QTest::mouseClick(button("sendButton"), Qt::LeftButton);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("[微笑] ok"));
    QVERIFY(input()->toPlainText().isEmpty());
}

// --- clipboard picture ---

void TestComposer::pasteImage()
{
    newPanel(true);
    // The clock is set after the panel is built, so the name checked below shows that the time is
    // read when the paste happens. Its milliseconds become the number in the file name.
    m_desktop->setNow(QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1718090000123)));
    QImage picture(20, 10, QImage::Format_RGB32);
    picture.fill(QColor(200, 30, 40));
    QGuiApplication::clipboard()->setImage(picture);
    const QString expected = QDir::tempPath() + QStringLiteral("/vesk_clip_1718090000123.png");
    // A leftover from an earlier run must go first, because the composer will not write to a name
    // that is already taken.
    QFile::remove(expected);

    QSignalSpy spy(m_chat.get(), &Composer::pasteImageRequested);
    QSignalSpy typing(m_chat.get(), &Composer::typingChanged);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), expected);
    // The format is named so that the content itself has to be PNG, not just the file's ending.
    const QImage written(expected, "PNG");
    QCOMPARE(written.size(), QSize(20, 10));
    QCOMPARE(written.pixelColor(5, 5), QColor(200, 30, 40));
#ifdef Q_OS_UNIX
    // Windows keeps others out through the per-user temporary folder; Qt shows no ACLs as bits.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    QCOMPARE(QFile::permissions(expected) & others, QFile::Permissions());
#endif
    QVERIFY(QFile::permissions(expected) & QFile::ReadOwner);
    // The paste was used up by the picture: no text reaches the input and no typing notice goes
    // out.
    QVERIFY(input()->toPlainText().isEmpty());
    QCOMPARE(typing.count(), 0);
    // The file lies in the shared temporary folder, not in m_dir, so nothing else here removes it.
    QFile::remove(expected);
}

void TestComposer::pasteImageDefaultName()
{
    newPanel(true);
    // An invalid time gives no usable milliseconds, yet the name must still have thirteen digits,
    // the length of a present-day millisecond count since the epoch.
    m_desktop->setNow(QDateTime());
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QGuiApplication::clipboard()->setImage(picture);
    QSignalSpy spy(m_chat.get(), &Composer::pasteImageRequested);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(spy.count(), 1);
    const QFileInfo info(spy.at(0).at(0).toString());
    QCOMPARE(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    QVERIFY2(QRegularExpression(QStringLiteral("^vesk_clip_\\d{13}\\.png$")).match(info.fileName()).hasMatch(),
             qPrintable(info.fileName()));
    QVERIFY(info.exists());
    QFile::remove(info.filePath());
}

// With text alone on the clipboard, Ctrl+V has to fall through to the input's normal paste and
// enable the send button.
void TestComposer::pasteWithoutImage()
{
    newPanel(true);
    QGuiApplication::clipboard()->setText(QStringLiteral("粘贴的文字"));
    QSignalSpy spy(m_chat.get(), &Composer::pasteImageRequested);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(input()->toPlainText(), QStringLiteral("粘贴的文字"));
    QVERIFY(button("sendButton")->isEnabled());
}

void TestComposer::pasteRefusesExistingName_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a file is there") << QStringLiteral("file");
    QTest::newRow("a link to a missing file is there") << QStringLiteral("dangling link");
    QTest::newRow("a link to another file is there") << QStringLiteral("link");
}

// Puts something at the exact path the fixed clock leads to, then pastes. The composer must leave
// it as it is, whether it is a file, a link to a file or a link to nothing.
void TestComposer::pasteRefusesExistingName()
{
    QFETCH(QString, kind);
    newPanel(true);
    m_desktop->setNow(QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1718090000456)));
    const QString path = QDir::tempPath() + QStringLiteral("/vesk_clip_1718090000456.png");
    const QString target = m_dir->filePath(QStringLiteral("victim"));
    // Removing a link takes away the link and not its target, so this clears the path for each
    // kind of row.
    QFile::remove(path);
    if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(path, "old"));
    } else {
#ifdef Q_OS_WIN
        QSKIP("QFile::link makes a shortcut file on Windows, not a link");
#endif
        if (kind == QLatin1String("link"))
            QVERIFY(writeFile(target, "mine"));
        // The dangling row creates no target first. QFileInfo::exists() follows links and would
        // report such a path as free, so the refusal cannot rest on that check alone.
        QVERIFY(QFile::link(target, path));
    }

    // Holds both a picture and a text: the text arriving in the input proves that the normal paste
    // took over. The clipboard takes ownership of the object, so it is not deleted here.
    auto *mime = new QMimeData;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::green);
    mime->setImageData(picture);
    mime->setText(QStringLiteral("fallback"));
    QGuiApplication::clipboard()->setMimeData(mime);

    QSignalSpy spy(m_chat.get(), &Composer::pasteImageRequested);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);

    // Nothing written there: the key goes on as a normal paste.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(input()->toPlainText(), QStringLiteral("fallback"));
    // What was there must be unchanged. For the dangling link that means its target was not
    // created by writing through the link.
    if (kind == QLatin1String("file"))
        QCOMPARE(readFile(path), QByteArray("old"));
    else if (kind == QLatin1String("link"))
        QCOMPARE(readFile(target), QByteArray("mine"));
    else
        QVERIFY(!QFileInfo::exists(target));
    QFile::remove(path);
}

void TestComposer::writeNewPrivateFile()
{
    const QString path = m_dir->filePath(QStringLiteral("new.png"));
    // The leading :: is needed because this test method has the same name as the free function and
    // hides it.
    QVERIFY(::writeNewPrivateFile(path, "abc"));
    QCOMPARE(readFile(path), QByteArray("abc"));
#ifdef Q_OS_UNIX
    QCOMPARE(QFile::permissions(path) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
#endif
    // A second write to the same path fails and keeps the first content; it neither replaces nor
    // appends.
    QVERIFY(!::writeNewPrivateFile(path, "xyz"));
    QCOMPARE(readFile(path), QByteArray("abc"));
    // Missing parent folders are not created; the call just returns false.
    QVERIFY(!::writeNewPrivateFile(m_dir->filePath(QStringLiteral("no/such/folder/x.png")), "abc"));
}

// --- emoji popup ---

void TestComposer::emojiPopupGrid()
{
    newPanel(true);
    QTest::mouseClick(button("emojiButton"), Qt::LeftButton);
    // The popup is a window of its own but still a child of the panel, which is why findChild()
    // reaches it.
    auto *popup = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(popup);
    QVERIFY(popup->isVisible());
    QVERIFY(popup->isWindow());
    QCOMPARE(popup->windowType(), Qt::Popup);
    QCOMPARE(popup->styleSheet(),
             QStringLiteral("QFrame{background:#ffffff;border:1px solid #ececec;border-radius:10px;}"));
    auto *grid = qobject_cast<QGridLayout *>(popup->layout());
    QVERIFY(grid);
    QCOMPARE(grid->rowCount(), 5);
    QCOMPARE(grid->columnCount(), 8);
    QCOMPARE(grid->spacing(), 3);
    QCOMPARE(grid->contentsMargins(), QMargins(10, 10, 10, 10));
    const QStringList names = emojiNames();
    // Names fill the grid row by row, eight to a row: number 12 sits in row 12 / 8 = 1, column 12
    // % 8 = 4.
    for (int k = 0; k < names.size(); ++k) {
        auto *b = qobject_cast<QPushButton *>(grid->itemAtPosition(k / 8, k % 8)->widget());
        QVERIFY(b);
        QCOMPARE(b->toolTip(), names.at(k));
        QCOMPARE(b->size(), QSize(36, 36));
        QCOMPARE(b->iconSize(), QSize(28, 28));
    }
}

void TestComposer::emojiInsertsToken()
{
    newPanel(true);
    QApplication::setActiveWindow(m_chat.get());
    QTextEdit *edit = input();
    edit->setPlainText(QStringLiteral("ab"));
    QTextCursor cursor = edit->textCursor();
    // Between the two letters, so that the result shows the token going in at the cursor and not
    // at the end.
    cursor.setPosition(1);
    edit->setTextCursor(cursor);
    QSignalSpy typing(m_chat.get(), &Composer::typingChanged);

    QTest::mouseClick(button("emojiButton"), Qt::LeftButton);
    // A guarded pointer, since the popup is deleted during the test and the checks below still
    // have to ask about it.
    QPointer<QFrame> popup = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(popup);
    auto *grid = qobject_cast<QGridLayout *>(popup->layout());
    auto *thirteenth = qobject_cast<QPushButton *>(grid->itemAtPosition(1, 4)->widget());
    QCOMPARE(thirteenth->toolTip(), QStringLiteral("调皮"));
    // Moves the focus off the input, so that finding it there at the end shows that the emoji
    // click brought it back.
    button("sendButton")->setFocus();
    QTest::mouseClick(thirteenth, Qt::LeftButton);

    QCOMPARE(edit->toPlainText(), QStringLiteral("a[调皮]b"));
    // The whole token arrives as one change, not one notice per character.
    QCOMPARE(typing.count(), 1);
    QCOMPARE(typing.at(0).at(0).toString(), QStringLiteral("a[调皮]b"));
    QVERIFY(button("sendButton")->isEnabled());
    QVERIFY(!popup || !popup->isVisible());
    // Hidden at once but deleted later, so the event loop has to run before the pointer turns
    // null.
    QTRY_VERIFY(!popup);
    // The input is the panel's focus widget again (the window itself is never active offscreen).
    QTRY_COMPARE(m_chat->focusWidget(), edit);
}

void TestComposer::emojiToggle()
{
    newPanel(true);
    QPushButton *emoji = button("emojiButton");
    QTest::mouseClick(emoji, Qt::LeftButton);
    QPointer<QFrame> first = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(first && first->isVisible());

    // A popup closed by a click elsewhere: the next click on the button only throws it away.
    first->hide();
    QTest::mouseClick(emoji, Qt::LeftButton);
    // Waits for the deletion first, because a hidden popup not yet deleted would still be found by
    // the next check.
    QTRY_VERIFY(!first);
    QVERIFY(!m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel")));

    // With the old popup gone, the button opens a new one again.
    QTest::mouseClick(emoji, Qt::LeftButton);
    QPointer<QFrame> second = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(second && second->isVisible());
}

void TestComposer::emojiPlacement_data()
{
    QTest::addColumn<QPoint>("button");
    QTest::addColumn<int>("popupHeight");
    QTest::addColumn<QPoint>("popup");
    // Above means button top minus popup height minus a gap of 6: 500 - 212 - 6 = 282. The height
    // 212 is what the grid adds up to: five rows of 36, four gaps of 3 and two margins of 10.
    QTest::newRow("room above") << QPoint(100, 500) << 212 << QPoint(100, 282);
    // The smallest top still accepted above the button: 226 - 212 - 6 = 8.
    QTest::newRow("top would be 8: above") << QPoint(40, 226) << 212 << QPoint(40, 8);
    // One pixel higher gives 7, so the popup goes under the button: 225 + 30 + 6 = 261, with 30 as
    // the button height passed by emojiPlacement().
    QTest::newRow("top would be 7: below") << QPoint(40, 225) << 212 << QPoint(40, 261);
    QTest::newRow("no room at all: below") << QPoint(0, 20) << 212 << QPoint(0, 56);
}

// The fetched variable named button hides the member function of that name in here.
void TestComposer::emojiPlacement()
{
    QFETCH(QPoint, button);
    QFETCH(int, popupHeight);
    QFETCH(QPoint, popup);
    QCOMPARE(emojiPopupPosition(button, 30, popupHeight), popup);
}

void TestComposer::emojiPopupOnScreen_data()
{
    QTest::addColumn<int>("windowTop");
    QTest::addColumn<bool>("above");
    QTest::newRow("window low on the screen: above the button") << 100 << true;
    // The panel is about 220 high, so even its lower edge lies near -280 and there can be no room
    // above the button.
    QTest::newRow("window above the screen's top: below the button") << -500 << false;
}

void TestComposer::emojiPopupOnScreen()
{
    QFETCH(int, windowTop);
    QFETCH(bool, above);
    newPanel();
    // Moved before it is shown, so the window appears at the wanted height from the start.
    m_chat->move(10, windowTop);
    m_chat->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_chat.get()));
    QPushButton *emoji = button("emojiButton");
    QTest::mouseClick(emoji, Qt::LeftButton);
    auto *popup = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(popup);
    const QPoint buttonTop = emoji->mapToGlobal(QPoint(0, 0));
    QCOMPARE(popup->pos(), emojiPopupPosition(buttonTop, emoji->height(), popup->height()));
    QCOMPARE(popup->pos().x(), buttonTop.x());
    if (above)
        QCOMPARE(popup->geometry().bottom() + 1 + 6, buttonTop.y());
    else
        QCOMPARE(popup->pos().y(), buttonTop.y() + emoji->height() + 6);
}

void TestComposer::toolIcons()
{
    for (const char *name : {"smile", "image", "file", "canned"}) {
        const QImage icon = makeToolIcon(QLatin1String(name)).toImage();
        QCOMPARE(icon.size(), QSize(24, 24));
        QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
        int inked = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                const QColor c = icon.pixelColor(x, y);
                // Looks only at nearly opaque pixels, since the colour of faint edge pixels can be
                // off through rounding.
                if (c.alpha() > 200) {
                    ++inked;
                    QCOMPARE(c.rgb() & 0xffffff, QColor(0x55, 0x55, 0x55).rgb() & 0xffffff);
                }
            }
        }
        // Guards against an icon that comes out empty, for which the colour check above would pass
        // without testing a pixel.
        QVERIFY2(inked > 20, name);
    }
    // The smile's circle passes through (4, 12); its middle stays empty.
    const QImage smile = makeToolIcon(QStringLiteral("smile")).toImage();
    // A lower limit than the 200 above, as smoothing may spread the line over neighbouring pixels.
    QVERIFY(smile.pixelColor(4, 12).alpha() > 100);
    QCOMPARE(smile.pixelColor(12, 7).alpha(), 0);
}

// The Q_OBJECT class is defined in a source file, so its moc output has to be included after the
// class, as the last line does.
CS_TEST_MAIN(TestComposer)
#include "tst_composer.moc"

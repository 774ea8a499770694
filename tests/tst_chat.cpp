#include "chat/bubblewidgets.h"
#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "chat/emoji.h"
#include "media/avatars.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "system/privatedir.h"

#include <QBuffer>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QWidgetAction>

#include <memory>

namespace {

// Runs what the event loop has waiting now: posted events (layout requests, queued calls) and
// zero timers. A queued call and a zero timer started last mark the end of each.
bool runWaitingEvents()
{
    const auto posted = std::make_shared<bool>(false);
    const auto timed = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        qApp, [posted] { *posted = true; }, Qt::QueuedConnection);
    QTimer::singleShot(0, qApp, [timed] { *timed = true; });
    return QTest::qWaitFor([&] { return *posted && *timed; });
}

ChatMessage makeMessage(qint64 id, const QString &type, const QString &content = QString(), qint64 createdAt = 0)
{
    ChatMessage m;
    m.id = id;
    m.sessionId = 3;
    m.type = type;
    m.content = content;
    m.createdAt = createdAt;
    return m;
}

// A conversation of `count` messages from id `firstId` on, ten minutes apart (a new day every 144),
// both sides, every seventh one long enough to wrap.
QList<ChatMessage> conversation(int count, qint64 firstId = 1)
{
    QList<ChatMessage> messages;
    const qint64 start = QDateTime(QDate(2024, 6, 1), QTime(8, 0)).toSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const QString text = i % 7 == 0
                                 ? QStringLiteral("第 %1 条，一段会折成好几行的较长消息[微笑]").arg(i).repeated(3)
                                 : QStringLiteral("消息 %1").arg(i);
        ChatMessage m = makeMessage(firstId + i, QStringLiteral("text"), text, start + i * 600);
        m.senderName = i % 3 == 0 ? QStringLiteral("我") : QStringLiteral("访客");
        m.fromAgent = i % 3 == 0;
        messages.append(m);
    }
    return messages;
}

QList<qint64> idRange(qint64 first, qint64 last)
{
    QList<qint64> ids;
    for (qint64 id = first; id <= last; ++id)
        ids.append(id);
    return ids;
}

// Runs the queued work of the panel (pages coming in after a scroll), without waiting for time.
void settle()
{
    for (int i = 0; i < 6; ++i)
        QCoreApplication::processEvents();
}

const char kDisabledSendStyle[] =
    "QPushButton{background:#e8e8e8;color:#999999;border:none;border-radius:8px;padding:7px 22px;font-weight:600;}";
const char kEnabledSendStyle[] =
    "QPushButton{background:#07c160;color:white;border:none;border-radius:8px;padding:7px "
    "22px;font-weight:600;}QPushButton:hover{background:#06ad56;}QPushButton:pressed{background:#059a4c;}";

// What a tool tip shows: Qt renders a tip that looks like markup as rich text.
QString shownToolTip(const QString &tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

} // namespace

// The chat panel: input box and its signals, the clipboard picture, day separators, bubbles,
// pictures, preview, files, the bubble menu and the emoji popup.
class TestChat : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void frame();
    void header();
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

    void timeFormats_data();
    void timeFormats();
    void separatorsFollowDays();
    void undatedMessage();

    void sides_data();
    void sides();
    void avatarKeys_data();
    void avatarKeys();
    void unknownTypeIsText();
    void textIsEscaped();
    void copyTexts_data();
    void copyTexts();
    void menuOnlyForConfirmed_data();
    void menuOnlyForConfirmed();
    void menuActions();

    void openableUrls_data();
    void openableUrls();
    void localPicture();
    void pictureScrolledIntoView();
    void pictureFailures_data();
    void pictureFailures();
    void remotePicture();
    void previewGeometry_data();
    void previewGeometry();
    void previewOfLocalPicture();
    void previewFailures();
    void emptyImagePathOpensNothing();
    void fileBubble();

    void textLabelMatchesQLabel_data();
    void textLabelMatchesQLabel();
    void refillShowsEveryRow();
    void refillIsPainted();
    void appendWhileShown();
    void scrollsToBottom();

    void shownRanges_data();
    void shownRanges();
    void opensAtTheNewest_data();
    void opensAtTheNewest();
    void scrollingUpBringsThePreviousPage();
    void appendWhileScrolledUp();
    void ownSendGoesToTheNewest();
    void oneRowChanges_data();
    void oneRowChanges();
    void separatorsFollowChanges();
    void insertedPage();
    void catchingUpAtTheBottom();
    void everyMessageReachable();
    void jumpHighlights_data();
    void jumpHighlights();

    void emojiPopupGrid();
    void emojiInsertsToken();
    void emojiToggle();
    void emojiPlacement_data();
    void emojiPlacement();
    void emojiPopupOnScreen_data();
    void emojiPopupOnScreen();
    void toolIcons();

    void longContentStaysInTheColumn_data();
    void longContentStaysInTheColumn();
    void longNumberWrapsAndCopiesWhole();
    void longVisitorNameKeepsTheWidth();
    void rightButtonOpensNoPreview();
    void linksOpenThroughTheDesktop_data();
    void linksOpenThroughTheDesktop();
    void deleteItemIsRed();
    void receivedFileOpensAndSavesUnderItsName();

private:
    ChatWidget *newPanel(bool show = false);
    QList<QWidget *> columnWidgets() const;
    QTextEdit *input() const { return m_chat->findChild<QTextEdit *>(QStringLiteral("messageInput")); }
    QScrollArea *scrollArea() const { return m_chat->findChild<QScrollArea *>(QStringLiteral("messageScroll")); }
    QScrollBar *scrollBar() const { return scrollArea()->verticalScrollBar(); }
    QList<qint64> shownIds() const;
    QList<qint64> visibleIds() const;
    QWidget *bubbleOf(qint64 id) const;
    // Where a widget is on screen: its top, from the top of the message view.
    int viewY(const QWidget *widget) const { return widget->mapTo(scrollArea()->viewport(), QPoint()).y(); }
    QPushButton *button(const char *name) const { return m_chat->findChild<QPushButton *>(QLatin1String(name)); }
    template <typename T = QWidget> T *lastRowChild(const char *name) const
    {
        const QList<QWidget *> widgets = columnWidgets();
        return widgets.isEmpty() ? nullptr : widgets.last()->findChild<T *>(QLatin1String(name));
    }

    std::unique_ptr<FakeDesktop> m_desktop;
    std::unique_ptr<ChatWidget> m_chat;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestChat::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_desktop = std::make_unique<FakeDesktop>();
    m_desktop->setNow(QDateTime(QDate(2024, 6, 11), QTime(15, 0)));
    QGuiApplication::clipboard()->clear();
}

void TestChat::cleanup()
{
    m_chat.reset();
    m_dir.reset();
}

ChatWidget *TestChat::newPanel(bool show)
{
    m_chat = std::make_unique<ChatWidget>(m_desktop.get());
    m_chat->setAgentProfile([] { return AgentProfile{QString(), QString(), QStringLiteral("female/05.gif")}; });
    m_chat->resize(620, 680);
    if (show) {
        m_chat->show();
        if (!QTest::qWaitForWindowExposed(m_chat.get()))
            qWarning("panel not exposed");
    }
    return m_chat.get();
}

QList<QWidget *> TestChat::columnWidgets() const
{
    QList<QWidget *> widgets;
    QLayout *layout = m_chat->findChild<QWidget *>(QStringLiteral("messageColumn"))->layout();
    for (int i = 0; i < layout->count(); ++i)
        widgets << layout->itemAt(i)->widget();
    return widgets;
}

QList<qint64> TestChat::shownIds() const
{
    QList<qint64> ids;
    for (QWidget *w : columnWidgets()) {
        if (w->objectName() != QLatin1String("timeLabel"))
            ids.append(w->property("messageId").toLongLong());
    }
    return ids;
}

QList<qint64> TestChat::visibleIds() const
{
    QList<qint64> ids;
    const int height = scrollArea()->viewport()->height();
    for (QWidget *w : columnWidgets()) {
        const int top = viewY(w);
        if (w->objectName() != QLatin1String("timeLabel") && top < height && top + w->height() > 0)
            ids.append(w->property("messageId").toLongLong());
    }
    return ids;
}

QWidget *TestChat::bubbleOf(qint64 id) const
{
    for (QWidget *w : columnWidgets()) {
        if (w->objectName() != QLatin1String("timeLabel") && w->property("messageId").toLongLong() == id)
            return w;
    }
    return nullptr;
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
        QVERIFY2(b, tool.name);
        QCOMPARE(b->size(), QSize(34, 30));
        QCOMPARE(b->toolTip(), QString::fromUtf8(tool.tip));
        QCOMPARE(b->iconSize(), QSize(20, 20));
        QVERIFY(b->text().isEmpty());
        QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
    }
    QPushButton *send = button("sendButton");
    QCOMPARE(send->text(), QStringLiteral("发送"));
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
    QCOMPARE(title->textFormat(), Qt::PlainText);
    QVERIFY(subtitle->isHidden());
    QVERIFY(invite->isHidden());

    session.visitorName.clear();
    m_chat->setSession(session);
    QCOMPARE(title->text(), QStringLiteral("在线客服"));
    QVERIFY(invite->isHidden());
}

// --- input box ---

void TestChat::sendKeys_data()
{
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
    QTest::newRow("two spaces: Return sends nothing and breaks no line")
        << enter << QStringLiteral("  ") << int(Qt::Key_Return) << none << QStringList() << QStringLiteral("  ");
    QTest::newRow("two letters: Return sends them")
        << enter << ab << int(Qt::Key_Return) << none << sentAb << QString();
    QTest::newRow("Shift+Return breaks the line")
        << enter << ab << int(Qt::Key_Return) << int(Qt::ShiftModifier) << QStringList() << QStringLiteral("ab\n");
    QTest::newRow("Ctrl+Return breaks the line")
        << enter << ab << int(Qt::Key_Return) << int(Qt::ControlModifier) << QStringList() << QStringLiteral("ab\n");
    QTest::newRow("Alt+Return sends") << enter << ab << int(Qt::Key_Return) << int(Qt::AltModifier) << sentAb
                                      << QString();
    QTest::newRow("keypad Enter sends") << enter << ab << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << sentAb
                                        << QString();
    QTest::newRow("Shift+keypad Enter breaks the line")
        << enter << ab << int(Qt::Key_Enter) << int(Qt::ShiftModifier | Qt::KeypadModifier) << QStringList()
        << QStringLiteral("ab\n");
    QTest::newRow("outer white space trimmed, inner line break kept")
        << enter << QStringLiteral(" \tfirst\nsecond \n") << int(Qt::Key_Return) << none
        << QStringList{QStringLiteral("first\nsecond")} << QString();
    QTest::newRow("only line breaks: nothing sent")
        << enter << QStringLiteral("\n\n") << int(Qt::Key_Return) << none << QStringList() << QStringLiteral("\n\n");
    QTest::newRow("unknown mode: Return sends")
        << QStringLiteral("space") << ab << int(Qt::Key_Return) << none << sentAb << QString();

    QTest::newRow("ctrl mode: Return breaks the line")
        << ctrl << ab << int(Qt::Key_Return) << none << QStringList() << QStringLiteral("ab\n");
    QTest::newRow("ctrl mode: Ctrl+Return sends")
        << ctrl << ab << int(Qt::Key_Return) << int(Qt::ControlModifier) << sentAb << QString();
    QTest::newRow("ctrl mode: Ctrl+keypad Enter sends")
        << ctrl << ab << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << sentAb << QString();
    QTest::newRow("ctrl mode: Shift+Ctrl+Return breaks the line")
        << ctrl << ab << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << QStringList()
        << QStringLiteral("ab\n");
    QTest::newRow("ctrl mode: Ctrl+Return with nothing typed sends nothing")
        << ctrl << QStringLiteral(" ") << int(Qt::Key_Return) << int(Qt::ControlModifier) << QStringList()
        << QStringLiteral(" ");
}

void TestChat::sendKeys()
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
    edit->moveCursor(QTextCursor::End);
    QSignalSpy spy(m_chat.get(), &ChatWidget::sendText);
    QTest::keyClick(edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    QStringList got;
    for (const QList<QVariant> &args : spy)
        got << args.at(0).toString();
    QCOMPARE(got, sent);
    QCOMPARE(edit->toPlainText(), after);
    QCOMPARE(button("sendButton")->isEnabled(), !after.trimmed().isEmpty());
}

void TestChat::typingFollowsEveryChange()
{
    newPanel(true);
    QTextEdit *edit = input();
    QSignalSpy typing(m_chat.get(), &ChatWidget::typingChanged);
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    QPushButton *send = button("sendButton");

    QTest::keyClicks(edit, QStringLiteral("  "));
    QCOMPARE(typing.count(), 2);
    QCOMPARE(typing.at(0).at(0).toString(), QStringLiteral(" "));
    QCOMPARE(typing.at(1).at(0).toString(), QStringLiteral("  "));
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->styleSheet(), QLatin1String(kDisabledSendStyle));

    edit->clear();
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

void TestChat::sendButton()
{
    newPanel(true);
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    input()->setPlainText(QStringLiteral(" [微笑] ok "));
    QTest::mouseClick(button("sendButton"), Qt::LeftButton);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("[微笑] ok"));
    QVERIFY(input()->toPlainText().isEmpty());
}

// --- clipboard picture ---

void TestChat::pasteImage()
{
    newPanel(true);
    m_desktop->setNow(QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1718090000123)));
    QImage picture(20, 10, QImage::Format_RGB32);
    picture.fill(QColor(200, 30, 40));
    QGuiApplication::clipboard()->setImage(picture);
    const QString expected = QDir::tempPath() + QStringLiteral("/vesk_clip_1718090000123.png");
    QFile::remove(expected);

    QSignalSpy spy(m_chat.get(), &ChatWidget::pasteImageRequested);
    QSignalSpy typing(m_chat.get(), &ChatWidget::typingChanged);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), expected);
    const QImage written(expected, "PNG");
    QCOMPARE(written.size(), QSize(20, 10));
    QCOMPARE(written.pixelColor(5, 5), QColor(200, 30, 40));
#ifdef Q_OS_UNIX
    // Windows keeps others out through the per-user temporary folder; Qt shows no ACLs as bits.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    QCOMPARE(QFile::permissions(expected) & others, QFile::Permissions());
#endif
    QVERIFY(QFile::permissions(expected) & QFile::ReadOwner);
    QVERIFY(input()->toPlainText().isEmpty());
    QCOMPARE(typing.count(), 0);
    QFile::remove(expected);
}

void TestChat::pasteImageDefaultName()
{
    newPanel(true);
    m_desktop->setNow(QDateTime());
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QGuiApplication::clipboard()->setImage(picture);
    QSignalSpy spy(m_chat.get(), &ChatWidget::pasteImageRequested);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(spy.count(), 1);
    const QFileInfo info(spy.at(0).at(0).toString());
    QCOMPARE(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    QVERIFY2(QRegularExpression(QStringLiteral("^vesk_clip_\\d{13}\\.png$")).match(info.fileName()).hasMatch(),
             qPrintable(info.fileName()));
    QVERIFY(info.exists());
    QFile::remove(info.filePath());
}

void TestChat::pasteWithoutImage()
{
    newPanel(true);
    QGuiApplication::clipboard()->setText(QStringLiteral("粘贴的文字"));
    QSignalSpy spy(m_chat.get(), &ChatWidget::pasteImageRequested);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(input()->toPlainText(), QStringLiteral("粘贴的文字"));
    QVERIFY(button("sendButton")->isEnabled());
}

void TestChat::pasteRefusesExistingName_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a file is there") << QStringLiteral("file");
    QTest::newRow("a link to a missing file is there") << QStringLiteral("dangling link");
    QTest::newRow("a link to another file is there") << QStringLiteral("link");
}

void TestChat::pasteRefusesExistingName()
{
    QFETCH(QString, kind);
    newPanel(true);
    m_desktop->setNow(QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1718090000456)));
    const QString path = QDir::tempPath() + QStringLiteral("/vesk_clip_1718090000456.png");
    const QString target = m_dir->filePath(QStringLiteral("victim"));
    QFile::remove(path);
    if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(path, "old"));
    } else {
#ifdef Q_OS_WIN
        QSKIP("QFile::link makes a shortcut file on Windows, not a link");
#endif
        if (kind == QLatin1String("link"))
            QVERIFY(writeFile(target, "mine"));
        QVERIFY(QFile::link(target, path));
    }

    auto *mime = new QMimeData;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::green);
    mime->setImageData(picture);
    mime->setText(QStringLiteral("fallback"));
    QGuiApplication::clipboard()->setMimeData(mime);

    QSignalSpy spy(m_chat.get(), &ChatWidget::pasteImageRequested);
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);

    // Nothing written there: the key goes on as a normal paste.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(input()->toPlainText(), QStringLiteral("fallback"));
    if (kind == QLatin1String("file"))
        QCOMPARE(readFile(path), QByteArray("old"));
    else if (kind == QLatin1String("link"))
        QCOMPARE(readFile(target), QByteArray("mine"));
    else
        QVERIFY(!QFileInfo::exists(target));
    QFile::remove(path);
}

void TestChat::writeNewPrivateFile()
{
    const QString path = m_dir->filePath(QStringLiteral("new.png"));
    QVERIFY(::writeNewPrivateFile(path, "abc"));
    QCOMPARE(readFile(path), QByteArray("abc"));
#ifdef Q_OS_UNIX
    QCOMPARE(QFile::permissions(path) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
#endif
    QVERIFY(!::writeNewPrivateFile(path, "xyz"));
    QCOMPARE(readFile(path), QByteArray("abc"));
    QVERIFY(!::writeNewPrivateFile(m_dir->filePath(QStringLiteral("no/such/folder/x.png")), "abc"));
}

// --- day separators ---

void TestChat::timeFormats_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("text");
    const QDateTime now(QDate(2024, 6, 11), QTime(15, 0));
    QTest::newRow("today") << QDateTime(QDate(2024, 6, 11), QTime(9, 5)) << now << QStringLiteral("09:05");
    QTest::newRow("today at midnight") << QDateTime(QDate(2024, 6, 11), QTime(0, 0)) << now << QStringLiteral("00:00");
    QTest::newRow("yesterday") << QDateTime(QDate(2024, 6, 10), QTime(23, 59)) << now
                               << QStringLiteral("06月10日 23:59");
    QTest::newRow("earlier this year") << QDateTime(QDate(2024, 1, 2), QTime(8, 7)) << now
                                       << QStringLiteral("01月02日 08:07");
    QTest::newRow("later this year (clock behind)")
        << QDateTime(QDate(2024, 12, 31), QTime(20, 0)) << now << QStringLiteral("12月31日 20:00");
    QTest::newRow("last year") << QDateTime(QDate(2023, 12, 31), QTime(23, 59)) << now
                               << QStringLiteral("2023年12月31日 23:59");
    QTest::newRow("years ago") << QDateTime(QDate(2019, 6, 11), QTime(15, 0)) << now
                               << QStringLiteral("2019年06月11日 15:00");
}

void TestChat::timeFormats()
{
    QFETCH(QDateTime, when);
    QFETCH(QDateTime, now);
    QFETCH(QString, text);
    QCOMPARE(timeSeparatorText(when, now), text);

    // The panel shows the same text in its separator.
    newPanel();
    m_desktop->setNow(now);
    m_chat->addMessage(makeMessage(1, QStringLiteral("text"), QStringLiteral("x"), when.toSecsSinceEpoch()), false);
    auto *label = qobject_cast<QLabel *>(columnWidgets().value(0));
    QVERIFY(label);
    QCOMPARE(label->objectName(), QStringLiteral("timeLabel"));
    QCOMPARE(label->text(), text);
}

void TestChat::separatorsFollowDays()
{
    newPanel();
    auto at = [](int day, int hour, int minute) {
        return QDateTime(QDate(2024, 6, day), QTime(hour, minute)).toSecsSinceEpoch();
    };
    const qint64 times[] = {at(11, 10, 0), at(11, 10, 30), at(11, 23, 59), at(10, 9, 0), at(11, 12, 0)};
    qint64 id = 1;
    for (qint64 t : times) {
        m_chat->addMessage(makeMessage(id, QStringLiteral("text"), QStringLiteral("m"), t), id % 2);
        ++id;
    }

    QStringList seen;
    for (QWidget *w : columnWidgets())
        seen << (w->objectName() == QLatin1String("timeLabel") ? qobject_cast<QLabel *>(w)->text()
                                                               : QStringLiteral("B"));
    QCOMPARE(seen, (QStringList{QStringLiteral("10:00"), QStringLiteral("B"), QStringLiteral("B"), QStringLiteral("B"),
                                QStringLiteral("06月10日 09:00"), QStringLiteral("B"), QStringLiteral("12:00"),
                                QStringLiteral("B")}));
    auto *label = qobject_cast<QLabel *>(columnWidgets().first());
    QCOMPARE(label->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    QCOMPARE(label->textFormat(), Qt::PlainText);

    // After a clear the first dated message has its separator again, same day or not.
    m_chat->clearMessages();
    QVERIFY(columnWidgets().isEmpty());
    m_chat->addMessage(makeMessage(9, QStringLiteral("text"), QStringLiteral("m"), at(11, 12, 1)), false);
    QCOMPARE(columnWidgets().size(), 2);
    QCOMPARE(columnWidgets().first()->objectName(), QStringLiteral("timeLabel"));
}

void TestChat::undatedMessage()
{
    newPanel();
    const qint64 morning = QDateTime(QDate(2024, 6, 11), QTime(10, 0)).toSecsSinceEpoch();
    m_chat->addMessage(makeMessage(1, QStringLiteral("text"), QStringLiteral("a"), morning), false);
    m_chat->addMessage(makeMessage(2, QStringLiteral("text"), QStringLiteral("b"), 0), false);
    m_chat->addMessage(makeMessage(3, QStringLiteral("text"), QStringLiteral("c"), morning + 60), false);
    m_chat->addMessage(makeMessage(4, QStringLiteral("text"), QStringLiteral("d"), morning + 120), false);
    QStringList names;
    for (QWidget *w : columnWidgets())
        names << w->objectName();
    // The undated one gets none, and the next dated one gets one though the day is the same.
    QCOMPARE(names, (QStringList{QStringLiteral("timeLabel"), QStringLiteral("visitorBubble"),
                                 QStringLiteral("visitorBubble"), QStringLiteral("timeLabel"),
                                 QStringLiteral("visitorBubble"), QStringLiteral("visitorBubble")}));
}

// --- bubbles ---

void TestChat::sides_data()
{
    QTest::addColumn<bool>("mine");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("rowName");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QString>("style");
    QTest::newRow("visitor") << false << false << QStringLiteral("visitorBubble") << QColor(0xf1, 0xf1, 0xf1)
                             << QStringLiteral("background:#f1f1f1;border:none;border-radius:8px;padding:10px "
                                               "14px;color:#1a1a1a;font-size:14px;");
    QTest::newRow("agent") << true << false << QStringLiteral("agentBubble") << QColor(0x95, 0xec, 0x69)
                           << QStringLiteral("background:#95EC69;border:none;border-radius:8px;padding:10px "
                                             "14px;color:#1a1a1a;font-size:14px;");
    QTest::newRow("agent, failed") << true << true << QStringLiteral("agentBubble") << QColor(0xec, 0xef, 0xf1)
                                   << QStringLiteral("background:#eceff1;border:none;border-radius:8px;padding:10px "
                                                     "14px;color:#555;font-size:14px;");
}

void TestChat::sides()
{
    QFETCH(bool, mine);
    QFETCH(bool, failed);
    QFETCH(QString, rowName);
    QFETCH(QColor, background);
    QFETCH(QString, style);

    newPanel(true);
    ChatMessage m = makeMessage(-1, QStringLiteral("text"), QStringLiteral("你好"));
    m.sendFailed = failed;
    m_chat->addMessage(m, mine);
    QWidget *row = columnWidgets().value(0);
    QVERIFY(row);
    QCOMPARE(row->objectName(), rowName);
    auto *text = row->findChild<QLabel *>(QStringLiteral("bubbleText"));
    auto *avatar = row->findChild<QLabel *>(QStringLiteral("bubbleAvatar"));
    QVERIFY(text && avatar);
    QCOMPARE(text->styleSheet(), style);
    QVERIFY(text->wordWrap());
    QCOMPARE(text->maximumWidth(), 380);
    QCOMPARE(text->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    QCOMPARE(avatar->size(), QSize(40, 40));
    QTRY_VERIFY(row->isVisible());

    // What is on screen: the bubble's colour, and the side its avatar is on.
    const QImage shot = text->grab().toImage();
    QCOMPARE(shot.pixelColor(shot.width() / 2, 3), background);
    const QRect avatarRect = avatar->geometry();
    const QRect textRect = text->geometry();
    if (mine) {
        QCOMPARE(avatarRect.right(), row->width() - 1);
        QCOMPARE(textRect.right() + 11, avatarRect.left());
    } else {
        QCOMPARE(avatarRect.left(), 0);
        QCOMPARE(avatarRect.right() + 11, textRect.left());
    }

    auto *mark = row->findChild<QLabel *>(QStringLiteral("failedMark"));
    QCOMPARE(mark != nullptr, failed);
    if (mark) {
        QCOMPARE(mark->text(), QStringLiteral("未发送成功！"));
        QCOMPARE(mark->styleSheet(), QStringLiteral("color:#e53935;font-size:11px;background:transparent;"));
        QVERIFY(mark->geometry().top() >= textRect.bottom());
    }
}

void TestChat::avatarKeys_data()
{
    QTest::addColumn<bool>("mine");
    QTest::addColumn<QString>("senderAvatar");
    QTest::addColumn<QString>("sessionAvatar");
    QTest::addColumn<QString>("key");
    QTest::newRow("agent: the agent's own")
        << true << QStringLiteral("male/02.gif") << QString() << QStringLiteral("female/05.gif");
    QTest::newRow("visitor: the message's")
        << false << QStringLiteral("male/02.gif") << QStringLiteral("male/03.gif") << QStringLiteral("male/02.gif");
    QTest::newRow("visitor: else the session's")
        << false << QString() << QStringLiteral("male/03.gif") << QStringLiteral("male/03.gif");
    QTest::newRow("visitor: else from the name")
        << false << QString() << QString() << defaultAvatarKey(QStringLiteral("访客甲"));
}

void TestChat::avatarKeys()
{
    QFETCH(bool, mine);
    QFETCH(QString, senderAvatar);
    QFETCH(QString, sessionAvatar);
    QFETCH(QString, key);
    newPanel();
    SessionEntry session;
    session.id = 3;
    session.visitorName = QStringLiteral("访客甲");
    session.avatarKey = sessionAvatar;
    m_chat->setSession(session);
    ChatMessage m = makeMessage(5, QStringLiteral("text"), QStringLiteral("x"));
    m.senderAvatar = senderAvatar;
    m_chat->addMessage(m, mine);
    auto *avatar = lastRowChild<QLabel>("bubbleAvatar");
    QVERIFY(avatar);
    // The avatar cache hands out the same picture for a key and size.
    QCOMPARE(avatar->pixmap(Qt::ReturnByValue).cacheKey(), avatarPixmap(key, 40).cacheKey());
}

void TestChat::unknownTypeIsText()
{
    newPanel(true);
    m_chat->addMessage(makeMessage(8, QStringLiteral("video"), QStringLiteral("看[微笑]")), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QVERIFY(label);
    QCOMPARE(label->text(), bubbleTextHtml(QStringLiteral("看[微笑]"), 20));
    QCOMPARE(label->textFormat(), Qt::RichText);
    QTRY_VERIFY(label->isVisible());
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(3, 3), label->mapToGlobal(QPoint(3, 3)));
    QApplication::sendEvent(label, &event);
    QCOMPARE(m_desktop->menus.size(), 1);
    QCOMPARE(m_desktop->menus.at(0).texts, QStringList{QStringLiteral("删除该条记录")});
}

void TestChat::textIsEscaped()
{
    newPanel();
    m_chat->addMessage(makeMessage(8, QStringLiteral("text"), QStringLiteral("<img src=x>&[未知]")), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QCOMPARE(label->text(),
             QStringLiteral("<span style=\"white-space:pre-wrap;\">&lt;img src=x&gt;&amp;[未知]</span>"));
}

void TestChat::copyTexts_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("filePath");
    QTest::addColumn<QString>("copy");
    QTest::newRow("text: its content") << QStringLiteral("text") << QStringLiteral("你好[微笑]") << QString()
                                       << QString() << QStringLiteral("你好[微笑]");
    QTest::newRow("image: its path") << QStringLiteral("image") << QString() << QString()
                                     << QStringLiteral("https://a.example/p.png")
                                     << QStringLiteral("https://a.example/p.png");
    QTest::newRow("image without a path")
        << QStringLiteral("image") << QString() << QString() << QString() << QStringLiteral("[图片]");
    QTest::newRow("file: name, two spaces, path")
        << QStringLiteral("file") << QString() << QStringLiteral("报价.pdf") << QStringLiteral("/data/报价.pdf")
        << QStringLiteral("报价.pdf  /data/报价.pdf");
    QTest::newRow("file without a path: the name")
        << QStringLiteral("file") << QString() << QStringLiteral("报价.pdf") << QString() << QStringLiteral("报价.pdf");
    QTest::newRow("other type: nothing") << QStringLiteral("video") << QStringLiteral("x") << QString() << QString()
                                         << QString();
}

void TestChat::copyTexts()
{
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(QString, fileName);
    QFETCH(QString, filePath);
    QFETCH(QString, copy);
    ChatMessage m = makeMessage(4, type, content);
    m.fileName = fileName;
    m.filePath = filePath;
    QCOMPARE(messageCopyText(m), copy);
}

void TestChat::menuOnlyForConfirmed_data()
{
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("menu");
    QTest::newRow("confirmed text") << qint64(12) << QStringLiteral("text") << true;
    QTest::newRow("confirmed file") << qint64(12) << QStringLiteral("file") << true;
    QTest::newRow("id 0") << qint64(0) << QStringLiteral("text") << false;
    QTest::newRow("temporary id") << qint64(-3) << QStringLiteral("text") << false;
    QTest::newRow("temporary image") << qint64(-1718090000000) << QStringLiteral("image") << false;
}

void TestChat::menuOnlyForConfirmed()
{
    QFETCH(qint64, id);
    QFETCH(QString, type);
    QFETCH(bool, menu);
    newPanel(true);
    ChatMessage m = makeMessage(id, type, QStringLiteral("x"));
    m.fileName = QStringLiteral("a.txt");
    m_chat->addMessage(m, true);
    QWidget *row = columnWidgets().value(0);
    QWidget *content = row->findChild<QWidget *>(type == QLatin1String("file")    ? QStringLiteral("bubbleFile")
                                                 : type == QLatin1String("image") ? QStringLiteral("bubbleImage")
                                                                                  : QStringLiteral("bubbleText"));
    QVERIFY(content);
    QTRY_VERIFY(content->isVisible());

    for (QWidget *target : {content, row}) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 4), target->mapToGlobal(QPoint(2, 4)));
        QApplication::sendEvent(target, &event);
    }
    const QList<FakeDesktop::MenuRun> &runs = m_desktop->menus;
    if (menu) {
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0).pos, content->mapToGlobal(QPoint(2, 4)));
        QCOMPARE(runs.at(1).pos, row->mapToGlobal(QPoint(2, 4)));
    } else {
        QCOMPARE(runs.size(), 0);
        QVERIFY(content->contextMenuPolicy() != Qt::CustomContextMenu);
        QVERIFY(row->contextMenuPolicy() != Qt::CustomContextMenu);
    }
}

void TestChat::menuActions()
{
    newPanel(true);
    ChatMessage m = makeMessage(77, QStringLiteral("file"));
    m.fileName = QStringLiteral("合同.docx");
    m.filePath = QStringLiteral("/srv/合同.docx");
    m_chat->addMessage(m, false);
    auto *content = lastRowChild<QPushButton>("bubbleFile");
    QTRY_VERIFY(content->isVisible());
    QSignalSpy deletes(m_chat.get(), &ChatWidget::deleteMessageRequested);
    auto openMenu = [&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), content->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(content, &event);
    };

    m_desktop->answerMenu(QStringLiteral("复制"));
    openMenu();
    QCOMPARE(m_desktop->menus.size(), 1);
    const FakeDesktop::MenuRun &run = m_desktop->menus.last();
    QVERIFY(run.menu);
    QCOMPARE(run.parent, m_chat.get());
    QCOMPARE(run.texts, (QStringList{QStringLiteral("复制"), QStringLiteral("删除该条记录")}));
    QCOMPARE(run.menu->actions().at(1)->property("danger").toBool(), true);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("合同.docx  /srv/合同.docx"));
    QCOMPARE(deletes.count(), 0);

    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    m_desktop->answerMenu(QStringLiteral("删除该条记录"));
    openMenu();
    QCOMPARE(deletes.count(), 1);
    QCOMPARE(deletes.at(0).at(0).toLongLong(), 77);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    // The panel removes nothing itself.
    QCOMPARE(columnWidgets().size(), 1);

    // Dismissed: nothing is queued.
    openMenu();
    QCOMPARE(m_desktop->menus.size(), 3);
    QCOMPARE(deletes.count(), 1);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
}

// --- pictures, preview and files ---

void TestChat::openableUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("fetchable");
    QTest::newRow("empty") << QString() << QUrl() << false;
    QTest::newRow("http") << QStringLiteral("http://a.example/p.png?x=1")
                          << QUrl(QStringLiteral("http://a.example/p.png?x=1")) << true;
    QTest::newRow("https") << QStringLiteral("https://a.example/p.png")
                           << QUrl(QStringLiteral("https://a.example/p.png")) << true;
    QTest::newRow("local path") << QStringLiteral("/tmp/a b.png") << QUrl::fromLocalFile(QStringLiteral("/tmp/a b.png"))
                                << false;
    QTest::newRow("file address is a path")
        << QStringLiteral("file:///etc/passwd") << QUrl::fromLocalFile(QStringLiteral("file:///etc/passwd")) << false;
    QTest::newRow("ftp is a path") << QStringLiteral("ftp://a.example/p.png")
                                   << QUrl::fromLocalFile(QStringLiteral("ftp://a.example/p.png")) << false;
    QTest::newRow("http without slashes is a path")
        << QStringLiteral("httpfoo.png") << QUrl::fromLocalFile(QStringLiteral("httpfoo.png")) << false;
    QTest::newRow("upper-case scheme is a path")
        << QStringLiteral("HTTP://a.example/p.png") << QUrl::fromLocalFile(QStringLiteral("HTTP://a.example/p.png"))
        << false;
}

void TestChat::openableUrls()
{
    QFETCH(QString, text);
    QFETCH(QUrl, url);
    QFETCH(bool, fetchable);
    QCOMPARE(toOpenableUrl(text), url);
    QCOMPARE(isFetchableUrl(toOpenableUrl(text)), fetchable);
}

void TestChat::localPicture()
{
    newPanel(true);
    const QString path = m_dir->filePath(QStringLiteral("wide.png"));
    QVERIFY(writeFile(path, pngBytes(QSize(400, 200), QColor(10, 120, 200))));
    ChatMessage m = makeMessage(5, QStringLiteral("image"));
    m.filePath = path;
    m_chat->addMessage(m, false);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QVERIFY(label);
    QCOMPARE(label->size(), QSize(160, 160));
    QCOMPARE(label->property("imgPath").toString(), path);
    QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
    QTRY_VERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(160, 80));
    QVERIFY(label->text().isEmpty());
    QCOMPARE(label->pixmap(Qt::ReturnByValue).toImage().pixelColor(80, 40), QColor(10, 120, 200));

    // The same picture in a refill comes without decoding again, straight away.
    m_chat->clearMessages();
    m_chat->addMessage(m, false);
    auto *again = lastRowChild<QLabel>("bubbleImage");
    QCOMPARE(again->pixmap(Qt::ReturnByValue).size(), QSize(160, 80));
}

void TestChat::pictureScrolledIntoView()
{
    newPanel(true);
    const QString path = m_dir->filePath(QStringLiteral("old.png"));
    QVERIFY(writeFile(path, pngBytes(QSize(200, 100), Qt::magenta)));
    ChatMessage picture = makeMessage(1, QStringLiteral("image"));
    picture.filePath = path;
    for (int i = 0; i < 61; ++i) {
        if (i == 30)
            m_chat->addMessage(picture, false);
        else
            m_chat->addMessage(makeMessage(i + 2, QStringLiteral("text"), QStringLiteral("text %1").arg(i)), true);
    }
    QScrollBar *bar = m_chat->findChild<QScrollArea *>(QStringLiteral("messageScroll"))->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    auto *label = m_chat->findChild<QLabel *>(QStringLiteral("bubbleImage"));
    // In the middle of the conversation, never on screen so far: not decoded yet.
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());

    // Scrolling up to it shows it, and nothing is set to pull the view back to the bottom
    // (the panel's only timer of its own is the scroll timer).
    auto *scrollTimer = m_chat->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(scrollTimer);
    QTRY_VERIFY(!scrollTimer->isActive());
    auto *column = m_chat->findChild<QWidget *>(QStringLiteral("messageColumn"));
    bar->setValue(label->mapTo(column, QPoint(0, 0)).y() - 20);
    QTRY_COMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(160, 80));
    QVERIFY(!scrollTimer->isActive());
}

void TestChat::pictureFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("empty path") << QStringLiteral("empty");
    QTest::newRow("local file that is no picture") << QStringLiteral("garbage");
    QTest::newRow("missing local file") << QStringLiteral("missing");
    QTest::newRow("file address of a real picture is never fetched") << QStringLiteral("file url");
    QTest::newRow("server answers no picture") << QStringLiteral("404");
    QTest::newRow("server drops the connection") << QStringLiteral("drop");
}

void TestChat::pictureFailures()
{
    QFETCH(QString, kind);
    FakeSite site;
    site.setReply(QStringLiteral("/dropped.png"), FakeReply::dropped());
    newPanel(true);
    QString path;
    const QString real = m_dir->filePath(QStringLiteral("real.png"));
    QVERIFY(writeFile(real, pngBytes(QSize(30, 30), Qt::red)));
    if (kind == QLatin1String("garbage")) {
        path = m_dir->filePath(QStringLiteral("garbage.png"));
        QVERIFY(writeFile(path, "this is not a picture"));
    } else if (kind == QLatin1String("missing")) {
        path = m_dir->filePath(QStringLiteral("missing.png"));
    } else if (kind == QLatin1String("file url")) {
        path = QUrl::fromLocalFile(real).toString();
    } else if (kind == QLatin1String("404")) {
        path = site.url(QStringLiteral("/nothing.png"));
    } else if (kind == QLatin1String("drop")) {
        path = site.url(QStringLiteral("/dropped.png"));
    }
    ChatMessage m = makeMessage(5, QStringLiteral("image"));
    m.filePath = path;
    m_chat->addMessage(m, false);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QVERIFY(label);
    QTRY_COMPARE(label->text(), QStringLiteral("[图片]"));
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());
    const bool remote = kind == QLatin1String("404") || kind == QLatin1String("drop");
    QCOMPARE(site.requestCount() > 0, remote);
}

void TestChat::remotePicture()
{
    FakeSite site;
    site.setReply(QStringLiteral("/tall.png"), FakeReply::file(pngBytes(QSize(100, 400), Qt::darkGreen), "image/png"));
    newPanel(true);
    ChatMessage m = makeMessage(5, QStringLiteral("image"));
    m.filePath = site.url(QStringLiteral("/tall.png"));
    m_chat->addMessage(m, true);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QCOMPARE(label->text(), QStringLiteral("加载中…"));
    QTRY_VERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(40, 160));
    QCOMPARE(site.requestCount(), 1);
    QCOMPARE(site.lastRequest().method, QByteArray("GET"));
    QCOMPARE(site.lastRequest().path, QStringLiteral("/tall.png"));

    // A reply that comes after the panel was cleared is dropped; it lands on no later bubble.
    site.setReply(QStringLiteral("/slow.png"),
                  FakeReply::file(pngBytes(QSize(10, 10), Qt::red), "image/png").heldUntil(QStringLiteral("slow")));
    site.setReply(QStringLiteral("/never.png"), FakeReply::hanging());
    m.filePath = site.url(QStringLiteral("/slow.png"));
    m_chat->addMessage(m, true);
    QVERIFY(site.waitForRequests(2));
    m_chat->clearMessages();
    m.filePath = site.url(QStringLiteral("/never.png"));
    m_chat->addMessage(m, true);
    auto *waiting = lastRowChild<QLabel>("bubbleImage");
    QVERIFY(site.waitForRequests(3));
    auto *loader = m_chat->findChild<QNetworkAccessManager *>();
    QVERIFY(loader);
    site.release(QStringLiteral("slow"));
    // Its reply goes once the panel has handled it; the hanging one stays.
    QTRY_COMPARE(loader->findChildren<QNetworkReply *>().size(), 1);
    QCOMPARE(columnWidgets().size(), 1);
    QCOMPARE(waiting->text(), QStringLiteral("加载中…"));
    QVERIFY(waiting->pixmap(Qt::ReturnByValue).isNull());
}

void TestChat::previewGeometry_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<QRect>("dialog");
    QTest::newRow("wide picture on a 1920x1040 screen")
        << QSize(3000, 1000) << QRect(0, 0, 1920, 1040) << QSize(1632, 544) << QRect(142, 246, 1636, 548);
    QTest::newRow("tall picture") << QSize(1000, 3000) << QRect(0, 0, 1920, 1040) << QSize(294, 884)
                                  << QRect(811, 76, 298, 888);
    QTest::newRow("small picture keeps its size")
        << QSize(400, 300) << QRect(0, 0, 1920, 1040) << QSize(400, 300) << QRect(758, 368, 404, 304);
    QTest::newRow("exactly at the limit")
        << QSize(1632, 884) << QRect(0, 0, 1920, 1040) << QSize(1632, 884) << QRect(142, 76, 1636, 888);
    QTest::newRow("screen not at the origin")
        << QSize(400, 300) << QRect(1920, 40, 1280, 984) << QSize(400, 300) << QRect(2358, 380, 404, 304);
}

void TestChat::previewGeometry()
{
    QFETCH(QSize, picture);
    QFETCH(QRect, screen);
    QFETCH(QSize, shown);
    QFETCH(QRect, dialog);
    const PreviewGeometry g = ::previewGeometry(picture, screen);
    QCOMPARE(g.pictureSize, shown);
    QCOMPARE(g.dialogRect, dialog);
}

void TestChat::longContentStaysInTheColumn_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    const QString fileName = QStringLiteral("2024年第三季度客户满意度调查问卷汇总报告_最终修订版本_v12_签字确认.xlsx");
    const QString digits = QString(QStringLiteral("0123456789")).repeated(6);
    const QString link = QStringLiteral("https://shop.example.com/orders/track?number=") + digits;
    const QString chinese = QString(QStringLiteral("请问您的订单已经发货了吗物流信息显示还在路上")).repeated(5);
    for (int width : {360, 620, 900}) {
        const QByteArray w = QByteArray::number(width);
        QTest::newRow("long file name at " + w) << width << QStringLiteral("file") << fileName;
        QTest::newRow("60 digits at " + w) << width << QStringLiteral("text") << digits;
        QTest::newRow("long link at " + w) << width << QStringLiteral("text") << link;
        QTest::newRow("long Chinese at " + w) << width << QStringLiteral("text") << chinese;
    }
}

void TestChat::longContentStaysInTheColumn()
{
    QFETCH(int, width);
    QFETCH(QString, type);
    QFETCH(QString, text);
    newPanel(true);
    m_chat->resize(width, 680);
    for (bool mine : {false, true}) {
        ChatMessage m = makeMessage(mine ? 2 : 1, type, type == QLatin1String("text") ? text : QString());
        if (type == QLatin1String("file"))
            m.fileName = text;
        m_chat->addMessage(m, mine);
    }
    QWidget *viewport = scrollArea()->viewport();
    QTRY_VERIFY(lastRowChild<QWidget>(type == QLatin1String("file") ? "bubbleFile" : "bubbleText")->isVisible());
    QCoreApplication::processEvents();
    QVERIFY(!scrollArea()->horizontalScrollBar()->isVisible());
    for (QWidget *row : columnWidgets()) {
        for (const char *name : {"bubbleFile", "bubbleText", "bubbleAvatar"}) {
            for (QWidget *part : row->findChildren<QWidget *>(QLatin1String(name))) {
                const QRect onScreen(part->mapTo(viewport, QPoint()), part->size());
                QVERIFY2(onScreen.left() >= 0 && onScreen.right() < viewport->width(),
                         qPrintable(QStringLiteral("%1 at %2..%3 of %4")
                                        .arg(QLatin1String(name))
                                        .arg(onScreen.left())
                                        .arg(onScreen.right())
                                        .arg(viewport->width())));
                QVERIFY(part->width() <= 380);
            }
        }
    }
}

void TestChat::longNumberWrapsAndCopiesWhole()
{
    newPanel(true);
    const QString digits = QString(QStringLiteral("0123456789")).repeated(6);
    m_chat->addMessage(makeMessage(1, QStringLiteral("text"), digits), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QTRY_VERIFY(label->isVisible());
    const int line = label->fontMetrics().lineSpacing();
    // Several lines, all inside the bubble.
    QVERIFY2(label->height() > 3 * line, qPrintable(QString::number(label->height())));
    QVERIFY(label->width() <= 380);
    // A selection copied out is the number as written, without the break hints.
    QTextDocument plain;
    plain.setHtml(label->text());
    label->setSelection(0, plain.characterCount() - 1);
    QVERIFY(label->hasSelectedText());
    QTest::keySequence(label, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), digits);
}

void TestChat::longVisitorNameKeepsTheWidth()
{
    newPanel(true);
    SessionEntry session;
    session.id = 3;
    session.visitorName = QStringLiteral("访客");
    m_chat->setSession(session);
    const int shortMinimum = m_chat->minimumSizeHint().width();
    // A name that looks like markup is shown as written, in the title and in its tool tip.
    session.visitorName =
        QString(QStringLiteral("来自上海市浦东新区的客户")).repeated(3) + QStringLiteral("<b>张先生</b>与李女士");
    QCOMPARE(session.visitorName.size(), 50);
    m_chat->setSession(session);
    QCOMPARE(m_chat->minimumSizeHint().width(), shortMinimum);
    auto *title = m_chat->findChild<QLabel *>(QStringLiteral("chatTitle"));
    QTRY_VERIFY(title->text().endsWith(QStringLiteral("…")));
    QCOMPARE(shownToolTip(title->toolTip()), session.visitorName);
    QVERIFY(title->geometry().right() < m_chat->width());
}

void TestChat::rightButtonOpensNoPreview()
{
    newPanel(true);
    const QString path = m_dir->filePath(QStringLiteral("p.png"));
    QVERIFY(writeFile(path, pngBytes(QSize(40, 30), Qt::red)));
    ChatMessage m = makeMessage(5, QStringLiteral("image"));
    m.filePath = path;
    m_chat->addMessage(m, false);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QTRY_VERIFY(label->isVisible());
    QTest::mouseClick(label, Qt::RightButton);
    QTest::mouseClick(label, Qt::MiddleButton);
    const auto *dialog = m_chat->findChild<QDialog *>(QStringLiteral("imagePreview"));
    QVERIFY(!dialog || !dialog->isVisible());
    QTest::mouseClick(label, Qt::LeftButton);
    dialog = m_chat->findChild<QDialog *>(QStringLiteral("imagePreview"));
    QVERIFY(dialog && dialog->isVisible());
}

void TestChat::linksOpenThroughTheDesktop_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("activated");
    QTest::addColumn<QList<QUrl>>("opened");
    const QString tracking = QStringLiteral("https://a.example/t?n=1&x=<2>");
    QTest::newRow("https link in a sentence")
        << QStringLiteral("请看 https://a.example/t?n=1&k=2。谢谢") << QStringLiteral("https://a.example/t?n=1&amp;k=2")
        << QStringLiteral("https://a.example/t?n=1&k=2")
        << QList<QUrl>{QUrl(QStringLiteral("https://a.example/t?n=1&k=2"))};
    QTest::newRow("http link, full stop left out")
        << QStringLiteral("see http://b.example/x.") << QStringLiteral("http://b.example/x")
        << QStringLiteral("http://b.example/x") << QList<QUrl>{QUrl(QStringLiteral("http://b.example/x"))};
    QTest::newRow("javascript stays text")
        << QStringLiteral("javascript:alert(1)") << QString() << QStringLiteral("javascript:alert(1)") << QList<QUrl>();
    QTest::newRow("file scheme stays text")
        << QStringLiteral("file:///etc/passwd") << QString() << QStringLiteral("file:///etc/passwd") << QList<QUrl>();
    QTest::newRow("markup around a link stays text")
        << QStringLiteral("<a href=\"javascript:x\">https://c.example/</a>") << QStringLiteral("https://c.example/")
        << QStringLiteral("javascript:x") << QList<QUrl>();
}

void TestChat::linksOpenThroughTheDesktop()
{
    QFETCH(QString, text);
    QFETCH(QString, href);
    QFETCH(QString, activated);
    QFETCH(QList<QUrl>, opened);
    newPanel(true);
    m_chat->addMessage(makeMessage(1, QStringLiteral("text"), text), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QVERIFY(label);
    const QString html = label->text();
    const int anchors = html.count(QStringLiteral("<a "));
    QCOMPARE(anchors, href.isEmpty() ? 0 : 1);
    if (!href.isEmpty())
        QVERIFY2(html.contains(QStringLiteral("<a href=\"") + href + QLatin1Char('"')), qPrintable(html));
    // Whatever the label reports as activated, only http and https reach the desktop.
    emit label->linkActivated(activated);
    QCOMPARE(m_desktop->urls, opened);
}

void TestChat::deleteItemIsRed()
{
    newPanel(true);
    m_chat->addMessage(makeMessage(7, QStringLiteral("text"), QStringLiteral("删掉我")), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QTRY_VERIFY(label->isVisible());
    QImage item;
    m_desktop->answerMenuWith([&](QMenu *menu, const QPoint &) -> QAction * {
        menu->ensurePolished();
        for (QAction *action : menu->actions()) {
            if (action->text() == QStringLiteral("删除该条记录")) {
                auto *widgetAction = qobject_cast<QWidgetAction *>(action);
                if (widgetAction && widgetAction->defaultWidget()) {
                    QWidget *w = widgetAction->defaultWidget();
                    w->ensurePolished();
                    w->resize(w->sizeHint());
                    item = w->grab().toImage();
                }
                return action;
            }
        }
        return nullptr;
    });
    QSignalSpy deleted(m_chat.get(), &ChatWidget::deleteMessageRequested);
    emit label->customContextMenuRequested(QPoint(2, 2));
    QCOMPARE(deleted.size(), 1);
    QVERIFY(!item.isNull());
    int red = 0;
    for (int y = 0; y < item.height(); ++y)
        for (int x = 0; x < item.width(); ++x) {
            const QColor c = item.pixelColor(x, y);
            red += c.red() > 180 && c.green() < 120 && c.blue() < 120;
        }
    QVERIFY2(red > 20, qPrintable(QString::number(red)));
}

void TestChat::receivedFileOpensAndSavesUnderItsName()
{
    newPanel(true);
    CsStore store;
    QVERIFY(store.setBinding(QStringLiteral("https://shop.example/plugin.php?id=krvn_kf:api"),
                             QStringLiteral("name:小王")));
    const QString cached = store.cachedFilePath(QStringLiteral("91"));
    QVERIFY(writeFile(cached, "%PDF-1.4 quote"));
    ChatMessage m = makeMessage(91, QStringLiteral("file"));
    m.fileName = QStringLiteral("报价单.pdf");
    m.filePath = cached;
    m_chat->addMessage(m, false);
    auto *b = lastRowChild<QPushButton>("bubbleFile");
    QTRY_VERIFY(b->isVisible());
    QTest::mouseClick(b, Qt::LeftButton);
    QCOMPARE(m_desktop->urls.size(), 1);
    const QString opened = m_desktop->urls.first().toLocalFile();
    QCOMPARE(QFileInfo(opened).fileName(), QStringLiteral("报价单.pdf"));
    QCOMPARE(readFile(opened), QByteArray("%PDF-1.4 quote"));

    // "另存为…" proposes the real name and writes where the agent chose.
    const QString target = m_dir->filePath(QStringLiteral("saved.pdf"));
    m_desktop->answerFile(target);
    m_desktop->answerMenu(QStringLiteral("另存为…"));
    emit b->customContextMenuRequested(QPoint(2, 2));
    QVERIFY(m_desktop->menus.last().texts.contains(QStringLiteral("另存为…")));
    QCOMPARE(m_desktop->files.size(), 1);
    QVERIFY(m_desktop->files.first().save);
    QCOMPARE(m_desktop->files.first().suggested, QStringLiteral("报价单.pdf"));
    QCOMPARE(readFile(target), QByteArray("%PDF-1.4 quote"));

    // Nothing on disk yet: nothing to save.
    ChatMessage remote = makeMessage(92, QStringLiteral("file"));
    remote.fileName = QStringLiteral("远程.zip");
    remote.filePath = QStringLiteral("https://a.example/f/92");
    m_chat->addMessage(remote, false);
    auto *rb = lastRowChild<QPushButton>("bubbleFile");
    QTRY_VERIFY(rb->isVisible());
    emit rb->customContextMenuRequested(QPoint(2, 2));
    QVERIFY(!m_desktop->menus.last().texts.contains(QStringLiteral("另存为…")));
}

void TestChat::previewOfLocalPicture()
{
    newPanel(true);
    m_desktop->setScreenArea(QRect(0, 0, 1920, 1040));
    const QString path = m_dir->filePath(QStringLiteral("big.png"));
    QVERIFY(writeFile(path, pngBytes(QSize(3000, 1000), QColor(250, 200, 0))));
    ChatMessage m = makeMessage(5, QStringLiteral("image"));
    m.filePath = path;
    m_chat->addMessage(m, false);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QTRY_VERIFY(label->isVisible());
    QTest::mouseClick(label, Qt::LeftButton);

    auto *dialog = m_chat->findChild<QDialog *>(QStringLiteral("imagePreview"));
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("图片预览"));
    QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
    auto *shown = dialog->findChild<QLabel *>(QStringLiteral("previewLabel"));
    QCOMPARE(shown->styleSheet(), QStringLiteral("background:#1e1e1e;color:#cccccc;"));
    QCOMPARE(shown->pixmap(Qt::ReturnByValue).size(), QSize(1632, 544));
    QCOMPARE(dialog->size(), QSize(1636, 548));
    // Placed as move() places a window: by its frame's corner.
    QCOMPARE(dialog->pos(), QPoint(142, 246));

    // The same dialog serves the next preview, starting over from "加载中…".
    const QString small = m_dir->filePath(QStringLiteral("small.png"));
    QVERIFY(writeFile(small, pngBytes(QSize(300, 200), Qt::white)));
    m.filePath = small;
    m_chat->addMessage(m, false);
    auto *second = lastRowChild<QLabel>("bubbleImage");
    QTRY_VERIFY(second->isVisible());
    QTest::mouseClick(second, Qt::LeftButton);
    QCOMPARE(m_chat->findChildren<QDialog *>(QStringLiteral("imagePreview")).size(), 1);
    QCOMPARE(shown->pixmap(Qt::ReturnByValue).size(), QSize(300, 200));
    QCOMPARE(dialog->size(), QSize(304, 204));
}

void TestChat::previewFailures()
{
    FakeSite site;
    site.setReply(QStringLiteral("/pic.png"), FakeReply::file(pngBytes(QSize(50, 20), Qt::cyan), "image/png"));
    newPanel(true);
    m_desktop->setScreenArea(QRect(0, 0, 1920, 1040));
    const QString garbage = m_dir->filePath(QStringLiteral("garbage.png"));
    QVERIFY(writeFile(garbage, "no picture"));
    const QStringList paths = {garbage, site.url(QStringLiteral("/pic.png")), site.url(QStringLiteral("/none.png"))};
    for (const QString &path : paths) {
        ChatMessage m = makeMessage(5, QStringLiteral("image"));
        m.filePath = path;
        m_chat->addMessage(m, false);
    }
    QList<QLabel *> labels = m_chat->findChildren<QLabel *>(QStringLiteral("bubbleImage"));
    QCOMPARE(labels.size(), 3);
    QTRY_VERIFY(labels.at(2)->isVisible());

    QTest::mouseClick(labels.at(0), Qt::LeftButton);
    auto *shown = m_chat->findChild<QLabel *>(QStringLiteral("previewLabel"));
    QVERIFY(shown);
    QCOMPARE(shown->text(), QStringLiteral("图片加载失败"));

    QTest::mouseClick(labels.at(1), Qt::LeftButton);
    QCOMPARE(shown->text(), QStringLiteral("加载中…"));
    QTRY_COMPARE(shown->pixmap(Qt::ReturnByValue).size(), QSize(50, 20));

    QTest::mouseClick(labels.at(2), Qt::LeftButton);
    QTRY_COMPARE(shown->text(), QStringLiteral("图片加载失败"));
}

void TestChat::emptyImagePathOpensNothing()
{
    newPanel(true);
    m_chat->addMessage(makeMessage(5, QStringLiteral("image")), false);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QTRY_COMPARE(label->text(), QStringLiteral("[图片]"));
    QTest::mouseClick(label, Qt::LeftButton);
    QVERIFY(!m_chat->findChild<QDialog *>(QStringLiteral("imagePreview")));
}

void TestChat::fileBubble()
{
    newPanel(true);
    QList<QUrl> &opened = m_desktop->urls;
    const struct
    {
        const char *name;
        QString path;
        QUrl url;
    } files[] = {
        {"<b>报价</b>.pdf", QStringLiteral("/data/报价.pdf"), QUrl::fromLocalFile(QStringLiteral("/data/报价.pdf"))},
        {"remote.zip", QStringLiteral("https://a.example/f/remote.zip"),
         QUrl(QStringLiteral("https://a.example/f/remote.zip"))},
        {"nowhere.txt", QString(), QUrl()}};
    for (const auto &file : files) {
        ChatMessage m = makeMessage(3, QStringLiteral("file"));
        m.fileName = QString::fromUtf8(file.name);
        m.filePath = file.path;
        m_chat->addMessage(m, true);
        auto *b = lastRowChild<QPushButton>("bubbleFile");
        QVERIFY(b);
        // The name as written (never markup), its mark drawn as an icon, no emoji glyph needed.
        QCOMPARE(b->text(), m.fileName);
        QVERIFY(!b->icon().isNull());
        QCOMPARE(shownToolTip(b->toolTip()), m.fileName);
        QTRY_VERIFY(b->isVisible());
        opened.clear();
        QTest::mouseClick(b, Qt::LeftButton);
        if (file.path.isEmpty())
            QCOMPARE(opened, QList<QUrl>());
        else
            QCOMPARE(opened, QList<QUrl>{file.url});
    }
}

// --- the text bubble's sizes and the column ---

void TestChat::textLabelMatchesQLabel_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("short") << QStringLiteral("你好");
    QTest::newRow("one emoji") << QStringLiteral("[微笑]");
    QTest::newRow("long Chinese")
        << QString(QStringLiteral("请问您的订单已经发货了吗？物流信息显示还在路上。")).repeated(4);
    QTest::newRow("long English") << QStringLiteral("The quick brown fox jumps over the lazy dog, again and again, "
                                                    "until the bubble has to wrap several times over.");
    QTest::newRow("lines and emoji") << QStringLiteral("第一行[微笑]\n第二行[调皮][呲牙]\n\n第四行 & <tag>");
    QTest::newRow("one unbreakable word") << QStringLiteral("https://a.example/a/very/long/address/without/any/"
                                                            "spaces/that/cannot/break/anywhere/at/all");
    QTest::newRow("60 digits") << QString(QStringLiteral("0123456789")).repeated(6);
    QTest::newRow("spaces kept") << QStringLiteral("a    b\n    c");
}

void TestChat::textLabelMatchesQLabel()
{
    QFETCH(QString, text);
    QWidget parent;
    parent.setStyleSheet(QStringLiteral("background:#ffffff;"));
    auto setUp = [&](QLabel *label, int fontSize = 14) {
        label->setStyleSheet(QStringLiteral("background:#f1f1f1;border:none;border-radius:8px;padding:10px "
                                            "14px;color:#1a1a1a;font-size:%1px;")
                                 .arg(fontSize));
        label->setWordWrap(true);
        label->setMaximumWidth(380);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        label->setTextFormat(Qt::RichText);
        label->setText(bubbleTextHtml(text, 20));
        label->ensurePolished();
    };
    auto *ours = new BubbleTextLabel(&parent);
    auto *stock = new QLabel(&parent);
    setUp(ours);
    setUp(stock);

    const QSize hint = ours->sizeHint();
    QVERIFY(hint.width() <= 380);
    QVERIFY(ours->minimumSizeHint().width() <= hint.width());
    // Whatever width the row gives, the text needs the height a QLabel would ask for.
    for (int width : {hint.width(), 380, 250, 160, 90}) {
        QCOMPARE(ours->heightForWidth(width), stock->heightForWidth(width));
        QCOMPARE(ours->heightForWidth(width), stock->heightForWidth(width)); // answered from memory
    }
    QCOMPARE(hint.height(), stock->heightForWidth(hint.width()));
    // Not narrower than the text at full width needs: no extra line breaks.
    QCOMPARE(stock->heightForWidth(hint.width()), stock->heightForWidth(380));

    // The same text again comes from the size memory; in another font it is measured anew.
    auto *again = new BubbleTextLabel(&parent);
    setUp(again);
    QCOMPARE(again->sizeHint(), hint);
    auto *larger = new BubbleTextLabel(&parent);
    auto *largerStock = new QLabel(&parent);
    setUp(larger, 20);
    setUp(largerStock, 20);
    for (int width : {larger->sizeHint().width(), 200})
        QCOMPARE(larger->heightForWidth(width), largerStock->heightForWidth(width));
    QVERIFY(larger->sizeHint().height() > hint.height() || larger->sizeHint().width() > hint.width());
}

void TestChat::refillShowsEveryRow()
{
    newPanel(true);
    auto fill = [this](int count, const QString &word) {
        m_chat->clearMessages();
        for (int i = 0; i < count; ++i)
            m_chat->addMessage(makeMessage(i + 1, QStringLiteral("text"), word + QString::number(i),
                                           m_desktop->now().toSecsSinceEpoch() - 3600 + i),
                               i % 2);
    };
    fill(40, QStringLiteral("first "));
    QTRY_VERIFY(columnWidgets().last()->isVisible());
    // Past 127 rows Qt's box layout overflows when it adds up unbounded row heights; whether the
    // sum comes out negative depends on the count, and for these 201 rows it does.
    const QString wrapping = QStringLiteral("一段会折成好几行的较长消息，").repeated(6);
    fill(200, wrapping);
    QTRY_VERIFY(columnWidgets().last()->isVisible());
    const QList<QWidget *> widgets = columnWidgets();
    QCOMPARE(widgets.size(), 201);
    int previousBottom = -1;
    for (QWidget *w : widgets) {
        QVERIFY(w->isVisible());
        // 16 of margin above the first, 16 of spacing between the others.
        QCOMPARE(w->geometry().top(), previousBottom + 1 + 16);
        previousBottom = w->geometry().bottom();
        // Every row as tall as its content needs, none squeezed.
        const int needed = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
        QCOMPARE(w->height(), needed);
    }
    QVERIFY(widgets.last()->height() > 60);

    // A narrower panel wraps the bubbles into more lines; the rows grow with them.
    const int before = widgets.last()->height();
    m_chat->resize(380, m_chat->height());
    QTRY_VERIFY(widgets.last()->height() > before);
    for (QWidget *w : columnWidgets()) {
        const int needed = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
        QCOMPARE(w->height(), needed);
    }
    QCOMPARE(lastRowChild<QLabel>("bubbleText")->text(), bubbleTextHtml(wrapping + QStringLiteral("199"), 20));
    // The rows of the first fill are gone once the event loop has run.
    QTRY_COMPARE(m_chat->findChildren<QWidget *>(QStringLiteral("visitorBubble")).size(), 100);
}

// What the window really shows (the backing store), not a fresh rendering of the widgets.
static QColor onScreen(QWidget *widget, const QPoint &at)
{
    QWidget *window = widget->window();
    const QPoint p = widget->mapTo(window, at);
    const QImage shot = window->screen()->grabWindow(window->winId(), p.x(), p.y(), 1, 1).toImage();
    return shot.isNull() ? QColor() : shot.pixelColor(0, 0);
}

void TestChat::refillIsPainted()
{
    newPanel(true);
    auto fill = [this](bool mine) {
        m_chat->clearMessages();
        for (int i = 0; i < 200; ++i)
            m_chat->addMessage(makeMessage(i + 1, QStringLiteral("text"), QStringLiteral("第 %1 条").arg(i)), mine);
    };
    fill(true);
    QTRY_VERIFY(columnWidgets().last()->isVisible());
    auto *bubble = lastRowChild<QLabel>("bubbleText");
    QTRY_COMPARE(onScreen(bubble, QPoint(bubble->width() / 2, 3)), QColor(0x95, 0xec, 0x69));

    // The same place after a refill with the visitor's bubbles: the new rows are painted, the old
    // ones are gone from the screen.
    const QPoint spot = bubble->mapTo(m_chat.get(), QPoint(bubble->width() / 2, 3));
    fill(false);
    QTRY_VERIFY(columnWidgets().last()->isVisible());
    QTRY_VERIFY(onScreen(m_chat.get(), spot) != QColor(0x95, 0xec, 0x69));
    auto *visitor = lastRowChild<QLabel>("bubbleText");
    QTRY_COMPARE(onScreen(visitor, QPoint(visitor->width() / 2, 3)), QColor(0xf1, 0xf1, 0xf1));
}

void TestChat::appendWhileShown()
{
    newPanel(true);
    m_chat->clearMessages();
    for (int i = 0; i < 30; ++i)
        m_chat->addMessage(makeMessage(i + 1, QStringLiteral("text"), QStringLiteral("line %1").arg(i)), false);
    QTRY_VERIFY(columnWidgets().last()->isVisible());
    QVERIFY(runWaitingEvents());

    m_chat->addMessage(makeMessage(99, QStringLiteral("text"), QStringLiteral("a longer message that is new")), true);
    const QList<QWidget *> widgets = columnWidgets();
    QWidget *previous = widgets.at(widgets.size() - 2);
    QWidget *added = widgets.last();
    // Laid out at once, below the others, at the height its text needs.
    QVERIFY(added->isVisible());
    QCOMPARE(added->geometry().top(), previous->geometry().bottom() + 1 + 16);
    QCOMPARE(added->height(), added->heightForWidth(added->width()));
    auto *column = m_chat->findChild<QWidget *>(QStringLiteral("messageColumn"));
    QCOMPARE(column->height(), added->geometry().bottom() + 1 + 16);
    // What the event loop has waiting changes nothing, and neither does the layout those events
    // may have asked for in turn.
    const QRect placed = added->geometry();
    QVERIFY(runWaitingEvents());
    column->layout()->activate();
    QCOMPARE(added->geometry(), placed);
}

void TestChat::scrollsToBottom()
{
    newPanel(true);
    for (int i = 0; i < 40; ++i)
        m_chat->addMessage(makeMessage(i + 1, QStringLiteral("text"), QStringLiteral("message %1").arg(i)), i % 2);
    QScrollBar *bar = m_chat->findChild<QScrollArea *>(QStringLiteral("messageScroll"))->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    // A new session scrolls down again, and so does showing the panel.
    bar->setValue(0);
    m_chat->setSession(SessionEntry());
    QTRY_COMPARE(bar->value(), bar->maximum());
    bar->setValue(0);
    m_chat->hide();
    m_chat->show();
    QTRY_COMPARE(bar->value(), bar->maximum());
}

// --- a long conversation ---

void TestChat::shownRanges_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("in the middle") << 500 << 1000 << 470 << 530;
    QTest::newRow("near the start") << 10 << 1000 << 0 << 60;
    QTest::newRow("near the end") << 990 << 1000 << 940 << 1000;
    QTest::newRow("shorter than the window") << 5 << 20 << 0 << 20;
    QTest::newRow("the last of exactly a window") << 59 << 60 << 0 << 60;
}

void TestChat::shownRanges()
{
    QFETCH(int, index);
    QFETCH(int, total);
    QFETCH(int, first);
    QFETCH(int, last);
    const ShownRange range = shownRangeAround(index, total, 60);
    QCOMPARE(range.first, first);
    QCOMPARE(range.last, last);
}

void TestChat::opensAtTheNewest_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("shownFirst");
    QTest::newRow("short: all of it") << 30 << true;
    QTest::newRow("long") << 5000 << true;
    QTest::newRow("long, shown afterwards") << 5000 << false;
}

void TestChat::opensAtTheNewest()
{
    QFETCH(int, count);
    QFETCH(bool, shownFirst);
    newPanel(shownFirst);
    const QList<ChatMessage> messages = conversation(count);
    m_chat->showMessages(messages);
    if (!shownFirst) {
        m_chat->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_chat.get()));
    }
    QCOMPARE(m_chat->messageCount(), count);
    QTRY_VERIFY(scrollBar()->maximum() > 0);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();

    // The newest message is the last row, at the bottom of the view; the rows above it are the
    // messages before it, in order, and only a window of them.
    const QList<qint64> shown = shownIds();
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.last(), messages.last().id);
    QCOMPARE(shown, idRange(shown.first(), messages.last().id));
    QVERIFY2(shown.size() <= qMin(count, 120), qPrintable(QString::number(shown.size())));
    if (count <= 60)
        QCOMPARE(shown.first(), messages.first().id);
    QWidget *newest = bubbleOf(messages.last().id);
    const int viewHeight = scrollArea()->viewport()->height();
    QVERIFY(viewY(newest) > 0);
    QVERIFY(viewY(newest) + newest->height() <= viewHeight);
    QVERIFY(viewY(newest) + newest->height() >= viewHeight - 16 - 1);
    QCOMPARE(columnWidgets().size(), m_chat->findChild<QWidget *>(QStringLiteral("messageColumn"))
                                         ->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)
                                         .size());
    QVERIFY(!button("newMessagesButton")->isVisible());
}

void TestChat::scrollingUpBringsThePreviousPage()
{
    newPanel(true);
    const QList<ChatMessage> messages = conversation(1000);
    m_chat->showMessages(messages);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    const QList<qint64> before = shownIds();
    QVERIFY(before.first() > 1);

    // Up to the top of what is shown: the oldest shown message is at the top of the view.
    scrollBar()->setValue(0);
    QWidget *top = bubbleOf(before.first());
    const int topY = viewY(top);
    QVERIFY(topY >= 0 && topY < 60);
    QTRY_VERIFY(shownIds().first() < before.first());
    settle();

    // The page before it came in above, and that message stayed where it was on screen.
    const QList<qint64> after = shownIds();
    QCOMPARE(bubbleOf(before.first()), top);
    QCOMPARE(viewY(top), topY);
    QVERIFY(scrollBar()->value() > 0);
    QCOMPARE(after, idRange(after.first(), after.last()));
    QVERIFY(after.indexOf(before.first()) >= 20);
    // The rows already there were kept, not made again.
    for (qint64 id : before)
        QVERIFY(after.contains(id));
}

void TestChat::appendWhileScrolledUp()
{
    newPanel(true);
    m_chat->showMessages(conversation(300));
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    scrollBar()->setValue(scrollBar()->maximum() / 2);
    settle();
    const int value = scrollBar()->value();
    QMap<qint64, int> onScreen;
    for (qint64 id : visibleIds())
        onScreen.insert(id, viewY(bubbleOf(id)));
    QVERIFY(onScreen.size() >= 3);

    for (qint64 id : {301, 302, 303})
        m_chat->addMessage(makeMessage(id, QStringLiteral("text"), QStringLiteral("新的 %1").arg(id)), false);
    settle();
    // The view did not move, and the new ones are not in it.
    QCOMPARE(scrollBar()->value(), value);
    for (auto it = onScreen.cbegin(); it != onScreen.cend(); ++it)
        QCOMPARE(viewY(bubbleOf(it.key())), it.value());
    QCOMPARE(visibleIds(), onScreen.keys());
    QPushButton *newest = button("newMessagesButton");
    QVERIFY(newest->isVisible());
    QCOMPARE(newest->text(), QStringLiteral("有 3 条新消息 ↓"));
    // Over the bottom of the view, and it does not scroll with the messages.
    const QRect view = scrollArea()->viewport()->geometry();
    QVERIFY(view.contains(newest->geometry()));
    QVERIFY(newest->geometry().bottom() > view.center().y());

    QTest::mouseClick(newest, Qt::LeftButton);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    QVERIFY(visibleIds().contains(303));
    QVERIFY(!newest->isVisible());

    // At the bottom, a new message scrolls in and nothing is counted.
    m_chat->addMessage(makeMessage(304, QStringLiteral("text"), QStringLiteral("再一条")), true);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    QVERIFY(visibleIds().contains(304));
    QVERIFY(!newest->isVisible());

    // Scrolled up again, then back down by hand: the count is gone with the button.
    scrollBar()->setValue(0);
    settle();
    m_chat->addMessage(makeMessage(305, QStringLiteral("text"), QStringLiteral("又一条")), false);
    QVERIFY(newest->isVisible());
    QCOMPARE(newest->text(), QStringLiteral("有 1 条新消息 ↓"));
    scrollBar()->setValue(scrollBar()->maximum());
    QVERIFY(!newest->isVisible());
}

void TestChat::ownSendGoesToTheNewest()
{
    newPanel(true);
    m_chat->showMessages(conversation(300));
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    scrollBar()->setValue(0);
    settle();
    QVERIFY(scrollBar()->value() < scrollBar()->maximum());

    // Sending from far up: the view goes down, and the copy shown while sending follows.
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    connect(m_chat.get(), &ChatWidget::sendText, m_chat.get(),
            [this](const QString &text) { m_chat->addMessage(makeMessage(-1, QStringLiteral("text"), text), true); });
    input()->setPlainText(QStringLiteral("我发的"));
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(sent.count(), 1);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    QTRY_VERIFY(visibleIds().contains(-1));
    QVERIFY(!button("newMessagesButton")->isVisible());
}

void TestChat::oneRowChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("inView");
    QTest::newRow("deleted above the view") << QStringLiteral("delete") << false;
    QTest::newRow("deleted in view") << QStringLiteral("delete") << true;
    QTest::newRow("download finished above the view") << QStringLiteral("download") << false;
    QTest::newRow("download finished in view") << QStringLiteral("download") << true;
    QTest::newRow("confirmed in view") << QStringLiteral("confirm") << true;
    QTest::newRow("grown above the view") << QStringLiteral("grow") << false;
}

void TestChat::oneRowChanges()
{
    QFETCH(QString, change);
    QFETCH(bool, inView);
    newPanel(true);
    QList<ChatMessage> messages = conversation(300);
    // The changed one: a picture not downloaded yet, or a copy waiting for its id.
    const int index = 270;
    ChatMessage &target = messages[index];
    const qint64 targetId = change == QLatin1String("confirm") ? -7 : target.id;
    target.id = targetId;
    if (change == QLatin1String("download")) {
        target.type = QStringLiteral("image");
        target.filePath = m_dir->filePath(QStringLiteral("not-yet.png"));
    }
    m_chat->showMessages(messages);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    QWidget *changed = bubbleOf(targetId);
    QVERIFY(changed);
    const int targetTop = changed->geometry().top();
    const int oldHeight = changed->height();
    scrollBar()->setValue(inView ? targetTop - 120 : changed->geometry().bottom() + 200);
    settle();
    QCOMPARE(visibleIds().contains(targetId), inView);

    const QList<qint64> before = shownIds();
    QMap<qint64, QPointer<QWidget>> rows;
    for (qint64 id : before)
        rows.insert(id, bubbleOf(id));
    QMap<qint64, int> onScreen;
    for (qint64 id : visibleIds()) {
        if (id != targetId)
            onScreen.insert(id, viewY(bubbleOf(id)));
    }
    // The first message on screen besides the changed one keeps its place.
    const qint64 anchor = onScreen.firstKey();

    QSignalSpy deletes(m_chat.get(), &ChatWidget::deleteMessageRequested);
    ChatMessage updated = messages.at(index);
    qint64 afterId = targetId;
    if (change == QLatin1String("delete")) {
        QVERIFY(m_chat->removeMessage(targetId));
    } else if (change == QLatin1String("download")) {
        QVERIFY(writeFile(updated.filePath, pngBytes(QSize(200, 100), Qt::magenta)));
        QVERIFY(m_chat->updateMessage(targetId, updated));
    } else if (change == QLatin1String("confirm")) {
        updated.id = afterId = 9001;
        QVERIFY(m_chat->updateMessage(targetId, updated));
    } else {
        updated.content = QStringLiteral("变长了，").repeated(60);
        QVERIFY(m_chat->updateMessage(targetId, updated));
    }
    QCOMPARE(m_chat->messageCount(), change == QLatin1String("delete") ? 299 : 300);

    // One row changed: every other one is the same widget as before, at the same place in order.
    QList<qint64> expected = before;
    if (change == QLatin1String("delete"))
        expected.removeOne(targetId);
    else
        expected.replace(expected.indexOf(targetId), afterId);
    QCOMPARE(shownIds(), expected);
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (it.key() == targetId)
            QVERIFY(!it.value() || !it.value()->isVisible());
        else
            QCOMPARE(bubbleOf(it.key()), it.value().data());
    }
    // Gone, or known by its new id only.
    if (afterId != targetId || change == QLatin1String("delete"))
        QVERIFY(!m_chat->updateMessage(targetId, updated));

    // The view stays: all of it when the change was above it or kept the row's height, else
    // the part above the change.
    QCOMPARE(viewY(bubbleOf(anchor)), onScreen.value(anchor));
    const bool sameHeight = change == QLatin1String("download") || change == QLatin1String("confirm");
    for (auto it = onScreen.cbegin(); it != onScreen.cend(); ++it) {
        if (!inView || sameHeight || before.indexOf(it.key()) < before.indexOf(targetId))
            QCOMPARE(viewY(bubbleOf(it.key())), it.value());
    }

    QWidget *row = bubbleOf(afterId);
    if (change == QLatin1String("download")) {
        auto *picture = row->findChild<QLabel *>(QStringLiteral("bubbleImage"));
        QVERIFY(picture);
        // Decoded once it comes on screen.
        if (!inView)
            scrollBar()->setValue(row->y() - 20);
        QTRY_COMPARE(picture->pixmap(Qt::ReturnByValue).size(), QSize(160, 80));
    } else if (change == QLatin1String("confirm")) {
        // Confirmed, the bubble has its menu; its delete asks for the site's id.
        m_desktop->answerMenu(QStringLiteral("删除该条记录"));
        auto *text = row->findChild<QLabel *>(QStringLiteral("bubbleText"));
        QCOMPARE(text->contextMenuPolicy(), Qt::CustomContextMenu);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), text->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(text, &event);
        QCOMPARE(deletes.count(), 1);
        QCOMPARE(deletes.at(0).at(0).toLongLong(), 9001);
    } else if (change == QLatin1String("grow")) {
        QVERIFY(row->height() > oldHeight);
    }
}

void TestChat::separatorsFollowChanges()
{
    newPanel(true);
    auto at = [](int day, int hour, int minute) {
        return QDateTime(QDate(2024, 6, day), QTime(hour, minute)).toSecsSinceEpoch();
    };
    QList<ChatMessage> messages;
    messages << makeMessage(1, QStringLiteral("text"), QStringLiteral("a"), at(10, 9, 0))
             << makeMessage(2, QStringLiteral("text"), QStringLiteral("b"), at(11, 10, 0))
             << makeMessage(3, QStringLiteral("text"), QStringLiteral("c"), at(11, 10, 30));
    m_chat->showMessages(messages);
    auto seen = [this] {
        QStringList texts;
        for (QWidget *w : columnWidgets())
            texts << (w->objectName() == QLatin1String("timeLabel")
                          ? qobject_cast<QLabel *>(w)->text()
                          : QString::number(w->property("messageId").toLongLong()));
        return texts;
    };
    QCOMPARE(seen(), (QStringList{QStringLiteral("06月10日 09:00"), QStringLiteral("1"), QStringLiteral("10:00"),
                                  QStringLiteral("2"), QStringLiteral("3")}));

    // The first of a day removed: the next one opens the day now.
    QVERIFY(m_chat->removeMessage(2));
    QCOMPARE(seen(), (QStringList{QStringLiteral("06月10日 09:00"), QStringLiteral("1"), QStringLiteral("10:30"),
                                  QStringLiteral("3")}));
    // One put in before it on the same day takes the separator over.
    m_chat->insertMessages(1, {makeMessage(4, QStringLiteral("text"), QStringLiteral("d"), at(11, 8, 0))});
    QCOMPARE(seen(), (QStringList{QStringLiteral("06月10日 09:00"), QStringLiteral("1"), QStringLiteral("08:00"),
                                  QStringLiteral("4"), QStringLiteral("3")}));
    // A message moved to another day by an update brings its own.
    ChatMessage moved = makeMessage(4, QStringLiteral("text"), QStringLiteral("d"), at(10, 9, 5));
    QVERIFY(m_chat->updateMessage(4, moved));
    QCOMPARE(seen(), (QStringList{QStringLiteral("06月10日 09:00"), QStringLiteral("1"), QStringLiteral("4"),
                                  QStringLiteral("10:30"), QStringLiteral("3")}));
    // The separator rows are the column's only other rows.
    QTRY_COMPARE(m_chat->findChildren<QLabel *>(QStringLiteral("timeLabel")).size(), 2);
}

void TestChat::insertedPage()
{
    newPanel(true);
    const QList<ChatMessage> messages = conversation(200, 1001);
    m_chat->showMessages(messages);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    const QList<qint64> before = shownIds();
    const QList<qint64> onScreen = visibleIds();
    const int y = viewY(bubbleOf(onScreen.first()));

    // An older page put in before the oldest: nothing changes on screen, and scrolling up
    // reaches it.
    m_chat->insertMessages(0, conversation(100, 1));
    settle();
    QCOMPARE(m_chat->messageCount(), 300);
    QCOMPARE(shownIds(), before);
    QCOMPARE(viewY(bubbleOf(onScreen.first())), y);
    QVERIFY(!button("newMessagesButton")->isVisible());
    for (int i = 0; i < 100 && shownIds().first() != 1; ++i) {
        scrollBar()->setValue(0);
        settle();
    }
    const QList<qint64> all = idRange(1, 100) + idRange(1001, 1200);
    QCOMPARE(shownIds(), all.mid(0, shownIds().size()));

    // A page at the end while scrolled up is counted like new messages.
    m_chat->insertMessages(m_chat->messageCount(), conversation(5, 5001));
    QCOMPARE(button("newMessagesButton")->text(), QStringLiteral("有 5 条新消息 ↓"));
}

void TestChat::catchingUpAtTheBottom()
{
    newPanel(true);
    m_chat->showMessages(conversation(200, 1001));
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();

    // Hundreds of new messages at once while the view follows the bottom: the newest are on
    // screen, with rows for a screenful or two rather than for all of them.
    m_chat->insertMessages(m_chat->messageCount(), conversation(500, 5001));
    settle();
    QCOMPARE(m_chat->messageCount(), 700);
    QCOMPARE(shownIds().last(), qint64(5500));
    QVERIFY(visibleIds().contains(5500));
    QCOMPARE(scrollBar()->value(), scrollBar()->maximum());
    QVERIFY2(shownIds().size() <= 100, qPrintable(QString::number(shownIds().size())));
    QVERIFY(!button("newMessagesButton")->isVisible());

    // Scrolling up goes back through them without a gap.
    for (int i = 0; i < 100 && shownIds().first() > 1150; ++i) {
        scrollBar()->setValue(0);
        settle();
    }
    const QList<qint64> shown = shownIds();
    const QList<qint64> all = idRange(1001, 1200) + idRange(5001, 5500);
    QCOMPARE(shown, all.mid(all.indexOf(shown.first()), shown.size()));
    QVERIFY(shown.first() <= 1150);
}

void TestChat::everyMessageReachable()
{
    newPanel(true);
    const QList<ChatMessage> messages = conversation(1000);
    m_chat->showMessages(messages);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    QSet<qint64> seen;
    int mostShown = 0;
    auto look = [&] {
        settle();
        const QList<qint64> visible = visibleIds();
        seen.unite(QSet<qint64>(visible.cbegin(), visible.cend()));
        mostShown = qMax(mostShown, shownIds().size());
        return visible;
    };
    const int step = scrollArea()->viewport()->height() / 2;

    // Up, half a screen at a time, to the oldest; then all the way down again.
    look();
    for (int i = 0; i < 2000 && !(scrollBar()->value() == 0 && shownIds().first() == 1); ++i) {
        scrollBar()->setValue(scrollBar()->value() - step);
        look();
    }
    QCOMPARE(visibleIds().first(), qint64(1));
    QCOMPARE(seen.size(), 1000);

    seen.clear();
    look();
    for (int i = 0; i < 2000 && !(scrollBar()->value() == scrollBar()->maximum() && shownIds().last() == 1000); ++i) {
        scrollBar()->setValue(scrollBar()->value() + step);
        look();
    }
    QCOMPARE(visibleIds().last(), qint64(1000));
    QCOMPARE(seen.size(), 1000);
    // Pages far out of view went again on the way.
    QVERIFY2(mostShown <= 280, qPrintable(QString::number(mostShown)));
    QCOMPARE(shownIds(), idRange(shownIds().first(), 1000));
}

void TestChat::jumpHighlights_data()
{
    QTest::addColumn<bool>("shownFirst");
    QTest::newRow("panel on screen") << true;
    QTest::newRow("panel shown afterwards") << false;
}

void TestChat::jumpHighlights()
{
    QFETCH(bool, shownFirst);
    newPanel(shownFirst);
    const QList<ChatMessage> messages = conversation(1000);
    m_chat->showMessages(messages);
    if (shownFirst) {
        QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
        settle();
    }
    QVERIFY(!m_chat->jumpToMessage(123456));

    const qint64 id = messages.at(301).id;
    QVERIFY(m_chat->jumpToMessage(id));
    if (!shownFirst) {
        m_chat->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_chat.get()));
    }
    QTRY_VERIFY(visibleIds().contains(id));
    settle();
    // In the middle of the view, among its neighbours, and marked.
    QWidget *row = bubbleOf(id);
    const int middle = viewY(row) + row->height() / 2;
    const int viewHeight = scrollArea()->viewport()->height();
    QVERIFY2(qAbs(middle - viewHeight / 2) < 60, qPrintable(QString::number(middle)));
    QVERIFY(shownIds().contains(id - 20) && shownIds().contains(id + 20));
    QCOMPARE(shownIds(), idRange(shownIds().first(), shownIds().last()));
    // A visitor's row: the free space right of the bubble shows the mark.
    QCOMPARE(row->objectName(), QStringLiteral("visitorBubble"));
    const QPoint free(row->width() - 6, row->height() / 2);
    QCOMPARE(row->grab().toImage().pixelColor(free), QColor(0xff, 0xf3, 0xc4));
    // For a moment only.
    QVERIFY(!m_desktop->scheduled.isEmpty());
    QCOMPARE(m_desktop->scheduled.last().delayMs, 1500);
    QVERIFY(m_desktop->runLastScheduled());
    QCOMPARE(row->grab().toImage().pixelColor(free), QColor(Qt::white));

    // Away from the newest, a new message is counted; the button brings the newest back.
    m_chat->addMessage(makeMessage(2001, QStringLiteral("text"), QStringLiteral("新消息")), false);
    QPushButton *newest = button("newMessagesButton");
    QVERIFY(newest->isVisible());
    QCOMPARE(newest->text(), QStringLiteral("有 1 条新消息 ↓"));
    QTest::mouseClick(newest, Qt::LeftButton);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    QCOMPARE(shownIds().last(), qint64(2001));
    QVERIFY(visibleIds().contains(2001));
    QVERIFY(shownIds().size() <= 120);
}

// --- emoji popup ---

void TestChat::emojiPopupGrid()
{
    newPanel(true);
    QTest::mouseClick(button("emojiButton"), Qt::LeftButton);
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
    for (int k = 0; k < names.size(); ++k) {
        auto *b = qobject_cast<QPushButton *>(grid->itemAtPosition(k / 8, k % 8)->widget());
        QVERIFY(b);
        QCOMPARE(b->toolTip(), names.at(k));
        QCOMPARE(b->size(), QSize(36, 36));
        QCOMPARE(b->iconSize(), QSize(28, 28));
    }
}

void TestChat::emojiInsertsToken()
{
    newPanel(true);
    QApplication::setActiveWindow(m_chat.get());
    QTextEdit *edit = input();
    edit->setPlainText(QStringLiteral("ab"));
    QTextCursor cursor = edit->textCursor();
    cursor.setPosition(1);
    edit->setTextCursor(cursor);
    QSignalSpy typing(m_chat.get(), &ChatWidget::typingChanged);

    QTest::mouseClick(button("emojiButton"), Qt::LeftButton);
    QPointer<QFrame> popup = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(popup);
    auto *grid = qobject_cast<QGridLayout *>(popup->layout());
    auto *thirteenth = qobject_cast<QPushButton *>(grid->itemAtPosition(1, 4)->widget());
    QCOMPARE(thirteenth->toolTip(), QStringLiteral("调皮"));
    button("sendButton")->setFocus();
    QTest::mouseClick(thirteenth, Qt::LeftButton);

    QCOMPARE(edit->toPlainText(), QStringLiteral("a[调皮]b"));
    QCOMPARE(typing.count(), 1);
    QCOMPARE(typing.at(0).at(0).toString(), QStringLiteral("a[调皮]b"));
    QVERIFY(button("sendButton")->isEnabled());
    QVERIFY(!popup || !popup->isVisible());
    QTRY_VERIFY(!popup);
    // The input is the panel's focus widget again (the window itself is never active offscreen).
    QTRY_COMPARE(m_chat->focusWidget(), edit);
}

void TestChat::emojiToggle()
{
    newPanel(true);
    QPushButton *emoji = button("emojiButton");
    QTest::mouseClick(emoji, Qt::LeftButton);
    QPointer<QFrame> first = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(first && first->isVisible());

    // A popup closed by a click elsewhere: the next click on the button only throws it away.
    first->hide();
    QTest::mouseClick(emoji, Qt::LeftButton);
    QTRY_VERIFY(!first);
    QVERIFY(!m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel")));

    QTest::mouseClick(emoji, Qt::LeftButton);
    QPointer<QFrame> second = m_chat->findChild<QFrame *>(QStringLiteral("emojiPanel"));
    QVERIFY(second && second->isVisible());
}

void TestChat::emojiPlacement_data()
{
    QTest::addColumn<QPoint>("button");
    QTest::addColumn<int>("popupHeight");
    QTest::addColumn<QPoint>("popup");
    QTest::newRow("room above") << QPoint(100, 500) << 212 << QPoint(100, 282);
    QTest::newRow("top would be 8: above") << QPoint(40, 226) << 212 << QPoint(40, 8);
    QTest::newRow("top would be 7: below") << QPoint(40, 225) << 212 << QPoint(40, 261);
    QTest::newRow("no room at all: below") << QPoint(0, 20) << 212 << QPoint(0, 56);
}

void TestChat::emojiPlacement()
{
    QFETCH(QPoint, button);
    QFETCH(int, popupHeight);
    QFETCH(QPoint, popup);
    QCOMPARE(emojiPopupPosition(button, 30, popupHeight), popup);
}

void TestChat::emojiPopupOnScreen_data()
{
    QTest::addColumn<int>("windowTop");
    QTest::addColumn<bool>("above");
    QTest::newRow("window low on the screen: above the button") << 100 << true;
    QTest::newRow("window above the screen's top: below the button") << -500 << false;
}

void TestChat::emojiPopupOnScreen()
{
    QFETCH(int, windowTop);
    QFETCH(bool, above);
    newPanel();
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

void TestChat::toolIcons()
{
    for (const char *name : {"smile", "image", "file", "canned"}) {
        const QImage icon = makeToolIcon(QLatin1String(name)).toImage();
        QCOMPARE(icon.size(), QSize(24, 24));
        QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
        int inked = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                const QColor c = icon.pixelColor(x, y);
                if (c.alpha() > 200) {
                    ++inked;
                    QCOMPARE(c.rgb() & 0xffffff, QColor(0x55, 0x55, 0x55).rgb() & 0xffffff);
                }
            }
        }
        QVERIFY2(inked > 20, name);
    }
    // The smile's circle passes through (4, 12); its middle stays empty.
    const QImage smile = makeToolIcon(QStringLiteral("smile")).toImage();
    QVERIFY(smile.pixelColor(4, 12).alpha() > 100);
    QCOMPARE(smile.pixelColor(12, 7).alpha(), 0);
}

CS_TEST_MAIN(TestChat)
#include "tst_chat.moc"

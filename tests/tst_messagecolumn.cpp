/*
 * Drives one message column without the rest of the program and checks its rows, their geometry,
 * the scroll position and what it asks of the desktop. Each test starts with a fresh temporary
 * folder and a fake desktop that records menus, opened addresses, file dialogs and delayed calls;
 * newPanel() builds the column on top of that desktop. Messages go in one by one or as whole
 * pages, and rows are found again by object name or message id. Layout, decoding and scrolling
 * partly finish in the event loop, so results are compared after a QTRY wait or settle() unless
 * being immediate is the point.
 */
#include "chat/bubblewidgets.h"
#include "chat/chatformat.h"
#include "chat/emoji.h"
#include "chat/messagecolumn.h"
#include "config/csconfig.h"
#include "media/avatars.h"
#include "store/csstore.h"
#include "support/chatpanel.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QWidgetAction>

#include <memory>

// The message column on its own: day separators, bubbles, pictures, preview, files, the bubble
// menu, and the shown window of a long conversation as it scrolls and changes.
class TestMessageColumn : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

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
    void bidiControls_data();
    void bidiControls();
    void fileNamesShowWithoutBidiControls();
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
    void oneRowChanges_data();
    void oneRowChanges();
    void separatorsFollowChanges();
    void insertedPage();
    void catchingUpAtTheBottom();
    void everyMessageReachable();
    void jumpHighlights_data();
    void jumpHighlights();
    void longContentStaysInTheColumn_data();
    void longContentStaysInTheColumn();
    void longNumberWrapsAndCopiesWhole();
    void rightButtonOpensNoPreview();
    void linksOpenThroughTheDesktop_data();
    void linksOpenThroughTheDesktop();
    void deleteItemIsRed();
    void receivedFileOpensAndSavesUnderItsName();

private:
    MessageColumn *newPanel(bool show = false);
    QPushButton *addCachedFile(CsStore &store, qint64 id, const QString &name, const QByteArray &bytes);
    // The helpers from here on wrap free functions of the same name. The leading :: is needed,
    // since the member hides the free function and the call would otherwise find only itself.
    QList<QWidget *> columnWidgets() const { return ::columnWidgets(m_chat.get()); }
    QScrollArea *scrollArea() const { return messageScroll(m_chat.get()); }
    QScrollBar *scrollBar() const { return scrollArea()->verticalScrollBar(); }
    QList<qint64> shownIds() const { return ::shownIds(m_chat.get()); }
    QList<qint64> visibleIds() const { return ::visibleIds(m_chat.get()); }
    QWidget *bubbleOf(qint64 id) const { return ::bubbleOf(m_chat.get(), id); }
    // Where a widget is on screen: its top, from the top of the message view.
    int viewY(const QWidget *widget) const { return widget->mapTo(scrollArea()->viewport(), QPoint()).y(); }
    QPushButton *button(const char *name) const { return m_chat->findChild<QPushButton *>(QLatin1String(name)); }
    // Looks inside the last widget of the column. A separator stands before the bubble it belongs
    // to, so right after addMessage() the last widget is that message's row. The result is null
    // when the column is empty, when no child has the name, or when the child is not a T: asking
    // for a QLabel called "bubbleFile" finds nothing, because that one is a button.
    template <typename T = QWidget> T *lastRowChild(const char *name) const
    {
        const QList<QWidget *> widgets = columnWidgets();
        return widgets.isEmpty() ? nullptr : widgets.last()->findChild<T *>(QLatin1String(name));
    }

    // Handed out by address in initTestCase(), so it has to live as long as the tests run. Being
    // the first member, it is destroyed after the others.
    MemoryCredentialStore m_store;
    // The column holds a plain pointer to this desktop, so the desktop must outlive it. The order
    // of the members sees to that at the end, and between tests cleanup() destroys the column
    // before init() replaces the desktop.
    std::unique_ptr<FakeDesktop> m_desktop;
    std::unique_ptr<MessageColumn> m_chat;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A received file already in the cache of `store` (bound here), added as the column's last bubble;
// null when the file could not be written.
QPushButton *TestMessageColumn::addCachedFile(CsStore &store, qint64 id, const QString &name, const QByteArray &bytes)
{
    // The store is bound before it is asked for a path. A binding that is refused ends here with
    // null, which callers check before they use the button.
    if (!store.setBinding(QStringLiteral("https://shop.example/plugin.php?id=krvn_kf:api"),
                          QStringLiteral("name:小王")))
        return nullptr;
    // Only the id goes into the cached path, not the display name. That is what gives the tests on
    // opening and saving their meaning: the real name has to come from the message.
    const QString cached = store.cachedFilePath(QString::number(id));
    if (!writeFile(cached, bytes))
        return nullptr;
    ChatMessage m = makeMessage(id, QStringLiteral("file"));
    m.fileName = name;
    m.filePath = cached;
    // The size shows up in the bubble's tooltip: the ten bytes of "plain text" become "10 B" in
    // fileNamesShowWithoutBidiControls().
    m.fileSize = bytes.size();
    m_chat->addMessage(m, false);
    return lastRowChild<QPushButton>("bubbleFile");
}

void TestMessageColumn::initTestCase()
{
    // Replaces the credential store for the whole process before any column exists, so these tests
    // need no keyring.
    setCredentialStore(&m_store);
}

void TestMessageColumn::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_desktop = std::make_unique<FakeDesktop>();
    // A fixed clock, 11 June 2024 at 15:00. Separator texts depend on what "today" is, so with the
    // real clock the expected texts would change from day to day. The clipboard is shared by the
    // whole process and is emptied for the same reason: no test should see what another one
    // copied.
    m_desktop->setNow(QDateTime(QDate(2024, 6, 11), QTime(15, 0)));
    QGuiApplication::clipboard()->clear();
}

void TestMessageColumn::cleanup()
{
    // The column goes before the folder, as its bubbles refer to picture files in there.
    m_chat.reset();
    m_dir.reset();
}

MessageColumn *TestMessageColumn::newPanel(bool show)
{
    // About the size the chat panel gives it.
    MessageColumn *column = newPanelIn(m_chat, m_desktop.get(), QSize(620, 400), show);
    // The third field is the agent's own avatar key. avatarKeys() expects exactly this one on the
    // agent's side, so the two have to be changed together.
    column->setAgentProfile([] { return AgentProfile{QString(), QString(), QStringLiteral("female/05.gif")}; });
    return column;
}

// --- day separators ---

void TestMessageColumn::timeFormats_data()
{
    // The form depends on the calendar date and not on the hours gone by. The same date gives the
    // time alone, the same year adds month and day, and another year adds the year as well.
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("text");
    const QDateTime now(QDate(2024, 6, 11), QTime(15, 0));
    QTest::newRow("today") << QDateTime(QDate(2024, 6, 11), QTime(9, 5)) << now << QStringLiteral("09:05");
    QTest::newRow("today at midnight") << QDateTime(QDate(2024, 6, 11), QTime(0, 0)) << now << QStringLiteral("00:00");
    // Only 15 hours and 1 minute before "now", yet it gets a date, because midnight lies in
    // between.
    QTest::newRow("yesterday") << QDateTime(QDate(2024, 6, 10), QTime(23, 59)) << now
                               << QStringLiteral("06月10日 23:59");
    QTest::newRow("earlier this year") << QDateTime(QDate(2024, 1, 2), QTime(8, 7)) << now
                                       << QStringLiteral("01月02日 08:07");
    // A date ahead of the clock takes the same form as an earlier one of that year, so a computer
    // whose clock is behind still shows a sensible text.
    QTest::newRow("later this year (clock behind)")
        << QDateTime(QDate(2024, 12, 31), QTime(20, 0)) << now << QStringLiteral("12月31日 20:00");
    QTest::newRow("last year") << QDateTime(QDate(2023, 12, 31), QTime(23, 59)) << now
                               << QStringLiteral("2023年12月31日 23:59");
    QTest::newRow("years ago") << QDateTime(QDate(2019, 6, 11), QTime(15, 0)) << now
                               << QStringLiteral("2019年06月11日 15:00");
}

void TestMessageColumn::timeFormats()
{
    QFETCH(QDateTime, when);
    QFETCH(QDateTime, now);
    QFETCH(QString, text);
    QCOMPARE(timeSeparatorText(when, now), text);

    // The panel shows the same text in its separator.
    newPanel();
    // Set after the column is built and before the message goes in, so the separator has to be
    // made with the time the desktop gives then, not with one remembered from the start.
    m_desktop->setNow(now);
    m_chat->addMessage(makeMessage(1, QStringLiteral("text"), QStringLiteral("x"), when.toSecsSinceEpoch()), false);
    // value(0) gives null for an empty column where first() would assert, so a missing separator
    // fails the check below instead of ending the program.
    auto *label = qobject_cast<QLabel *>(columnWidgets().value(0));
    QVERIFY(label);
    QCOMPARE(label->objectName(), QStringLiteral("timeLabel"));
    QCOMPARE(label->text(), text);
}

void TestMessageColumn::separatorsFollowDays()
{
    newPanel();
    auto at = [](int day, int hour, int minute) {
        return QDateTime(QDate(2024, 6, day), QTime(hour, minute)).toSecsSinceEpoch();
    };
    // The fourth message steps back to the 10th and the fifth returns to the 11th. A separator
    // depends on the day of the message just before, not on which days have been shown already.
    // The first three share one for 10:00, then 06月10日 09:00 and 12:00 follow, which makes three
    // separators for five messages. 23:59 lies after the fixed "now" and still counts as the same
    // day.
    const qint64 times[] = {at(11, 10, 0), at(11, 10, 30), at(11, 23, 59), at(10, 9, 0), at(11, 12, 0)};
    qint64 id = 1;
    for (qint64 t : times) {
        m_chat->addMessage(makeMessage(id, QStringLiteral("text"), QStringLiteral("m"), t), id % 2);
        ++id;
    }

    QStringList seen;
    // Separators are noted by their text and bubbles as "B", so one comparison covers the texts as
    // well as their places.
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
    // The cleared rows have to be out of the column at once, even if the widgets themselves are
    // deleted later in the event loop.
    QVERIFY(columnWidgets().isEmpty());
    m_chat->addMessage(makeMessage(9, QStringLiteral("text"), QStringLiteral("m"), at(11, 12, 1)), false);
    QCOMPARE(columnWidgets().size(), 2);
    QCOMPARE(columnWidgets().first()->objectName(), QStringLiteral("timeLabel"));
}

void TestMessageColumn::undatedMessage()
{
    newPanel();
    const qint64 morning = QDateTime(QDate(2024, 6, 11), QTime(10, 0)).toSecsSinceEpoch();
    m_chat->addMessage(makeMessage(1, QStringLiteral("text"), QStringLiteral("a"), morning), false);
    // A time of 0 means the message has no date. Taken literally it would be a day in 1970 and
    // would bring a separator of its own.
    m_chat->addMessage(makeMessage(2, QStringLiteral("text"), QStringLiteral("b"), 0), false);
    m_chat->addMessage(makeMessage(3, QStringLiteral("text"), QStringLiteral("c"), morning + 60), false);
    // The fourth message follows a dated one of the same day again, so it gets no separator: four
    // bubbles and two separators in all.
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

void TestMessageColumn::sides_data()
{
    // The failed look is checked on the agent's side, where sending happens. The colour is given
    // twice, once inside the style text and once as a QColor, because the test compares the style
    // sheet and also the pixels that come out of it.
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

void TestMessageColumn::sides()
{
    QFETCH(bool, mine);
    QFETCH(bool, failed);
    QFETCH(QString, rowName);
    QFETCH(QColor, background);
    QFETCH(QString, style);

    newPanel(true);
    // The message has no date, so no separator comes before it and the first widget of the column
    // is its row.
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
    // The geometry checked below is meaningful once the row has been laid out and shown.
    QTRY_VERIFY(row->isVisible());

    // What is on screen: the bubble's colour, and the side its avatar is on.
    const QImage shot = text->grab().toImage();
    // Three pixels from the top lies within the 10 pixels of padding, above any text, and half the
    // width is far from the rounded corners. What is left there is the plain background.
    QCOMPARE(shot.pixelColor(shot.width() / 2, 3), background);
    const QRect avatarRect = avatar->geometry();
    const QRect textRect = text->geometry();
    if (mine) {
        // QRect::right() is the last pixel inside the rectangle, so flush with the row's edge
        // means width() - 1.
        QCOMPARE(avatarRect.right(), row->width() - 1);
        // The 11 stands for a gap of 10 pixels. If the bubble's last pixel were at 100, then 101
        // to 110 would be free and the avatar would begin at 111.
        QCOMPARE(textRect.right() + 11, avatarRect.left());
    } else {
        QCOMPARE(avatarRect.left(), 0);
        QCOMPARE(avatarRect.right() + 11, textRect.left());
    }

    auto *mark = row->findChild<QLabel *>(QStringLiteral("failedMark"));
    // The mark exists as a widget only for a failed message. For the others it is missing, not
    // just hidden.
    QCOMPARE(mark != nullptr, failed);
    if (mark) {
        QCOMPARE(mark->text(), QStringLiteral("未发送成功！"));
        QCOMPARE(mark->styleSheet(), QStringLiteral("color:#e53935;font-size:11px;background:transparent;"));
        QVERIFY(mark->geometry().top() >= textRect.bottom());
    }
}

void TestMessageColumn::avatarKeys_data()
{
    // The agent's bubble ignores the key in the message and takes the one from the profile. For a
    // visitor the order is the message's key, then the session's, then one worked out from the
    // visitor's name. Each visitor row empties one more source, so the next one has to step in.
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

void TestMessageColumn::avatarKeys()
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
    // The session is set before the message is added, so its name and avatar key are there when
    // the row is built.
    m_chat->setSession(session);
    ChatMessage m = makeMessage(5, QStringLiteral("text"), QStringLiteral("x"));
    m.senderAvatar = senderAvatar;
    m_chat->addMessage(m, mine);
    auto *avatar = lastRowChild<QLabel>("bubbleAvatar");
    QVERIFY(avatar);
    // The avatar cache hands out the same picture for a key and size.
    QCOMPARE(avatar->pixmap(Qt::ReturnByValue).cacheKey(), avatarPixmap(key, 40).cacheKey());
}

void TestMessageColumn::unknownTypeIsText()
{
    newPanel(true);
    // A type the column does not know is shown as text, including its emoji, so the content stays
    // readable.
    m_chat->addMessage(makeMessage(8, QStringLiteral("video"), QStringLiteral("看[微笑]")), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QVERIFY(label);
    QCOMPARE(label->text(), bubbleTextHtml(QStringLiteral("看[微笑]"), 20));
    QCOMPARE(label->textFormat(), Qt::RichText);
    QTRY_VERIFY(label->isVisible());
    // sendEvent() delivers at once and the fake desktop answers without opening a real menu, so
    // the record can be checked on the next line without waiting.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(3, 3), label->mapToGlobal(QPoint(3, 3)));
    QApplication::sendEvent(label, &event);
    QCOMPARE(m_desktop->menus.size(), 1);
    // The copy item is missing because messageCopyText() gives nothing for such a type, as
    // copyTexts() checks. Deleting works by id and stays available.
    QCOMPARE(m_desktop->menus.at(0).texts, QStringList{QStringLiteral("删除该条记录")});
}

void TestMessageColumn::textIsEscaped()
{
    newPanel();
    // Three cases in one text: a tag that must show as written, an ampersand, and a name in
    // brackets that is no known emoji and therefore stays as it is.
    m_chat->addMessage(makeMessage(8, QStringLiteral("text"), QStringLiteral("<img src=x>&[未知]")), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QCOMPARE(label->text(),
             QStringLiteral("<span style=\"white-space:pre-wrap;\">&lt;img src=x&gt;&amp;[未知]</span>"));
}

void TestMessageColumn::copyTexts_data()
{
    // What is copied is the source, not what the bubble draws: [微笑] stays a name in brackets. An
    // image without a path falls back to the label [图片], and a file without one to its bare name,
    // with no trailing spaces.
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

void TestMessageColumn::copyTexts()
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

void TestMessageColumn::menuOnlyForConfirmed_data()
{
    // Only ids above 0 count as confirmed by the site. 0 and negative ids belong to messages that
    // cannot be deleted there yet, so those bubbles offer no menu at all, not even for copying.
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("menu");
    QTest::newRow("confirmed text") << qint64(12) << QStringLiteral("text") << true;
    QTest::newRow("confirmed file") << qint64(12) << QStringLiteral("file") << true;
    QTest::newRow("id 0") << qint64(0) << QStringLiteral("text") << false;
    QTest::newRow("temporary id") << qint64(-3) << QStringLiteral("text") << false;
    // This id does not fit into 32 bits, so the row also runs through the code with an id that
    // needs the full width of qint64.
    QTest::newRow("temporary image") << qint64(-1718090000000) << QStringLiteral("image") << false;
}

void TestMessageColumn::menuOnlyForConfirmed()
{
    QFETCH(qint64, id);
    QFETCH(QString, type);
    QFETCH(bool, menu);
    newPanel(true);
    ChatMessage m = makeMessage(id, type, QStringLiteral("x"));
    m.fileName = QStringLiteral("a.txt");
    m_chat->addMessage(m, true);
    QWidget *row = columnWidgets().value(0);
    // Each type has a content widget with a name of its own. The test needs the right one, since
    // the menu is attached to the content as well as to the row around it.
    QWidget *content = row->findChild<QWidget *>(type == QLatin1String("file")    ? QStringLiteral("bubbleFile")
                                                 : type == QLatin1String("image") ? QStringLiteral("bubbleImage")
                                                                                  : QStringLiteral("bubbleText"));
    QVERIFY(content);
    QTRY_VERIFY(content->isVisible());

    for (QWidget *target : {content, row}) {
        // The same point (2, 4) is used in both widgets but lies at different places on screen.
        // Comparing the recorded positions below thus shows that each was mapped from the widget
        // that was clicked.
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
        // A widget reports customContextMenuRequested only under Qt::CustomContextMenu. Without
        // that policy no menu can start from here, whatever kind of event asks for it.
        QVERIFY(content->contextMenuPolicy() != Qt::CustomContextMenu);
        QVERIFY(row->contextMenuPolicy() != Qt::CustomContextMenu);
    }
}

void TestMessageColumn::menuActions()
{
    newPanel(true);
    ChatMessage m = makeMessage(77, QStringLiteral("file"));
    m.fileName = QStringLiteral("合同.docx");
    m.filePath = QStringLiteral("/srv/合同.docx");
    m_chat->addMessage(m, false);
    auto *content = lastRowChild<QPushButton>("bubbleFile");
    QTRY_VERIFY(content->isVisible());
    // The spy shows that the column merely asks for a deletion. Removing the message is up to
    // whoever is connected to the signal.
    QSignalSpy deletes(m_chat.get(), &MessageColumn::deleteMessageRequested);
    auto openMenu = [&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), content->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(content, &event);
    };

    m_desktop->answerMenu(QStringLiteral("复制"));
    openMenu();
    QCOMPARE(m_desktop->menus.size(), 1);
    // A reference into the desktop's list of menus. It is used only up to the next openMenu(),
    // which adds an entry and may move the earlier ones.
    const FakeDesktop::MenuRun &run = m_desktop->menus.last();
    QVERIFY(run.menu);
    QCOMPARE(run.parent, m_chat.get());
    QCOMPARE(run.texts, (QStringList{QStringLiteral("复制"), QStringLiteral("删除该条记录")}));
    // The property marks the item for its special look. deleteItemIsRed() checks what is painted
    // in the end.
    QCOMPARE(run.menu->actions().at(1)->property("danger").toBool(), true);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("合同.docx  /srv/合同.docx"));
    QCOMPARE(deletes.count(), 0);

    // A known text goes in first, so a copy made by mistake while deleting would show.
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

void TestMessageColumn::openableUrls_data()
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

void TestMessageColumn::openableUrls()
{
    QFETCH(QString, text);
    QFETCH(QUrl, url);
    QFETCH(bool, fetchable);
    QCOMPARE(toOpenableUrl(text), url);
    // The second function judges the result of the first, which is how the two work as a pair:
    // whatever was turned into a path must not be fetched over the network.
    QCOMPARE(isFetchableUrl(toOpenableUrl(text)), fetchable);
}

void TestMessageColumn::localPicture()
{
    newPanel(true);
    const QString path = m_dir->filePath(QStringLiteral("wide.png"));
    QVERIFY(writeFile(path, pngBytes(QSize(400, 200), QColor(10, 120, 200))));
    ChatMessage m = makeMessage(5, QStringLiteral("image"));
    m.filePath = path;
    m_chat->addMessage(m, false);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QVERIFY(label);
    // The box is 160 pixels square whatever the picture's shape, and it has this size before
    // anything is decoded. A picture that arrives later therefore does not push the rows below it.
    QCOMPARE(label->size(), QSize(160, 160));
    QCOMPARE(label->property("imgPath").toString(), path);
    QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
    QTRY_VERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
    // The longer side is brought to 160 and the other follows: 400 by 200 times 0.4 is 160 by 80.
    QCOMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(160, 80));
    QVERIFY(label->text().isEmpty());
    QCOMPARE(label->pixmap(Qt::ReturnByValue).toImage().pixelColor(80, 40), QColor(10, 120, 200));

    // The same picture in a refill comes without decoding again, straight away.
    m_chat->clearMessages();
    m_chat->addMessage(m, false);
    auto *again = lastRowChild<QLabel>("bubbleImage");
    // No waiting here on purpose: the pixmap has to be set within addMessage() itself.
    QCOMPARE(again->pixmap(Qt::ReturnByValue).size(), QSize(160, 80));
}

void TestMessageColumn::pictureScrolledIntoView()
{
    newPanel(true);
    const QString path = m_dir->filePath(QStringLiteral("old.png"));
    QVERIFY(writeFile(path, pngBytes(QSize(200, 100), Qt::magenta)));
    ChatMessage picture = makeMessage(1, QStringLiteral("image"));
    picture.filePath = path;
    // The picture takes place 30 among 61 rows, with 30 messages on either side. At the bottom of
    // the column it is far above the view.
    for (int i = 0; i < 61; ++i) {
        if (i == 30)
            m_chat->addMessage(picture, false);
        else
            m_chat->addMessage(makeMessage(i + 2, QStringLiteral("text"), QStringLiteral("text %1").arg(i)), true);
    }
    QScrollBar *bar = m_chat->findChild<QScrollArea *>(QStringLiteral("messageScroll"))->verticalScrollBar();
    // The maximum has to be above 0 as well. Before the first layout both value and maximum are 0,
    // so comparing the two alone would pass too early.
    QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    auto *label = m_chat->findChild<QLabel *>(QStringLiteral("bubbleImage"));
    // In the middle of the conversation, never on screen so far: not decoded yet.
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());

    // Scrolling up to it shows it, and nothing is set to pull the view back to the bottom
    // (the panel's only timer of its own is the scroll timer).
    auto *scrollTimer = m_chat->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(scrollTimer);
    // A timer still waiting from the first scroll to the bottom would undo the setValue() below,
    // so it has to run out first.
    QTRY_VERIFY(!scrollTimer->isActive());
    auto *column = m_chat->findChild<QWidget *>(QStringLiteral("messageColumn"));
    // The label's position is taken relative to the whole column, which is what the scroll bar
    // counts in. Stopping 20 pixels short leaves the picture just below the top edge.
    bar->setValue(label->mapTo(column, QPoint(0, 0)).y() - 20);
    QTRY_COMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(160, 80));
    QVERIFY(!scrollTimer->isActive());
}

void TestMessageColumn::pictureFailures_data()
{
    // Every kind ends with the same label [图片] and no pixmap. The kinds differ in how far they
    // get: some fail without the network, the last two need an answer from the site.
    QTest::addColumn<QString>("kind");
    QTest::newRow("empty path") << QStringLiteral("empty");
    QTest::newRow("local file that is no picture") << QStringLiteral("garbage");
    QTest::newRow("missing local file") << QStringLiteral("missing");
    QTest::newRow("file address of a real picture is never fetched") << QStringLiteral("file url");
    QTest::newRow("server answers no picture") << QStringLiteral("404");
    QTest::newRow("server drops the connection") << QStringLiteral("drop");
}

void TestMessageColumn::pictureFailures()
{
    QFETCH(QString, kind);
    FakeSite site;
    // The reply is registered for every kind, but only "drop" asks for it.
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
        // A real, readable picture, but named by a file: address. toOpenableUrl() turns that into
        // a path that does not exist, so the picture is not found.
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
    // Works both ways: the two remote kinds must have reached the site, and the others must not
    // have sent anything.
    QCOMPARE(site.requestCount() > 0, remote);
}

void TestMessageColumn::remotePicture()
{
    FakeSite site;
    site.setReply(QStringLiteral("/tall.png"), FakeReply::file(pngBytes(QSize(100, 400), Qt::darkGreen), "image/png"));
    newPanel(true);
    ChatMessage m = makeMessage(5, QStringLiteral("image"));
    m.filePath = site.url(QStringLiteral("/tall.png"));
    m_chat->addMessage(m, true);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    // Compared before the event loop has had a turn, so the reply cannot be in yet and the
    // placeholder must still be showing.
    QCOMPARE(label->text(), QStringLiteral("加载中…"));
    QTRY_VERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
    // The height is the limit this time: 100 by 400 times 0.4 is 40 by 160.
    QCOMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(40, 160));
    QCOMPARE(site.requestCount(), 1);
    QCOMPARE(site.lastRequest().method, QByteArray("GET"));
    QCOMPARE(site.lastRequest().path, QStringLiteral("/tall.png"));

    // A reply that comes after the panel was cleared is dropped; it lands on no later bubble.
    site.setReply(QStringLiteral("/slow.png"),
                  FakeReply::file(pngBytes(QSize(10, 10), Qt::red), "image/png").heldUntil(QStringLiteral("slow")));
    // The request for this one stays open, so its bubble must keep showing the placeholder to the
    // end of the test.
    site.setReply(QStringLiteral("/never.png"), FakeReply::hanging());
    m.filePath = site.url(QStringLiteral("/slow.png"));
    m_chat->addMessage(m, true);
    // The site must have received the request before the column is cleared. Otherwise there might
    // be no reply under way for the clear to deal with. The count includes /tall.png, so this is
    // the second request and /never.png is the third.
    QVERIFY(site.waitForRequests(2));
    m_chat->clearMessages();
    m.filePath = site.url(QStringLiteral("/never.png"));
    m_chat->addMessage(m, true);
    auto *waiting = lastRowChild<QLabel>("bubbleImage");
    QVERIFY(site.waitForRequests(3));
    // Replies are children of the network manager that made them. Counting these children shows
    // from outside when a reply has been dealt with and deleted: two are open here, and one is
    // left after the release.
    auto *loader = m_chat->findChild<QNetworkAccessManager *>();
    QVERIFY(loader);
    site.release(QStringLiteral("slow"));
    // Its reply goes once the panel has handled it; the hanging one stays.
    QTRY_COMPARE(loader->findChildren<QNetworkReply *>().size(), 1);
    QCOMPARE(columnWidgets().size(), 1);
    QCOMPARE(waiting->text(), QStringLiteral("加载中…"));
    QVERIFY(waiting->pixmap(Qt::ReturnByValue).isNull());
}

void TestMessageColumn::previewGeometry_data()
{
    // In these rows a picture may take 85 percent of the screen area, which is 1632 by 884 on 1920
    // by 1040. The dialog adds 4 pixels each way and is centred. For 3000 by 1000 the width
    // decides: 1632 by 544, a dialog of 1636 by 548, its left at (1920 - 1636) / 2 = 142 and its
    // top at (1040 - 548) / 2 = 246.
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<QRect>("dialog");
    QTest::newRow("wide picture on a 1920x1040 screen")
        << QSize(3000, 1000) << QRect(0, 0, 1920, 1040) << QSize(1632, 544) << QRect(142, 246, 1636, 548);
    // Here the height decides: 884 high leaves 1000 * 884 / 3000 = 294.67 of width, cut to 294.
    QTest::newRow("tall picture") << QSize(1000, 3000) << QRect(0, 0, 1920, 1040) << QSize(294, 884)
                                  << QRect(811, 76, 298, 888);
    QTest::newRow("small picture keeps its size")
        << QSize(400, 300) << QRect(0, 0, 1920, 1040) << QSize(400, 300) << QRect(758, 368, 404, 304);
    // At the limit in both directions nothing is scaled, so the comparison must let an equal size
    // through.
    QTest::newRow("exactly at the limit")
        << QSize(1632, 884) << QRect(0, 0, 1920, 1040) << QSize(1632, 884) << QRect(142, 76, 1636, 888);
    // The screen's own corner has to be added: 1920 + (1280 - 404) / 2 = 2358 and 40 + (984 - 304)
    // / 2 = 380. Without it the dialog would open on another screen.
    QTest::newRow("screen not at the origin")
        << QSize(400, 300) << QRect(1920, 40, 1280, 984) << QSize(400, 300) << QRect(2358, 380, 404, 304);
}

void TestMessageColumn::previewGeometry()
{
    QFETCH(QSize, picture);
    QFETCH(QRect, screen);
    QFETCH(QSize, shown);
    QFETCH(QRect, dialog);
    // The :: picks the free function. The test slot has the same name and would hide it.
    const PreviewGeometry g = ::previewGeometry(picture, screen);
    QCOMPARE(g.pictureSize, shown);
    QCOMPARE(g.dialogRect, dialog);
}

void TestMessageColumn::longContentStaysInTheColumn_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    const QString fileName = QStringLiteral("2024年第三季度客户满意度调查问卷汇总报告_最终修订版本_v12_签字确认.xlsx");
    const QString digits = QString(QStringLiteral("0123456789")).repeated(6);
    const QString link = QStringLiteral("https://shop.example.com/orders/track?number=") + digits;
    const QString chinese = QString(QStringLiteral("请问您的订单已经发货了吗物流信息显示还在路上")).repeated(5);
    // A bubble's content may be 380 pixels wide at most. 360 is narrower than that, so the bubble
    // has to give way to the column; 620 is about the usual width; at 900 the cap of 380 is what
    // holds the bubble back.
    for (int width : {360, 620, 900}) {
        const QByteArray w = QByteArray::number(width);
        // The width is part of the name, so each of the twelve rows can be told apart and run by
        // itself.
        QTest::newRow("long file name at " + w) << width << QStringLiteral("file") << fileName;
        QTest::newRow("60 digits at " + w) << width << QStringLiteral("text") << digits;
        QTest::newRow("long link at " + w) << width << QStringLiteral("text") << link;
        QTest::newRow("long Chinese at " + w) << width << QStringLiteral("text") << chinese;
    }
}

void TestMessageColumn::longContentStaysInTheColumn()
{
    QFETCH(int, width);
    QFETCH(QString, type);
    QFETCH(QString, text);
    newPanel(true);
    m_chat->resize(width, 680);
    // Both sides are needed, as the avatar stands at the left edge for one and at the right edge
    // for the other, and too wide a bubble would push out a different part.
    for (bool mine : {false, true}) {
        ChatMessage m = makeMessage(mine ? 2 : 1, type, type == QLatin1String("text") ? text : QString());
        if (type == QLatin1String("file"))
            m.fileName = text;
        m_chat->addMessage(m, mine);
    }
    QWidget *viewport = scrollArea()->viewport();
    QTRY_VERIFY(lastRowChild<QWidget>(type == QLatin1String("file") ? "bubbleFile" : "bubbleText")->isVisible());
    // Lets layout work that is still waiting run, so the positions read below are the final ones.
    QCoreApplication::processEvents();
    QVERIFY(!scrollArea()->horizontalScrollBar()->isVisible());
    for (QWidget *row : columnWidgets()) {
        for (const char *name : {"bubbleFile", "bubbleText", "bubbleAvatar"}) {
            for (QWidget *part : row->findChildren<QWidget *>(QLatin1String(name))) {
                const QRect onScreen(part->mapTo(viewport, QPoint()), part->size());
                // right() is the last pixel inside, so it has to stay below the width: in a view
                // 360 wide the last allowed value is 359.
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

void TestMessageColumn::longNumberWrapsAndCopiesWhole()
{
    newPanel(true);
    // Sixty digits in a row offer no place to break a line, so without help from the bubble the
    // label would ask for the width of the whole number.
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
    // Used only to count the characters of the text as the label holds it, which can differ from
    // the 60 that were put in.
    plain.setHtml(label->text());
    // characterCount() includes the end of the last paragraph, which cannot be selected, hence one
    // less.
    label->setSelection(0, plain.characterCount() - 1);
    QVERIFY(label->hasSelectedText());
    QTest::keySequence(label, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), digits);
}

void TestMessageColumn::rightButtonOpensNoPreview()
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
    // Either no dialog was made at all or it is hidden. Both are fine, since it is kept and used
    // again.
    const auto *dialog = m_chat->findChild<QDialog *>(QStringLiteral("imagePreview"));
    QVERIFY(!dialog || !dialog->isVisible());
    // The left click is the counter-check: it shows that this label does open a preview, so the
    // two clicks before it really were ignored. The dialog has to be looked up again, because it
    // may not have existed until now.
    QTest::mouseClick(label, Qt::LeftButton);
    dialog = m_chat->findChild<QDialog *>(QStringLiteral("imagePreview"));
    QVERIFY(dialog && dialog->isVisible());
}

void TestMessageColumn::linksOpenThroughTheDesktop_data()
{
    QTest::addColumn<QString>("text");
    // The address as it stands inside the label's HTML, where & is written &amp;. An empty text
    // means that no link may be made.
    QTest::addColumn<QString>("href");
    // What the label is made to report as clicked. It need not be a link the bubble contains, so
    // the filter behind the signal is tested apart from the search for links.
    QTest::addColumn<QString>("activated");
    QTest::addColumn<QList<QUrl>>("opened");
    const QString tracking = QStringLiteral("https://a.example/t?n=1&x=<2>");
    // The Chinese full stop right after the address ends it, with no space in between.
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
    // The tag is shown as text, and the address within it becomes the one link. The target named
    // in the tag is reported as clicked all the same, and must not be opened.
    QTest::newRow("markup around a link stays text")
        << QStringLiteral("<a href=\"javascript:x\">https://c.example/</a>") << QStringLiteral("https://c.example/")
        << QStringLiteral("javascript:x") << QList<QUrl>();
}

void TestMessageColumn::linksOpenThroughTheDesktop()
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
    // Exactly one anchor or none, so that markup in the message cannot add a second.
    QCOMPARE(anchors, href.isEmpty() ? 0 : 1);
    if (!href.isEmpty())
        QVERIFY2(html.contains(QStringLiteral("<a href=\"") + href + QLatin1Char('"')), qPrintable(html));
    // Whatever the label reports as activated, only http and https reach the desktop.
    emit label->linkActivated(activated);
    QCOMPARE(m_desktop->urls, opened);
}

void TestMessageColumn::deleteItemIsRed()
{
    newPanel(true);
    m_chat->addMessage(makeMessage(7, QStringLiteral("text"), QStringLiteral("删掉我")), false);
    auto *label = lastRowChild<QLabel>("bubbleText");
    QTRY_VERIFY(label->isVisible());
    QImage item;
    // The function runs in place of the user while the menu is open. It is the moment to take a
    // picture of the item, whose widget belongs to the menu.
    m_desktop->answerMenuWith([&](QMenu *menu, const QPoint &) -> QAction * {
        menu->ensurePolished();
        for (QAction *action : menu->actions()) {
            if (action->text() == QStringLiteral("删除该条记录")) {
                auto *widgetAction = qobject_cast<QWidgetAction *>(action);
                // If the item is no QWidgetAction or has no widget, the image stays null and the
                // check after the signal fails.
                if (widgetAction && widgetAction->defaultWidget()) {
                    QWidget *w = widgetAction->defaultWidget();
                    w->ensurePolished();
                    w->resize(w->sizeHint());
                    item = w->grab().toImage();
                }
                // Returning the action stands for choosing it, which is why one delete request is
                // expected below.
                return action;
            }
        }
        return nullptr;
    });
    QSignalSpy deleted(m_chat.get(), &MessageColumn::deleteMessageRequested);
    // Emitted directly, which saves the way through a mouse event. The slot and the menu have
    // finished when this line returns.
    emit label->customContextMenuRequested(QPoint(2, 2));
    QCOMPARE(deleted.size(), 1);
    QVERIFY(!item.isNull());
    int red = 0;
    for (int y = 0; y < item.height(); ++y)
        for (int x = 0; x < item.width(); ++x) {
            const QColor c = item.pixelColor(x, y);
            // The comparison counts as 0 or 1. Smoothed letters have mixed colours at their edges,
            // so clearly red pixels are counted and more than 20 are asked for, not one exact
            // colour.
            red += c.red() > 180 && c.green() < 120 && c.blue() < 120;
        }
    QVERIFY2(red > 20, qPrintable(QString::number(red)));
}

void TestMessageColumn::receivedFileOpensAndSavesUnderItsName()
{
    newPanel(true);
    CsStore store;
    // Stored under the id 91, so the name the agent sees has to be restored when the file is
    // opened.
    QPushButton *b = addCachedFile(store, 91, QStringLiteral("报价单.pdf"), "%PDF-1.4 quote");
    QVERIFY(b);
    QTRY_VERIFY(b->isVisible());
    QTest::mouseClick(b, Qt::LeftButton);
    QCOMPARE(m_desktop->urls.size(), 1);
    const QString opened = m_desktop->urls.first().toLocalFile();
    QCOMPARE(QFileInfo(opened).fileName(), QStringLiteral("报价单.pdf"));
    QCOMPARE(readFile(opened), QByteArray("%PDF-1.4 quote"));

    // "另存为…" proposes the real name and writes where the agent chose.
    const QString target = m_dir->filePath(QStringLiteral("saved.pdf"));
    m_desktop->answerFile(target);
    // Both answers are laid down before the menu opens, because choosing this item asks for the
    // file name at once, within the same call.
    m_desktop->answerMenu(QStringLiteral("另存为…"));
    emit b->customContextMenuRequested(QPoint(2, 2));
    QVERIFY(m_desktop->menus.last().texts.contains(QStringLiteral("另存为…")));
    QCOMPARE(m_desktop->files.size(), 1);
    // The dialog must be one for saving, which may name a file that does not exist yet.
    QVERIFY(m_desktop->files.first().save);
    QCOMPARE(m_desktop->files.first().suggested, QStringLiteral("报价单.pdf"));
    QCOMPARE(readFile(target), QByteArray("%PDF-1.4 quote"));

    // Nothing on disk yet: nothing to save.
    ChatMessage remote = makeMessage(92, QStringLiteral("file"));
    remote.fileName = QStringLiteral("远程.zip");
    // An address on the web is no file on disk, so the item for saving has nothing to copy from.
    remote.filePath = QStringLiteral("https://a.example/f/92");
    m_chat->addMessage(remote, false);
    auto *rb = lastRowChild<QPushButton>("bubbleFile");
    QTRY_VERIFY(rb->isVisible());
    emit rb->customContextMenuRequested(QPoint(2, 2));
    QVERIFY(!m_desktop->menus.last().texts.contains(QStringLiteral("另存为…")));
}

void TestMessageColumn::previewOfLocalPicture()
{
    newPanel(true);
    // The screen and picture are those of the first row of previewGeometry_data(), so the same
    // numbers have to come out of the real dialog.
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
    // The agent can go on working in the column while the preview is open.
    QVERIFY(!dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("图片预览"));
    QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
    // Kept for the second preview further down. That works because the dialog and its label are
    // used again, not made anew.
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
    // Compared without waiting, as a local picture is loaded within the click. It is smaller than
    // the limit and keeps its size, and the dialog shrinks to 304 by 204 around it.
    QCOMPARE(shown->pixmap(Qt::ReturnByValue).size(), QSize(300, 200));
    QCOMPARE(dialog->size(), QSize(304, 204));
}

void TestMessageColumn::previewFailures()
{
    FakeSite site;
    site.setReply(QStringLiteral("/pic.png"), FakeReply::file(pngBytes(QSize(50, 20), Qt::cyan), "image/png"));
    newPanel(true);
    m_desktop->setScreenArea(QRect(0, 0, 1920, 1040));
    const QString garbage = m_dir->filePath(QStringLiteral("garbage.png"));
    QVERIFY(writeFile(garbage, "no picture"));
    // One picture for each way a preview can go: a local file that cannot be decoded, one that
    // arrives over the network, and an address for which the site has no picture.
    const QStringList paths = {garbage, site.url(QStringLiteral("/pic.png")), site.url(QStringLiteral("/none.png"))};
    for (const QString &path : paths) {
        ChatMessage m = makeMessage(5, QStringLiteral("image"));
        m.filePath = path;
        m_chat->addMessage(m, false);
    }
    // The three messages share the id 5, so the labels are told apart by the order in which they
    // were added.
    QList<QLabel *> labels = m_chat->findChildren<QLabel *>(QStringLiteral("bubbleImage"));
    QCOMPARE(labels.size(), 3);
    QTRY_VERIFY(labels.at(2)->isVisible());

    QTest::mouseClick(labels.at(0), Qt::LeftButton);
    auto *shown = m_chat->findChild<QLabel *>(QStringLiteral("previewLabel"));
    QVERIFY(shown);
    // For a local file the failure is known within the click, so there is no waiting.
    QCOMPARE(shown->text(), QStringLiteral("图片加载失败"));

    QTest::mouseClick(labels.at(1), Qt::LeftButton);
    // The text from the failed preview must be gone at once, or the agent would take it for the
    // new picture's result.
    QCOMPARE(shown->text(), QStringLiteral("加载中…"));
    QTRY_COMPARE(shown->pixmap(Qt::ReturnByValue).size(), QSize(50, 20));

    QTest::mouseClick(labels.at(2), Qt::LeftButton);
    QTRY_COMPARE(shown->text(), QStringLiteral("图片加载失败"));
}

void TestMessageColumn::emptyImagePathOpensNothing()
{
    newPanel(true);
    m_chat->addMessage(makeMessage(5, QStringLiteral("image")), false);
    auto *label = lastRowChild<QLabel>("bubbleImage");
    QTRY_COMPARE(label->text(), QStringLiteral("[图片]"));
    QTest::mouseClick(label, Qt::LeftButton);
    // Not even a hidden dialog may exist: with an empty path the click has to stop before one is
    // made.
    QVERIFY(!m_chat->findChild<QDialog *>(QStringLiteral("imagePreview")));
}

void TestMessageColumn::fileBubble()
{
    newPanel(true);
    // A reference to the desktop's own list, so the clear() in the loop empties the record itself
    // and each file is judged alone.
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
        // The id is the same for all three and the column accepts that. The newest bubble is found
        // as the last row.
        ChatMessage m = makeMessage(3, QStringLiteral("file"));
        m.fileName = QString::fromUtf8(file.name);
        m.filePath = file.path;
        m_chat->addMessage(m, true);
        auto *b = lastRowChild<QPushButton>("bubbleFile");
        QVERIFY(b);
        // The name as written (never markup), its mark drawn as an icon, no emoji glyph needed.
        QCOMPARE(b->text(), m.fileName);
        QVERIFY(!b->icon().isNull());
        // With no size given the tooltip is the name alone, while a known size adds a second line.
        // The name with tags has to come through here too, since tooltips would otherwise take it
        // for markup.
        QCOMPARE(shownToolTip(b->toolTip()), m.fileName);
        QTRY_VERIFY(b->isVisible());
        opened.clear();
        QTest::mouseClick(b, Qt::LeftButton);
        // Without a path a click does nothing. An empty address must not reach the desktop.
        if (file.path.isEmpty())
            QCOMPARE(opened, QList<QUrl>());
        else
            QCOMPARE(opened, QList<QUrl>{file.url});
    }
}

void TestMessageColumn::bidiControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << QStringLiteral("报价单 v2.pdf") << QStringLiteral("报价单 v2.pdf");
    QTest::newRow("empty") << QString() << QString();
    // The override turns the direction of what follows, so this name would be drawn as
    // "abctxt.exe" and pass for something else. With the mark taken out, the true ending shows.
    QTest::newRow("right-to-left override") << QStringLiteral("abc\u202Eexe.txt") << QStringLiteral("abcexe.txt");
    QTest::newRow("embeddings and their end")
        << QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd") << QStringLiteral("abcd");
    QTest::newRow("isolates") << QStringLiteral("\u2066a\u2067b\u2068c\u2069") << QStringLiteral("abc");
    QTest::newRow("direction marks") << QStringLiteral("\u200Ea\u200Fb\u061Cc") << QStringLiteral("abc");
    // A name made of nothing but such marks comes out empty, so the result can be empty though the
    // name was not.
    QTest::newRow("only controls") << QStringLiteral("\u202E\u2066") << QString();
    // The code points right next to the removed ranges, to catch a limit that is off by one: 200D
    // and 2010 around 200E to 200F, 2029 and 202F around 202A to 202E, 2065 and 206A around 2066
    // to 2069, 061B and 061D around 061C.
    QTest::newRow("neighbours kept") << QStringLiteral("\u200D\u2010\u2029\u202F\u2065\u206A\u061B\u061D")
                                     << QStringLiteral("\u200D\u2010\u2029\u202F\u2065\u206A\u061B\u061D");
    // These characters take two UTF-16 units each. Going through the name unit by unit must leave
    // both halves in place.
    QTest::newRow("surrogate pairs kept")
        << QStringLiteral("\U0001F600\u202E\U0001F4C4.pdf") << QStringLiteral("\U0001F600\U0001F4C4.pdf");
    // Letters that run from right to left are ordinary text and stay. Only the invisible marks go.
    QTest::newRow("right-to-left letters kept")
        << QStringLiteral("\u05E9\u05DC\u05D5\u05DD.txt") << QStringLiteral("\u05E9\u05DC\u05D5\u05DD.txt");
}

void TestMessageColumn::bidiControls()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(withoutBidiControls(name), shown);
}

void TestMessageColumn::fileNamesShowWithoutBidiControls()
{
    newPanel(true);
    CsStore store;
    QPushButton *b = addCachedFile(store, 93, QStringLiteral("abc\u202Eexe.txt"), "plain text");
    QVERIFY(b);
    // The cleaned name has to appear in three places, each checked here: the button's text, its
    // tooltip and the name proposed for saving.
    QCOMPARE(b->text(), QStringLiteral("abcexe.txt"));
    QCOMPARE(shownToolTip(b->toolTip()), QStringLiteral("abcexe.txt\n10 B"));

    QTRY_VERIFY(b->isVisible());
    // An empty answer gives no target to write to. The proposed name is recorded all the same, and
    // that is what counts here.
    m_desktop->answerFile(QString());
    m_desktop->answerMenu(QStringLiteral("另存为…"));
    emit b->customContextMenuRequested(QPoint(2, 2));
    QCOMPARE(m_desktop->files.size(), 1);
    QCOMPARE(m_desktop->files.first().suggested, QStringLiteral("abcexe.txt"));
}

// --- the text bubble's sizes and the column ---

void TestMessageColumn::textLabelMatchesQLabel_data()
{
    // The texts differ in what makes a height hard to get right: a picture in the line, wrapping
    // with and without spaces, explicit and empty lines, a word that cannot be broken, and runs of
    // spaces.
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

void TestMessageColumn::textLabelMatchesQLabel()
{
    QFETCH(QString, text);
    // Declared first and owner of all labels below, so they go with it at the end of the test.
    QWidget parent;
    parent.setStyleSheet(QStringLiteral("background:#ffffff;"));
    // Both kinds of label get the same settings. ensurePolished() applies the style sheet right
    // away; without it the padding and font would still be missing when the sizes are asked for.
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

    // The bubble's own idea of its best size, which the checks below tie to what a plain QLabel
    // would do.
    const QSize hint = ours->sizeHint();
    QVERIFY(hint.width() <= 380);
    QVERIFY(ours->minimumSizeHint().width() <= hint.width());
    // Whatever width the row gives, the text needs the height a QLabel would ask for.
    for (int width : {hint.width(), 380, 250, 160, 90}) {
        QCOMPARE(ours->heightForWidth(width), stock->heightForWidth(width));
        QCOMPARE(ours->heightForWidth(width), stock->heightForWidth(width)); // answered from memory
    }
    // The hint has to agree with itself: its height is the one the text needs at exactly its
    // width, or the last line would be cut off or followed by a gap.
    QCOMPARE(hint.height(), stock->heightForWidth(hint.width()));
    // Not narrower than the text at full width needs: no extra line breaks.
    QCOMPARE(stock->heightForWidth(hint.width()), stock->heightForWidth(380));

    // The same text again comes from the size memory; in another font it is measured anew.
    auto *again = new BubbleTextLabel(&parent);
    setUp(again);
    QCOMPARE(again->sizeHint(), hint);
    auto *larger = new BubbleTextLabel(&parent);
    auto *largerStock = new QLabel(&parent);
    // Same text, but 20 pixels instead of 14. If sizes were remembered by text alone, the label
    // would get the height of the smaller font here.
    setUp(larger, 20);
    setUp(largerStock, 20);
    for (int width : {larger->sizeHint().width(), 200})
        QCOMPARE(larger->heightForWidth(width), largerStock->heightForWidth(width));
    // Either direction may grow: a short text stays on one line and gets wider too, while a long
    // one is already at the full width and can only get taller.
    QVERIFY(larger->sizeHint().height() > hint.height() || larger->sizeHint().width() > hint.width());
}

void TestMessageColumn::refillShowsEveryRow()
{
    newPanel(true);
    // The times lie one second apart from an hour before the fixed 15:00, so all fall on one day
    // and a fill has a single separator, however many messages it adds.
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
    // 200 bubbles and the one separator. Messages added one at a time all keep their rows here,
    // which is what makes the column long enough for this test.
    QCOMPARE(widgets.size(), 201);
    // Starts at -1 so the formula in the loop also fits the first widget: -1 + 1 + 16 puts its top
    // at 16. After a row that ends at pixel 49 the next has to begin at 66.
    int previousBottom = -1;
    for (QWidget *w : widgets) {
        QVERIFY(w->isVisible());
        // 16 of margin above the first, 16 of spacing between the others.
        QCOMPARE(w->geometry().top(), previousBottom + 1 + 16);
        previousBottom = w->geometry().bottom();
        // Every row as tall as its content needs, none squeezed.
        const int needed = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
        // A row that wraps is asked for its height at the width it really has. The others have no
        // such relation and use their size hint.
        QCOMPARE(w->height(), needed);
    }
    // Makes sure the text did wrap. With rows of one line the test would say little about heights.
    QVERIFY(widgets.last()->height() > 60);

    // A narrower panel wraps the bubbles into more lines; the rows grow with them.
    const int before = widgets.last()->height();
    // Narrower than the usual 620, so the bubbles lose width and need more lines.
    m_chat->resize(380, m_chat->height());
    QTRY_VERIFY(widgets.last()->height() > before);
    for (QWidget *w : columnWidgets()) {
        const int needed = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
        QCOMPARE(w->height(), needed);
    }
    // The last message carries number 199, so the row at the end belongs to the second fill and
    // shows its full text.
    QCOMPARE(lastRowChild<QLabel>("bubbleText")->text(), bubbleTextHtml(wrapping + QStringLiteral("199"), 20));
    // The rows of the first fill are gone once the event loop has run.
    QTRY_COMPARE(m_chat->findChildren<QWidget *>(QStringLiteral("visitorBubble")).size(), 100);
}

// What the window really shows (the backing store), not a fresh rendering of the widgets.
static QColor onScreen(QWidget *widget, const QPoint &at)
{
    // Reads a single pixel from the screen, so the point is first brought into the window's
    // coordinates. A grab that fails gives an invalid QColor, which equals none of the real ones,
    // and a QTRY_COMPARE around it goes on trying.
    QWidget *window = widget->window();
    const QPoint p = widget->mapTo(window, at);
    const QImage shot = window->screen()->grabWindow(window->winId(), p.x(), p.y(), 1, 1).toImage();
    return shot.isNull() ? QColor() : shot.pixelColor(0, 0);
}

void TestMessageColumn::refillIsPainted()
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
    // Half the width and 3 pixels down is inside the padding, so this is the bubble's own colour
    // with no text in the way.
    QTRY_COMPARE(onScreen(bubble, QPoint(bubble->width() / 2, 3)), QColor(0x95, 0xec, 0x69));

    // The same place after a refill with the visitor's bubbles: the new rows are painted, the old
    // ones are gone from the screen.
    const QPoint spot = bubble->mapTo(m_chat.get(), QPoint(bubble->width() / 2, 3));
    // The old bubble goes with this refill, which is why its place was worked out beforehand and
    // the pointer is not used again.
    fill(false);
    QTRY_VERIFY(columnWidgets().last()->isVisible());
    QTRY_VERIFY(onScreen(m_chat.get(), spot) != QColor(0x95, 0xec, 0x69));
    auto *visitor = lastRowChild<QLabel>("bubbleText");
    QTRY_COMPARE(onScreen(visitor, QPoint(visitor->width() / 2, 3)), QColor(0xf1, 0xf1, 0xf1));
}

void TestMessageColumn::appendWhileShown()
{
    newPanel(true);
    m_chat->clearMessages();
    for (int i = 0; i < 30; ++i)
        m_chat->addMessage(makeMessage(i + 1, QStringLiteral("text"), QStringLiteral("line %1").arg(i)), false);
    QTRY_VERIFY(columnWidgets().last()->isVisible());
    // Clears out the work left by the first 30 messages, so that what is seen next comes from the
    // one new message alone.
    QVERIFY(runWaitingEvents());

    m_chat->addMessage(makeMessage(99, QStringLiteral("text"), QStringLiteral("a longer message that is new")), true);
    const QList<QWidget *> widgets = columnWidgets();
    // The row just above the new one. Neither has a date, so no separator stands between them.
    QWidget *previous = widgets.at(widgets.size() - 2);
    QWidget *added = widgets.last();
    // Laid out at once, below the others, at the height its text needs.
    QVERIFY(added->isVisible());
    // Checked without a turn of the event loop: addMessage() itself has to place the row, or it
    // would flash at a wrong place first.
    QCOMPARE(added->geometry().top(), previous->geometry().bottom() + 1 + 16);
    QCOMPARE(added->height(), added->heightForWidth(added->width()));
    auto *column = m_chat->findChild<QWidget *>(QStringLiteral("messageColumn"));
    // The column ends 16 pixels below the last row. It must have grown at once too, since the
    // scroll range follows from its height.
    QCOMPARE(column->height(), added->geometry().bottom() + 1 + 16);
    // What the event loop has waiting changes nothing, and neither does the layout those events
    // may have asked for in turn.
    const QRect placed = added->geometry();
    QVERIFY(runWaitingEvents());
    // Forces a layout that the events before may only have asked for, so a late move of the row
    // cannot slip past the check.
    column->layout()->activate();
    QCOMPARE(added->geometry(), placed);
}

void TestMessageColumn::scrollsToBottom()
{
    newPanel(true);
    for (int i = 0; i < 40; ++i)
        m_chat->addMessage(makeMessage(i + 1, QStringLiteral("text"), QStringLiteral("message %1").arg(i)), i % 2);
    QScrollBar *bar = m_chat->findChild<QScrollArea *>(QStringLiteral("messageScroll"))->verticalScrollBar();
    // Waits for a real scroll range. With both at 0 the next comparison would hold without any
    // scrolling.
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    // A new session scrolls down again, and so does showing the panel.
    bar->setValue(0);
    // Even an empty session counts as a new one here and brings the view down, without a message
    // being added.
    m_chat->setSession(SessionEntry());
    QTRY_COMPARE(bar->value(), bar->maximum());
    bar->setValue(0);
    // Hiding and showing again stands for leaving the panel and coming back to it: the newest
    // messages are what the agent should see first.
    m_chat->hide();
    m_chat->show();
    QTRY_COMPARE(bar->value(), bar->maximum());
}

// --- a long conversation ---

void TestMessageColumn::shownRanges_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    // The window has 60 rows and last is one past the end: 500 - 30 = 470 and 500 + 30 = 530.
    QTest::newRow("in the middle") << 500 << 1000 << 470 << 530;
    // Centred it would begin at -20. It is moved to 0 and keeps its 60 rows instead of losing the
    // part that does not exist.
    QTest::newRow("near the start") << 10 << 1000 << 0 << 60;
    // Centred it would run from 960 to 1020. It is moved back to end at 1000, again with the full
    // 60.
    QTest::newRow("near the end") << 990 << 1000 << 940 << 1000;
    // With fewer messages than the window holds, the range is simply all of them.
    QTest::newRow("shorter than the window") << 5 << 20 << 0 << 20;
    QTest::newRow("the last of exactly a window") << 59 << 60 << 0 << 60;
}

void TestMessageColumn::shownRanges()
{
    QFETCH(int, index);
    QFETCH(int, total);
    QFETCH(int, first);
    QFETCH(int, last);
    const ShownRange range = shownRangeAround(index, total, 60);
    QCOMPARE(range.first, first);
    QCOMPARE(range.last, last);
}

void TestMessageColumn::opensAtTheNewest_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("shownFirst");
    QTest::newRow("short: all of it") << 30 << true;
    QTest::newRow("long") << 5000 << true;
    // Filled while hidden, the column has no final size yet and cannot scroll properly. It has to
    // remember to go to the bottom when it is shown.
    QTest::newRow("long, shown afterwards") << 5000 << false;
}

void TestMessageColumn::opensAtTheNewest()
{
    QFETCH(int, count);
    QFETCH(bool, shownFirst);
    newPanel(shownFirst);
    const QList<ChatMessage> messages = conversation(count);
    m_chat->showMessages(messages);
    if (!shownFirst) {
        m_chat->show();
        // Only for the case that was filled while hidden. The layout, and with it the scroll
        // range, settles once the window is on screen.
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
    // The shown ids have to be one unbroken run up to the newest. A gap would mean a message the
    // agent cannot see.
    QCOMPARE(shown, idRange(shown.first(), messages.last().id));
    // The number of rows must not follow the length of the conversation: for 5000 messages at most
    // 120 are made, which keeps opening it quick.
    QVERIFY2(shown.size() <= qMin(count, 120), qPrintable(QString::number(shown.size())));
    if (count <= 60)
        QCOMPARE(shown.first(), messages.first().id);
    QWidget *newest = bubbleOf(messages.last().id);
    const int viewHeight = scrollArea()->viewport()->height();
    QVERIFY(viewY(newest) > 0);
    QVERIFY(viewY(newest) + newest->height() <= viewHeight);
    // The newest row ends at the bottom of the view apart from the column's margin of 16 and one
    // pixel for rounding. In a view 400 high its end lies between 383 and 400.
    QVERIFY(viewY(newest) + newest->height() >= viewHeight - 16 - 1);
    // Every direct child of the column is one of its rows, so no rows that were made and dropped
    // are left behind.
    QCOMPARE(columnWidgets().size(), m_chat->findChild<QWidget *>(QStringLiteral("messageColumn"))
                                         ->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)
                                         .size());
    QVERIFY(!button("newMessagesButton")->isVisible());
}

void TestMessageColumn::scrollingUpBringsThePreviousPage()
{
    newPanel(true);
    const QList<ChatMessage> messages = conversation(1000);
    m_chat->showMessages(messages);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    const QList<qint64> before = shownIds();
    // Makes sure there is something older to bring in, without which the rest would prove nothing.
    QVERIFY(before.first() > 1);

    // Up to the top of what is shown: the oldest shown message is at the top of the view.
    scrollBar()->setValue(0);
    QWidget *top = bubbleOf(before.first());
    // At the very top the first row lies below the margin and perhaps a separator, hence less than
    // 60 and not exactly 0. The value is kept to see whether the row moves.
    const int topY = viewY(top);
    QVERIFY(topY >= 0 && topY < 60);
    QTRY_VERIFY(shownIds().first() < before.first());
    settle();

    // The page before it came in above, and that message stayed where it was on screen.
    const QList<qint64> after = shownIds();
    // The same widget and not an equal one made anew, so a selection or a loaded picture in it
    // would be kept.
    QCOMPARE(bubbleOf(before.first()), top);
    QCOMPARE(viewY(top), topY);
    // Rows put in above make the column taller there, and the scroll value has to grow by the same
    // amount for the view to stand still. It can therefore no longer be 0.
    QVERIFY(scrollBar()->value() > 0);
    QCOMPARE(after, idRange(after.first(), after.last()));
    // The ids have no gaps, so the position of the formerly oldest message is the number of rows
    // that came in above it. At least 20 are asked for, so a page is more than a row or two.
    QVERIFY(after.indexOf(before.first()) >= 20);
    // The rows already there were kept, not made again.
    for (qint64 id : before)
        QVERIFY(after.contains(id));
}

void TestMessageColumn::appendWhileScrolledUp()
{
    newPanel(true);
    m_chat->showMessages(conversation(300));
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    // Half way up is far enough from the bottom that the view no longer follows new messages.
    scrollBar()->setValue(scrollBar()->maximum() / 2);
    settle();
    const int value = scrollBar()->value();
    // A QMap is sorted by id, and here the ids rise from top to bottom. Its keys are therefore in
    // the same order as visibleIds(), which is compared with them further down.
    QMap<qint64, int> onScreen;
    for (qint64 id : visibleIds())
        onScreen.insert(id, viewY(bubbleOf(id)));
    // With only one or two rows on screen, a shift would be easy to miss.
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
    // Each of the three was counted, though they were added one after the other.
    QCOMPARE(newest->text(), QStringLiteral("有 3 条新消息 ↓"));
    // Over the bottom of the view, and it does not scroll with the messages.
    const QRect view = scrollArea()->viewport()->geometry();
    QVERIFY(view.contains(newest->geometry()));
    QVERIFY(newest->geometry().bottom() > view.center().y());

    // The click has to bring the view down and also reset the count, which the hidden button
    // shows.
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
    // No settle() before it: the button appears within addMessage(). The text below says 1 and not
    // 4, so the earlier count did not come back.
    QVERIFY(newest->isVisible());
    QCOMPARE(newest->text(), QStringLiteral("有 1 条新消息 ↓"));
    scrollBar()->setValue(scrollBar()->maximum());
    // Reaching the bottom is enough, however it is done, and the button goes at once.
    QVERIFY(!newest->isVisible());
}

void TestMessageColumn::oneRowChanges_data()
{
    // Changes above the view are the hard ones: the rows on screen must not move although the
    // height above them does. Changes in view may move what lies below them, and nothing else.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("inView");
    QTest::newRow("deleted above the view") << QStringLiteral("delete") << false;
    QTest::newRow("deleted in view") << QStringLiteral("delete") << true;
    QTest::newRow("download finished above the view") << QStringLiteral("download") << false;
    QTest::newRow("download finished in view") << QStringLiteral("download") << true;
    QTest::newRow("confirmed in view") << QStringLiteral("confirm") << true;
    QTest::newRow("grown above the view") << QStringLiteral("grow") << false;
}

void TestMessageColumn::oneRowChanges()
{
    QFETCH(QString, change);
    QFETCH(bool, inView);
    newPanel(true);
    QList<ChatMessage> messages = conversation(300);
    // The changed one: a picture not downloaded yet, or a copy waiting for its id.
    const int index = 270;
    // A reference into the list, so the id, type and path set through it are what the column gets
    // to see.
    ChatMessage &target = messages[index];
    // A negative id marks a copy the site has not confirmed. It is replaced by 9001 further down.
    const qint64 targetId = change == QLatin1String("confirm") ? -7 : target.id;
    target.id = targetId;
    if (change == QLatin1String("download")) {
        target.type = QStringLiteral("image");
        // The file does not exist yet, so the bubble first shows its placeholder as for a download
        // still going on.
        target.filePath = m_dir->filePath(QStringLiteral("not-yet.png"));
    }
    m_chat->showMessages(messages);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    QWidget *changed = bubbleOf(targetId);
    QVERIFY(changed);
    const int targetTop = changed->geometry().top();
    const int oldHeight = changed->height();
    // For the case in view, the row is put 120 pixels below the top, which leaves room for a
    // neighbour above it to measure by. Otherwise the view starts 200 pixels after the row's end,
    // so the row is well above it.
    scrollBar()->setValue(inView ? targetTop - 120 : changed->geometry().bottom() + 200);
    settle();
    // The start has to be as planned, or the two cases would test the same thing.
    QCOMPARE(visibleIds().contains(targetId), inView);

    const QList<qint64> before = shownIds();
    // QPointer turns null when a widget is deleted, so the old row can be asked about later
    // without touching freed memory.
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

    QSignalSpy deletes(m_chat.get(), &MessageColumn::deleteMessageRequested);
    ChatMessage updated = messages.at(index);
    // The id the row is known by afterwards. It differs from the first one only when a copy is
    // confirmed.
    qint64 afterId = targetId;
    if (change == QLatin1String("delete")) {
        QVERIFY(m_chat->removeMessage(targetId));
    } else if (change == QLatin1String("download")) {
        // The same path as before, now with a picture in it. The earlier failure must not be
        // remembered for that path.
        QVERIFY(writeFile(updated.filePath, pngBytes(QSize(200, 100), Qt::magenta)));
        QVERIFY(m_chat->updateMessage(targetId, updated));
    } else if (change == QLatin1String("confirm")) {
        updated.id = afterId = 9001;
        QVERIFY(m_chat->updateMessage(targetId, updated));
    } else {
        // Sixty repeats make the bubble many lines higher, so the rows on screen would move
        // clearly if the scroll value were not adjusted.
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
        // The changed row may be replaced, and its old widget must then no longer be visible.
        // Otherwise the old and the new one would both show for a moment.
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
    // A picture's box is 160 high before and after loading, and a confirmed text is the same text.
    // Neither may move anything, not even below the row.
    const bool sameHeight = change == QLatin1String("download") || change == QLatin1String("confirm");
    for (auto it = onScreen.cbegin(); it != onScreen.cend(); ++it) {
        // Rows below a deleted one in view are left out, as they rightly move up to close the gap.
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
        // The copy with id -7 had no menu, as menuOnlyForConfirmed() shows for such ids. The new
        // id has to bring it.
        QCOMPARE(text->contextMenuPolicy(), Qt::CustomContextMenu);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), text->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(text, &event);
        QCOMPARE(deletes.count(), 1);
        // The delete carries 9001. With -7 the site would not know which message is meant.
        QCOMPARE(deletes.at(0).at(0).toLongLong(), 9001);
    } else if (change == QLatin1String("grow")) {
        QVERIFY(row->height() > oldHeight);
    }
}

void TestMessageColumn::separatorsFollowChanges()
{
    newPanel(true);
    auto at = [](int day, int hour, int minute) {
        return QDateTime(QDate(2024, 6, day), QTime(hour, minute)).toSecsSinceEpoch();
    };
    QList<ChatMessage> messages;
    // One message on the 10th and two on the 11th, which gives two separators. The changes that
    // follow touch the border between the two days.
    messages << makeMessage(1, QStringLiteral("text"), QStringLiteral("a"), at(10, 9, 0))
             << makeMessage(2, QStringLiteral("text"), QStringLiteral("b"), at(11, 10, 0))
             << makeMessage(3, QStringLiteral("text"), QStringLiteral("c"), at(11, 10, 30));
    m_chat->showMessages(messages);
    // Separators are noted by text and bubbles by the id stored on their row, so a wrong order
    // shows as well as a wrong text.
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
    // Message 3 did not change, yet it now opens the 11th, so the separator takes its time of
    // 10:30.
    QCOMPARE(seen(), (QStringList{QStringLiteral("06月10日 09:00"), QStringLiteral("1"), QStringLiteral("10:30"),
                                  QStringLiteral("3")}));
    // One put in before it on the same day takes the separator over.
    m_chat->insertMessages(1, {makeMessage(4, QStringLiteral("text"), QStringLiteral("d"), at(11, 8, 0))});
    // The separator now belongs to message 4 and reads 08:00. Message 3 has one of its own day
    // before it and loses its separator again.
    QCOMPARE(seen(), (QStringList{QStringLiteral("06月10日 09:00"), QStringLiteral("1"), QStringLiteral("08:00"),
                                  QStringLiteral("4"), QStringLiteral("3")}));
    // A message moved to another day by an update brings its own.
    ChatMessage moved = makeMessage(4, QStringLiteral("text"), QStringLiteral("d"), at(10, 9, 5));
    // Message 4 joins the 10th, where message 1 already has the separator, so it gets none.
    // Message 3 opens the 11th once more and gets 10:30 back.
    QVERIFY(m_chat->updateMessage(4, moved));
    QCOMPARE(seen(), (QStringList{QStringLiteral("06月10日 09:00"), QStringLiteral("1"), QStringLiteral("4"),
                                  QStringLiteral("10:30"), QStringLiteral("3")}));
    // The separator rows are the column's only other rows.
    QTRY_COMPARE(m_chat->findChildren<QLabel *>(QStringLiteral("timeLabel")).size(), 2);
}

void TestMessageColumn::insertedPage()
{
    newPanel(true);
    // The ids start at 1001, which leaves room below for an older page with ids from 1 to 100.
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
    // No rows are made for the page yet. It is known to the column, as the count of 300 shows, and
    // its rows come when the view gets near.
    QCOMPARE(shownIds(), before);
    QCOMPARE(viewY(bubbleOf(onScreen.first())), y);
    QVERIFY(!button("newMessagesButton")->isVisible());
    // Each turn goes to the top of what is shown and lets the next page come in. The limit of 100
    // turns ends the loop if pages stop coming, and the comparison below then fails.
    for (int i = 0; i < 100 && shownIds().first() != 1; ++i) {
        scrollBar()->setValue(0);
        settle();
    }
    const QList<qint64> all = idRange(1, 100) + idRange(1001, 1200);
    // Once message 1 is shown, the rows have to be the start of the whole sequence, going from 100
    // straight on to 1001 if they reach that far.
    QCOMPARE(shownIds(), all.mid(0, shownIds().size()));

    // A page at the end while scrolled up is counted like new messages.
    m_chat->insertMessages(m_chat->messageCount(), conversation(5, 5001));
    // A whole page counts by its messages, not as one event.
    QCOMPARE(button("newMessagesButton")->text(), QStringLiteral("有 5 条新消息 ↓"));
}

void TestMessageColumn::catchingUpAtTheBottom()
{
    newPanel(true);
    // The ids 1001 to 1200 come first and 5001 to 5500 follow, so a jump between the two blocks
    // can be recognised.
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
    // The bound is far below the 500 that arrived, and below the 200 from before as well, so old
    // rows have to be let go too.
    QVERIFY2(shownIds().size() <= 100, qPrintable(QString::number(shownIds().size())));
    QVERIFY(!button("newMessagesButton")->isVisible());

    // Scrolling up goes back through them without a gap.
    for (int i = 0; i < 100 && shownIds().first() > 1150; ++i) {
        scrollBar()->setValue(0);
        settle();
    }
    const QList<qint64> shown = shownIds();
    const QList<qint64> all = idRange(1001, 1200) + idRange(5001, 5500);
    // The rows on show must be one unbroken piece of the full sequence, starting wherever the top
    // row happens to be.
    QCOMPARE(shown, all.mid(all.indexOf(shown.first()), shown.size()));
    QVERIFY(shown.first() <= 1150);
}

void TestMessageColumn::everyMessageReachable()
{
    newPanel(true);
    const QList<ChatMessage> messages = conversation(1000);
    m_chat->showMessages(messages);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    QSet<qint64> seen;
    int mostShown = 0;
    // Settles before looking, as rows may still be coming in or going, and then adds what is on
    // screen to the set. The highest number of rows ever shown is noted on the way.
    auto look = [&] {
        settle();
        const QList<qint64> visible = visibleIds();
        seen.unite(QSet<qint64>(visible.cbegin(), visible.cend()));
        mostShown = qMax(mostShown, shownIds().size());
        return visible;
    };
    // Half a view, so each stop overlaps the one before. A step of a full view or more could pass
    // over a short message unseen.
    const int step = scrollArea()->viewport()->height() / 2;

    // Up, half a screen at a time, to the oldest; then all the way down again.
    look();
    // Being at 0 is not enough to stop: older rows may come in above and push the value up again.
    // The end is reached when message 1 is shown too. The 2000 turns only keep a failure from
    // running for ever.
    for (int i = 0; i < 2000 && !(scrollBar()->value() == 0 && shownIds().first() == 1); ++i) {
        scrollBar()->setValue(scrollBar()->value() - step);
        look();
    }
    QCOMPARE(visibleIds().first(), qint64(1));
    QCOMPARE(seen.size(), 1000);

    // The way down is judged by itself, since rows dropped at the bottom on the way up have to be
    // made again.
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
    // After all the adding and dropping at both ends the rows are still one run without gaps, up
    // to the newest.
    QCOMPARE(shownIds(), idRange(shownIds().first(), 1000));
}

void TestMessageColumn::jumpHighlights_data()
{
    QTest::addColumn<bool>("shownFirst");
    QTest::newRow("panel on screen") << true;
    QTest::newRow("panel shown afterwards") << false;
}

void TestMessageColumn::jumpHighlights()
{
    QFETCH(bool, shownFirst);
    newPanel(shownFirst);
    const QList<ChatMessage> messages = conversation(1000);
    m_chat->showMessages(messages);
    if (shownFirst) {
        QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
        settle();
    }
    // An unknown id is answered with false, and the view stays where it is.
    QVERIFY(!m_chat->jumpToMessage(123456));

    // Message 302 of 1000, about 700 away from the newest. Its row does not exist yet, so the jump
    // has to build a new window of rows around it.
    const qint64 id = messages.at(301).id;
    QVERIFY(m_chat->jumpToMessage(id));
    // The jump was asked for while the column was hidden. It has to be carried out on showing, in
    // place of the usual scroll to the bottom.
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
    // Centred within 60 pixels and not exactly, because rows differ in height.
    QVERIFY2(qAbs(middle - viewHeight / 2) < 60, qPrintable(QString::number(middle)));
    // Twenty messages on either side are there as well, so the agent can read on in both
    // directions right away.
    QVERIFY(shownIds().contains(id - 20) && shownIds().contains(id + 20));
    QCOMPARE(shownIds(), idRange(shownIds().first(), shownIds().last()));
    // A visitor's row: the free space right of the bubble shows the mark.
    QCOMPARE(row->objectName(), QStringLiteral("visitorBubble"));
    const QPoint free(row->width() - 6, row->height() / 2);
    QCOMPARE(row->grab().toImage().pixelColor(free), QColor(0xff, 0xf3, 0xc4));
    // For a moment only.
    QVERIFY(!m_desktop->scheduled.isEmpty());
    // The end of the mark is handed to the desktop as a delayed call. The fake one keeps it, so
    // the test runs it by hand and need not wait one and a half seconds.
    QCOMPARE(m_desktop->scheduled.last().delayMs, 1500);
    QVERIFY(m_desktop->runLastScheduled());
    QCOMPARE(row->grab().toImage().pixelColor(free), QColor(Qt::white));

    // Away from the newest, a new message is counted; the button brings the newest back.
    m_chat->addMessage(makeMessage(2001, QStringLiteral("text"), QStringLiteral("新消息")), false);
    // The rows around message 302 do not reach the newest, so the added message cannot simply be
    // appended as a row. The button has to tell of it.
    QPushButton *newest = button("newMessagesButton");
    QVERIFY(newest->isVisible());
    QCOMPARE(newest->text(), QStringLiteral("有 1 条新消息 ↓"));
    QTest::mouseClick(newest, Qt::LeftButton);
    QTRY_COMPARE(scrollBar()->value(), scrollBar()->maximum());
    settle();
    // The click has to go to the end of the conversation, not merely to the last row of the window
    // shown until then.
    QCOMPARE(shownIds().last(), qint64(2001));
    QVERIFY(visibleIds().contains(2001));
    QVERIFY(shownIds().size() <= 120);
}

// The class is declared in this source file, so the code moc writes for it is included after it.
// Without that include the test slots would not link.
CS_TEST_MAIN(TestMessageColumn)
#include "tst_messagecolumn.moc"

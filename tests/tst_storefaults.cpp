/*
 * Drives the store, alone or inside a window fed by a fake site, into write faults and damaged
 * history files, then compares the bytes on disk with what should have survived. Write tests
 * follow one path: save while all is well, snapshot the folder, turn the fault on, save newer
 * data, check that the snapshot still holds, lift the fault and wait for the retry. Damage tests
 * plant broken bytes before the first load and look for the copy set aside. The fault flag, the
 * retry delay and the data folder override are shared by the whole process, so each test has to
 * leave them restored.
 */
#include "support/smalldisk.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "config/csconfig.h"
#include "store/chatmessage.h"
#include "store/csstore.h"
#include "store/storewriter.h"
#include "system/datafolder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMap>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSignalSpy>
#include <QTemporaryDir>

// The store on a disk that fails it: full, read-only, or holding a damaged file. Checked in the
// files on disk and on the window's status line.
class TestStoreFaults : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this after each test function and each data row, also when a check failed
    // halfway.
    void cleanup();

    void failedWritesAreKeptAndRetried_data();
    void failedWritesAreKeptAndRetried();
    void windowShowsFailureUntilWritten();
    void windowShowsSettingsFailureUntilSaved();
    void startOnFullDiskReplacesNothing();
    void damagedHistorySetAside_data();
    void damagedHistorySetAside();
    void setAsideNeverOverwrites();
    void windowTellsOfDamagedHistory();
};

namespace {

// FullDisk and ReadOnly act on a mounted tmpfs and so need root. Hook only sets the writer's own
// flag on an ordinary temporary folder, so that row runs anywhere.
enum class Fault { FullDisk, ReadOnly, Hook };

// Binding for the tests that drive CsStore directly; setBinding has to succeed before they ask for
// paths or save.
const QString kEndpoint = QStringLiteral("https://shop.example/plugin.php?id=krvn_kf:api");
const QString kAgent = QStringLiteral("name:小王");

// Ids and texts depend only on the index, so messages(7, 5) begins with the same entries as
// messages(7, 3) and differs only by the messages added at the end.
QJsonArray messages(int sessionId, int count)
{
    QJsonArray list;
    for (int i = 1; i <= count; ++i) {
        ChatMessage m;
        m.id = i;
        m.sessionId = sessionId;
        m.type = QStringLiteral("text");
        m.content = QStringLiteral("第 %1 条").arg(i);
        list.append(m.toJson());
    }
    return list;
}

// Tests compare this with raw file bytes, so they also hold the store to Qt's compact form: a
// change of layout alone would fail them.
QByteArray compact(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Every file below `folder` by relative name, with its bytes.
QMap<QString, QByteArray> filesIn(const QString &folder)
{
    // Saves may still be under way when a test gets here; without this wait the snapshot could
    // miss a file or catch an older version.
    CsStore::waitForWrites();
    QMap<QString, QByteArray> files;
    const QDir dir(folder);
    // Hidden files are listed too, so a temporary file left by a broken write would show up in the
    // comparison. Subfolders are not entered.
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        QFile file(entry.absoluteFilePath());
        // The marker keeps a file that cannot be opened from passing as an empty one.
        files.insert(entry.fileName(), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return files;
}

QByteArray fileBytes(const QString &path)
{
    CsStore::waitForWrites();
    QFile file(path);
    // A missing file gives a marker instead of empty bytes, so it cannot match an expected empty
    // file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// Lets addColumn and QFETCH carry the enum in a QVariant. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Fault)

void TestStoreFaults::cleanup()
{
    // A failed QVERIFY returns from the test at once, so resetting these at the end of a test body
    // would not be enough: the next test would start with writes refused or in a folder already
    // removed.
    StoreWriterTuning::failAsDiskFull = false;
    DataFolder::setOverride(QString());
}

void TestStoreFaults::failedWritesAreKeptAndRetried_data()
{
    // diskFull is the flag writeFailed must carry: true for both ways of running out of room,
    // false for the read-only disk, which has room but refuses writes.
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("diskFull");
    QTest::newRow("full tmpfs") << Fault::FullDisk << true;
    QTest::newRow("read-only tmpfs") << Fault::ReadOnly << false;
    QTest::newRow("writes refused as on a full disk") << Fault::Hook << true;
}

void TestStoreFaults::failedWritesAreKeptAndRetried()
{
    QFETCH(Fault, fault);
    QFETCH(bool, diskFull);
    // Declared before the store, so it is destroyed after it and the store never outlives its
    // folder.
    SmallDisk disk(256);
    QTemporaryDir plain;
    if (fault != Fault::Hook && !disk.isMounted())
        QSKIP("mounting a tmpfs needs root");
    DataFolder::setOverride(fault == Fault::Hook ? plain.path() : disk.path());
    // Must be set before the store is used. At 20 ms many retries fit into the five seconds
    // QTRY_COMPARE waits.
    QScopedValueRollback<int> retry(CsStoreTuning::retryMs, 20);

    CsStore store;
    QVERIFY(store.setBinding(kEndpoint, kAgent));
    QSignalSpy failed(&store, &CsStore::writeFailed);
    QSignalSpy recovered(&store, &CsStore::writesRecovered);
    // Small files: Qt only buffers them until the commit, where a failed flush went unseen.
    store.saveHistory(7, messages(7, 3));
    store.saveSessions(QJsonArray{QJsonObject{{QStringLiteral("id"), 7}}});
    store.saveDrafts(QJsonObject{{QStringLiteral("7"), QStringLiteral("旧草稿")}});
    store.saveReadState(QByteArray(R"({"7":3})"));
    const QMap<QString, QByteArray> before = filesIn(store.rootPath());
    // One file each for the history of session 7, the sessions, the drafts and the read state.
    QCOMPARE(before.size(), 4);
    QVERIFY(failed.isEmpty());

    // Switches the row's fault and tells whether that worked. The result of makeRoom is not used,
    // so the comma expression supplies true.
    const auto setFault = [&](bool on) {
        if (fault == Fault::FullDisk)
            return on ? disk.fill() : (disk.makeRoom(), true);
        if (fault == Fault::ReadOnly)
            return disk.setReadOnly(on);
        StoreWriterTuning::failAsDiskFull = on;
        return true;
    };
    QVERIFY(setFault(true));
    store.saveHistory(7, messages(7, 5));
    // Session 8 has no file yet, so this is the save that would leave a new or partial file behind
    // if a failed write were not undone.
    store.saveHistory(8, messages(8, 2));
    const QJsonArray sessions{QJsonObject{{QStringLiteral("id"), 7}}, QJsonObject{{QStringLiteral("id"), 8}}};
    store.saveSessions(sessions);
    store.saveDrafts(QJsonObject{{QStringLiteral("8"), QStringLiteral("新草稿")}});
    store.saveReadState(QByteArray(R"({"7":5})"));
    // A newer version asked for while the older one waits replaces it.
    store.saveHistory(7, messages(7, 6));

    // Old files whole, no new or half-written one, and the failure told with its folder.
    QCOMPARE(filesIn(store.rootPath()), before);
    QVERIFY(!failed.isEmpty());
    // Several saves fail, so the number of signals is left open and only the last one is examined.
    QCOMPARE(failed.last().at(0).toString(), QDir::toNativeSeparators(store.rootPath()));
    QCOMPARE(failed.last().at(1).toBool(), diskFull);
    QVERIFY(recovered.isEmpty());

    QVERIFY(setFault(false));
    // Nobody asks again: the store still had everything and writes it once there is room.
    QTRY_COMPARE(recovered.count(), 1);
    const QString root = store.rootPath() + QLatin1Char('/');
    // History 7 went from 3 messages on disk to 5 and then 6 while waiting. Only the version with
    // 6 may arrive, never the one with 5.
    QCOMPARE(fileBytes(root + QStringLiteral("history_7.json")), compact(messages(7, 6)));
    QCOMPARE(fileBytes(root + QStringLiteral("history_8.json")), compact(messages(8, 2)));
    QCOMPARE(fileBytes(root + QStringLiteral("sessions.json")), compact(sessions));
    QCOMPARE(store.loadDrafts().value(QLatin1String("8")).toString(), QStringLiteral("新草稿"));
    QCOMPARE(store.loadReadState(), QByteArray(R"({"7":5})"));
    // The four files from before plus history_8.json; a leftover temporary file would make it six.
    QCOMPARE(filesIn(store.rootPath()).size(), 5);
}

void TestStoreFaults::windowShowsFailureUntilWritten()
{
    QScopedValueRollback<int> retry(CsStoreTuning::retryMs, 20);
    Workbench wb;
    wb.start(pollData(100, sessions({5}), {siteMessage(5, 101, "visitor", QStringLiteral("一"))}));
    QVERIFY(wb.waitScheduled(1));
    // Message 101 has to be on disk before the fault starts, or the later check for exactly 101
    // would prove nothing.
    QTRY_COMPARE(Workbench::historyIds(5), (QList<qint64>{101}));
    QLabel *label = wb.statusLabel();
    // Kept to check that recovery brings back this very text, not merely some line without the
    // error.
    const QString connected = label->text();

    StoreWriterTuning::failAsDiskFull = true;
    QVERIFY(wb.poll(pollData(102, sessions({5}), {siteMessage(5, 102, "visitor", QStringLiteral("二"))})));
    const QString folder = QDir::toNativeSeparators(Workbench::dataPath());
    QTRY_VERIFY(label->text().startsWith(QStringLiteral("磁盘空间不足，聊天记录未能保存")));
    QVERIFY2(label->text().contains(folder), qPrintable(label->text()));
    QVERIFY(label->styleSheet().contains(QLatin1String("color:#e53935")));
    // Good polls do not take the line while nothing can be saved.
    QVERIFY(wb.poll(pollData(102, sessions({5}))));
    QVERIFY(wb.poll(pollData(102, sessions({5}))));
    QVERIFY(label->text().startsWith(QStringLiteral("磁盘空间不足，聊天记录未能保存")));
    // Message 102 is known to the window but not yet on disk.
    QCOMPARE(Workbench::historyIds(5), (QList<qint64>{101}));

    StoreWriterTuning::failAsDiskFull = false;
    // No poll is made after the fault is lifted, so only the store's own retry can clear the line
    // and write 102.
    QTRY_COMPARE(label->text(), connected);
    QCOMPARE(Workbench::historyIds(5), (QList<qint64>{101, 102}));
}

void TestStoreFaults::windowShowsSettingsFailureUntilSaved()
{
    Workbench wb;
    wb.start(pollData(100, sessions({5})));
    QVERIFY(wb.waitScheduled(1));
    QLabel *label = wb.statusLabel();
    const QString connected = label->text();

    StoreWriterTuning::failAsDiskFull = true;
    CsConfig::instance()->greeting = QStringLiteral("稍等");
    CsConfig::instance()->save();
    const QString folder = QDir::toNativeSeparators(QFileInfo(CsConfig::instance()->filePath()).absolutePath());
    // Compared without waiting: the failure has to be on the line by the time save returns.
    QCOMPARE(label->text(), QStringLiteral("磁盘空间不足，设置未能保存（%1）").arg(folder));
    QVERIFY(label->styleSheet().contains(QLatin1String("color:#e53935")));

    StoreWriterTuning::failAsDiskFull = false;
    // Settings are saved again by the test itself here, where the history tests rely on the retry.
    CsConfig::instance()->save();
    QTRY_COMPARE(label->text(), connected);
    QCOMPARE(readSettingsFile(CsConfig::instance()->filePath()).value(QStringLiteral("cs/greeting")).toString(),
             QStringLiteral("稍等"));
}

void TestStoreFaults::startOnFullDiskReplacesNothing()
{
    SmallDisk disk(512);
    if (!disk.isMounted())
        QSKIP("mounting a tmpfs needs root");
    DataFolder::setOverride(disk.path());
    QScopedValueRollback<int> retry(CsStoreTuning::retryMs, 20);
    // Created after the disk, so an early return from a failed check still destroys the window
    // before its disk.
    auto workbench = std::make_unique<Workbench>();
    Workbench &wb = *workbench;
    Workbench::writeFile(QStringLiteral("sessions.json"), R"([{"id":5,"name":"访客5","last_msg":"一"}])");
    // Session 5 starts with message 1 and the poll adds 2, so its history must end as 1, 2.
    // Session 6 has no file at first and must end with 3 alone.
    Workbench::writeFile(QStringLiteral("history_5.json"), compact(messages(5, 1)));
    Workbench::writeFile(QStringLiteral("drafts.json"), R"({"5":{"text":"还没发","cursor":3}})");
    const QMap<QString, QByteArray> before = filesIn(Workbench::dataPath());
    // Filled only after the snapshot, since the files above need room to be written.
    QVERIFY(disk.fill());

    // The first poll changes the list and both histories.
    wb.start(pollData(
        100, sessions({5, 6}),
        {siteMessage(5, 2, "visitor", QStringLiteral("二")), siteMessage(6, 3, "visitor", QStringLiteral("三"))}));
    QVERIFY(wb.waitRestored());
    QVERIFY(wb.waitScheduled(1));
    QTRY_VERIFY(wb.statusLabel()->text().startsWith(QStringLiteral("磁盘空间不足，聊天记录未能保存")));
    // Every file as it was; new ones only where SQLite made its empty index.
    const QMap<QString, QByteArray> after = filesIn(Workbench::dataPath());
    // The default value makes a file that has vanished fail with a clear text instead of comparing
    // as empty.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(after.value(it.key(), "<gone>"), it.value());
    for (const QString &name : after.keys())
        QVERIFY2(before.contains(name) || name.startsWith(QLatin1String("search_index.db")), qPrintable(name));

    disk.makeRoom();
    QTRY_COMPARE(Workbench::historyIds(6), (QList<qint64>{3}));
    QTRY_COMPARE(Workbench::historyIds(5), (QList<qint64>{1, 2}));
    QTRY_VERIFY(!wb.statusLabel()->text().startsWith(QStringLiteral("磁盘空间不足")));
    workbench.reset();
}

void TestStoreFaults::damagedHistorySetAside_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QJsonArray>("kept");

    const QJsonArray three = messages(7, 3);
    const QByteArray whole = compact(three);
    // Strips the list's brackets, "[{...}]" to "{...}", so the object can be joined into a
    // hand-made list below.
    const QByteArray first = compact({three.at(0)}).mid(1).chopped(1);
    const QByteArray last = compact({three.at(2)}).mid(1).chopped(1);
    QTest::newRow("cut off in the third message")
        << whole.left(whole.lastIndexOf("\"content\"")) << QJsonArray({three.at(0), three.at(1)});
    // The + 1 keeps the comma and drops the brace, so the text ends in "}," with two whole
    // messages before it.
    QTest::newRow("cut off after a comma")
        << whole.left(whole.lastIndexOf(",{") + 1) << QJsonArray({three.at(0), three.at(1)});
    // Damage in the middle must cost only message 2: reading has to pick up again at message 3
    // instead of stopping.
    QTest::newRow("a message overwritten with garbage")
        << "[" + first + ",{\"id\":2,\x01\x02\xff\xfe~~}," + last + "]" << QJsonArray{three.at(0), three.at(2)};
    QTest::newRow("text after the list") << whole + "]]{" << three;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. The first separator has a space
    // after the comma, so the search for ",{" finds the third, broken entry and the expected list
    // keeps the first two.
    const QByteArray large = R"([{"id":9007199254740993,"content":"a"}, {"id":9007199254740995,"content":"b"},{"id":9)";
    QTest::newRow("ids past 2^53, cut off")
        << large << QJsonDocument::fromJson(large.left(large.lastIndexOf(",{")) + ']').array();
    // 40 bytes of real text and 4056 zeros make 4096 bytes; the text ends before the first message
    // is complete, so nothing is kept.
    QTest::newRow("zeros where a write stopped") << whole.left(40) + QByteArray(4096 - 40, '\0') << QJsonArray();
    QTest::newRow("empty file") << QByteArray() << QJsonArray();
    QTest::newRow("not JSON at all") << QByteArray("\x89PNG\r\n\x1a\n garbage") << QJsonArray();
    // Valid JSON counts as damaged too when it is not a list.
    QTest::newRow("an object instead of a list") << QByteArray(R"({"id":1,"content":"x"})") << QJsonArray();
}

void TestStoreFaults::damagedHistorySetAside()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QJsonArray, kept);
    QTemporaryDir data;
    DataFolder::setOverride(data.path());
    CsStore store;
    QVERIFY(store.setBinding(kEndpoint, kAgent));
    QSignalSpy setAside(&store, &CsStore::fileSetAside);
    const QString path = store.historyFilePath(7);
    QVERIFY(writeFile(path, bytes));

    // Loading does the repair: it returns the readable messages, moves the damaged bytes aside and
    // leaves a file of what was kept.
    const QJsonArray read = store.loadHistory(7);
    QCOMPARE(read, kept);

    // The damaged bytes are kept as they were, beside the file.
    QStringList asides = QDir(store.rootPath()).entryList({QStringLiteral("history_7.json.bad-*")}, QDir::Files);
    QCOMPARE(asides.size(), 1);
    QCOMPARE(fileBytes(store.rootPath() + QLatin1Char('/') + asides.first()), bytes);
    // What still read is the file now; with nothing readable there is none.
    if (!kept.isEmpty())
        QCOMPARE(QJsonDocument::fromJson(fileBytes(path)).array(), read);
    else
        QVERIFY(!QFileInfo::exists(path));
    // Waited for, as the signal may arrive after loadHistory has returned.
    QTRY_COMPARE(setAside.count(), 1);
    QCOMPARE(setAside.first().at(0).toString(), QStringLiteral("history_7.json"));
    QCOMPARE(setAside.first().at(1).toString(), asides.first());

    // Read again, nothing is set aside a second time.
    QCOMPARE(store.loadHistory(7), read);
    QCOMPARE(QDir(store.rootPath()).entryList({QStringLiteral("history_7.json.bad-*")}, QDir::Files), asides);
}

void TestStoreFaults::setAsideNeverOverwrites()
{
    QTemporaryDir data;
    DataFolder::setOverride(data.path());
    CsStore store;
    QVERIFY(store.setBinding(kEndpoint, kAgent));
    const QString path = store.historyFilePath(7);
    // None of these holds a complete message, and all three differ, so a copy that overwrote
    // another would be missed in the comparison below.
    const QList<QByteArray> damaged{"[{\"id\":1", "[{\"id\":2", "garbage"};
    for (const QByteArray &bytes : damaged) {
        QVERIFY(writeFile(path, bytes));
        store.loadHistory(7);
    }
    // Within one second or not, each damaged file has a name of its own.
    QList<QByteArray> kept;
    for (const QString &name :
         QDir(store.rootPath()).entryList({QStringLiteral("history_7.json.bad-*")}, QDir::Files, QDir::Name))
        kept.append(fileBytes(store.rootPath() + QLatin1Char('/') + name));
    // Sorted by content, because the order of the names need not be the order in which the damage
    // happened.
    std::sort(kept.begin(), kept.end());
    QList<QByteArray> expected = damaged;
    std::sort(expected.begin(), expected.end());
    QCOMPARE(kept, expected);
}

void TestStoreFaults::windowTellsOfDamagedHistory()
{
    Workbench wb;
    const QByteArray whole = compact(messages(5, 3));
    // Cuts the closing brackets and the end of message 3, leaving 1 and 2 whole.
    const QByteArray cut = whole.left(whole.size() - 10);
    Workbench::writeFile(QStringLiteral("sessions.json"), R"([{"id":5,"name":"访客5","last_msg":"一"}])");
    Workbench::writeFile(QStringLiteral("history_5.json"), cut);
    wb.start(pollData(100, sessions({5})));
    QVERIFY(wb.waitRestored());
    QVERIFY(wb.waitScheduled(1));
    QTRY_VERIFY(wb.statusLabel()->text().startsWith(QStringLiteral("history_5.json 已损坏")));
    const QStringList asides =
        QDir(Workbench::dataPath()).entryList({QStringLiteral("history_5.json.bad-*")}, QDir::Files);
    QCOMPARE(asides.size(), 1);
    QVERIFY(wb.statusLabel()->text().contains(asides.first()));
    QCOMPARE(fileBytes(Workbench::dataPath() + QLatin1Char('/') + asides.first()), cut);
    // The two whole messages stay, on screen and on disk.
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:第 1 条"), QStringLiteral("them:第 2 条")}));
    QTRY_COMPARE(Workbench::historyIds(5), (QList<qint64>{1, 2}));
}

// The moc include after it is needed because the Q_OBJECT class is declared in this .cpp and not
// in a header.
CS_TEST_MAIN(TestStoreFaults)
#include "tst_storefaults.moc"

/*
 * Exercises the chat client's local store on real folders and against a small fake web site:
 * folder binding, take-over of an older layout, file permissions, JSON reading and writing,
 * downloads into the cache and names for opened files. init() and cleanup() swap in a fresh data
 * folder around a test, and slots ending in _data supply rows to the slot of the same name. Saves
 * are queued to a background writer, so tests either wait for it before looking at the disk or
 * check what happens without a wait. Download answers are collected by FetchProbe while QTRY
 * macros run the event loop.
 */
#include "store/chatmessage.h"
#include "store/csstore.h"
#include "store/storewriter.h"
#include "support/fakesite.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "system/datafolder.h"
#include "system/privatedir.h"
#include "system/sharedfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// QtTest carries row values in a QVariant, so a type used in addColumn and QFETCH needs this
// declaration. It has to stand at global scope, before the first use of the type as a column.
Q_DECLARE_METATYPE(ChatMessage)
Q_DECLARE_METATYPE(FakeReply)

namespace {

// A message for the round-trip tests, with text that is awkward to store: non-ASCII names, quotes,
// a backslash, a line break, and an address with a query. fromAgent and queued are left at their
// defaults; other rows set those two.
ChatMessage fullMessage()
{
    ChatMessage m;
    m.id = 4503599627370495; // well above 32 bits, still exact in a JSON number
    m.sessionId = -17;
    m.senderName = QStringLiteral("访客 Ann");
    m.senderAvatar = QStringLiteral("female/07.gif");
    m.type = QStringLiteral("file");
    m.content = QStringLiteral("报价单 [微笑] \"quoted\" \\ back\nslash");
    m.fileName = QStringLiteral("报价单.pdf");
    // More than 32 bits can hold (2^32 is 4294967296), so a size squeezed through an int on its
    // way to disk would come back changed.
    m.fileSize = 5000000000;
    m.filePath = QStringLiteral("/tmp/some folder/报价单.pdf");
    m.createdAt = 1714550400;
    m.sendFailed = true;
    m.fileKey = QStringLiteral("4503599627370495");
    m.remoteUrl = QStringLiteral("https://shop.example/data/attachment/报价单.pdf?x=1&y=2");
    return m;
}

// Writes straight to the path, past the store's write queue, to plant files the store did not
// make. It returns void because QVERIFY2 and QCOMPARE return without a value. On a failure they
// leave this helper only: the test is marked failed, but its next line still runs.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Waits for the queued writes first; without that a test would compare against the file as it was
// before the save. A missing file and an empty one both give an empty array, so tests that care
// about the difference ask QFileInfo::exists as well.
QByteArray readBytes(const QString &path)
{
    CsStore::waitForWrites();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden entries are listed too, so a leftover temporary cannot go unnoticed behind a leading dot.
// Sorting by name lets tests compare with a literal list. A folder that does not exist gives an
// empty list, the same as an empty folder.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

#ifdef Q_OS_UNIX
// The permission bits of a file or folder, -1 when there is none.
int modeOf(const QString &path)
{
    // The mask 07777 drops the file type that st_mode also carries and keeps the setuid, setgid
    // and sticky bits, so comparing with 0600 or 0700 fails on a stray special bit too.
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
#endif

// Builds content that depends on the size alone, so the same call gives both the reply and the
// expected bytes. After the 8-byte PNG signature come the values 7, 38, 69 and so on, wrapped to a
// byte. As 31 is odd, they run through all 256 values, zero included, so code that stops at a zero
// byte would be caught. A size under 8 still returns the whole signature.
QByteArray pictureBytes(int size)
{
    QByteArray bytes("\x89PNG\r\n\x1a\n");
    for (int i = 0; bytes.size() < size; ++i)
        bytes.append(char(i * 31 + 7));
    return bytes;
}

// Counts the completions of one fetchFile call and keeps the last answer.
struct FetchProbe
{
    // Stays 0 until an answer comes. Tests read it right after fetchFile to tell an immediate
    // answer from a later one, and again after more event processing to catch a second answer.
    int calls = 0;
    // Starts true and is only ever combined with "and", so one answer on another thread leaves it
    // false for good. It says nothing while calls is 0.
    bool onGuiThread = true;
    // A failed fetch answers with an empty path, so the starting text must not be empty: otherwise
    // a callback that never ran would look like a failure that was reported.
    QString path = QStringLiteral("not called");

    // The returned function holds a pointer to this probe. The probe must therefore stay alive and
    // in place until the answer has come, and a copy of it would not receive the answer.
    std::function<void(const QString &)> done()
    {
        return [this](const QString &answer) {
            ++calls;
            onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
            path = answer;
        };
    }
};

// Builds messages with ids 1 to count, in that order. Lists of different counts differ in length
// and bytes, so a test can tell which version of a file it sees. sessionId is 7 whatever file the
// list is saved to, and a count of 0 gives an empty array.
QJsonArray manyMessages(int count)
{
    QJsonArray messages;
    for (int i = 1; i <= count; ++i) {
        ChatMessage m;
        m.id = i;
        m.sessionId = 7;
        m.type = QStringLiteral("text");
        m.content = QStringLiteral("第 %1 条消息，内容稍长一些以便撑大文件。").arg(i);
        messages.append(m.toJson());
    }
    return messages;
}

#ifdef Q_OS_UNIX
// Caps the size of every file this process writes, the way a full disk would stop a write.
// Permissions stop nothing for root; this limit binds root too.
class FileSizeCap
{
public:
    // Lowers the limit for the whole process, so it also binds the writes made on the store's
    // writer thread. Keep the object in a narrow scope: other files written meanwhile are capped
    // as well.
    explicit FileSizeCap(rlim_t bytes)
    {
        // By default the signal sent on a write past the limit ends the process. With it ignored,
        // the write call returns an error instead, and that error is what the tests want the store
        // to handle.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Leaving here keeps m_active false, so the destructor does not set a limit that was never
        // read.
        if (getrlimit(RLIMIT_FSIZE, &m_old) != 0)
            return;
        rlimit capped = m_old;
        // Only the soft limit is lowered. A process may raise its soft limit up to the hard one
        // without privileges, which is what lets the destructor undo the cap for an ordinary user.
        capped.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    // Lifts the limit before putting the signal handler back. In the other order, a write past the
    // cap between the two steps could end the test program.
    ~FileSizeCap()
    {
        if (m_active)
            setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    // When this is false nothing is capped, and a write that a test expects to fail would succeed
    // for no visible reason. Check it before drawing conclusions from a failed write.
    bool active() const { return m_active; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_active = false;
};
#endif

const QString kEndpoint = QStringLiteral("https://shop.example/plugin.php?id=krvn_kf:api");
// The form bindingAgentIdentity gives an agent with a name, "name:" and then the name;
// agentIdentityHidesTheKey pins the two together. Changing it here alone breaks that test.
const QString kAgent = QStringLiteral("name:小王");

// A store in the binding the tests write to.
class BoundStore : public CsStore
{
public:
    // Binding makes the folder and takes over files of the older layout, so constructing this
    // object already changes the disk. Tests that plant old files must do so before they create
    // one.
    BoundStore() { setBinding(kEndpoint, kAgent); }
};

} // namespace

// QtTest finds the tests through the meta-object that Q_OBJECT produces, and runs the private
// slots in the order they are declared. A test function left out of the slots section compiles but
// does not run.
class TestStore : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls init() and cleanup() around a test function, and once per row where it has a
    // data function. Rows therefore do not see files left by earlier rows.
    void init();
    void cleanup();

    void firstStartCreatesFolders();
    void dataIsForItsUserOnly();
    void widerFilesNarrowedAtBinding();
    void foreignOwner_data();
    void foreignOwner();
    void foreignDataFolderRefused();
    void bindingFolderNames_data();
    void bindingFolderNames();
    void agentIdentityHidesTheKey();
    void oldLayoutTakenOverOnce();
    void takeOverKeepsWhatIsThere();
    void draftsRoundTrip();

    void messageRoundTrip_data();
    void messageRoundTrip();
    void messageStoredForm();
    void historyBytesAsQtWritesThem_data();
    void historyBytesAsQtWritesThem();
    void lenientReading_data();
    void lenientReading();

    void arrayFileReading_data();
    void arrayFileReading();
    void savedFilesAreCompactAndWhole();
    void writesLandInOrderBeforeTheStoreGoes();
    void repeatedWritesOfOneFileMerge_data();
    void repeatedWritesOfOneFileMerge();
    void failedWriteKeepsOldFile_data();
    void failedWriteKeepsOldFile();
    void saveReplacesFileBeingRead_data();
    void saveReplacesFileBeingRead();

    void cachePathIsDigestOfKey_data();
    void cachePathIsDigestOfKey();
    void fetchAnswersAtOnce_data();
    void fetchAnswersAtOnce();
    void fetchRefusesOtherSchemes_data();
    void fetchRefusesOtherSchemes();
    void fetchDownloadsIntoCache();
    void fetchFollowsRedirects_data();
    void fetchFollowsRedirects();
    void announcedLengths_data();
    void announcedLengths();
    void fetchFailureLeavesNoFile_data();
    void fetchFailureLeavesNoFile();
    void fetchWithoutAnEndIsEnded_data();
    void fetchWithoutAnEndIsEnded();
    void fetchWithFullDiskLeavesNoFile();
    void safeFileNames_data();
    void safeFileNames();
    void openableCopyCarriesTheRealName();

private:
    // Owns the temporary home; resetting or replacing the pointer deletes the folder with all that
    // the test wrote below it.
    std::unique_ptr<QTemporaryDir> m_home;
    // HOME as it was before init() changed it, kept for cleanup().
    QByteArray m_oldHome;
};

void TestStore::init()
{
    // A fresh home per test: standard-paths test mode puts the data folder below it.
    m_home = std::make_unique<QTemporaryDir>();
    // A failure in init() makes QtTest skip the test function, so nothing is written when there is
    // no temporary folder to write to.
    QVERIFY(m_home->isValid());
#ifdef Q_OS_WIN
    // There the test-mode folders hang off the user's profile, which no variable moves: they are
    // emptied instead.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Must stay ahead of the recursive delete. Without test mode the location would be the user's
    // real data folder; this check leaves init() before anything there is removed.
    QVERIFY(appData.contains(QLatin1String("/qttest/")));
    QVERIFY(QDir(appData).removeRecursively());
#else
    m_oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_home->path()));
#endif
}

void TestStore::cleanup()
{
#ifndef Q_OS_WIN
    // HOME is put back before the folder is deleted, so the variable does not point at a folder
    // that is gone.
    qputenv("HOME", m_oldHome);
#endif
    m_home.reset();
}

// Walks a store through its three states: created but unbound, bound, and unbound again. The
// expected location is spelled out by hand instead of being taken from the store, so a change of
// place shows up here and would mean existing data is no longer found.
void TestStore::firstStartCreatesFolders()
{
#ifdef Q_OS_WIN
    const QString dataRoot =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/cs_data");
#else
    const QString dataRoot = m_home->path() + QStringLiteral("/.qttest/share/Korvanesti在线客服/cs_data");
#endif
    QVERIFY(!QFileInfo::exists(dataRoot));

    CsStore store;
    QCOMPARE(store.dataRootPath(), dataRoot);
    // Unbound, nothing is made, read or written.
    QCOMPARE(store.rootPath(), QString());
    // Saves made without a binding are dropped, not held until there is one: after setBinding
    // below, the sessions, history and drafts all load as empty.
    store.saveSessions(QJsonArray{QJsonObject{{QStringLiteral("id"), 1}}});
    store.saveHistory(1, manyMessages(1));
    store.saveDrafts(QJsonObject{{QStringLiteral("1"), QJsonObject()}});
    QCOMPARE(store.cachedFilePath(QStringLiteral("1")), QString());
    QVERIFY(!QFileInfo::exists(dataRoot));

    // Binding alone creates the folder and its files subfolder; no save is needed first. Tests
    // that write into rootPath() by hand rely on this.
    QVERIFY(store.setBinding(kEndpoint, kAgent));
    const QString expected = dataRoot + QLatin1Char('/') + bindingFolderName(kEndpoint, kAgent);
    QCOMPARE(store.rootPath(), expected);
    QVERIFY(QFileInfo(expected + QStringLiteral("/files")).isDir());
    QCOMPARE(store.loadSessions(), QJsonArray());
    QCOMPARE(store.loadHistory(1), QJsonArray());
    QCOMPARE(store.loadDrafts(), QJsonObject());
    // Reading writes nothing.
    QCOMPARE(entriesOf(expected), QStringList{QStringLiteral("files")});
    QCOMPARE(entriesOf(dataRoot), QStringList{bindingFolderName(kEndpoint, kAgent)});

    // After this the store acts as if it had never been bound: the path is empty and loading finds
    // nothing. The files on disk are not looked at here.
    store.clearBinding();
    QCOMPARE(store.rootPath(), QString());
    QCOMPARE(store.loadSessions(), QJsonArray());
}

// Two spellings of one address must lead to one folder, or an agent would lose sight of the
// history after retyping it. Addresses that can be different sites must not share one, or their
// messages would mix. The column "same" says which of the two a row is.
void TestStore::bindingFolderNames_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("agent");
    QTest::addColumn<bool>("same");

    QTest::newRow("the same binding") << kEndpoint << kAgent << true;
    QTest::newRow("host and scheme in capitals")
        << QStringLiteral("HTTPS://Shop.Example/plugin.php?id=krvn_kf:api") << kAgent << true;
    // 443 is the default port of https, so writing it out changes nothing; the row with port 8443
    // below is a different binding.
    QTest::newRow("default port written out")
        << QStringLiteral("https://shop.example:443/plugin.php?id=krvn_kf:api") << kAgent << true;
    QTest::newRow("spaces around") << QStringLiteral("  ") + kEndpoint + QStringLiteral(" ") << kAgent << true;
    QTest::newRow("another agent") << kEndpoint << QStringLiteral("name:小李") << false;
    QTest::newRow("another host") << QStringLiteral("https://shop2.example/plugin.php?id=krvn_kf:api") << kAgent
                                  << false;
    QTest::newRow("another port") << QStringLiteral("https://shop.example:8443/plugin.php?id=krvn_kf:api") << kAgent
                                  << false;
    QTest::newRow("http instead of https")
        << QStringLiteral("http://shop.example/plugin.php?id=krvn_kf:api") << kAgent << false;
    // The path counts as part of the identity, as one host can serve several sites in different
    // folders.
    QTest::newRow("site in a sub-folder")
        << QStringLiteral("https://shop.example/bbs/plugin.php?id=krvn_kf:api") << kAgent << false;
}

void TestStore::bindingFolderNames()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, agent);
    QFETCH(bool, same);
    const QString name = bindingFolderName(endpoint, agent);
    QCOMPARE(name == bindingFolderName(kEndpoint, kAgent), same);
    // The name is "site-" and 16 lower-case hex digits, 21 characters in all. No character of the
    // address or the agent can bring a slash, a colon or a capital into it.
    QVERIFY2(QRegularExpression(QStringLiteral("^site-[0-9a-f]{16}$")).match(name).hasMatch(), qPrintable(name));
}

// An agent without a name is told apart by the key, and the folder name is visible to whoever can
// list the parent folder. So the key must appear neither in the identity nor in the name made from
// it.
void TestStore::agentIdentityHidesTheKey()
{
    const QString key = QStringLiteral("k3y-0123456789abcdef");
    const QString byKey = bindingAgentIdentity(QString(), key);
    QVERIFY(!byKey.contains(key));
    QVERIFY(!bindingFolderName(kEndpoint, byKey).contains(QStringLiteral("k3y")));
    // Another key of a nameless agent is another binding; a name wins over any key.
    QVERIFY(byKey != bindingAgentIdentity(QString(), key + QLatin1Char('x')));
    // With a name the key does not count at all, so giving a named agent a new key keeps the same
    // folder and its history.
    QCOMPARE(bindingAgentIdentity(QStringLiteral("小王"), key),
             bindingAgentIdentity(QStringLiteral("小王"), QString()));
    QCOMPARE(bindingAgentIdentity(QStringLiteral("小王"), key), kAgent);
}

void TestStore::oldLayoutTakenOverOnce()
{
    // What an older version left directly in cs_data/.
    CsStore unbound;
    // This store serves only to ask where the data folder is. It is never bound, so it does not
    // trigger the take-over before the old files are in place.
    const QString data = unbound.dataRootPath();
    QVERIFY(QDir().mkpath(data + QStringLiteral("/files")));
    const QByteArray sessions = R"([{"id":7,"name":"访客7","last_msg":"在吗"}])";
    const QByteArray history = QJsonDocument(manyMessages(3)).toJson(QJsonDocument::Compact);
    writeBytes(data + QStringLiteral("/sessions.json"), sessions);
    writeBytes(data + QStringLiteral("/history_7.json"), history);
    writeBytes(data + QStringLiteral("/files/0123abcd"), "PNG");
    // A name the store does not use. It has to survive the take-over where it is, which shows that
    // the move goes by known names and not by everything in the folder.
    writeBytes(data + QStringLiteral("/notes.txt"), "mine");

    BoundStore first;
    const QString folder = first.rootPath();
    // The moved files are compared byte for byte below, so a take-over that parsed and rewrote the
    // JSON with a different result would fail.
    QCOMPARE(entriesOf(folder),
             (QStringList{QStringLiteral("files"), QStringLiteral("history_7.json"), QStringLiteral("sessions.json")}));
    QCOMPARE(readBytes(folder + QStringLiteral("/sessions.json")), sessions);
    QCOMPARE(readBytes(folder + QStringLiteral("/history_7.json")), history);
    QCOMPARE(readBytes(folder + QStringLiteral("/files/0123abcd")), QByteArray("PNG"));
    // Moved, not copied; what is not the store's stays.
    QCOMPARE(entriesOf(data), (QStringList{QStringLiteral("notes.txt"), bindingFolderName(kEndpoint, kAgent)}));
    QCOMPARE(first.loadHistory(7), manyMessages(3));

    // Another binding starts empty and leaves the first one alone.
    CsStore other;
    // The old files went to the binding that was set first. A second binding finds nothing left to
    // take over and must not reach into the first one's folder either.
    QVERIFY(other.setBinding(QStringLiteral("https://other.example/plugin.php?id=krvn_kf:api"), kAgent));
    QVERIFY(other.rootPath() != folder);
    QCOMPARE(other.loadSessions(), QJsonArray());
    QCOMPARE(other.loadHistory(7), QJsonArray());
    QCOMPARE(readBytes(folder + QStringLiteral("/history_7.json")), history);

    // Back to the first: the same folder, the same files.
    CsStore again;
    QVERIFY(again.setBinding(kEndpoint, kAgent));
    QCOMPARE(again.rootPath(), folder);
    QCOMPARE(again.loadHistory(7), manyMessages(3));
}

// Covers a take-over into a folder that already has files. History 7 and files/aa exist on both
// sides, while history 8 and files/bb are free in the new folder; the first pair must stay put and
// the second pair must move.
void TestStore::takeOverKeepsWhatIsThere()
{
    BoundStore bound;
    const QString folder = bound.rootPath();
    bound.saveHistory(7, manyMessages(2));
    writeBytes(folder + QStringLiteral("/files/aa"), "new");

    // An older version ran in between and wrote its own files again.
    const QString data = bound.dataRootPath();
    QVERIFY(QDir().mkpath(data + QStringLiteral("/files")));
    // Differs from the two messages already saved for session 7, so the test can tell which of the
    // two files survived.
    writeBytes(data + QStringLiteral("/history_7.json"), "[]");
    writeBytes(data + QStringLiteral("/history_8.json"), "[{}]");
    writeBytes(data + QStringLiteral("/files/aa"), "old");
    writeBytes(data + QStringLiteral("/files/bb"), "old");

    // A second binding of the same folder runs the take-over again. It is not a step done once per
    // folder, but one that happens when old files are found.
    BoundStore later;
    QCOMPARE(later.loadHistory(7), manyMessages(2));
    QCOMPARE(later.loadHistory(8), QJsonArray{QJsonObject()});
    // The files folder is merged entry by entry: aa exists on both sides and keeps its new
    // content, although bb next to it is moved over.
    QCOMPARE(readBytes(folder + QStringLiteral("/files/aa")), QByteArray("new"));
    QCOMPARE(readBytes(folder + QStringLiteral("/files/bb")), QByteArray("old"));
    // Nothing is lost: what could not move stays where it was.
    QCOMPARE(readBytes(data + QStringLiteral("/history_7.json")), QByteArray("[]"));
    QCOMPARE(readBytes(data + QStringLiteral("/files/aa")), QByteArray("old"));
    QVERIFY(!QFileInfo::exists(data + QStringLiteral("/history_8.json")));
    QVERIFY(!QFileInfo::exists(data + QStringLiteral("/files/bb")));
}

void TestStore::draftsRoundTrip()
{
    BoundStore store;
    const QJsonObject drafts{{QStringLiteral("7"), QJsonObject{{QStringLiteral("text"), QStringLiteral("您好，\n稍等")},
                                                               {QStringLiteral("cursor"), 3}}}};
    store.saveDrafts(drafts);
    const QString path = store.rootPath() + QStringLiteral("/drafts.json");
    QCOMPARE(readBytes(path), QJsonDocument(drafts).toJson(QJsonDocument::Compact));
    // A separate store loads the drafts from the same folder, so they must have come through the
    // file and not from something the first store remembered.
    QCOMPARE(BoundStore().loadDrafts(), drafts);
    // Valid JSON of the wrong kind, and below it JSON that is cut off. Both must read as no
    // drafts, without an error reaching the caller.
    writeBytes(path, "[1,2]");
    QCOMPARE(store.loadDrafts(), QJsonObject());
    writeBytes(path, "{\"7\":");
    QCOMPARE(store.loadDrafts(), QJsonObject());
}

void TestStore::dataIsForItsUserOnly()
{
#ifdef Q_OS_UNIX
    // Folders and a history left open by an older version, whatever the umask.
    const QString appData = m_home->path() + QStringLiteral("/.qttest/share/Korvanesti在线客服");
    const QString dataRoot = appData + QStringLiteral("/cs_data");
    const QString root = dataRoot + QLatin1Char('/') + bindingFolderName(kEndpoint, kAgent);
    // The folders are made before the store exists, so the test checks that binding narrows what
    // it finds and not just what it creates itself.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/files")));
    for (const QString &folder : {appData, dataRoot, root, root + QStringLiteral("/files")})
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
    writeBytes(root + QStringLiteral("/history_3.json"), "[]");
    QVERIFY(::chmod(QFile::encodeName(root + QStringLiteral("/history_3.json")).constData(), 0644) == 0);

    FakeSite site;
    site.setReply(QStringLiteral("/a.png"), FakeReply::file(pictureBytes(500), "image/png"));
    // Not a BoundStore, because the result of setBinding is checked here.
    CsStore store;
    QVERIFY(store.setBinding(kEndpoint, kAgent));
    QCOMPARE(store.rootPath(), root);
    // The modes are checked from the application's data folder down to the files folder, right
    // after binding and before any save. A folder that stays open higher up would fail here by
    // name.
    for (const QString &folder : {appData, dataRoot, root, root + QStringLiteral("/files")})
        QVERIFY2(modeOf(folder) == 0700, qPrintable(folder));

    store.saveSessions(QJsonArray{QJsonObject{{QStringLiteral("id"), 1}}});
    store.saveHistory(1, QJsonArray{ChatMessage().toJson()});
    store.saveHistory(3, QJsonArray{ChatMessage().toJson()});
    FetchProbe fetched;
    store.fetchFile(site.url(QStringLiteral("/a.png")), QStringLiteral("9"), fetched.done());
    QTRY_COMPARE(fetched.calls, 1);
    QCOMPARE(fetched.path, store.cachedFilePath(QStringLiteral("9")));
    // Three ways a file comes about: sessions.json and history_1.json are new, history_3.json
    // replaces one that was world-readable, and the last one is a download. All must end as 0600.
    for (const QString &name :
         {QStringLiteral("sessions.json"), QStringLiteral("history_1.json"), QStringLiteral("history_3.json"),
          QStringLiteral("files/") + QFileInfo(fetched.path).fileName()})
        QVERIFY2(modeOf(root + QLatin1Char('/') + name) == 0600, qPrintable(name));
#else
    QSKIP("file modes are a Unix matter");
#endif
}

void TestStore::widerFilesNarrowedAtBinding()
{
#ifdef Q_OS_UNIX
    const QString root = CsStore().dataRootPath() + QLatin1Char('/') + bindingFolderName(kEndpoint, kAgent);
    // Makes the folders only; the loop below creates the files in them with one byte each.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/files/named/x")));
    // What another program's umask or an older version left: nothing of it is written again here.
    const QMap<QString, int> left{
        {QStringLiteral("history_4.json"), 0644},  {QStringLiteral("drafts.json"), 0666},
        {QStringLiteral("search_index.db"), 0644}, {QStringLiteral("search_index.db-wal"), 0664},
        {QStringLiteral("files/0123abcd"), 0604},  {QStringLiteral("files/named/x/报价单.pdf"), 0755},
        {QStringLiteral("files/named"), 0755}};
    // A QMap iterates in key order, so files/named is handled before the file below it. Its mode
    // stays searchable for the owner, and the file beneath can still be written.
    for (auto it = left.cbegin(); it != left.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        if (!QFileInfo(path).isDir())
            writeBytes(path, "x");
        // Sets the mode explicitly, since the umask of whoever runs the tests decides what a newly
        // created file gets.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(it.value())) == 0);
    }
    CsStore store;
    QVERIFY(store.setBinding(kEndpoint, kAgent));
    for (auto it = left.cbegin(); it != left.cend(); ++it) {
        // Folders need the execute bit to be entered, so they become 0700, while files become 0600
        // even if they had it: the PDF goes from 0755 to 0600, not to 0700.
        const int expected = QFileInfo(root + QLatin1Char('/') + it.key()).isDir() ? 0700 : 0600;
        QVERIFY2(modeOf(root + QLatin1Char('/') + it.key()) == expected, qPrintable(it.key()));
    }
    // Narrowing changes the mode and leaves the content alone.
    QCOMPARE(readBytes(root + QStringLiteral("/history_4.json")), QByteArray("x"));
#else
    QSKIP("file modes are a Unix matter");
#endif
}

// The user ids are plain arguments, so the rule can be tested without being root. A folder is
// accepted only if its owner and the current user are the same; root gets no exception in either
// direction.
void TestStore::foreignOwner_data()
{
    QTest::addColumn<qint64>("owner");
    QTest::addColumn<qint64>("us");
    QTest::addColumn<bool>("refused");
    QTest::newRow("our own folder") << qint64(1000) << qint64(1000) << false;
    QTest::newRow("another user's folder") << qint64(1001) << qint64(1000) << true;
    QTest::newRow("root's folder for a user") << qint64(0) << qint64(1000) << true;
    QTest::newRow("a user's folder for root") << qint64(1000) << qint64(0) << true;
}

void TestStore::foreignOwner()
{
    QFETCH(qint64, owner);
    QFETCH(qint64, us);
    QFETCH(bool, refused);
    // The result is a message for the user, and an empty one means that the folder is accepted.
    const QString problem = foreignOwnerProblem(QStringLiteral("/home/ann/.local/share/x"), owner, us);
    QCOMPARE(!problem.isEmpty(), refused);
    if (refused) {
        // The message must name the folder, with the separators of the platform, so that the user
        // can find it.
        QVERIFY(problem.contains(QDir::toNativeSeparators(QStringLiteral("/home/ann/.local/share/x"))));
        QVERIFY(problem.contains(QStringLiteral("另一个用户")));
    }
}

// The real counterpart of foreignOwner: folders that truly belong to someone else. Root could
// write to them despite the owner, so a refusal here comes from the store's own check and not from
// the system.
void TestStore::foreignDataFolderRefused()
{
#ifdef Q_OS_UNIX
    if (::geteuid() != 0)
        QSKIP("only root can give a folder to another user");
    QTemporaryDir folder;
    QVERIFY(QDir().mkpath(folder.path() + QStringLiteral("/data/cs_data")));
    const QString data = folder.path() + QStringLiteral("/data");
    // Both levels change hands, and their mode is set to 0755 so that a later narrowing would be
    // visible.
    for (const QString &path : {data, data + QStringLiteral("/cs_data")}) {
        QVERIFY(::chown(QFile::encodeName(path).constData(), 4242, 4242) == 0);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
    }
    DataFolder::setOverride(data);
    // Runs on every way out, including the early return of a failed check. Otherwise the tests
    // that follow would go on using this folder, which is deleted at the end.
    auto back = qScopeGuard([] { DataFolder::setOverride(QString()); });
    QVERIFY(!DataFolder::problem().isEmpty());
    CsStore store;
    QVERIFY(!store.setBinding(kEndpoint, kAgent));
    // After a refused binding, saves must have no effect, just as if none had been attempted. The
    // wait below gives a wrongly queued write the time to appear before the folder is listed.
    store.saveHistory(1, QJsonArray{ChatMessage().toJson()});
    store.saveSessions(QJsonArray{QJsonObject{{QStringLiteral("id"), 1}}});
    CsStore::waitForWrites();
    // Nothing made, narrowed or written there.
    QCOMPARE(entriesOf(data + QStringLiteral("/cs_data")), QStringList());
    QCOMPARE(modeOf(data), 0755);
#else
    QSKIP("file owners are a Unix matter");
#endif
}

void TestStore::messageRoundTrip_data()
{
    QTest::addColumn<ChatMessage>("message");
    QTest::newRow("every field set") << fullMessage();
    QTest::newRow("default message") << ChatMessage();
    // Values at the edges: a negative id, the largest 32-bit session id, a time before 1970, and a
    // character that takes two UTF-16 units. fromAgent is true here, which the first row leaves
    // unset.
    ChatMessage pending;
    pending.id = -3;
    pending.sessionId = 2147483647;
    pending.senderName = QStringLiteral("我");
    pending.fromAgent = true;
    pending.type = QStringLiteral("text");
    pending.content = QStringLiteral("😀 emoji outside the BMP");
    pending.createdAt = -1;
    QTest::newRow("temporary id, extreme session id") << pending;
}

// Checks the conversion twice: the in-memory object first, then the way through text. A number or
// a character that only suffers when it is written out would pass the first check and fail the
// second.
void TestStore::messageRoundTrip()
{
    QFETCH(ChatMessage, message);
    QCOMPARE(ChatMessage::fromJson(message.toJson()), message);

    // Through the bytes of a history file as well, not only the in-memory object.
    const QByteArray text = QJsonDocument(QJsonArray{message.toJson()}).toJson(QJsonDocument::Compact);
    const QJsonArray back = QJsonDocument::fromJson(text).array();
    QCOMPARE(back.size(), 1);
    QCOMPARE(ChatMessage::fromJson(back.first().toObject()), message);
}

using MessageList = QList<ChatMessage>;

// Rows for historyJson, which writes a message list to bytes without going through a QJsonArray
// built by the caller. They aim at the places where a hand-written JSON writer and Qt's could
// differ.
void TestStore::historyBytesAsQtWritesThem_data()
{
    QTest::addColumn<MessageList>("messages");
    QTest::newRow("no messages") << MessageList();
    QTest::newRow("every field set, default message") << MessageList{fullMessage(), ChatMessage()};
    ChatMessage text;
    text.id = -1700000000000;
    // The smallest 32-bit integer is written as a subtraction because the literal 2147483648 does
    // not fit an int, so the type of -2147483648 would be wider.
    text.sessionId = -2147483647 - 1;
    text.type = QStringLiteral("text");
    text.content = QStringLiteral("😀 and 🀄 outside the BMP, é ß ü two-byte, 中文 three-byte");
    // Mixes control characters, the short escapes such as \b and \n, the quote and the backslash,
    // plus 0x7f and the slash, which JSON does not require to be escaped.
    text.senderName = QString::fromUtf16(u"\x01\x1f\x7f\b\f\n\r\t\"\\/ control and escapes");
    QTest::newRow("escapes and every UTF-8 length") << MessageList{text};
    ChatMessage stray;
    stray.content = QString::fromUtf16(u"lone \xd800 high, lone \xdc00 low, swapped \xdc00\xd800");
    // A high surrogate as the very last unit of a string: a writer that looks for its partner must
    // not read past the end.
    stray.fileName = QString(QChar(0xd83d));
    QTest::newRow("unpaired surrogates") << MessageList{stray};
    ChatMessage large;
    // The two ends of the 64-bit range, for a writer that negates a value or works with too few
    // digits.
    large.id = std::numeric_limits<qint64>::max();
    large.fileSize = std::numeric_limits<qint64>::min();
    large.createdAt = 9007199254740993; // 2^53 + 1: no double holds it
    QTest::newRow("integers past a double's precision") << MessageList{large};
    ChatMessage queued;
    queued.id = -2;
    queued.sendFailed = true;
    queued.queued = true;
    QTest::newRow("a copy queued for the site") << MessageList{queued};
}

// Three checks per row: the bytes equal Qt's where Qt is exact, the saved file equals historyJson,
// and the messages read from the file equal those put in.
void TestStore::historyBytesAsQtWritesThem()
{
    QFETCH(MessageList, messages);
    QJsonArray array;
    for (const ChatMessage &m : messages)
        array.append(m.toJson());
    const QByteArray bytes = historyJson(messages);
    // QJsonDocument writes an integer past 2^53 as the nearest double; the file keeps its digits.
    const auto inDouble = [](qint64 v) { return v >= -(qint64(1) << 53) && v <= qint64(1) << 53; };
    // Decides whether Qt's output can serve as the reference. With createdAt at 9007199254740993,
    // one above 2^53, it turns false and the two comparisons with the array are skipped. The file
    // bytes and the messages read back are still checked for that row.
    bool doubleHoldsAll = true;
    for (const ChatMessage &m : messages)
        doubleHoldsAll = doubleHoldsAll && inDouble(m.id) && inDouble(m.fileSize) && inDouble(m.createdAt);
    if (doubleHoldsAll)
        QCOMPARE(bytes, QJsonDocument(array).toJson(QJsonDocument::Compact));

    BoundStore store;
    store.saveHistory(9, messages);
    QCOMPARE(readBytes(store.rootPath() + QStringLiteral("/history_9.json")), bytes);
    const QJsonArray loaded = store.loadHistory(9);
    if (doubleHoldsAll)
        QCOMPARE(loaded, array);
    // Done for every row, including the one with integers too large for a double, so no digit may
    // be lost between the file and the message.
    QList<ChatMessage> readBack;
    for (const QJsonValue &value : loaded)
        readBack.append(ChatMessage::fromJson(value.toObject()));
    QCOMPARE(readBack, messages);
}

// Guards compatibility in both directions: the first half pins what is written, the second reads a
// record written elsewhere. Renaming a key or turning a number into a string would make histories
// already on disk unreadable.
void TestStore::messageStoredForm()
{
    // The keys and their JSON types are the stored format that every version reads.
    const QJsonObject json = fullMessage().toJson();
    // Both lists are sorted before comparing, so the order of the keys does not matter, but an
    // additional key fails as much as a missing one.
    QStringList keys = json.keys();
    keys.sort();
    QStringList expected{QStringLiteral("id"),           QStringLiteral("sessionId"),  QStringLiteral("senderName"),
                         QStringLiteral("senderAvatar"), QStringLiteral("type"),       QStringLiteral("content"),
                         QStringLiteral("fileName"),     QStringLiteral("fileSize"),   QStringLiteral("filePath"),
                         QStringLiteral("createdAt"),    QStringLiteral("sendFailed"), QStringLiteral("fileKey"),
                         QStringLiteral("remoteUrl"),    QStringLiteral("fromAgent")};
    expected.sort();
    QCOMPARE(keys, expected);
    for (const char *number : {"id", "sessionId", "fileSize", "createdAt"})
        QVERIFY2(json.value(QLatin1String(number)).isDouble(), number);
    for (const char *flag : {"sendFailed", "fromAgent"})
        QVERIFY2(json.value(QLatin1String(flag)).isBool(), flag);
    QCOMPARE(json.value(QLatin1String("sendFailed")).toBool(), true);
    QCOMPARE(json.value(QLatin1String("fileSize")).toDouble(), 5000000000.0);

    // A record as another version of the program wrote it, keys in another order.
    const QByteArray stored = "{\"sendFailed\":false,\"remoteUrl\":\"http://s.example/a.png\",\"id\":88,"
                              "\"type\":\"image\",\"sessionId\":3,\"content\":\"[图片]\",\"fileName\":\"a.png\","
                              "\"fileSize\":1024,\"filePath\":\"\",\"createdAt\":1700000000,\"fileKey\":\"88\","
                              "\"senderName\":\"Bob\",\"senderAvatar\":\"male/01.gif\"}";
    // This record has no fromAgent key, so one that lacks a key from the list above must still be
    // read with its other fields intact.
    const ChatMessage m = ChatMessage::fromJson(QJsonDocument::fromJson(stored).object());
    QCOMPARE(m.id, qint64(88));
    QCOMPARE(m.sessionId, 3);
    QCOMPARE(m.senderName, QStringLiteral("Bob"));
    QCOMPARE(m.senderAvatar, QStringLiteral("male/01.gif"));
    QCOMPARE(m.type, QStringLiteral("image"));
    QCOMPARE(m.content, QStringLiteral("[图片]"));
    QCOMPARE(m.fileName, QStringLiteral("a.png"));
    QCOMPARE(m.fileSize, qint64(1024));
    QCOMPARE(m.filePath, QString());
    QCOMPARE(m.createdAt, qint64(1700000000));
    QCOMPARE(m.sendFailed, false);
    QCOMPARE(m.fileKey, QStringLiteral("88"));
    QCOMPARE(m.remoteUrl, QStringLiteral("http://s.example/a.png"));
}

// Pins what a damaged or foreign record turns into. A field whose value cannot be used keeps its
// default, and the rest of the record is still read, so one bad value does not cost the whole
// message.
void TestStore::lenientReading_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<ChatMessage>("expected");

    // Starts from a default message and lets the row change only the fields it expects to be read.
    // Fields not mentioned are thereby expected to keep their defaults.
    auto with = [](auto set) {
        ChatMessage m;
        set(m);
        return m;
    };
    QTest::newRow("empty object") << QByteArray("{}") << ChatMessage();
    QTest::newRow("no sendFailed, no fileSize")
        << QByteArray(R"({"id":5,"sessionId":2,"type":"text","content":"hi"})") << with([](ChatMessage &m) {
               m.id = 5;
               m.sessionId = 2;
               m.type = QStringLiteral("text");
               m.content = QStringLiteral("hi");
           });
    QTest::newRow("id as 12.9") << QByteArray(R"({"id":12.9})") << with([](ChatMessage &m) { m.id = 12; });
    QTest::newRow("negative times truncate toward zero")
        << QByteArray(R"({"createdAt":-12.9,"fileSize":3.99})") << with([](ChatMessage &m) {
               m.createdAt = -12;
               m.fileSize = 3;
           });
    // The session id is given as the text "3" and yet is missing from the expected fields: unlike
    // the id, the size and the time, it is not converted from a string.
    QTest::newRow("numeric strings read as ids, times and sizes")
        << QByteArray(R"({"id":"42","sessionId":"3","fileSize":"10","createdAt":"1700000000"})")
        << with([](ChatMessage &m) {
               m.id = 42;
               m.fileSize = 10;
               m.createdAt = 1700000000;
           });
    // No conversion in this direction: 5 does not become the text "5", the field stays at its
    // default.
    QTest::newRow("number where a string belongs")
        << QByteArray(R"({"senderName":5,"content":1.5,"fileKey":88,"remoteUrl":true})") << ChatMessage();
    QTest::newRow("sendFailed as text") << QByteArray(R"({"sendFailed":"true","id":1})")
                                        << with([](ChatMessage &m) { m.id = 1; });
    QTest::newRow("sendFailed as 1") << QByteArray(R"({"sendFailed":1})") << ChatMessage();
    // A fraction is cut off for an id (12.9 becomes 12), but a session id of 3.5 is not turned
    // into 3. That could assign the message to the wrong session.
    QTest::newRow("sessionId with a fraction") << QByteArray(R"({"sessionId":3.5})") << ChatMessage();
    // Converting 1e300 to a 64-bit integer is undefined in C++, so the range has to be checked
    // first; such a value leaves the default in place.
    QTest::newRow("id beyond 64 bits") << QByteArray(R"({"id":1e300,"createdAt":-1e300})") << ChatMessage();
    QTest::newRow("nulls, arrays and objects")
        << QByteArray(R"({"id":null,"type":[],"content":{},"sendFailed":null})") << ChatMessage();
    QTest::newRow("unknown keys are ignored")
        << QByteArray(R"({"id":9,"extra":"x","sendFailed":true})") << with([](ChatMessage &m) {
               m.id = 9;
               m.sendFailed = true;
           });
}

void TestStore::lenientReading()
{
    QFETCH(QByteArray, json);
    QFETCH(ChatMessage, expected);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A typing error in a row would otherwise parse to an empty object and could pass as a row
    // that expects defaults.
    QCOMPARE(error.error, QJsonParseError::NoError);
    const ChatMessage read = ChatMessage::fromJson(document.object());
    // The fields are compared one at a time first, so that a failure shows the value that differs;
    // the comparison of the whole messages at the end covers the rest.
    QCOMPARE(read.id, expected.id);
    QCOMPARE(read.sessionId, expected.sessionId);
    QCOMPARE(read.fileSize, expected.fileSize);
    QCOMPARE(read.createdAt, expected.createdAt);
    QCOMPARE(read.sendFailed, expected.sendFailed);
    QCOMPARE(read, expected);
}

void TestStore::arrayFileReading_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expectedCount");
    // A history keeps the whole messages of a cut-off file (the file itself is set aside).
    QTest::addColumn<int>("historyCount");

    QTest::newRow("missing file") << false << QByteArray() << 0 << 0;
    QTest::newRow("empty file") << true << QByteArray() << 0 << 0;
    QTest::newRow("a JSON object") << true << QByteArray(R"({"id":1,"name":"a","last_msg":"b"})") << 0 << 0;
    // The break lies inside the second object. The session list gives up the file and returns
    // nothing, while the history rescues the one object that is complete, with id 1.
    QTest::newRow("cut off in the middle") << true << QByteArray(R"([{"id":1,"name":"a"},{"id":2,"na)") << 0 << 1;
    QTest::newRow("not JSON") << true << QByteArray("\x89PNG\r\n\x1a\n garbage") << 0 << 0;
    QTest::newRow("a bare number") << true << QByteArray("12") << 0 << 0;
    QTest::newRow("an empty array") << true << QByteArray("[]") << 0 << 0;
    QTest::newRow("an array with spaces and line breaks")
        << true << QByteArray("[\n  {\"id\": 1, \"name\": \"甲\", \"last_msg\": \"你好\"},\n  {\"id\": -2}\n]\n") << 2
        << 2;
}

void TestStore::arrayFileReading()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, bytes);
    QFETCH(int, expectedCount);
    QFETCH(int, historyCount);

    // Binding has to come first, since it creates the folder into which the bytes are then written
    // by hand.
    BoundStore store;
    const QStringList files{QStringLiteral("/sessions.json"), QStringLiteral("/history_7.json")};
    if (present) {
        for (const QString &name : files)
            writeBytes(store.rootPath() + name, bytes);
    }
    const QJsonArray sessions = store.loadSessions();
    const QJsonArray history = store.loadHistory(7);
    QCOMPARE(sessions.size(), expectedCount);
    QCOMPARE(history.size(), historyCount);
    // Where both readers are expected to find the same number of entries, they must return the
    // same ones. The other branch is reached only by the cut-off row, whose rescued message is
    // checked by its id.
    if (historyCount == expectedCount)
        QCOMPARE(history, sessions);
    else
        QCOMPARE(history.first().toObject().value(QLatin1String("id")).toInt(), 1);
    // Only the last row gets here. Its first and last entries show that order, non-ASCII text and
    // a negative id come through the extra white space.
    if (expectedCount > 0) {
        QCOMPARE(sessions.first().toObject().value(QLatin1String("name")).toString(), QStringLiteral("甲"));
        QCOMPARE(sessions.last().toObject().value(QLatin1String("id")).toInt(), -2);
    }
    // Another session's history is another file.
    QCOMPARE(store.loadHistory(8), QJsonArray());
}

void TestStore::savedFilesAreCompactAndWhole()
{
    BoundStore store;
    const QJsonArray sessions{QJsonObject{{QStringLiteral("id"), 5},
                                          {QStringLiteral("name"), QStringLiteral("访客5")},
                                          {QStringLiteral("last_msg"), QStringLiteral("在吗？")}},
                              QJsonObject{{QStringLiteral("id"), -1},
                                          {QStringLiteral("name"), QString()},
                                          {QStringLiteral("last_msg"), QStringLiteral("[图片]")}}};
    store.saveSessions(sessions);
    const QByteArray onDisk = readBytes(store.rootPath() + QStringLiteral("/sessions.json"));
    QCOMPARE(onDisk, QJsonDocument(sessions).toJson(QJsonDocument::Compact));
    // The texts above contain no spaces or line breaks themselves, so one found in the file could
    // only be formatting.
    QVERIFY(!onDisk.contains(' ') && !onDisk.contains('\n'));
    QCOMPARE(store.loadSessions(), sessions);

    // A session id that is no site's writes nothing: its file would be another session's.
    const QJsonArray messages{fullMessage().toJson(), ChatMessage().toJson()};
    store.saveHistory(-3, messages);
    // The overload that takes messages instead of a JSON array must refuse the id as well. That
    // neither call left a file is shown by the folder listing at the end.
    store.saveHistory(0, QList<ChatMessage>{fullMessage()});
    store.saveHistory(3, messages);
    const QString historyFile = store.rootPath() + QStringLiteral("/history_3.json");
    QCOMPARE(readBytes(historyFile), QJsonDocument(messages).toJson(QJsonDocument::Compact));
    QCOMPARE(store.loadHistory(3), messages);
    QCOMPARE(ChatMessage::fromJson(store.loadHistory(3).first().toObject()), fullMessage());

    // A shorter list replaces the file whole: no tail of the longer one stays behind.
    const QJsonArray shorter{ChatMessage().toJson()};
    store.saveHistory(3, shorter);
    QCOMPARE(readBytes(historyFile), QJsonDocument(shorter).toJson(QJsonDocument::Compact));
    // Saving an empty list writes "[]" and does not delete the file, so the old sessions are gone
    // after the next load too.
    store.saveSessions(QJsonArray());
    QCOMPARE(readBytes(store.rootPath() + QStringLiteral("/sessions.json")), QByteArray("[]"));

    // A second store over the same folder sees the same files, and writing left no temporaries.
    BoundStore again;
    QCOMPARE(again.loadHistory(3), shorter);
    QCOMPARE(entriesOf(store.rootPath()),
             (QStringList{QStringLiteral("files"), QStringLiteral("history_3.json"), QStringLiteral("sessions.json")}));
}

// Checks three promises together: saves of one file end with the last one asked for, every save is
// reported by a signal, and the destructor does not leave queued writes behind.
void TestStore::writesLandInOrderBeforeTheStoreGoes()
{
    QString folder;
    QList<QJsonArray> versions;
    for (int n = 1; n <= 40; ++n)
        versions.append(manyMessages(n));
    {
        BoundStore store;
        folder = store.rootPath();
        QSignalSpy written(&store, &CsStore::fileWritten);
        // Many versions of one file and one of another, faster than the disk takes them.
        for (const QJsonArray &version : qAsConst(versions))
            store.saveHistory(7, version);
        // In total 40 saves of session 7, one of session 8 and one of the sessions give the 42
        // signals awaited below. Index 39 is therefore the last history_7.json and index 41 is
        // sessions.json. Writes may be merged on disk, but the number of signals must not shrink
        // with them.
        store.saveHistory(8, versions.first());
        store.saveSessions(versions.at(1));
        // The signals follow from the event loop, once per write, in the order asked for.
        QTRY_COMPARE(written.count(), 42);
        QCOMPARE(written.at(39).at(0).toString(), QStringLiteral("history_7.json"));
        QCOMPARE(written.at(41).at(0).toString(), QStringLiteral("sessions.json"));
        // Asked for again as the store goes, without a wait of anyone's.
        store.saveHistory(7, versions.at(4));
        // The block ends right after this save, so the store is destroyed while the last two
        // writes may still be waiting.
        store.saveHistory(9, versions.at(2));
    }
    // Reads without waitForWrites, unlike readBytes. A wait here would finish the writes itself
    // and hide a destructor that does not.
    auto plainRead = [&](const QString &name) {
        QFile file(folder + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
    };
    // versions.at(n - 1) holds n messages, so five are expected here: the save made last, not the
    // 40 messages of the longest version.
    QCOMPARE(plainRead(QStringLiteral("history_7.json")), versions.at(4));
    QCOMPARE(plainRead(QStringLiteral("history_8.json")), versions.first());
    QCOMPARE(plainRead(QStringLiteral("history_9.json")), versions.at(2));
    QCOMPARE(plainRead(QStringLiteral("sessions.json")), versions.at(1));
    QCOMPARE(entriesOf(folder),
             (QStringList{QStringLiteral("files"), QStringLiteral("history_7.json"), QStringLiteral("history_8.json"),
                          QStringLiteral("history_9.json"), QStringLiteral("sessions.json")}));
}

void TestStore::repeatedWritesOfOneFileMerge_data()
{
    QTest::addColumn<bool>("busyWithTheSameFile");

    QTest::newRow("writer busy with another file") << false;
    QTest::newRow("writer busy with that very file") << true;
}

// Tests the writer without a store. It is held inside one job while ten writes of a single path
// pile up; they must collapse to the newest, while every caller still gets its result.
void TestStore::repeatedWritesOfOneFileMerge()
{
    QFETCH(bool, busyWithTheSameFile);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("history_7.json"));
    const QString other = dir.filePath(QStringLiteral("history_8.json"));

    // The writer is held inside a write until all ten are asked for.
    QSemaphore started;
    QSemaphore goOn;
    std::atomic<int> made{0};
    // The second argument produces the bytes and runs on the writer, so it can hold the writer up:
    // it reports that it has begun and then blocks until goOn is released. The last argument, the
    // completion, is not needed here.
    StoreWriter::write(
        busyWithTheSameFile ? path : other,
        [&] {
            started.release();
            goOn.acquire();
            return QByteArrayLiteral("busy");
        },
        nullptr);
    // Makes sure the writer is inside the first job before the ten are queued. Without this the
    // first of them might already be running, and the count of jobs would depend on timing. The
    // limit of ten seconds keeps a stuck writer from hanging the test.
    QVERIFY(started.tryAcquire(1, 10000));
    std::atomic<int> heard{0};
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 10; ++i) {
        StoreWriter::write(
            path,
            [&made, i] {
                // Counts how often content is really produced. The index i is captured by value
                // because the loop has moved on by the time this runs.
                ++made;
                return QByteArray::number(i);
            },
            [&](const WriteResult &result) {
                // Also called for the writes that were replaced by a newer one: their caller must
                // learn that the file has been written.
                ++heard;
                succeeded += result.ok() ? 1 : 0;
            });
    }
    goOn.release();
    // The counters are read straight after this, so it must not return before the completions have
    // run.
    StoreWriter::waitForAll();

    // At most the write under way and one more; every ask hears that its file was written.
    QVERIFY2(made <= 1, qPrintable(QString::number(made)));
    QCOMPARE(heard.load(), 10);
    QCOMPARE(succeeded.load(), 10);
    // The content of the last request, i = 9, even in the row where the blocked job writes to the
    // same path and finishes first.
    QCOMPARE(readFile(path), QByteArrayLiteral("9"));
}

void TestStore::failedWriteKeepsOldFile_data()
{
    QTest::addColumn<bool>("history");
    QTest::newRow("sessions.json") << false;
    QTest::newRow("history file") << true;
}

// A save that runs out of space must leave the previous file complete. The same steps serve both
// files through the save and load functions below.
void TestStore::failedWriteKeepsOldFile()
{
#ifdef Q_OS_UNIX
    QFETCH(bool, history);
    BoundStore store;
    const QString path =
        store.rootPath() + (history ? QStringLiteral("/history_7.json") : QStringLiteral("/sessions.json"));
    auto save = [&](const QJsonArray &array) { history ? store.saveHistory(7, array) : store.saveSessions(array); };
    auto load = [&] { return history ? store.loadHistory(7) : store.loadSessions(); };

    const QJsonArray old = manyMessages(3);
    save(old);
    const QByteArray oldBytes = readBytes(path);
    // The old content fits under the cap of 4096 bytes used below and the new content, checked to
    // be over 100000, does not. So the failure can only come from the larger save.
    QVERIFY(oldBytes.size() > 100 && oldBytes.size() < 4096);

    const QJsonArray larger = manyMessages(2000);
    QVERIFY(QJsonDocument(larger).toJson(QJsonDocument::Compact).size() > 100000);
    {
        FileSizeCap cap(4096);
        QVERIFY(cap.active());
        save(larger);
        // The wait must be inside the block. A save only queues the write, and once the cap is
        // lifted the writer would complete it without an error.
        CsStore::waitForWrites();
    }
    QCOMPARE(readBytes(path), oldBytes);
    QCOMPARE(load(), old);
    QCOMPARE(entriesOf(store.rootPath()), (QStringList{QStringLiteral("files"), QFileInfo(path).fileName()}));

    // A first write that fails leaves no file at all, rather than a cut-off one.
    const QString fresh = store.rootPath() + (history ? QStringLiteral("/history_8.json") : QString());
    // The sessions have a single file, which already exists at this point. A first write can
    // therefore be tried only with a history, under another session id.
    if (history) {
        {
            FileSizeCap cap(4096);
            store.saveHistory(8, larger);
            CsStore::waitForWrites();
        }
        QVERIFY(!QFileInfo::exists(fresh));
        QCOMPARE(store.loadHistory(8), QJsonArray());
    }

    // Once space is back the same write goes through.
    save(larger);
    QCOMPARE(load(), larger);
#else
    QSKIP("needs a file-size limit to make a write fail");
#endif
}

void TestStore::saveReplacesFileBeingRead_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("history") << QStringLiteral("history_7.json");
    QTest::newRow("session index") << QStringLiteral("sessions.json");
    QTest::newRow("read state") << QStringLiteral("read_state.json");
    QTest::newRow("drafts") << QStringLiteral("drafts.json");
}

// The search index and the restore read these files on threads of their own while the window
// saves them; Windows refuses to replace a file that is open.
void TestStore::saveReplacesFileBeingRead()
{
    QFETCH(QString, file);
    BoundStore store;
    const QString path = store.rootPath() + QLatin1Char('/') + file;
    // Each branch stores n messages in the shape that file takes: a plain array, ready-made bytes,
    // or an object with the array inside. The key "content" appears n times in all of them, which
    // is how the loop below recognises the version.
    const auto save = [&](int n) {
        const QJsonArray messages = manyMessages(n);
        if (file.startsWith(QLatin1String("history_")))
            store.saveHistory(7, messages);
        else if (file == QLatin1String("sessions.json"))
            store.saveSessions(messages);
        else if (file == QLatin1String("read_state.json"))
            store.saveReadState(QJsonDocument(messages).toJson(QJsonDocument::Compact));
        else
            store.saveDrafts(QJsonObject{{QStringLiteral("7"), messages}});
    };
    // The first version must be on disk before the reader starts, since the reader counts a
    // missing file as broken.
    save(1);
    CsStore::waitForWrites();

    std::atomic_bool stop(false);
    std::atomic_int reads(0);
    std::atomic_int broken(0);
    // Reads without pause until told to stop. A file that cannot be opened, or whose JSON does not
    // parse because it is half written, counts as broken.
    std::thread reader([&] {
        while (!stop) {
            bool opened = false;
            const QByteArray bytes = SharedFile::read(path, &opened);
            if (!opened || QJsonDocument::fromJson(bytes).isNull())
                ++broken;
            ++reads;
        }
    });
    // A std::thread destroyed while still joinable ends the program, and a failed check leaves
    // this function early. The guard is declared after the thread and the counters, so it stops
    // and joins the reader before any of them goes away.
    const auto joinReader = qScopeGuard([&] {
        stop = true;
        reader.join();
    });
    // Waits until the reader is really at work; otherwise all saves might be done before it opens
    // the file once.
    QTRY_VERIFY(reads > 0);
    for (int n = 2; n <= 60; ++n) {
        save(n);
        // Looks at the disk after every single save, so one that was refused because the file was
        // open shows up as n - 1 messages instead of n.
        const QByteArray bytes = readBytes(path);
        QVERIFY2(bytes.count("\"content\"") == n, qPrintable(QStringLiteral("save %1 was lost").arg(n)));
    }
    QCOMPARE(broken.load(), 0);
}

// The names in the cache folder are computed from the key, so a changed rule would leave earlier
// downloads unused. The known digests pin that rule.
void TestStore::cachePathIsDigestOfKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("message id") << QStringLiteral("123") << QByteArray("202cb962ac59075b964b07152d234b70");
    QTest::newRow("empty key") << QString() << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("path characters stay out of the name")
        << QStringLiteral("../../etc/passwd")
        << QCryptographicHash::hash("../../etc/passwd", QCryptographicHash::Md5).toHex();
    // The digest must be taken over the UTF-8 form of the key; hashing the UTF-16 units of the
    // QString would give another name.
    QTest::newRow("UTF-8 bytes of the key")
        << QStringLiteral("文件")
        << QCryptographicHash::hash(QStringLiteral("文件").toUtf8(), QCryptographicHash::Md5).toHex();
}

void TestStore::cachePathIsDigestOfKey()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, digest);
    BoundStore store;
    const QString path = store.cachedFilePath(key);
    QCOMPARE(path, store.rootPath() + QStringLiteral("/files/") + QString::fromLatin1(digest));
    // MD5 yields 16 bytes, which make 32 hex digits whatever the length of the key, so slashes and
    // dots in a key cannot lead out of the folder.
    QCOMPARE(QFileInfo(path).fileName().size(), 32);
    QVERIFY(!store.hasCachedFile(key));
    writeBytes(path, QByteArray());
    // An empty file counts as present here; only fetchFile looks at the size.
    QVERIFY(store.hasCachedFile(key));
    QVERIFY(!store.hasCachedFile(key + QLatin1Char('x')));
}

void TestStore::fetchAnswersAtOnce_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("cached");
    QTest::addColumn<bool>("expectPath");
    // Port 9 on the loopback: were anything sent, it would not come back before fetchFile returns.
    QTest::newRow("cached non-empty file") << QStringLiteral("http://127.0.0.1:9/a.png") << QByteArray("PNG") << true;
    QTest::newRow("cached, and no address") << QString() << QByteArray("x") << true;
    QTest::newRow("empty address") << QString() << QByteArray() << false;
}

// Covers the cases that need no network: a non-empty cached file wins, even without an address,
// and an empty address with nothing cached fails. In both, the callback runs before fetchFile
// returns, so callers must be ready for that.
void TestStore::fetchAnswersAtOnce()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, cached);
    QFETCH(bool, expectPath);

    BoundStore store;
    const QString key = QStringLiteral("77");
    if (!cached.isEmpty())
        writeBytes(store.cachedFilePath(key), cached);

    int calls = 0;
    QString answer = QStringLiteral("not called");
    store.fetchFile(url, key, [&](const QString &path) {
        ++calls;
        answer = path;
    });
    QCOMPARE(calls, 1);
    QCOMPARE(answer, expectPath ? store.cachedFilePath(key) : QString());
    // Gives a second, delayed answer the chance to arrive; the count must still be 1 afterwards.
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    // The cache is as before: a cached file keeps its bytes, and a failed request has not created
    // an empty one.
    QCOMPARE(readBytes(store.cachedFilePath(key)), cached);
    QCOMPARE(QFileInfo::exists(store.cachedFilePath(key)), !cached.isEmpty());

    // No completion given is fine too.
    store.fetchFile(url, key, nullptr);
}

void TestStore::fetchRefusesOtherSchemes_data()
{
    QTest::addColumn<QString>("url");
    // A file that exists and has content: a fetch must not copy it into the cache.
    QTest::newRow("file:") << QStringLiteral("file://%1");
    QTest::newRow("bare local path") << QStringLiteral("%1");
    QTest::newRow("qrc:") << QStringLiteral("qrc:/vesk/ico/app.png");
    QTest::newRow("data:") << QStringLiteral("data:text/plain;base64,aGVsbG8=");
    QTest::newRow("ftp:") << QStringLiteral("ftp://127.0.0.1:9/x.bin");
    QTest::newRow("http without a host") << QStringLiteral("http:///etc/passwd");
}

// The address comes with a message from the site, so it could name a local file. Only the answer
// that a failed download gives is allowed, with no trace in the cache folder and no read of the
// file.
void TestStore::fetchRefusesOtherSchemes()
{
    QFETCH(QString, url);
    BoundStore store;
    const QString secret = m_home->path() + QStringLiteral("/secret.txt");
    writeBytes(secret, "private");
    // Only two rows contain the marker. Calling arg() on the others would print a warning and
    // change nothing.
    if (url.contains(QLatin1String("%1")))
        url = url.arg(secret);
    // An old access time moves on any read of the file (relatime), so a peek would show.
    const QDateTime longAgo(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    {
        // The extra scope closes the file again before the fetch, so that the test's own handle
        // plays no part in what follows.
        QFile file(secret);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(longAgo, QFileDevice::FileAccessTime));
    }

    const QString key = QStringLiteral("501");
    int calls = 0;
    QString answer = QStringLiteral("not called");
    store.fetchFile(url, key, [&](const QString &path) {
        ++calls;
        answer = path;
    });
    // Like any failed download, the answer comes from the event loop.
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);
    QCOMPARE(answer, QString());
    // Lets later events run before the cache is checked, in case a refused address was answered
    // first and still fetched afterwards.
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    QVERIFY(!store.hasCachedFile(key));
    QCOMPARE(entriesOf(store.rootPath() + QStringLiteral("/files")), QStringList());
    QCOMPARE(QFileInfo(secret).fileTime(QFileDevice::FileAccessTime), longAgo);
}

// The normal way of a download, then the cases around the cache: the same key again, another key
// with the same bytes, and a cached file that is empty. The request count of the site tells which
// of them reached the network.
void TestStore::fetchDownloadsIntoCache()
{
    FakeSite site;
    const QByteArray picture = pictureBytes(70000);
    site.setReply(QStringLiteral("/data/attachment/kf/a.png"), FakeReply::file(picture, "image/png"));
    site.setReply(QStringLiteral("/data/attachment/kf/copy.png"), FakeReply::file(picture, "image/png"));

    BoundStore store;
    const QString key = QStringLiteral("1001");
    FetchProbe probe;
    store.fetchFile(site.url(QStringLiteral("/data/attachment/kf/a.png")), key, probe.done());
    // With nothing cached the answer must not come from inside fetchFile; it needs the event loop,
    // which QTRY_COMPARE then runs.
    QCOMPARE(probe.calls, 0);
    QTRY_COMPARE(probe.calls, 1);
    QVERIFY(probe.onGuiThread);
    QCOMPARE(probe.path, store.cachedFilePath(key));
    // The digest is written out here because comparing with cachedFilePath alone would still pass
    // if both sides changed together.
    QCOMPARE(QFileInfo(probe.path).fileName(), QStringLiteral("b8c37e33defde51cf91e1e03e51657da"));
    QCOMPARE(readBytes(probe.path), picture);
    QVERIFY(store.hasCachedFile(key));

    QCOMPARE(site.requestCount(), 1);
    const FakeRequest request = site.lastRequest();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/data/attachment/kf/a.png"));

    // Now cached: answered before fetchFile returns, without asking the site.
    FetchProbe again;
    store.fetchFile(site.url(QStringLiteral("/data/attachment/kf/a.png")), key, again.done());
    // Checked without running the event loop, so the answer must have come during the call.
    QCOMPARE(again.calls, 1);
    QCOMPARE(again.path, probe.path);
    QCoreApplication::processEvents();
    QCOMPARE(site.requestCount(), 1);

    // Same bytes under another key: a second file under a second digest.
    FetchProbe copy;
    store.fetchFile(site.url(QStringLiteral("/data/attachment/kf/copy.png")), QStringLiteral("1002"), copy.done());
    QTRY_COMPARE(copy.calls, 1);
    QCOMPARE(copy.path, store.cachedFilePath(QStringLiteral("1002")));
    QVERIFY(copy.path != probe.path);
    QCOMPARE(readBytes(copy.path), picture);
    QCOMPARE(entriesOf(store.rootPath() + QStringLiteral("/files")).size(), 2);

    // An empty cached file does not count: it is fetched again and filled.
    const QString emptyKey = QStringLiteral("1003");
    // An empty file may stem from a download that did not finish, and hasCachedFile would report
    // it as present. fetchFile must look at the size and ask the site again.
    writeBytes(store.cachedFilePath(emptyKey), QByteArray());
    FetchProbe refill;
    store.fetchFile(site.url(QStringLiteral("/data/attachment/kf/a.png")), emptyKey, refill.done());
    QCOMPARE(refill.calls, 0);
    QTRY_COMPARE(refill.calls, 1);
    QCOMPARE(refill.path, store.cachedFilePath(emptyKey));
    QCOMPARE(readBytes(refill.path), picture);
    // One request each for key 1001, key 1002 and the refill of key 1003; the repeated fetch of
    // 1001 added none.
    QCOMPARE(site.requestCount(), 3);

    QCoreApplication::processEvents();
    // Three probes with one answer each. A callback that ran twice would raise the sum.
    QCOMPARE(probe.calls + copy.calls + refill.calls, 3);
}

void TestStore::fetchFollowsRedirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("absolute");
    QTest::newRow("301 to a path") << 301 << false;
    QTest::newRow("302 to a full address") << 302 << true;
    QTest::newRow("307 to a path") << 307 << false;
    QTest::newRow("308 to a full address") << 308 << true;
}

// The file is stored under the digest of its key, not of the address, so a redirect does not
// change where it ends up.
void TestStore::fetchFollowsRedirects()
{
    QFETCH(int, status);
    QFETCH(bool, absolute);
    FakeSite site;
    const QByteArray bytes = pictureBytes(5000);
    // A Location header may hold a full address or just a path, which has to be resolved against
    // the address that was asked for.
    const QByteArray target = absolute ? site.url(QStringLiteral("/moved/b.pdf")).toUtf8() : QByteArray("/moved/b.pdf");
    site.setReply(QStringLiteral("/b.pdf"), FakeReply::redirect(status, target));
    site.setReply(QStringLiteral("/moved/b.pdf"), FakeReply::file(bytes, "application/pdf"));

    BoundStore store;
    FetchProbe probe;
    store.fetchFile(site.url(QStringLiteral("/b.pdf")), QStringLiteral("9"), probe.done());
    QTRY_COMPARE(probe.calls, 1);
    QCOMPARE(probe.path, store.cachedFilePath(QStringLiteral("9")));
    QCOMPARE(readBytes(probe.path), bytes);
    // The files asked for, in order. Qt may write a GET again on a fresh connection when the
    // one it used closes, so the same file can arrive twice.
    QStringList fetched;
    for (const FakeRequest &request : site.requests()) {
        QCOMPARE(request.method, QByteArray("GET"));
        if (!fetched.contains(request.path))
            fetched.append(request.path);
    }
    QCOMPARE(fetched, (QStringList{QStringLiteral("/b.pdf"), QStringLiteral("/moved/b.pdf")}));
}

// Rows for reading a Content-Length value. Along a redirect the values can arrive joined by
// commas, and the last one belongs to the reply whose body is saved. -1 stands for a length that
// is not known, as distinct from 0, a body that is empty.
void TestStore::announcedLengths_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("length");
    QTest::newRow("one value") << QByteArray("5000") << qint64(5000);
    QTest::newRow("spaces around it") << QByteArray(" 12 ") << qint64(12);
    QTest::newRow("nothing to come") << QByteArray("0") << qint64(0);
    // A redirect's empty body first, then the final reply's.
    QTest::newRow("joined along a redirect") << QByteArray("0, 5000") << qint64(5000);
    QTest::newRow("two redirects") << QByteArray("0, 0,5000") << qint64(5000);
    QTest::newRow("not a number") << QByteArray("lots") << qint64(-1);
    // The part after the last comma is blank, so the result is -1. Falling back to the 5000 before
    // it would take the length of an earlier reply for that of the final one.
    QTest::newRow("the last one is unreadable") << QByteArray("5000, ") << qint64(-1);
    QTest::newRow("negative") << QByteArray("-1") << qint64(-1);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
}

void TestStore::announcedLengths()
{
    QFETCH(QByteArray, header);
    QFETCH(qint64, length);
    QCOMPARE(announcedLength(header), length);
}

void TestStore::fetchFailureLeavesNoFile_data()
{
    QTest::addColumn<FakeReply>("reply");
    // The test waits 15 seconds for an answer, while most rows set a time-out of 30. Those rows
    // must therefore fail for the reason they name; a fetch that just sat there until its time-out
    // would miss the wait.
    QTest::addColumn<int>("timeoutMs");

    const QByteArray bytes = pictureBytes(20000);
    QTest::newRow("HTTP 404") << FakeReply::raw(404, "<h1>not here</h1>") << 30000;
    QTest::newRow("HTTP 500") << FakeReply::raw(500, "oops") << 30000;
    QTest::newRow("dropped connection") << FakeReply::dropped() << 30000;
    // The connection ends early with status 200 and some valid bytes already received, so a short
    // body has to be recognised by its length.
    QTest::newRow("body shorter than Content-Length") << FakeReply::file(bytes).truncatedTo(9000) << 30000;
    QTest::newRow("body cut off after no bytes") << FakeReply::file(bytes).truncatedTo(0) << 30000;
    QTest::newRow("final 3xx that is no redirect") << FakeReply::raw(300, "pick one") << 30000;
    QTest::newRow("redirect without a Location") << FakeReply::raw(302, "moved") << 30000;
    QTest::newRow("redirect to file:") << FakeReply::redirect(302, "file:///etc/passwd") << 30000;
    QTest::newRow("redirect to ftp:") << FakeReply::redirect(301, "ftp://127.0.0.1:9/a.png") << 30000;
    // The address redirects to itself, so the fetch ends only if redirects are counted.
    QTest::newRow("redirect loop") << FakeReply::redirect(302, "/a.png") << 30000;
    // The shortened time-out is what makes this row end well within the wait below.
    QTest::newRow("site never answers") << FakeReply::hanging() << 300;
}

void TestStore::fetchFailureLeavesNoFile()
{
    QFETCH(FakeReply, reply);
    QFETCH(int, timeoutMs);
    // The time-out is a global setting. The rollback restores it at the end of each row, also when
    // a check fails and returns early, so the 300 ms of one row do not reach other tests.
    QScopedValueRollback<int> timeout(CsStoreTuning::downloadTimeoutMs, timeoutMs);

    FakeSite site;
    site.setReply(QStringLiteral("/a.png"), reply);
    BoundStore store;
    const QString key = QStringLiteral("4242");
    FetchProbe probe;
    store.fetchFile(site.url(QStringLiteral("/a.png")), key, probe.done());
    QCOMPARE(probe.calls, 0);
    // A redirect loop is fifty requests; under Wine on a busy machine they take seconds.
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls, 1, 15000);
    QVERIFY(probe.onGuiThread);
    QCOMPARE(probe.path, QString());
    // At least one and not exactly one, because a redirect loop asks many times.
    QVERIFY(site.requestCount() >= 1);
    QCOMPARE(site.request(0).path, QStringLiteral("/a.png"));
    QCoreApplication::processEvents();
    QCOMPARE(probe.calls, 1);
    QVERIFY(!store.hasCachedFile(key));
    // The listing includes hidden files, so partly downloaded data under a temporary name would
    // fail here, although hasCachedFile would not notice it.
    QCOMPARE(entriesOf(store.rootPath() + QStringLiteral("/files")), QStringList());
}

void TestStore::fetchWithoutAnEndIsEnded_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<qint64>("siteLimit");
    QTest::addColumn<int>("totalMs");
    constexpr qint64 kMega = 1024 * 1024;
    // Only the trickle is left to the total time: the others must end by their size.
    QTest::newRow("endless, past the site's limit") << FakeReply::endless(64 * 1024) << 2 * kMega << 60000;
    // A site limit of 0 means that the site has set none; then the general limit applies, which
    // the test lowers to 3 MiB.
    QTest::newRow("endless, past the cap without a site limit") << FakeReply::endless(64 * 1024) << qint64(0) << 60000;
    QTest::newRow("announcing more than the site's limit")
        << FakeReply::endless(64 * 1024, 0, 1024 * kMega) << 2 * kMega << 60000;
    // A byte at a time does not come near 2 MiB within the second it is given, and the steady
    // bytes keep the connection from being idle. Only the limit on the total time can end it.
    QTest::newRow("trickling a byte at a time") << FakeReply::endless(1, 20) << 2 * kMega << 1000;
}

// The wait below is 10 seconds and the rows meant to end by size have 60 seconds in total, so a
// size limit that does not work shows as a missed wait.
void TestStore::fetchWithoutAnEndIsEnded()
{
    QFETCH(FakeReply, reply);
    QFETCH(qint64, siteLimit);
    QFETCH(int, totalMs);
    // Small limits let the endless replies reach them quickly. Both settings are global and are
    // restored when the row ends.
    QScopedValueRollback<qint64> cap(CsStoreTuning::defaultDownloadLimit, 3 * 1024 * 1024);
    QScopedValueRollback<int> total(CsStoreTuning::downloadTotalMs, totalMs);
    FakeSite site;
    site.setReply(QStringLiteral("/big.bin"), reply);
    BoundStore store;
    store.setDownloadLimit(siteLimit);
    QSignalSpy written(&store, &CsStore::fileWritten);
    const QString key = QStringLiteral("88");
    FetchProbe probe;
    store.fetchFile(site.url(QStringLiteral("/big.bin")), key, probe.done());
    // The idle time-out never ends these.
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls, 1, 10000);
    QCOMPARE(probe.path, QString());
    QVERIFY(!store.hasCachedFile(key));
    QCOMPARE(entriesOf(store.rootPath() + QStringLiteral("/files")), QStringList());
    // A download that was ended must not be reported as a written file, as a listener would then
    // look for one that does not exist.
    QVERIFY(written.isEmpty());
}

void TestStore::fetchWithFullDiskLeavesNoFile()
{
#ifdef Q_OS_UNIX
    FakeSite site;
    const QByteArray bytes = pictureBytes(100000);
    site.setReply(QStringLiteral("/big.bin"), FakeReply::file(bytes));
    BoundStore store;
    const QString key = QStringLiteral("77");
    FetchProbe probe;
    {
        FileSizeCap cap(4096);
        QVERIFY(cap.active());
        store.fetchFile(site.url(QStringLiteral("/big.bin")), key, probe.done());
        // Waiting inside the block keeps the cap in force until the download is over; the 100000
        // bytes cannot be written under a limit of 4096.
        QTRY_COMPARE(probe.calls, 1);
    }
    QCOMPARE(probe.path, QString());
    // The site was asked once: a failure to write locally does not make the store download the
    // file again by itself.
    QCOMPARE(site.requestCount(), 1);
    QVERIFY(!store.hasCachedFile(key));
    QCOMPARE(entriesOf(store.rootPath() + QStringLiteral("/files")), QStringList());

    // With room again the same fetch lands whole.
    FetchProbe retry;
    // The failure must not be remembered for the key, so a later request starts afresh.
    store.fetchFile(site.url(QStringLiteral("/big.bin")), key, retry.done());
    QTRY_COMPARE(retry.calls, 1);
    QCOMPARE(readBytes(retry.path), bytes);
#else
    QSKIP("needs a file-size limit to make a write fail");
#endif
}

void TestStore::safeFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::newRow("plain") << QStringLiteral("报价单.pdf") << QStringLiteral("报价单.pdf");
    // Slashes become underscores, which gives ".._.._etc_passwd", and the leading dots are then
    // removed. What remains is "_.._etc_passwd", a single name without a path.
    QTest::newRow("a path is one name") << QStringLiteral("../../etc/passwd") << QStringLiteral("_.._etc_passwd");
    QTest::newRow("backslashes and drive") << QStringLiteral("C:\\x\\y.txt") << QStringLiteral("C__x_y.txt");
    QTest::newRow("characters Windows refuses")
        << QStringLiteral("a<b>c:d\"e|f?g*.txt") << QStringLiteral("a_b_c_d_e_f_g_.txt");
    QTest::newRow("control characters") << QStringLiteral("a\nb\tc.txt") << QStringLiteral("a_b_c.txt");
    QTest::newRow("hidden file") << QStringLiteral(".bashrc") << QStringLiteral("bashrc");
    QTest::newRow("trailing dots and spaces") << QStringLiteral("report. . ") << QStringLiteral("report");
    // Windows reserves CON and similar names for devices, even with an extension behind them, so
    // the name needs a prefix.
    QTest::newRow("a device name") << QStringLiteral("CON.txt") << QStringLiteral("_CON.txt");
    // Removing the dots leaves nothing, and an empty name could not be created; "file" stands in
    // for it.
    QTest::newRow("nothing left") << QStringLiteral("...") << QStringLiteral("file");
    QTest::newRow("empty") << QString() << QStringLiteral("file");
    // The result has 115 + 5 = 120 characters. The base name is shortened and not the end, because
    // the extension decides which program opens the file.
    QTest::newRow("too long keeps its extension") << QString(200, QLatin1Char('x')) + QStringLiteral(".xlsx")
                                                  << QString(115, QLatin1Char('x')) + QStringLiteral(".xlsx");
}

void TestStore::safeFileNames()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(safeFileName(name), safe);
}

// Cached files are named by digest and have no extension, so a copy with the real name is made for
// opening them. The name comes from the message and is cleaned first: "../报价单.pdf" becomes
// "_报价单.pdf".
void TestStore::openableCopyCarriesTheRealName()
{
    BoundStore store;
    const QString cached = store.cachedFilePath(QStringLiteral("77"));
    QVERIFY(writeFile(cached, "contents"));
    const QString copy = CsStore::openableCopy(cached, QStringLiteral("../报价单.pdf"));
    QVERIFY(!copy.isEmpty());
    QCOMPARE(QFileInfo(copy).fileName(), QStringLiteral("_报价单.pdf"));
    // The copy lies in a folder of its own below files/named, not in named itself. This is what
    // lets two files with the same name exist side by side.
    QVERIFY(QFileInfo(copy).absolutePath().startsWith(QFileInfo(cached).absolutePath() + QStringLiteral("/named/")));
    QCOMPARE(readFile(copy), QByteArray("contents"));
    // Another file of the same name lands in a folder of its own.
    const QString other = store.cachedFilePath(QStringLiteral("78"));
    QVERIFY(writeFile(other, "other"));
    const QString otherCopy = CsStore::openableCopy(other, QStringLiteral("../报价单.pdf"));
    QVERIFY(otherCopy != copy);
    QCOMPARE(readFile(otherCopy), QByteArray("other"));
    QCOMPARE(readFile(copy), QByteArray("contents"));
    // Asked again: the same copy, not a new one.
    QCOMPARE(CsStore::openableCopy(cached, QStringLiteral("../报价单.pdf")), copy);
    // No file is cached under this key, so there is nothing to copy and the result is an empty
    // path.
    QCOMPARE(CsStore::openableCopy(store.cachedFilePath(QStringLiteral("79")), QStringLiteral("x.pdf")), QString());
}

// Because the class with Q_OBJECT is declared in a .cpp file, the code that moc generates for it
// has to be included at the end; without it the program does not link.
CS_TEST_MAIN(TestStore)
#include "tst_store.moc"

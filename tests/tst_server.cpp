// The reference site's own rules, checked against the real korvanesti-site program.
#include "support/loopback.h"
#include "support/sitefixture.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <chrono>
#include <httplib.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads the ids from an agent poll in the order the site lists them. A reply without "sessions"
// gives an empty list, because Qt turns a missing value into an empty array, so "not in the list"
// also holds for a refused poll. Tests that rely on absence pair it with a check that something
// else is present.
QList<int> sessionIds(const SiteReply &poll)
{
    QList<int> ids;
    for (const auto &v : poll.data().value(QStringLiteral("sessions")).toArray())
        ids << v.toObject().value(QStringLiteral("id")).toInt();
    return ids;
}

// Gives the poll's entry for one session, or an empty object when the poll does not list it. From
// an empty object "unread" reads as 0 and "last_msg" as "", so a test expecting those two values
// needs another field to prove that the entry was there.
QJsonObject sessionOf(const SiteReply &poll, int sid)
{
    for (const auto &v : poll.data().value(QStringLiteral("sessions")).toArray())
        if (v.toObject().value(QStringLiteral("id")).toInt() == sid)
            return v.toObject();
    return {};
}

// Keeps the order of the array, so comparing two lists checks the order of the messages as well as
// their ids. The ids go through double because QJsonValue::toInt() stops at 32 bits, while a
// double holds whole numbers exactly up to 2^53.
QList<qint64> messageIds(const QJsonArray &messages)
{
    QList<qint64> ids;
    for (const auto &v : messages)
        ids << static_cast<qint64>(v.toObject().value(QStringLiteral("id")).toDouble());
    return ids;
}

// Rows of a table of the site's database, read beside the running site.
int rowsIn(const QString &dbPath, const char *table)
{
    // A second connection to the file the site has open. It sees what the site has committed,
    // including rows that a poll would not show, such as a session without an agent.
    site::Connection db(dbPath.toStdString());
    // SQL takes no bound parameter in place of a table name, so the name is joined into the
    // statement. The callers pass literals.
    site::Statement q(db, (std::string("SELECT COUNT(*) FROM ") + table).c_str());
    // -1 stands for a count that gave no row, so it cannot be confused with the 0 of an empty
    // table.
    return q.step() ? int(q.i64(0)) : -1;
}

// Files in the upload folder, hidden temporary ones included.
QStringList storedFiles(const QString &dir)
{
    // A folder that does not exist gives an empty list, so "nothing was stored" can be checked
    // whether or not the folder has been made yet.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Black-box tests: each one starts the site program through SiteFixture, acts as visitor and agent
// over HTTP, and judges the JSON envelope by "code" (0 is success), "msg" and "data". Some tests
// also open the site's database file or its upload folder, to prove that a refusal left nothing
// behind. Qt Test runs a slot once for each row of its _data partner, with init() before and
// cleanup() after, so no row sees the sessions, messages or agents of another.
class TestServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void siteFilesAreOwnerOnly();

    void assignment_data();
    void assignment();
    void waitingSessionGoesToAgentComingOnline();
    void absentAgentGetsNoSessions();
    void greetingOnAssignment_data();
    void greetingOnAssignment();
    void assignedOnceTheVisitorWrites_data();
    void assignedOnceTheVisitorWrites();
    void silentSessionEndedByTheNextStart_data();
    void silentSessionEndedByTheNextStart();
    void unread_data();
    void unread();
    void cursorAcrossPolls();
    void pollBeyondItsLimitContinues();
    void visitorIsolation_data();
    void visitorIsolation();
    void visitorCannotReachAnotherSession();
    void agentIsolation_data();
    void agentIsolation();
    void oversizedUpload_data();
    void oversizedUpload();
    void longTextMessage();
    void oversizedFormBody();
    void formBodies_data();
    void formBodies();
    void maxUploadOption_data();
    void maxUploadOption();
    void uploadStoredUnderIdAndServed();
    void fileOfAnotherSessionRefused();
    void typingShownUntilStoppedOrExpired();
    void closeSessionEndsItForBoth();
    void deleteMessage();
    void agentStatusForms();
    void greetingReported_data();
    void greetingReported();
    void envelopeErrors_data();
    void envelopeErrors();
    void keysStoredAsDigestsOnly();
    void removeAgentRequeuesSessions();
    void demoDatabase();
    void demoKeyFromAFile();
    void databaseOfThePreviousVersion();
    void secondServerOnTheSamePortFails();
    void slowClientsLeavePollsAnswered();
    void slowSteadyUploadIsTaken();
    void visitorFloodsRefused_data();
    void visitorFloodsRefused();
    void visitorPageAndEmoji();
    void pageShowsTextAsText();

private:
    // Returns false rather than failing the test itself, because a QVERIFY in a helper would only
    // return from the helper. Callers wrap it in QVERIFY.
    bool startSite(const QStringList &args = {});
    SiteReply poll(const QString &key, qint64 after = 0) const;
    QString startVisitor(const QString &name, int *sid = nullptr) const;
    qint64 visitorSay(const QString &token, const QString &text) const;
    qint64 agentSay(const QString &key, int sid, const QString &text) const;
    void setStatus(const QString &key, int status) const;

    // Made in init() for one test row and dropped in cleanup(). The helpers can be const although
    // they change the site's state, since a const unique_ptr still hands out a non-const pointer.
    std::unique_ptr<SiteFixture> m_site;
};

void TestServer::init()
{
    // An empty program path means the build left the server out. Skipping in init() keeps the test
    // body from running, so the bodies can use m_site without checking it.
    if (QString::fromUtf8(CS_SITE_PROGRAM).isEmpty())
        QSKIP("korvanesti-site is not built (CS_BUILD_SERVER=OFF)");
    m_site = std::make_unique<SiteFixture>(QString::fromUtf8(CS_SITE_PROGRAM));
}

void TestServer::cleanup()
{
    // Runs also after a QVERIFY has left the test body early, so the bodies need no teardown of
    // their own for the fixture.
    m_site.reset();
}

bool TestServer::startSite(const QStringList &args)
{
    // The fixture keeps the reason for a failed start. It is printed here because
    // QVERIFY(startSite()) on its own would report no more than a false value.
    const bool ok = m_site->start(args);
    if (!ok)
        qWarning("site did not start: %s", qPrintable(m_site->error()));
    return ok;
}

// Prepares a folder, an upload and a database with wide modes, then starts the site on them and
// expects 0700 for the folder and 0600 for the files. That covers both what was there before the
// start and what the site creates afterwards.
void TestServer::siteFilesAreOwnerOnly()
{
    // The mask 07777 keeps the permission bits together with setuid, setgid and sticky, so a stray
    // special bit fails the comparison too. -1 equals no mode, so a file that cannot be examined
    // fails as well.
    const auto modeOf = [](const QString &path) {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QString db = m_site->dbPath();
    const QString files = m_site->filesDir();
    // What an older run left open to everyone, under the umask most systems start with.
    const mode_t oldMask = ::umask(022);
    // The umask belongs to the whole process, so it has to be put back even when a QVERIFY returns
    // early. Programs started from here inherit it: under 022 a file created with 0666 ends up as
    // 0644, so owner-only modes have to come from the site and not from its surroundings.
    auto back = qScopeGuard([oldMask] { ::umask(oldMask); });
    QVERIFY(QDir().mkpath(files));
    QVERIFY(writeFile(files + QStringLiteral("/old-upload"), "old upload"));
    // SQLite takes a file of length zero as a new, empty database, so the site can start on this
    // one and has to narrow its mode.
    QVERIFY(writeFile(db, QByteArray()));
    // The modes are set explicitly, so the starting point does not depend on how mkpath and
    // writeFile create things.
    for (const auto &[path, mode] :
         {std::pair<QString, int>{files, 0755}, {files + QStringLiteral("/old-upload"), 0644}, {db, 0644}})
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);

    QVERIFY(startSite());
    const QString token = m_site->visitorStart(QStringLiteral("v")).data().value(QStringLiteral("token")).toString();
    QVERIFY(!token.isEmpty());
    // The upload puts a file made by the running site next to "old-upload", so the loop below
    // covers an old and a new file.
    QCOMPARE(m_site->visitorUpload(token, QStringLiteral("p.png"), pngBytes()).code(), 0);
    const QStringList uploads = QDir(files).entryList(QDir::Files | QDir::Hidden);
    // At least two entries, the old upload and the new one. With fewer, the loop over the modes
    // could pass without having looked at both kinds.
    QVERIFY2(uploads.size() >= 2, qPrintable(uploads.join(QLatin1Char(' ')) + QStringLiteral(" in ") + files));
    QCOMPARE(modeOf(files), 0700);
    for (const QString &name : uploads)
        QVERIFY2(modeOf(files + QLatin1Char('/') + name) == 0600, qPrintable(name));
    // The empty suffix is the database itself, which must exist. SQLite adds "-wal" and "-shm"
    // while a write-ahead database is in use and gives them the mode of the database file, so a
    // database narrowed too late would show here.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (suffix.isEmpty() || QFileInfo::exists(db + suffix))
            QVERIFY2(modeOf(db + suffix) == 0600, qPrintable(suffix));
    }
    // Proves that the loop above really met a write-ahead log and did not skip it as absent.
    QVERIFY(QFileInfo::exists(db + QStringLiteral("-wal")));
}

// Polls as an agent. A poll has effects besides reading: it counts as a sign that the agent is
// present, and an online agent takes waiting visitors with it, so the place of a poll in a test
// matters. With after = 0 it asks for the messages of the agent's open sessions from the
// beginning.
SiteReply TestServer::poll(const QString &key, qint64 after) const
{
    return m_site->apiGet({{QStringLiteral("action"), QStringLiteral("agent_poll")},
                           {QStringLiteral("key"), key},
                           {QStringLiteral("after"), QString::number(after)}});
}

// Starts a session without writing in it, so no agent gets it yet; visitorSay() or an upload does
// that. Tests that want a session already written in use SiteFixture::startChat() instead. On a
// refusal the token is empty and the id 0.
QString TestServer::startVisitor(const QString &name, int *sid) const
{
    const SiteReply r = m_site->visitorStart(name);
    if (sid)
        *sid = r.data().value(QStringLiteral("session_id")).toInt();
    return r.data().value(QStringLiteral("token")).toString();
}

// Gives the id of the new message, or 0 when the site refused it, because a refusal carries no
// "message_id". Tests that depend on the message check for a value above 0.
qint64 TestServer::visitorSay(const QString &token, const QString &text) const
{
    const SiteReply r = m_site->visitorSend(token, {{QStringLiteral("content"), text}});
    return static_cast<qint64>(r.data().value(QStringLiteral("message_id")).toDouble());
}

// The agent's counterpart of visitorSay(), also 0 on a refusal. The session must be open and
// assigned to this agent, which takes a first message from the visitor.
qint64 TestServer::agentSay(const QString &key, int sid, const QString &text) const
{
    const SiteReply r = m_site->api({{QStringLiteral("action"), QStringLiteral("agent_send")},
                                     {QStringLiteral("key"), key},
                                     {QStringLiteral("session_id"), QString::number(sid)},
                                     {QStringLiteral("type"), QStringLiteral("text")},
                                     {QStringLiteral("content"), text}});
    return static_cast<qint64>(r.data().value(QStringLiteral("message_id")).toDouble());
}

// Sets 1 for online, 2 for busy or 3 for away. The empty greeting sent along clears the one the
// agent had, so a test that needs a greeting sets it afterwards through goOnline(). The reply is
// not looked at; the tests see the effect in what follows.
void TestServer::setStatus(const QString &key, int status) const
{
    m_site->api({{QStringLiteral("action"), QStringLiteral("agent_status")},
                 {QStringLiteral("key"), key},
                 {QStringLiteral("work_status"), QString::number(status)},
                 {QStringLiteral("greeting"), QString()}});
}

// --- assignment ---

void TestServer::assignment_data()
{
    // Work status of each agent when the visitor arrives, and the number of sessions each already
    // has open. "expected" names the agent that gets the visitor, and is empty when the visitor
    // has to wait.
    QTest::addColumn<int>("statusA");
    QTest::addColumn<int>("statusB");
    QTest::addColumn<int>("openA");
    QTest::addColumn<int>("openB");
    QTest::addColumn<QString>("expected");

    QTest::newRow("online gets it, busy does not") << 1 << 2 << 0 << 0 << QStringLiteral("a");
    QTest::newRow("busy first agent, online second") << 2 << 1 << 0 << 0 << QStringLiteral("b");
    // Status counts before load: a has 3 open sessions and b none, yet b is busy, so a still gets
    // the visitor.
    QTest::newRow("online with more sessions beats idle busy") << 1 << 2 << 3 << 0 << QStringLiteral("a");
    // Both are online with 2 against 1 open sessions, so the visitor goes to b although a was
    // created first.
    QTest::newRow("two online: fewer open sessions wins") << 1 << 1 << 2 << 1 << QStringLiteral("b");
    // With one open session each, load does not decide, and the agent created first gets the
    // visitor.
    QTest::newRow("two online, equal load: first created") << 1 << 1 << 1 << 1 << QStringLiteral("a");
    QTest::newRow("busy and away: the visitor waits") << 2 << 3 << 0 << 0 << QString();
    // a already has an open session here, which gives it no claim on a new visitor while it is
    // away.
    QTest::newRow("both away: the visitor waits") << 3 << 3 << 1 << 0 << QString();
}

void TestServer::assignment()
{
    QFETCH(int, statusA);
    QFETCH(int, statusB);
    QFETCH(int, openA);
    QFETCH(int, openB);
    QFETCH(QString, expected);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    const QString b = m_site->addAgent(QStringLiteral("b"));

    // Load each agent with its open sessions while the other one is busy.
    setStatus(b, 2);
    // With b busy, a is the one agent that can be given visitors, so these openA chats land there
    // whatever the load rule says.
    m_site->goOnline(a);
    for (int i = 0; i < openA; ++i)
        m_site->startChat(QStringLiteral("preA%1").arg(i));
    // a becomes busy before b goes online. The other way round, b's visitors could still be given
    // to a.
    setStatus(a, 2);
    m_site->goOnline(b);
    for (int i = 0; i < openB; ++i)
        m_site->startChat(QStringLiteral("preB%1").arg(i));
    // Checks the starting load before the real case begins. If the preparation had spread the
    // chats differently, the result below would say nothing about the rule.
    QCOMPARE(sessionIds(poll(a)).size(), openA);
    QCOMPARE(sessionIds(poll(b)).size(), openB);

    // No visitor is waiting at this point, so the moment between the two calls, when one status is
    // new and the other old, cannot move a session.
    setStatus(a, statusA);
    setStatus(b, statusB);
    const VisitorChat chat = m_site->startChat(u8("新访客"));
    const int sid = chat.sessionId;
    const QString token = chat.token;
    QVERIFY(sid > 0);
    QVERIFY(chat.firstMessage > 0);

    // Both agents are polled and both answers compared, so a visitor shown to both of them, or to
    // the wrong one, fails.
    const bool inA = sessionIds(poll(a)).contains(sid);
    const bool inB = sessionIds(poll(b)).contains(sid);
    QCOMPARE(inA, expected == QLatin1String("a"));
    QCOMPARE(inB, expected == QLatin1String("b"));
    // Tells a visitor who waits from one who is lost: in neither agent's list, the session still
    // has to report "waiting".
    const QString state = m_site->visitorPoll(token).data().value(QStringLiteral("state")).toString();
    QCOMPARE(state, expected.isEmpty() ? QStringLiteral("waiting") : QStringLiteral("open"));
}

void TestServer::waitingSessionGoesToAgentComingOnline()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"), u8("小安"));
    // Away before the visitor arrives, so the session has to wait although an agent exists.
    setStatus(a, 3);
    int sid = 0;
    const QString token = startVisitor(u8("早到的访客"), &sid);
    visitorSay(token, u8("有人吗？"));
    QVERIFY(sessionIds(poll(a)).isEmpty());
    QCOMPARE(m_site->visitorPoll(token).data().value(QStringLiteral("state")).toString(), QStringLiteral("waiting"));

    // Going online is what hands over the waiting session and posts the greeting. The poll after
    // it already finds both.
    m_site->goOnline(a, u8("您好，我是小安"));
    const SiteReply p = poll(a);
    QCOMPARE(sessionIds(p), QList<int>{sid});
    // The visitor wrote before the greeting; the greeting is not the agent reading it.
    QCOMPARE(sessionOf(p, sid).value(QStringLiteral("unread")).toInt(), 1);
    const SiteReply v = m_site->visitorPoll(token);
    QCOMPARE(v.data().value(QStringLiteral("state")).toString(), QStringLiteral("open"));
    QCOMPARE(v.data().value(QStringLiteral("agent_nickname")).toString(), u8("小安"));
    const QJsonArray messages = v.data().value(QStringLiteral("messages")).toArray();
    // The visitor's question comes first and the greeting second, so the greeting is at index 1.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(1).toObject().value(QStringLiteral("content")).toString(), u8("您好，我是小安"));
    QCOMPARE(messages.at(1).toObject().value(QStringLiteral("sender")).toString(), QStringLiteral("agent"));
}

void TestServer::absentAgentGetsNoSessions()
{
    // A presence window of 300 ms instead of the default keeps the wait for the agent to count as
    // absent short.
    QVERIFY(startSite({QStringLiteral("--presence-ms"), QStringLiteral("300")}));
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    // The control case: just after going online the agent is present and gets its visitor at once,
    // so the later waiting is due to the pause and not to the setup.
    const int first = m_site->startChat(QStringLiteral("v0")).sessionId;
    QVERIFY(sessionIds(poll(a)).contains(first));

    // Work status 1 but no request for longer than the presence window: a new visitor who has
    // written waits.
    int waitingSid = 0;
    // Starts a new visitor on each try, because one that was assigned while the agent still
    // counted as present stays assigned. The visitor's own poll is no sign of life from the agent,
    // so the window can run out between tries. The macro below may evaluate this once more after
    // it first holds, so waitingSid is that of the latest visitor.
    auto newVisitorWaits = [&] {
        const VisitorChat chat = m_site->startChat(QStringLiteral("later"));
        waitingSid = chat.sessionId;
        return chat.firstMessage > 0 &&
               m_site->visitorPoll(chat.token).data().value(QStringLiteral("state")).toString() ==
                   QLatin1String("waiting");
    };
    QTRY_VERIFY_WITH_TIMEOUT(newVisitorWaits(), 5000);
    // The agent's next poll makes it present again and takes the waiting visitor.
    QVERIFY(sessionIds(poll(a)).contains(waitingSid));
}

void TestServer::greetingOnAssignment_data()
{
    // A greeting of spaces is a row of its own besides the empty one, because it would pass a
    // plain test for emptiness and post a bubble without text.
    QTest::addColumn<QString>("greeting");
    QTest::addColumn<bool>("posted");
    QTest::newRow("greeting with emoji is posted") << u8("您好，欢迎光临[微笑]") << true;
    QTest::newRow("empty greeting posts nothing") << QString() << false;
    QTest::newRow("blank greeting posts nothing") << QStringLiteral("   ") << false;
}

void TestServer::greetingOnAssignment()
{
    QFETCH(QString, greeting);
    QFETCH(bool, posted);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a, greeting);
    // Assigned on the visitor's first message, so the greeting answers it.
    const VisitorChat chat = m_site->startChat(u8("访客甲"), u8("在吗？"));
    const int sid = chat.sessionId;

    // The visitor and the agent are polled separately and have to agree on the number of messages,
    // on their order and on the greeting's id.
    const QJsonArray seen = m_site->visitorPoll(chat.token).data().value(QStringLiteral("messages")).toArray();
    const SiteReply p = poll(a);
    const QJsonArray agentSees = p.data().value(QStringLiteral("messages")).toArray();
    // value(0) gives 0 on an empty list where at(0) would assert, so a missing message is reported
    // as a failed comparison.
    QCOMPARE(messageIds(seen).value(0), chat.firstMessage);
    QCOMPARE(messageIds(agentSees).value(0), chat.firstMessage);
    QCOMPARE(seen.size(), posted ? 2 : 1);
    QCOMPARE(agentSees.size(), posted ? 2 : 1);
    if (posted) {
        const QJsonObject m = seen.at(1).toObject();
        QCOMPARE(m.value(QStringLiteral("sender")).toString(), QStringLiteral("agent"));
        QCOMPARE(m.value(QStringLiteral("type")).toString(), QStringLiteral("text"));
        QCOMPARE(m.value(QStringLiteral("content")).toString(), greeting);
        const QJsonObject a1 = agentSees.at(1).toObject();
        // The agent's messages name their session, because one poll mixes those of several
        // sessions.
        QCOMPARE(a1.value(QStringLiteral("session_id")).toInt(), sid);
        QCOMPARE(a1.value(QStringLiteral("id")).toInt(), m.value(QStringLiteral("id")).toInt());
        // The summary treats the greeting in two ways: it is the last message shown in the list,
        // yet it does not count as the agent's answer, so "unread" stays at 1.
        QCOMPARE(sessionOf(p, sid).value(QStringLiteral("last_msg")).toString(), greeting);
    } else {
        QCOMPARE(sessionOf(p, sid).value(QStringLiteral("last_msg")).toString(), u8("在吗？"));
    }
    // The greeting is not the agent reading the visitor's question.
    QCOMPARE(sessionOf(p, sid).value(QStringLiteral("unread")).toInt(), 1);
}

void TestServer::assignedOnceTheVisitorWrites_data()
{
    // How the visitor first writes: "text", "picture" or "file" (uploads), or "blank", a text the
    // site refuses.
    QTest::addColumn<QString>("first");
    // Whether that first step hands the session to an agent. A refused text must not, although a
    // request did arrive.
    QTest::addColumn<bool>("assigned");
    QTest::newRow("a text") << QStringLiteral("text") << true;
    QTest::newRow("a picture") << QStringLiteral("picture") << true;
    QTest::newRow("a file") << QStringLiteral("file") << true;
    QTest::newRow("a blank text, refused") << QStringLiteral("blank") << false;
}

void TestServer::assignedOnceTheVisitorWrites()
{
    QFETCH(QString, first);
    QFETCH(bool, assigned);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"), u8("小安"));
    const QString b = m_site->addAgent(QStringLiteral("b"));
    m_site->goOnline(a, u8("您好，我是小安"));
    // Two agents are online, so the silent check covers both, and the assignment later has to pick
    // exactly one of them.
    m_site->goOnline(b, u8("您好"));
    int sid = 0;
    // startVisitor() and not startChat(), since the state between starting and writing is what is
    // examined first.
    const QString token = startVisitor(u8("沉默的访客"), &sid);
    QVERIFY(sid > 0);

    // Started but silent: on nobody's list, and nothing said to the visitor yet.
    QVERIFY(!sessionIds(poll(a)).contains(sid));
    QVERIFY(!sessionIds(poll(b)).contains(sid));
    // "waiting" with an empty nickname and no messages: with two agents online, the visitor still
    // learns of no agent before writing.
    SiteReply v = m_site->visitorPoll(token);
    QCOMPARE(v.data().value(QStringLiteral("state")).toString(), QStringLiteral("waiting"));
    QCOMPARE(v.data().value(QStringLiteral("agent_nickname")).toString(), QString());
    QVERIFY(v.data().value(QStringLiteral("messages")).toArray().isEmpty());

    // A visitor's upload posts its message in the same request, so the three ways to write give a
    // reply with a "message_id" of the same meaning. An agent's upload, in contrast, needs an
    // agent_send after it.
    SiteReply sent;
    if (first == QLatin1String("picture"))
        sent = m_site->visitorUpload(token, QStringLiteral("p.png"), pngBytes());
    else if (first == QLatin1String("file"))
        sent = m_site->visitorUpload(token, u8("报告.pdf"), "%PDF-1.4");
    else
        sent = m_site->visitorSend(token, {{QStringLiteral("content"),
                                            first == QLatin1String("blank") ? QStringLiteral("  ") : u8("在吗？")}});
    // 1005 is the refusal of a text without content; two spaces count as none.
    QCOMPARE(sent.code(), assigned ? 0 : 1005);

    // Both agents are free; the one created first takes it.
    const SiteReply p = poll(a);
    QCOMPARE(sessionIds(p).contains(sid), assigned);
    QVERIFY(!sessionIds(poll(b)).contains(sid));
    v = m_site->visitorPoll(token);
    QCOMPARE(v.data().value(QStringLiteral("state")).toString(),
             assigned ? QStringLiteral("open") : QStringLiteral("waiting"));
    // For the refused text the list has to be empty: neither the blank text nor a greeting was
    // posted.
    const QJsonArray messages = v.data().value(QStringLiteral("messages")).toArray();
    if (!assigned) {
        QVERIFY(messages.isEmpty());
        return;
    }
    QCOMPARE(v.data().value(QStringLiteral("agent_nickname")).toString(), u8("小安"));
    // The greeting answers the visitor's first message.
    const qint64 firstId = static_cast<qint64>(sent.data().value(QStringLiteral("message_id")).toDouble());
    QCOMPARE(messages.size(), 2);
    // The first message keeps its place before the greeting although both come out of the same
    // request.
    QCOMPARE(messageIds(messages).at(0), firstId);
    QCOMPARE(messages.at(0).toObject().value(QStringLiteral("sender")).toString(), QStringLiteral("visitor"));
    QCOMPARE(messages.at(1).toObject().value(QStringLiteral("sender")).toString(), QStringLiteral("agent"));
    QCOMPARE(messages.at(1).toObject().value(QStringLiteral("content")).toString(), u8("您好，我是小安"));
    QVERIFY(messageIds(messages).at(1) > firstId);
    // The agent's poll was taken before the visitor's, and both have to show the same two messages
    // in the same order.
    QCOMPARE(messageIds(p.data().value(QStringLiteral("messages")).toArray()), messageIds(messages));
    QCOMPARE(sessionOf(p, sid).value(QStringLiteral("unread")).toInt(), 1);
}

void TestServer::silentSessionEndedByTheNextStart_data()
{
    // "ageMinutes" is how long ago the first session is made to have started, "wrote" whether its
    // visitor has sent a text, and "ended" whether the next start closes it.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("ageMinutes");
    QTest::addColumn<bool>("wrote");
    QTest::addColumn<bool>("ended");
    // 31 and 29 minutes lie on the two sides of the default of 30, far enough from it that the run
    // time of the test cannot tip the result.
    QTest::newRow("silent past the default 30 minutes") << QStringList() << 31 << false << true;
    QTest::newRow("silent within the default 30 minutes") << QStringList() << 29 << false << false;
    QTest::newRow("silent past --silent-minutes 5")
        << QStringList{QStringLiteral("--silent-minutes"), QStringLiteral("5")} << 6 << false << true;
    // Four times the default expiry, but the visitor has written, and the expiry applies to silent
    // sessions.
    QTest::newRow("wrote, long past the expiry") << QStringList() << 120 << true << false;
}

// The first visitor's session is made older in the database, as if started that long ago. Nobody
// is online and only one session may wait, so the next visitor gets in only if the first one was
// ended rather than left waiting.
void TestServer::silentSessionEndedByTheNextStart()
{
    QFETCH(QStringList, args);
    QFETCH(int, ageMinutes);
    QFETCH(bool, wrote);
    QFETCH(bool, ended);
    QVERIFY(startSite(args + QStringList{QStringLiteral("--max-waiting"), QStringLiteral("1")}));
    const QString a = m_site->addAgent(QStringLiteral("a"));
    // The agent is away, so the visitor who writes also stays unassigned and keeps the single
    // waiting place.
    setStatus(a, 3);
    int sid = 0;
    const QString token = startVisitor(QStringLiteral("early"), &sid);
    if (wrote)
        QVERIFY(visitorSay(token, u8("有人吗？")) > 0);
    {
        // The block closes this connection before the site is asked again. The edit happens while
        // the site runs, so the site has to go by the stored time and not by a copy in memory.
        site::Connection db(m_site->dbPath().toStdString());
        site::Statement older(db, "UPDATE sessions SET created_at = created_at - ?1 WHERE id = ?2");
        // created_at counts seconds, so 31 minutes take 31 * 60 = 1860 off it. The casts bind both
        // values as 64-bit integers.
        older.bind(std::int64_t(ageMinutes) * 60, std::int64_t(sid)).run();
    }

    const SiteReply next = m_site->visitorStart(QStringLiteral("next"));
    // 5003 means that the one waiting place is taken, so the code tells directly whether the first
    // session still holds it.
    QCOMPARE(next.code(), ended ? 0 : 5003);
    QCOMPARE(m_site->visitorPoll(token).data().value(QStringLiteral("state")).toString(),
             ended ? QStringLiteral("closed") : QStringLiteral("waiting"));
    // An ended session answers its own token with "closed" and refuses further texts with 3002.
    if (ended) {
        QCOMPARE(m_site->visitorSend(token, {{QStringLiteral("content"), u8("还在吗？")}}).code(), 3002);
    } else if (wrote) {
        // Still a live conversation: the next agent online takes it.
        m_site->goOnline(a);
        QCOMPARE(sessionIds(poll(a)), QList<int>{sid});
    }
}

// --- unread and the cursor ---

void TestServer::unread_data()
{
    // "script" is played one letter at a time; "unread" and "lastMsg" are what the agent's poll
    // has to show at the end.
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("unread");
    QTest::addColumn<QString>("lastMsg");
    // v: the visitor writes, a: the agent answers, d: the agent deletes the visitor's last
    // message, x: the agent deletes its own last answer, i: the visitor sends a picture, f: the
    // visitor sends a file "报告.pdf". Texts are the letter and the step's number.
    QTest::newRow("just assigned: the first message") << QStringLiteral("v") << 1 << QStringLiteral("v0");
    QTest::newRow("two visitor messages") << QStringLiteral("vv") << 2 << QStringLiteral("v1");
    // v0, v1, then the answer a2: nothing is unread, and the agent's own text is the last one
    // shown.
    QTest::newRow("the agent's answer resets") << QStringLiteral("vva") << 0 << QStringLiteral("a2");
    // v0, a1, v2, v3: only the two messages after a1 count, and the last is v3.
    QTest::newRow("counted since the agent's last message") << QStringLiteral("vavv") << 2 << QStringLiteral("v3");
    // v0, v1, then v1 is deleted: one unread message remains, and the summary goes back to v0.
    QTest::newRow("a deleted message is not counted") << QStringLiteral("vvd") << 1 << QStringLiteral("v0");
    QTest::newRow("a picture counts and shows as [图片]") << QStringLiteral("vai") << 1 << u8("[图片]");
    QTest::newRow("a file shows its name") << QStringLiteral("vaf") << 1 << u8("[文件] 报告.pdf");
    // v0, v1, a2, then a2 is deleted. The summary falls back to v1, but "unread" stays 0: counting
    // since the last visible answer would bring both messages back as unread.
    QTest::newRow("a deleted answer still means the agent has read")
        << QStringLiteral("vvax") << 0 << QStringLiteral("v1");
    // v0, a1, a1 deleted, v3: the count starts after the deleted answer, so v3 alone is unread.
    // The text is v3 and not v1 because the number is the step, and a deletion takes a step too.
    QTest::newRow("written after a deleted answer") << QStringLiteral("vaxv") << 1 << QStringLiteral("v3");
    QTest::newRow("everything deleted") << QStringLiteral("vd") << 0 << QString();
}

void TestServer::unread()
{
    QFETCH(QString, script);
    QFETCH(int, unread);
    QFETCH(QString, lastMsg);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int sid = 0;
    // The session starts silent, so the first letter of a script has to be one with which the
    // visitor writes. Only then does the agent have a session to answer in or delete from.
    const QString token = startVisitor(QStringLiteral("v"), &sid);
    // The latest message of each side, kept as the targets of "d" and "x".
    qint64 lastVisitorMessage = 0;
    qint64 lastAgentMessage = 0;
    // Returns the reply's code, so the steps below can demand that the deletion really took place.
    auto remove = [&](qint64 messageId) {
        return m_site
            ->api({{QStringLiteral("action"), QStringLiteral("delete_message")},
                   {QStringLiteral("key"), a},
                   {QStringLiteral("session_id"), QString::number(sid)},
                   {QStringLiteral("message_id"), QString::number(messageId)}})
            .code();
    };
    for (int step = 0; step < script.size(); ++step) {
        // Letter and step number make each text unique within a script: "vva" sends "v0", "v1" and
        // "a2". That is how "lastMsg" can name one particular message.
        const QString text = script.at(step) + QString::number(step);
        switch (script.at(step).toLatin1()) {
        case 'v':
            lastVisitorMessage = visitorSay(token, text);
            QVERIFY(lastVisitorMessage > 0);
            break;
        case 'a':
            lastAgentMessage = agentSay(a, sid, text);
            QVERIFY(lastAgentMessage > 0);
            break;
        case 'd':
            QCOMPARE(remove(lastVisitorMessage), 0);
            break;
        case 'x':
            QCOMPARE(remove(lastAgentMessage), 0);
            break;
        case 'i':
            QCOMPARE(m_site->visitorUpload(token, QStringLiteral("p.png"), pngBytes()).code(), 0);
            break;
        case 'f':
            QCOMPARE(m_site->visitorUpload(token, u8("报告.pdf"), "%PDF-1.4").code(), 0);
            break;
        }
    }
    const QJsonObject session = sessionOf(poll(a), sid);
    QCOMPARE(session.value(QStringLiteral("unread")).toInt(), unread);
    QCOMPARE(session.value(QStringLiteral("last_msg")).toString(), lastMsg);
    // sessionOf() gives an empty object for a session that is not listed, and the row "everything
    // deleted" expects just what that would read as, 0 and "". The name proves that the entry
    // exists.
    QCOMPARE(session.value(QStringLiteral("visitor_name")).toString(), QStringLiteral("v"));
}

void TestServer::cursorAcrossPolls()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int s1 = 0, s2 = 0;
    const QString t1 = startVisitor(QStringLiteral("one"), &s1);
    const QString t2 = startVisitor(QStringLiteral("two"), &s2);
    const qint64 m1 = visitorSay(t1, QStringLiteral("first"));
    const qint64 m2 = visitorSay(t2, QStringLiteral("second"));
    const qint64 m3 = agentSay(a, s1, QStringLiteral("third"));
    // The ids of both sessions come from one rising sequence. That is what lets a single number
    // serve as the cursor for several sessions.
    QVERIFY(m1 < m2 && m2 < m3);

    // The cursor returned is the id of the last message delivered, and the messages of both
    // sessions come in id order, not grouped by session.
    const SiteReply first = poll(a, 0);
    QCOMPARE(messageIds(first.data().value(QStringLiteral("messages")).toArray()), (QList<qint64>{m1, m2, m3}));
    QCOMPARE(first.data().value(QStringLiteral("cursor")).toInt(), int(m3));

    // A poll without news gives the cursor back as it came. If it fell to 0, the agent's next poll
    // would fetch the whole conversation again.
    const SiteReply quiet = poll(a, m3);
    QVERIFY(quiet.data().value(QStringLiteral("messages")).toArray().isEmpty());
    QCOMPARE(quiet.data().value(QStringLiteral("cursor")).toInt(), int(m3));

    // Written after the cursor m3, so the next poll carries this one message and not the three
    // before it.
    const qint64 m4 = visitorSay(t2, QStringLiteral("fourth"));
    const SiteReply next = poll(a, m3);
    const QJsonArray messages = next.data().value(QStringLiteral("messages")).toArray();
    QCOMPARE(messageIds(messages), QList<qint64>{m4});
    QCOMPARE(messages.at(0).toObject().value(QStringLiteral("session_id")).toInt(), s2);
    QCOMPARE(next.data().value(QStringLiteral("cursor")).toInt(), int(m4));

    // A cursor from a database that had more messages than this one starts over.
    const SiteReply stale = poll(a, m4 + 1000);
    QCOMPARE(messageIds(stale.data().value(QStringLiteral("messages")).toArray()), (QList<qint64>{m1, m2, m3, m4}));

    // The visitor's own poll follows the same cursor rule, for its session only.
    const SiteReply v = m_site->visitorPoll(t1, m1);
    QCOMPARE(messageIds(v.data().value(QStringLiteral("messages")).toArray()), QList<qint64>{m3});
    QCOMPARE(v.data().value(QStringLiteral("cursor")).toInt(), int(m3));
}

void TestServer::pollBeyondItsLimitContinues()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int sid = 0;
    const QString token = startVisitor(QStringLiteral("chatty"), &sid);
    QList<qint64> sent;
    // More messages than one poll hands out. The ids the site returns are kept as the expected
    // result, in the order of sending.
    for (int i = 0; i < 520; ++i)
        sent << visitorSay(token, QStringLiteral("m%1").arg(i));

    QList<qint64> received;
    qint64 cursor = 0;
    int polls = 0;
    // Follows the cursor until a poll comes back empty. The bound of five ends the loop if the
    // cursor ever stopped moving forward.
    while (polls < 5) {
        const SiteReply p = poll(a, cursor);
        ++polls;
        const auto ids = messageIds(p.data().value(QStringLiteral("messages")).toArray());
        if (ids.isEmpty())
            break;
        received += ids;
        cursor = p.data().value(QStringLiteral("cursor")).toInt();
        // The cursor has to be the last id of this portion. The newest id in the database would
        // make the next poll skip what the portion left out.
        QCOMPARE(cursor, ids.last());
    }
    // Nothing lost, nothing twice and nothing out of order where one portion ends and the next
    // begins.
    QCOMPARE(received, sent);
    // Two polls with messages and the empty one that ends the loop, so the 520 messages did not
    // fit into a single reply.
    QCOMPARE(polls, 3);
}

// --- keeping visitors and agents apart ---

void TestServer::visitorIsolation_data()
{
    // The word selects the request to make. The ending "-none" sends it without a token, which has
    // a code of its own, 2100, apart from 2101 for a token the site does not know.
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("code");
    QTest::newRow("poll with a forged token") << QStringLiteral("poll") << 2101;
    QTest::newRow("send with a forged token") << QStringLiteral("send") << 2101;
    QTest::newRow("upload with a forged token") << QStringLiteral("upload") << 2101;
    QTest::newRow("poll without a token") << QStringLiteral("poll-none") << 2100;
    QTest::newRow("send without a token") << QStringLiteral("send-none") << 2100;
}

void TestServer::visitorIsolation()
{
    QFETCH(QString, request);
    QFETCH(int, code);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int sid = 0;
    const QString token = startVisitor(QStringLiteral("A"), &sid);
    // Checked first because changing one digit below proves little about a token short enough to
    // be guessed.
    QVERIFY(token.size() >= 32);
    visitorSay(token, QStringLiteral("secret of A"));

    // One hex digit off: a neighbour of a real token is no token.
    QString forged = token;
    // A final 0 becomes 1 and another digit becomes 0, so the result differs from the real token
    // while keeping its length and its hex form. The refusal then comes from the lookup and not
    // from a check of the form.
    forged[forged.size() - 1] = forged.endsWith(QLatin1Char('0')) ? QLatin1Char('1') : QLatin1Char('0');
    const QString used = request.endsWith(QLatin1String("-none")) ? QString() : forged;
    SiteReply r;
    if (request.startsWith(QLatin1String("poll")))
        r = m_site->visitorPoll(used);
    else if (request.startsWith(QLatin1String("send")))
        r = m_site->visitorSend(used, {{QStringLiteral("content"), QStringLiteral("intruder")}});
    else
        r = m_site->visitorUpload(used, QStringLiteral("x.png"), pngBytes());
    QCOMPARE(r.code(), code);
    QVERIFY(!r.msg().isEmpty());
    // Looks through the raw reply and not just its known fields, so the text would be noticed
    // wherever it appeared.
    QVERIFY(!r.body.contains("secret of A"));

    // Read as the agent, who sees the whole session: A's own message is the one entry, so neither
    // the forged text nor the forged upload was added.
    const QJsonArray history = m_site
                                   ->api({{QStringLiteral("action"), QStringLiteral("agent_history")},
                                          {QStringLiteral("key"), a},
                                          {QStringLiteral("session_id"), QString::number(sid)}})
                                   .data()
                                   .value(QStringLiteral("messages"))
                                   .toArray();
    QCOMPARE(history.size(), 1);
    QVERIFY(storedFiles(m_site->filesDir()).isEmpty());
}

void TestServer::visitorCannotReachAnotherSession()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int sidA = 0, sidB = 0;
    const QString tokenA = startVisitor(QStringLiteral("A"), &sidA);
    const QString tokenB = startVisitor(QStringLiteral("B"), &sidB);
    QVERIFY(tokenA != tokenB);
    // A's file gives an address that must not turn up in B's poll, and that is used further down
    // to try a wrong secret.
    const SiteReply upA = m_site->visitorUpload(tokenA, QStringLiteral("a.png"), pngBytes());
    QCOMPARE(upA.code(), 0);
    const QString urlA = upA.data().value(QStringLiteral("file")).toObject().value(QStringLiteral("url")).toString();

    // B names A's session; the token alone decides, so the message lands in B's session.
    const SiteReply sent = m_site->visitorSend(tokenB, {{QStringLiteral("content"), QStringLiteral("from B")},
                                                        {QStringLiteral("session_id"), QString::number(sidA)}});
    QCOMPARE(sent.code(), 0);
    // Both sides are read. B's text being absent from A's poll would also hold if it had been
    // dropped, so it has to appear in B's.
    const SiteReply pollA = m_site->visitorPoll(tokenA);
    const SiteReply pollB = m_site->visitorPoll(tokenB);
    QVERIFY(!pollA.body.contains("from B"));
    QVERIFY(pollB.body.contains("from B"));
    QVERIFY(!pollB.body.contains(urlA.toUtf8()));
    QCOMPARE(pollB.data().value(QStringLiteral("session_id")).toInt(), sidB);

    // A file address works only with its secret.
    QCOMPARE(m_site->get(urlA).status, 200);
    // Changes the 32 hex digits at the end of the address and leaves the rest, so the file meant
    // is a real one. The site answers as for a file it does not have.
    QString guessed = urlA;
    guessed.replace(QRegularExpression(QStringLiteral("[0-9a-f]{32}$")), QString(32, QLatin1Char('0')));
    QCOMPARE(m_site->get(guessed).status, 404);
}

void TestServer::agentIsolation_data()
{
    // The value is also the action that agent b posts; "upload" is the one that has to go out as a
    // multipart request.
    QTest::addColumn<QString>("action");
    QTest::newRow("history of another agent's session") << QStringLiteral("agent_history");
    QTest::newRow("send into another agent's session") << QStringLiteral("agent_send");
    QTest::newRow("close another agent's session") << QStringLiteral("close_session");
    QTest::newRow("delete in another agent's session") << QStringLiteral("delete_message");
    QTest::newRow("typing in another agent's session") << QStringLiteral("agent_typing");
    QTest::newRow("upload into another agent's session") << QStringLiteral("upload");
}

void TestServer::agentIsolation()
{
    QFETCH(QString, action);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    const QString b = m_site->addAgent(QStringLiteral("b"));
    // b is busy while the visitor writes, so the session goes to a. b comes online only afterwards
    // and so has a valid key but no right to this session.
    setStatus(b, 2);
    m_site->goOnline(a);
    int sid = 0;
    const QString token = startVisitor(QStringLiteral("A's visitor"), &sid);
    const qint64 mid = visitorSay(token, QStringLiteral("for agent a only"));
    m_site->goOnline(b);

    const QString s = QString::number(sid);
    SiteReply r;
    if (action == QLatin1String("upload")) {
        r = m_site->upload({{QStringLiteral("action"), QStringLiteral("upload")},
                            {QStringLiteral("key"), b},
                            {QStringLiteral("session_id"), s}},
                           QStringLiteral("x.png"), pngBytes());
    } else {
        // The fields that these actions share. The ones that some need in addition follow, so that
        // each request is complete and can fail on ownership alone; a missing field would give
        // 1003 instead.
        SiteFields f = {
            {QStringLiteral("action"), action}, {QStringLiteral("key"), b}, {QStringLiteral("session_id"), s}};
        if (action == QLatin1String("agent_send"))
            f += {{QStringLiteral("type"), QStringLiteral("text")},
                  {QStringLiteral("content"), QStringLiteral("hijack")}};
        if (action == QLatin1String("delete_message"))
            f += {QStringLiteral("message_id"), QString::number(mid)};
        if (action == QLatin1String("agent_typing"))
            f += {QStringLiteral("typing"), QStringLiteral("1")};
        r = m_site->api(f);
    }
    // The same code for the six actions: the session is not one of this agent's. The message names
    // the id that was asked for and nothing from the session.
    QCOMPARE(r.code(), 3001);
    QVERIFY(r.msg().contains(s));
    QVERIFY(!r.body.contains("for agent a only"));

    // Nothing changed for a's session, and b never sees it.
    QVERIFY(!sessionIds(poll(b)).contains(sid));
    QVERIFY(!poll(b).body.contains("for agent a only"));
    // The visitor's side is the witness that nothing took effect: still open after the close, no
    // typing notice, and the one message neither joined by another nor deleted.
    const SiteReply v = m_site->visitorPoll(token);
    QCOMPARE(v.data().value(QStringLiteral("state")).toString(), QStringLiteral("open"));
    QCOMPARE(v.data().value(QStringLiteral("typing")).toBool(), false);
    QCOMPARE(messageIds(v.data().value(QStringLiteral("messages")).toArray()), QList<qint64>{mid});
    QVERIFY(storedFiles(m_site->filesDir()).isEmpty());
}

// --- sizes ---

void TestServer::oversizedUpload_data()
{
    // The limit is set to 1K, so 1024 bytes are the most that may pass. The same sizes are tried
    // for both kinds of sender because each has a request of its own.
    QTest::addColumn<bool>("visitor");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    // Exactly 1024 bytes go through although the multipart request around them is longer: the
    // limit is for the file's content.
    QTest::newRow("agent, exactly the limit") << false << 1024 << 200 << 0;
    QTest::newRow("agent, one byte over") << false << 1025 << 413 << 4001;
    // Nearly three times the limit. The site has to take in the rest of the request so that the
    // client gets to read the refusal instead of a broken connection.
    QTest::newRow("agent, far over (read to the end)") << false << 3000 << 413 << 4001;
    QTest::newRow("visitor, exactly the limit") << true << 1024 << 200 << 0;
    QTest::newRow("visitor, one byte over") << true << 1025 << 413 << 4001;
}

void TestServer::oversizedUpload()
{
    QFETCH(bool, visitor);
    QFETCH(int, size);
    QFETCH(int, status);
    QFETCH(int, code);
    QVERIFY(startSite({QStringLiteral("--max-upload"), QStringLiteral("1K")}));
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    const VisitorChat chat = m_site->startChat(QStringLiteral("v"));
    const int sid = chat.sessionId;
    const QString token = chat.token;

    const QByteArray content(size, 'x');
    const SiteReply r = visitor ? m_site->visitorUpload(token, QStringLiteral("big.bin"), content)
                                : m_site->upload({{QStringLiteral("action"), QStringLiteral("upload")},
                                                  {QStringLiteral("key"), a},
                                                  {QStringLiteral("session_id"), QString::number(sid)}},
                                                 QStringLiteral("big.bin"), content);
    // A file over the limit is refused twice over, with HTTP status 413 and with code 4001 in the
    // envelope.
    QCOMPARE(r.status, status);
    QCOMPARE(r.code(), code);
    const QStringList stored = storedFiles(m_site->filesDir());
    if (code == 0) {
        QCOMPARE(stored.size(), 1);
        // Compares the size on disk, since the limit must not shorten a file that it lets through.
        QCOMPARE(QFileInfo(QDir(m_site->filesDir()).filePath(stored.at(0))).size(), qint64(size));
        // The agent's reply tells the limit, for the files that come next.
        if (!visitor)
            QCOMPARE(r.data().value(QStringLiteral("max_upload")).toInt(), 1024);
    } else {
        // The message gives the limit in a readable form, and the upload folder must not keep the
        // part that had arrived before the limit was noticed.
        QVERIFY2(r.msg().contains(QStringLiteral("1 KB")), qPrintable(r.msg()));
        QVERIFY(!r.json.contains(QStringLiteral("data")));
        QVERIFY(stored.isEmpty());
    }
}

void TestServer::longTextMessage()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int sid = 0;
    const QString token = startVisitor(QStringLiteral("v"), &sid);

    // 100 KiB of UTF-8 with the characters form encoding has to get right.
    QString text;
    // The plus sign, "=", "&" and "%20" are part of the text. Decoded once too often or too
    // seldom, the plus or "%20" would become a space, or "&" would cut the text off.
    const QString piece = u8("长文本 a+b=c&d%20 [微笑]\n");
    // Counts bytes of UTF-8 and not characters, as a Chinese character takes three. The loop stops
    // with the first piece that reaches 100 * 1024 = 102400 bytes.
    while (text.toUtf8().size() < 100 * 1024)
        text += piece;
    const qint64 fromVisitor = visitorSay(token, text);
    QVERIFY(fromVisitor > 0);
    const qint64 fromAgent = agentSay(a, sid, text);
    QVERIFY(fromAgent > 0);

    const QJsonArray history = m_site
                                   ->api({{QStringLiteral("action"), QStringLiteral("agent_history")},
                                          {QStringLiteral("key"), a},
                                          {QStringLiteral("session_id"), QString::number(sid)}})
                                   .data()
                                   .value(QStringLiteral("messages"))
                                   .toArray();
    // Exactly two entries, so neither long text was split up or stored twice.
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0).toObject().value(QStringLiteral("content")).toString(), text);
    QCOMPARE(history.at(1).toObject().value(QStringLiteral("content")).toString(), text);
    // The history is the agent's view; the visitor's poll has to deliver the text unshortened as
    // well.
    const QJsonArray seen = m_site->visitorPoll(token).data().value(QStringLiteral("messages")).toArray();
    QCOMPARE(seen.at(0).toObject().value(QStringLiteral("content")).toString(), text);
}

void TestServer::oversizedFormBody()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    const VisitorChat chat = m_site->startChat(QStringLiteral("v"));
    const int sid = chat.sessionId;
    // 5 MiB of text against a limit of 4 MB for a form. "x" needs no encoding, so the body is only
    // slightly longer than the text.
    const SiteReply r = m_site->api({{QStringLiteral("action"), QStringLiteral("agent_send")},
                                     {QStringLiteral("key"), a},
                                     {QStringLiteral("session_id"), QString::number(sid)},
                                     {QStringLiteral("type"), QStringLiteral("text")},
                                     {QStringLiteral("content"), QString(5 * 1024 * 1024, QLatin1Char('x'))}});
    // Unlike an upload over its limit, this is refused with HTTP status 200 and the code in the
    // envelope.
    QCOMPARE(r.status, 200);
    QCOMPARE(r.code(), 1013);
    QVERIFY(r.msg().contains(QStringLiteral("4 MB")));
    // The connection was of use up to the refusal, and the agent's session is as it was: still
    // listed, with its first message alone.
    const SiteReply p = poll(a);
    QCOMPARE(sessionIds(p), QList<int>{sid});
    QCOMPARE(messageIds(p.data().value(QStringLiteral("messages")).toArray()), QList<qint64>{chat.firstMessage});
}

void TestServer::formBodies_data()
{
    QTest::addColumn<QString>("path");
    // "form" url-encoded, "multipart", "file part" (the text sent as a file), "no boundary"
    // (multipart/form-data without its boundary).
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("code");
    QTest::newRow("visitor start, url-encoded") << QStringLiteral("/visitor/start") << QStringLiteral("form") << 0;
    QTest::newRow("visitor start, multipart") << QStringLiteral("/visitor/start") << QStringLiteral("multipart") << 0;
    QTest::newRow("visitor send, multipart") << QStringLiteral("/visitor/send") << QStringLiteral("multipart") << 0;
    // A part with a file name is not a form field, so "content" counts as missing and the text as
    // empty, which is 1005.
    QTest::newRow("visitor send, the text as a file part")
        << QStringLiteral("/visitor/send") << QStringLiteral("file part") << 1005;
    // 1015 is the refusal of a form that cannot be read. It comes before the handler looks at its
    // fields, so it is the same for the three addresses.
    QTest::newRow("visitor start, multipart without a boundary")
        << QStringLiteral("/visitor/start") << QStringLiteral("no boundary") << 1015;
    QTest::newRow("visitor send, multipart without a boundary")
        << QStringLiteral("/visitor/send") << QStringLiteral("no boundary") << 1015;
    QTest::newRow("agent send, multipart") << QStringLiteral("/plugin.php") << QStringLiteral("multipart") << 0;
    QTest::newRow("agent send, multipart without a boundary")
        << QStringLiteral("/plugin.php") << QStringLiteral("no boundary") << 1015;
}

// Every form handler reads a multipart form as a form, and refuses one it cannot read.
void TestServer::formBodies()
{
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(int, code);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int sid = 0;
    const QString token = startVisitor(QStringLiteral("v"), &sid);
    // Contains characters that mean something in a url-encoded form. In a multipart form they
    // stand for themselves, so "%20" has to arrive as three characters.
    const std::string text = "多部分 a+b&c=d%20";
    // The agent may send once the visitor has written; what is read back starts after that.
    const qint64 before = path == QLatin1String("/plugin.php") ? visitorSay(token, QStringLiteral("hello")) : 0;

    // Sent with each of the addresses. /visitor/send finds the session by it; the agent's request
    // goes by the key among its fields.
    httplib::Headers headers = {{"X-Visitor-Token", token.toStdString()}};
    httplib::Params fields;
    std::string target = path.toStdString();
    if (path == QLatin1String("/visitor/start")) {
        fields = {{"name", text}};
    } else if (path == QLatin1String("/visitor/send")) {
        fields = {{"content", text}};
    } else {
        // The agent's address carries the plug-in id in the query, and the form fields go in the
        // body.
        target += "?id=krvn_kf:api";
        fields = {{"action", "agent_send"},
                  {"key", a.toStdString()},
                  {"session_id", std::to_string(sid)},
                  {"type", "text"},
                  {"content", text}};
    }
    httplib::Client cli("127.0.0.1", m_site->port());
    // The result type is written out so that the three ways to send return the same type. The
    // fields are the same in each; only their packing changes.
    auto send = [&]() -> httplib::Result {
        if (body == QLatin1String("form"))
            return cli.Post(target, headers, fields);
        // The body is a readable url-encoded form, but the header calls it multipart without
        // naming a boundary. The site has to refuse it by its header and must not try the other
        // format.
        if (body == QLatin1String("no boundary"))
            return cli.Post(target, headers, httplib::detail::params_to_query_str(fields), "multipart/form-data");
        httplib::MultipartFormDataItems items;
        for (const auto &f : fields) {
            // Only "content" is turned into a file part, so a refusal is due to that field and not
            // to another that is missing.
            const bool asFile = body == QLatin1String("file part") && f.first == "content";
            items.push_back({f.first, f.second, asFile ? "note.txt" : "", asFile ? "text/plain" : ""});
        }
        return cli.Post(target, headers, items);
    };
    const httplib::Result result = send();
    // False when no reply came at all, for instance after a lost connection.
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    // The default of -1 keeps a reply without "code" from passing as the 0 of a success.
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(-1), code);
    if (code != 0)
        return;

    // The text arrived as it was sent, with no form decoding of its own.
    if (path == QLatin1String("/visitor/start")) {
        // A start stores no message, so the text was sent as the name. It is read back by polling
        // with the new session's own token.
        const QString started =
            reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("token")).toString();
        QCOMPARE(m_site->visitorPoll(started).data().value(QStringLiteral("visitor_name")).toString(),
                 QString::fromStdString(text));
    } else {
        // Starts after the "hello" that the agent's case needed first, so the single message
        // expected is the one sent here.
        const QJsonArray messages =
            m_site->visitorPoll(token, before).data().value(QStringLiteral("messages")).toArray();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.at(0).toObject().value(QStringLiteral("content")).toString(), QString::fromStdString(text));
    }
}

void TestServer::maxUploadOption_data()
{
    // An empty value leaves the option out and so asks for the default. -1 marks a value with
    // which the site must not start.
    QTest::addColumn<QString>("value");
    QTest::addColumn<qint64>("bytes"); // -1: refused
    // 20 * 1024 * 1024 = 20971520 bytes: the units are powers of 1024.
    QTest::newRow("default") << QString() << qint64(20 * 1024 * 1024);
    QTest::newRow("kilobytes") << QStringLiteral("512K") << qint64(512 * 1024);
    QTest::newRow("bytes") << QStringLiteral("3") << qint64(3);
    // 1024 * 2^30 = 2^40 bytes. The literal is widened to 64 bits before the shift, because an int
    // would overflow.
    QTest::newRow("the largest") << QStringLiteral("1024G") << (qint64(1024) << 30);
    QTest::newRow("beyond the largest") << QStringLiteral("1025G") << qint64(-1);
    // 17179869185 is 2^34 + 1, so times 2^30 it is 2^64 + 2^30. In 64 bits that wraps around to
    // 2^30, an ordinary 1G, so the range has to be checked before multiplying.
    QTest::newRow("overflows once multiplied") << QStringLiteral("17179869185G") << qint64(-1);
    // Above 2^64 - 1, about 1.8 * 10^19, so this fails already when the digits are read, before a
    // unit matters.
    QTest::newRow("more than a number holds") << QStringLiteral("99999999999999999999") << qint64(-1);
    QTest::newRow("zero") << QStringLiteral("0") << qint64(-1);
    QTest::newRow("negative") << QStringLiteral("-1M") << qint64(-1);
    QTest::newRow("a fraction") << QStringLiteral("1.5M") << qint64(-1);
}

void TestServer::maxUploadOption()
{
    QFETCH(QString, value);
    QFETCH(qint64, bytes);
    const QStringList args = value.isEmpty() ? QStringList() : QStringList{QStringLiteral("--max-upload"), value};
    if (bytes < 0) {
        // A refused value means that the site does not come up at all, and the error has to name
        // the option.
        QVERIFY(!m_site->start(args));
        QVERIFY2(m_site->error().contains(QStringLiteral("--max-upload")), qPrintable(m_site->error()));
        return;
    }
    QVERIFY(startSite(args));
    const QString a = m_site->addAgent(QStringLiteral("a"));
    // bind_check tells the agent the limit, which shows the value the running site uses and not
    // just that the option was accepted.
    const SiteReply bind =
        m_site->api({{QStringLiteral("action"), QStringLiteral("bind_check")}, {QStringLiteral("key"), a}});
    QCOMPARE(bind.code(), 0);
    // Read as a double because 2^40 does not fit an int. A double holds it exactly.
    QCOMPARE(static_cast<qint64>(bind.data().value(QStringLiteral("max_upload")).toDouble()), bytes);
}

// --- files ---

void TestServer::uploadStoredUnderIdAndServed()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    const VisitorChat chat = m_site->startChat(QStringLiteral("v"));
    const int sid = chat.sessionId;
    const QString token = chat.token;
    // The same session and key for both uploads below; only the file name and the content differ.
    const SiteFields target = {{QStringLiteral("action"), QStringLiteral("upload")},
                               {QStringLiteral("key"), a},
                               {QStringLiteral("session_id"), QString::number(sid)}};

    const QByteArray picture = pngBytes();
    // The name tries to climb out of the folder and contains a space and Chinese characters. The
    // site keeps the part after the last slash.
    const SiteReply up = m_site->upload(target, u8("../../照片 1.png"), picture);
    QCOMPARE(up.code(), 0);
    const int fileId = up.data().value(QStringLiteral("file_id")).toInt();
    QVERIFY(fileId > 0);
    QCOMPARE(up.data().value(QStringLiteral("name")).toString(), u8("照片 1.png"));
    const QString url = up.data().value(QStringLiteral("url")).toString();
    QVERIFY2(url.startsWith(m_site->siteUrl() + QStringLiteral("/files/")), qPrintable(url));
    // On disk the file is named after its id. The name a sender gives is shown to people but does
    // not become a path.
    QCOMPARE(storedFiles(m_site->filesDir()), QStringList{QString::number(fileId)});

    const SiteReply got = m_site->get(url);
    QCOMPARE(got.status, 200);
    // The bytes come back unchanged, the type is that of a picture, and "nosniff" tells the
    // browser to keep to that type instead of guessing from the content.
    QCOMPARE(got.body, picture);
    QCOMPARE(got.headers.value(QStringLiteral("content-type")), QStringLiteral("image/png"));
    QCOMPARE(got.headers.value(QStringLiteral("x-content-type-options")), QStringLiteral("nosniff"));
    // The header carries the name as percent-encoded UTF-8: the two Chinese characters take three
    // bytes each, E7 85 A7 and E7 89 87, and the space becomes %20.
    QVERIFY2(got.headers.value(QStringLiteral("content-disposition"))
                 .endsWith(QStringLiteral("filename*=UTF-8''%E7%85%A7%E7%89%87%201.png")),
             qPrintable(got.headers.value(QStringLiteral("content-disposition"))));

    // A page that pretends to be a file is handed out as bytes to save, never as a page.
    const SiteReply html = m_site->upload(target, QStringLiteral("x.html"), "<script>alert(1)</script>");
    const SiteReply served = m_site->get(html.data().value(QStringLiteral("url")).toString());
    QCOMPARE(served.headers.value(QStringLiteral("content-type")), QStringLiteral("application/octet-stream"));
    QVERIFY(served.headers.value(QStringLiteral("content-disposition")).startsWith(QStringLiteral("attachment;")));

    // The message that refers to the upload carries the file for agent and visitor.
    const SiteReply sent = m_site->api({{QStringLiteral("action"), QStringLiteral("agent_send")},
                                        {QStringLiteral("key"), a},
                                        {QStringLiteral("session_id"), QString::number(sid)},
                                        {QStringLiteral("type"), QStringLiteral("image")},
                                        {QStringLiteral("file_id"), QString::number(fileId)},
                                        {QStringLiteral("content"), u8("照片 1.png")}});
    QCOMPARE(sent.code(), 0);
    const qint64 mid = static_cast<qint64>(sent.data().value(QStringLiteral("message_id")).toDouble());
    // Starts after the visitor's first message and finds exactly one entry: the agent's upload
    // alone posted nothing, agent_send with the file's id did.
    const QJsonArray agentSees = poll(a, chat.firstMessage).data().value(QStringLiteral("messages")).toArray();
    QCOMPARE(agentSees.size(), 1);
    const QJsonObject m = agentSees.at(0).toObject();
    QCOMPARE(qint64(m.value(QStringLiteral("id")).toDouble()), mid);
    QCOMPARE(m.value(QStringLiteral("type")).toString(), QStringLiteral("image"));
    QCOMPARE(m.value(QStringLiteral("content")).toString(), u8("照片 1.png"));
    // The same address as the upload's reply gave, so the agent and the visitor are led to one
    // stored file.
    QCOMPARE(m.value(QStringLiteral("file")).toObject().value(QStringLiteral("url")).toString(), url);
    QCOMPARE(m.value(QStringLiteral("file")).toObject().value(QStringLiteral("name")).toString(), u8("照片 1.png"));
    const QJsonObject v = m_site->visitorPoll(token, chat.firstMessage)
                              .data()
                              .value(QStringLiteral("messages"))
                              .toArray()
                              .at(0)
                              .toObject();
    QCOMPARE(v.value(QStringLiteral("file")).toObject().value(QStringLiteral("url")).toString(), url);
    // This flag tells the reader of the poll that the file can be shown as a picture.
    QCOMPARE(v.value(QStringLiteral("file")).toObject().value(QStringLiteral("image")).toBool(), true);
}

void TestServer::fileOfAnotherSessionRefused()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    const int s1 = m_site->startChat(QStringLiteral("one")).sessionId;
    const VisitorChat two = m_site->startChat(QStringLiteral("two"));
    const int s2 = two.sessionId;
    // Both sessions belong to the same agent, so ownership of the session cannot be the reason for
    // the refusal. The upload was made for s1.
    const SiteReply up = m_site->upload({{QStringLiteral("action"), QStringLiteral("upload")},
                                         {QStringLiteral("key"), a},
                                         {QStringLiteral("session_id"), QString::number(s1)}},
                                        QStringLiteral("for-one.pdf"), "%PDF-1.4");
    QCOMPARE(up.code(), 0);
    const SiteReply r =
        m_site->api({{QStringLiteral("action"), QStringLiteral("agent_send")},
                     {QStringLiteral("key"), a},
                     {QStringLiteral("session_id"), QString::number(s2)},
                     {QStringLiteral("type"), QStringLiteral("file")},
                     {QStringLiteral("file_id"), up.data().value(QStringLiteral("file_id")).toVariant().toString()},
                     {QStringLiteral("content"), QStringLiteral("for-one.pdf")}});
    // 4003: the file exists, but not in the session it is sent to. Otherwise the visitor of s2
    // would be handed a file meant for the visitor of s1.
    QCOMPARE(r.code(), 4003);
    QVERIFY(
        m_site->visitorPoll(two.token, two.firstMessage).data().value(QStringLiteral("messages")).toArray().isEmpty());
}

// --- typing, closing, deleting, status ---

void TestServer::typingShownUntilStoppedOrExpired()
{
    // 800 ms is long enough to poll once while the notice stands and short enough to wait for its
    // end.
    QVERIFY(startSite({QStringLiteral("--typing-ms"), QStringLiteral("800")}));
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    const VisitorChat chat = m_site->startChat(QStringLiteral("v"));
    const int sid = chat.sessionId;
    const QString token = chat.token;
    // Asks as the visitor, the one the notice is for.
    auto typing = [&] { return m_site->visitorPoll(token).data().value(QStringLiteral("typing")).toBool(); };
    auto sendTyping = [&](const char *flag) {
        return m_site
            ->api({{QStringLiteral("action"), QStringLiteral("agent_typing")},
                   {QStringLiteral("key"), a},
                   {QStringLiteral("session_id"), QString::number(sid)},
                   {QStringLiteral("typing"), QString::fromLatin1(flag)}})
            .code();
    };

    QVERIFY(!typing());
    QCOMPARE(sendTyping("1"), 0);
    QVERIFY(typing());
    QCOMPARE(sendTyping("0"), 0);
    // Stopped at once by the "0", not by the expiry that would have ended the notice later.
    QVERIFY(!typing());

    QCOMPARE(sendTyping("1"), 0);
    QVERIFY(typing());
    // Sending the message ends the notice without a "0", since what was being typed has arrived.
    agentSay(a, sid, QStringLiteral("sent"));
    QVERIFY(!typing());

    // Left on "1", the notice lapses by itself.
    QCOMPARE(sendTyping("1"), 0);
    QVERIFY(typing());
    // Keeps polling until the notice is gone. The visitor's polls must not prolong it, or this
    // would run into the 5 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!typing(), 5000);
}

void TestServer::closeSessionEndsItForBoth()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int sid = 0;
    const QString token = startVisitor(QStringLiteral("v"), &sid);
    visitorSay(token, QStringLiteral("hello"));
    // Kept as a value because the same request is sent a second time below, with a different
    // result.
    const SiteFields close = {{QStringLiteral("action"), QStringLiteral("close_session")},
                              {QStringLiteral("key"), a},
                              {QStringLiteral("session_id"), QString::number(sid)}};
    QCOMPARE(m_site->api(close).code(), 0);

    const SiteReply p = poll(a);
    QVERIFY(!sessionIds(p).contains(sid));
    // The messages of a closed session leave the agent's poll along with the session, even for a
    // poll from the beginning.
    QVERIFY(p.data().value(QStringLiteral("messages")).toArray().isEmpty());
    QCOMPARE(m_site->visitorPoll(token).data().value(QStringLiteral("state")).toString(), QStringLiteral("closed"));
    QCOMPARE(m_site->visitorSend(token, {{QStringLiteral("content"), QStringLiteral("still there?")}}).code(), 3002);
    QCOMPARE(m_site
                 ->api({{QStringLiteral("action"), QStringLiteral("agent_send")},
                        {QStringLiteral("key"), a},
                        {QStringLiteral("session_id"), QString::number(sid)},
                        {QStringLiteral("type"), QStringLiteral("text")},
                        {QStringLiteral("content"), QStringLiteral("bye")}})
                 .code(),
             3002);
    // A session can be closed once. A second close gets 3002, as sending into a closed session
    // does.
    QCOMPARE(m_site->api(close).code(), 3002);
    // The agent can still read what was said.
    QCOMPARE(m_site
                 ->api({{QStringLiteral("action"), QStringLiteral("agent_history")},
                        {QStringLiteral("key"), a},
                        {QStringLiteral("session_id"), QString::number(sid)}})
                 .data()
                 .value(QStringLiteral("messages"))
                 .toArray()
                 .size(),
             1);
}

void TestServer::deleteMessage()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    int s1 = 0, s2 = 0;
    const QString t1 = startVisitor(QStringLiteral("one"), &s1);
    const QString t2 = startVisitor(QStringLiteral("two"), &s2);
    // Three messages in two sessions of the same agent: one that stays, one to delete and one that
    // must not be reached through the wrong session.
    const qint64 keep = visitorSay(t1, QStringLiteral("keep"));
    const qint64 drop = agentSay(a, s1, QStringLiteral("drop"));
    const qint64 other = visitorSay(t2, QStringLiteral("other"));
    auto del = [&](int sid, qint64 mid) {
        return m_site
            ->api({{QStringLiteral("action"), QStringLiteral("delete_message")},
                   {QStringLiteral("key"), a},
                   {QStringLiteral("session_id"), QString::number(sid)},
                   {QStringLiteral("message_id"), QString::number(mid)}})
            .code();
    };
    QCOMPARE(del(s1, drop), 0);
    // The second attempt gets 3003, as for a message that does not exist.
    QCOMPARE(del(s1, drop), 3003);
    // The message exists and the session is the agent's own, but the two do not belong together.
    // The check has to cover the pair and not each id by itself.
    QCOMPARE(del(s1, other), 3003);

    const QJsonArray history = m_site
                                   ->api({{QStringLiteral("action"), QStringLiteral("agent_history")},
                                          {QStringLiteral("key"), a},
                                          {QStringLiteral("session_id"), QString::number(s1)}})
                                   .data()
                                   .value(QStringLiteral("messages"))
                                   .toArray();
    QCOMPARE(messageIds(history), QList<qint64>{keep});
    // A history is requested for one session, so its messages do not repeat the id that those of
    // an agent's poll carry.
    QVERIFY(!history.at(0).toObject().contains(QStringLiteral("session_id")));
    const SiteReply v = m_site->visitorPoll(t1);
    QCOMPARE(messageIds(v.data().value(QStringLiteral("messages")).toArray()), QList<qint64>{keep});
    // The visitor may have received the message in an earlier poll, so its id is reported as
    // deleted besides being left out. JSON numbers compare as doubles here.
    QCOMPARE(v.data().value(QStringLiteral("deleted")).toArray(), QJsonArray{double(drop)});
    QCOMPARE(messageIds(m_site->visitorPoll(t2).data().value(QStringLiteral("messages")).toArray()),
             QList<qint64>{other});
}

void TestServer::agentStatusForms()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"), u8("阿一"));
    // Adds the fields under test to the action and key, so a call with an empty list sends a
    // request without any change.
    auto status = [&](const SiteFields &extra) {
        return m_site->api(
            SiteFields{{QStringLiteral("action"), QStringLiteral("agent_status")}, {QStringLiteral("key"), a}} + extra);
    };
    QCOMPARE(
        status({{QStringLiteral("work_status"), QStringLiteral("2")}, {QStringLiteral("greeting"), u8("欢迎")}}).code(),
        0);
    // The avatar is still empty here, which is the state the profile change below starts from.
    SiteReply p = poll(a);
    QCOMPARE(p.data().value(QStringLiteral("work_status")).toInt(), 2);
    QCOMPARE(p.data().value(QStringLiteral("agent_name")).toString(), QStringLiteral("a"));
    QCOMPARE(p.data().value(QStringLiteral("agent_nickname")).toString(), u8("阿一"));
    QCOMPARE(p.data().value(QStringLiteral("agent_avatar")).toString(), QString());

    QCOMPARE(
        status({{QStringLiteral("nickname"), u8("小一")}, {QStringLiteral("avatar"), QStringLiteral("male/07.gif")}})
            .code(),
        0);
    p = poll(a);
    QCOMPARE(p.data().value(QStringLiteral("agent_nickname")).toString(), u8("小一"));
    QCOMPARE(p.data().value(QStringLiteral("agent_avatar")).toString(), QStringLiteral("male/07.gif"));
    // The profile was changed without a work status, so the 2 set before has to remain.
    QCOMPARE(p.data().value(QStringLiteral("work_status")).toInt(), 2);

    const SiteReply bind =
        m_site->api({{QStringLiteral("action"), QStringLiteral("bind_check")}, {QStringLiteral("key"), a}});
    QCOMPARE(bind.code(), 0);
    QCOMPARE(bind.data().value(QStringLiteral("agent_name")).toString(), QStringLiteral("a"));
    QCOMPARE(bind.data().value(QStringLiteral("agent_nickname")).toString(), u8("小一"));
    // bind_check gives the avatar's address, while the poll above gives the short name it was set
    // with.
    const QString avatar = bind.data().value(QStringLiteral("agent_avatar")).toString();
    QVERIFY2(avatar.endsWith(QStringLiteral("/cs_avatar/male/07.gif")), qPrintable(avatar));

    // The greeting set with the status is the one a later visitor gets.
    QCOMPARE(
        status({{QStringLiteral("work_status"), QStringLiteral("1")}, {QStringLiteral("greeting"), u8("欢迎")}}).code(),
        0);
    const VisitorChat chat = m_site->startChat(QStringLiteral("v"));
    QCOMPARE(m_site->visitorPoll(chat.token, chat.firstMessage)
                 .data()
                 .value(QStringLiteral("messages"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("content"))
                 .toString(),
             u8("欢迎"));

    // One above the range from 1 to 3, refused with 1008. The codes that follow are for an avatar
    // path that leads out of its folder, 1009, and a nickname of 33 characters, 1007.
    QCOMPARE(
        status({{QStringLiteral("work_status"), QStringLiteral("4")}, {QStringLiteral("greeting"), QString()}}).code(),
        1008);
    QCOMPARE(
        status({{QStringLiteral("nickname"), u8("x")}, {QStringLiteral("avatar"), QStringLiteral("../x.gif")}}).code(),
        1009);
    QCOMPARE(
        status({{QStringLiteral("nickname"), QString(33, QLatin1Char('n'))}, {QStringLiteral("avatar"), QString()}})
            .code(),
        1007);
    // Neither a status nor a profile: there is nothing to change, which is a missing parameter and
    // not a success.
    QCOMPARE(status({}).code(), 1003);
    // The refused changes left the avatar alone, including the one that came with an acceptable
    // nickname.
    QCOMPARE(poll(a).data().value(QStringLiteral("agent_avatar")).toString(), QStringLiteral("male/07.gif"));
}

void TestServer::greetingReported_data()
{
    // The fields of the agent_status request to send after the greeting was set, and the greeting
    // that has to be reported afterwards.
    QTest::addColumn<SiteFields>("change");
    QTest::addColumn<QString>("reported");
    const QString demo = u8("您好，我是客服小柯，请问有什么可以帮您？");
    QTest::newRow("nothing changed") << SiteFields() << demo;
    // A request without the greeting field leaves the greeting as it is; the last row sends the
    // field empty and thereby clears it. The site has to tell an absent field from an empty one.
    QTest::newRow("status without a greeting keeps it")
        << SiteFields{{QStringLiteral("work_status"), QStringLiteral("2")}} << demo;
    QTest::newRow("profile alone keeps it")
        << SiteFields{{QStringLiteral("nickname"), u8("小一")}, {QStringLiteral("avatar"), QString()}} << demo;
    QTest::newRow("a new greeting replaces it")
        << SiteFields{{QStringLiteral("work_status"), QStringLiteral("1")}, {QStringLiteral("greeting"), u8("欢迎")}}
        << u8("欢迎");
    QTest::newRow("an empty greeting clears it")
        << SiteFields{{QStringLiteral("work_status"), QStringLiteral("1")}, {QStringLiteral("greeting"), QString()}}
        << QString();
}

void TestServer::greetingReported()
{
    QFETCH(SiteFields, change);
    QFETCH(QString, reported);
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a, u8("您好，我是客服小柯，请问有什么可以帮您？"));
    // The first row sends nothing, because agent_status without a change would be refused with
    // 1003.
    if (!change.isEmpty())
        QCOMPARE(m_site
                     ->api(SiteFields{{QStringLiteral("action"), QStringLiteral("agent_status")},
                                      {QStringLiteral("key"), a}} +
                           change)
                     .code(),
                 0);

    const QJsonObject bind =
        m_site->api({{QStringLiteral("action"), QStringLiteral("bind_check")}, {QStringLiteral("key"), a}}).data();
    const QJsonObject polled = poll(a).data();
    // Both replies report the greeting, bind_check when the agent connects and the poll while it
    // runs, and they have to agree.
    for (const QJsonObject &data : {bind, polled}) {
        // Present also when empty: an empty greeting is one the site holds.
        QVERIFY(data.value(QStringLiteral("agent_greeting")).isString());
        QCOMPARE(data.value(QStringLiteral("agent_greeting")).toString(), reported);
    }
}

void TestServer::envelopeErrors_data()
{
    // "key=K" in the query or the body stands for the agent's real key, which is known only once
    // the site runs. A row about a wrong or missing key does not contain it.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("code");
    QTest::newRow("unknown key") << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
                                 << QStringLiteral("action=bind_check&key=nope") << 2002;
    QTest::newRow("missing key") << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
                                 << QStringLiteral("action=bind_check") << 2001;
    QTest::newRow("unknown action") << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
                                    << QStringLiteral("action=fly&key=K") << 1002;
    QTest::newRow("missing action") << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
                                    << QStringLiteral("key=K") << 1001;
    QTest::newRow("wrong plug-in id") << QStringLiteral("POST") << QStringLiteral("id=other")
                                      << QStringLiteral("action=bind_check&key=K") << 1000;
    QTest::newRow("session id not a number") << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
                                             << QStringLiteral("action=close_session&key=K&session_id=abc") << 1004;
    QTest::newRow("missing session id") << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
                                        << QStringLiteral("action=agent_history&key=K") << 1003;
    // "%20" decodes to one space, so this is the blank text, checked after the decoding.
    QTest::newRow("empty text") << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
                                << QStringLiteral("action=agent_send&key=K&session_id=1&type=text&content=%20") << 1005;
    QTest::newRow("unknown message type")
        << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
        << QStringLiteral("action=agent_send&key=K&session_id=1&type=video&content=x") << 1006;
    // FF and FE do not occur in UTF-8 at all, so the text cannot be repaired or cut to something
    // valid.
    QTest::newRow("text that is not UTF-8")
        << QStringLiteral("POST") << QStringLiteral("id=krvn_kf:api")
        << QStringLiteral("action=agent_send&key=K&session_id=1&type=text&content=%FF%FE") << 1012;
    // The request is complete and would close the session if it came by POST, so 1014 is about the
    // method alone.
    QTest::newRow("state change by GET") << QStringLiteral("GET")
                                         << QStringLiteral("id=krvn_kf:api&action=close_session&key=K&session_id=1")
                                         << QString() << 1014;
    QTest::newRow("poll with a bad cursor")
        << QStringLiteral("GET") << QStringLiteral("id=krvn_kf:api&action=agent_poll&key=K&after=x") << QString()
        << 1004;
}

void TestServer::envelopeErrors()
{
    QFETCH(QString, method);
    QFETCH(QString, query);
    QFETCH(QString, body);
    QFETCH(int, code);
    QVERIFY(startSite());
    const QString key = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(key);
    // Session 1, the agent's, for the refusals that name it.
    QCOMPARE(m_site->startChat(QStringLiteral("v")).sessionId, 1);
    // The method decides where the key travels, so both strings are searched. A string without the
    // placeholder stays as it is.
    query.replace(QStringLiteral("key=K"), QStringLiteral("key=") + key);
    body.replace(QStringLiteral("key=K"), QStringLiteral("key=") + key);

    // A client of its own, so the query and the body reach the site exactly as the row spells
    // them, malformed escapes included.
    httplib::Client cli("127.0.0.1", m_site->port());
    const std::string target = "/plugin.php?" + query.toStdString();
    const auto result = method == QLatin1String("GET")
                            ? cli.Get(target)
                            : cli.Post(target, body.toStdString(), "application/x-www-form-urlencoded");
    QVERIFY(result);
    // These refusals are reported in the envelope and not by the HTTP status.
    QCOMPARE(result->status, 200);
    const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    // Without a "code" this reads 0, which no row expects, so such a reply fails.
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), code);
    // Every refusal explains itself in Chinese.
    const QString msg = reply.value(QStringLiteral("msg")).toString();
    // One character from the range of the common Chinese characters is enough; the wording itself
    // is left open.
    QVERIFY2(msg.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))), qPrintable(msg));
    // A refusal carries no "data", not even an empty object, so a client can tell the two kinds of
    // reply apart by its presence.
    QVERIFY(!reply.contains(QStringLiteral("data")));
}

// --- the command line ---

void TestServer::keysStoredAsDigestsOnly()
{
    QVERIFY(startSite());
    const QString key = m_site->addAgent(u8("小王"), u8("王"));
    // 40 hex digits make 160 bits. add-agent is the one moment the key can be seen, because the
    // site keeps only its digest.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(key).hasMatch(), qPrintable(key));
    QVERIFY(m_site->addAgent(QStringLiteral("other")) != key);
    QCOMPARE(m_site->api({{QStringLiteral("action"), QStringLiteral("bind_check")}, {QStringLiteral("key"), key}})
                 .data()
                 .value(QStringLiteral("agent_name"))
                 .toString(),
             u8("小王"));

    int exitCode = -1;
    // list-agents runs as a separate process beside the serving one and must show the name without
    // the key.
    const QString list = m_site->run({QStringLiteral("list-agents")}, &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY(list.contains(u8("小王")));
    QVERIFY(!list.contains(key));

    // Neither the database nor its write-ahead log holds the key, only its digest.
    QByteArray stored;
    // Recent writes may still be in the write-ahead log and not yet in the main file, so both are
    // read together. The log may be absent, and then it adds nothing.
    for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
        QFile f(m_site->dbPath() + suffix);
        if (f.open(QIODevice::ReadOnly))
            stored += f.readAll();
    }
    QVERIFY(!stored.isEmpty());
    QVERIFY(!stored.contains(key.toLatin1()));
    // The digest is stored as hex text. Finding it proves that the search looked at the right
    // data, so the key's absence means something.
    QVERIFY(stored.contains(QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256).toHex()));

    QString err;
    // The same name a second time is refused with exit code 1 and an explanation on the error
    // output.
    m_site->run({QStringLiteral("add-agent"), u8("小王")}, &exitCode, &err);
    QCOMPARE(exitCode, 1);
    QVERIFY(err.contains(u8("已存在")));
}

void TestServer::removeAgentRequeuesSessions()
{
    QVERIFY(startSite());
    const QString a = m_site->addAgent(QStringLiteral("a"));
    const QString b = m_site->addAgent(QStringLiteral("b"));
    // b is busy, so the visitor goes to a, and the session has someone to lose.
    setStatus(b, 2);
    m_site->goOnline(a);
    const int sid = m_site->startChat(QStringLiteral("v")).sessionId;
    QVERIFY(sessionIds(poll(a)).contains(sid));

    int exitCode = -1;
    m_site->run({QStringLiteral("remove-agent"), QStringLiteral("a")}, &exitCode);
    QCOMPARE(exitCode, 0);
    // The removal takes effect on the running site: the key is unknown from the next request on,
    // which is 2002.
    QCOMPARE(poll(a).code(), 2002);
    // The session went back to waiting and was not closed with its agent, so b takes it on coming
    // online.
    m_site->goOnline(b);
    QVERIFY(sessionIds(poll(b)).contains(sid));
    // The agent is already gone, so the same command now reports failure.
    m_site->run({QStringLiteral("remove-agent"), QStringLiteral("a")}, &exitCode);
    QCOMPARE(exitCode, 1);
}

void TestServer::demoDatabase()
{
    int exitCode = -1;
    QProcess demo;
    // Started directly so that standard output can be examined by itself: the key has to be all
    // there is on it, for a script to pick up. The site is started afterwards on the same database
    // and folder.
    demo.start(QString::fromUtf8(CS_SITE_PROGRAM), {QStringLiteral("demo"), QStringLiteral("--db"), m_site->dbPath(),
                                                    QStringLiteral("--files"), m_site->filesDir()});
    QVERIFY(demo.waitForFinished(10000));
    QCOMPARE(demo.exitCode(), 0);
    const QString key = QString::fromUtf8(demo.readAllStandardOutput()).trimmed();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(key).hasMatch(), qPrintable(key));
    QVERIFY(startSite());

    const SiteReply p = poll(key);
    QCOMPARE(p.code(), 0);
    const QJsonArray sessions = p.data().value(QStringLiteral("sessions")).toArray();
    // The demo's agent already has three conversations without anyone having gone online first.
    QCOMPARE(sessions.size(), 3);
    for (const auto &s : sessions)
        QVERIFY(!s.toObject().value(QStringLiteral("visitor_name")).toString().isEmpty());
    // If there are several pictures, the last one is used.
    QString pictureUrl;
    for (const auto &m : p.data().value(QStringLiteral("messages")).toArray())
        if (m.toObject().value(QStringLiteral("type")).toString() == QLatin1String("image"))
            pictureUrl = m.toObject().value(QStringLiteral("file")).toObject().value(QStringLiteral("url")).toString();
    QVERIFY(!pictureUrl.isEmpty());
    const SiteReply picture = m_site->get(pictureUrl);
    QCOMPARE(picture.status, 200);
    QImage image;
    // The picture is decoded and not just fetched, because a file that was only named like a
    // picture would still be served with status 200.
    QVERIFY(image.loadFromData(picture.body, "PNG"));
    QVERIFY(image.width() > 100);

    // The demo fills fresh databases only.
    QString err;
    // The database has sessions by now. A second demo must fail instead of adding its own to them.
    m_site->run({QStringLiteral("demo"), QStringLiteral("--files"), m_site->filesDir()}, &exitCode, &err);
    QCOMPARE(exitCode, 1);
}

void TestServer::demoKeyFromAFile()
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath(QStringLiteral("agent-key"));
    const QString key = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    // The file ends in a line break, as an editor or echo leaves it, and the key must be taken
    // without it.
    QVERIFY(writeFile(keyFile, key.toUtf8() + "\n"));
    int exitCode = -1;
    // The key from the file is printed just as a generated one would be, so a caller reads it the
    // same way in both cases.
    QCOMPARE(m_site
                 ->run({QStringLiteral("demo"), QStringLiteral("--files"), m_site->filesDir(),
                        QStringLiteral("--key-file"), keyFile},
                       &exitCode)
                 .trimmed(),
             key);
    QCOMPARE(exitCode, 0);
    QVERIFY(startSite());
    // Proves that the given key was stored, not merely repeated on the output.
    QCOMPARE(poll(key).code(), 0);

    // Refused before anything is written: both ways at once, or a file without a key.
    QTemporaryDir other;
    // Runs the demo against a database path where nothing exists yet, so a failure cannot come
    // from a database already filled. -1 stands for a process that did not finish in time.
    const auto demoOnFreshDb = [&](const QStringList &keyArgs) {
        QProcess demo;
        demo.start(QString::fromUtf8(CS_SITE_PROGRAM),
                   QStringList{QStringLiteral("demo"), QStringLiteral("--db"), other.filePath(QStringLiteral("s.db")),
                               QStringLiteral("--files"), other.filePath(QStringLiteral("f"))} +
                       keyArgs);
        return demo.waitForFinished(10000) ? demo.exitCode() : -1;
    };
    QCOMPARE(demoOnFreshDb({QStringLiteral("--key"), key, QStringLiteral("--key-file"), keyFile}), 1);
    // A file with a line break alone is empty after trimming, and an empty key must not be
    // accepted. The next call has the same result for a file that does not exist.
    QVERIFY(writeFile(keyFile, "\n"));
    QCOMPARE(demoOnFreshDb({QStringLiteral("--key-file"), keyFile}), 1);
    QCOMPARE(demoOnFreshDb({QStringLiteral("--key-file"), dir.filePath(QStringLiteral("missing"))}), 1);
    // The three refused runs shared this path. That no file is there shows that the options are
    // checked before the database is created.
    QVERIFY(!QFileInfo::exists(other.filePath(QStringLiteral("s.db"))));
}

// The first schema, as a site of the previous version left it: sessions without their summary.
void TestServer::databaseOfThePreviousVersion()
{
    // The tables hold digests of keys and tokens, so the rows below are written with the digests
    // of strings the test knows and can then send to the site.
    auto digest = [](const char *s) {
        return QCryptographicHash::hash(s, QCryptographicHash::Sha256).toHex().toStdString();
    };
    {
        // The block closes this connection before the site starts and opens the file itself.
        site::Connection old(m_site->dbPath().toStdString());
        // user_version is the number SQLite keeps for the application in the file. Here it is 1,
        // and the sessions table has no columns for the unread count or the last message, so the
        // site has to work them out from the messages.
        old.exec(R"sql(
CREATE TABLE agents(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
    nickname TEXT NOT NULL DEFAULT '', avatar TEXT NOT NULL DEFAULT '', key_hash TEXT NOT NULL UNIQUE,
    work_status INTEGER NOT NULL DEFAULT 1, greeting TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE sessions(id INTEGER PRIMARY KEY AUTOINCREMENT, token_hash TEXT NOT NULL UNIQUE,
    visitor_name TEXT NOT NULL, agent_id INTEGER, closed INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
    assigned_at INTEGER, closed_at INTEGER);
CREATE INDEX sessions_by_agent ON sessions(agent_id, closed);
CREATE TABLE files(id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, uploader TEXT NOT NULL,
    name TEXT NOT NULL, size INTEGER NOT NULL, mime TEXT NOT NULL, secret TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, sender TEXT NOT NULL,
    agent_id INTEGER, type TEXT NOT NULL, content TEXT NOT NULL, file_id INTEGER,
    greeting INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE INDEX messages_by_session ON messages(session_id, id);
PRAGMA user_version=1;
)sql");
        // Leaves work_status and greeting to their defaults, so the agent is online without a
        // greeting.
        old.exec(
            ("INSERT INTO agents(name, key_hash, created_at) VALUES('a', '" + digest("old-key") + "', 1)").c_str());
        // In an empty table the ids are 1, 2 and 3 in the order of the rows, and the messages
        // below refer to them by these numbers.
        old.exec(("INSERT INTO sessions(token_hash, visitor_name, agent_id, created_at) VALUES('" + digest("tok-1") +
                  "', 'one', 1, 1), ('" + digest("tok-2") + "', 'two', 1, 1), ('" + digest("tok-3") +
                  "', 'ended', 1, 1)")
                     .c_str());
        // The messages get the ids 1 to 8. Session 1 has a greeting, a deleted message and two
        // unread ones; session 2 has a question, an answer and then a picture; session 3 is
        // closed.
        old.exec(R"sql(
UPDATE sessions SET closed = 1 WHERE visitor_name = 'ended';
INSERT INTO messages(session_id, sender, type, content, greeting, deleted, created_at) VALUES
    (1, 'agent', 'text', 'hello', 1, 0, 1), (1, 'visitor', 'text', 'first', 0, 0, 2),
    (1, 'visitor', 'text', 'second', 0, 1, 3), (1, 'visitor', 'text', 'third', 0, 0, 4),
    (2, 'visitor', 'text', 'q', 0, 0, 5), (2, 'agent', 'text', 'answer', 0, 0, 6),
    (2, 'visitor', 'image', 'pic.png', 0, 0, 7), (3, 'visitor', 'text', 'gone', 0, 0, 8);
)sql");
    }
    QVERIFY(startSite());
    const QString key = QStringLiteral("old-key");
    // Joins the unread count and the last message into one string, such as "2 third", so a single
    // comparison covers both. Each call polls anew.
    auto summary = [&](int sid) {
        const QJsonObject s = sessionOf(poll(key), sid);
        return QStringLiteral("%1 %2")
            .arg(s.value(QStringLiteral("unread")).toInt())
            .arg(s.value(QStringLiteral("last_msg")).toString());
    };
    // The closed session 3 is not listed, although it belongs to the same agent.
    QCOMPARE(sessionIds(poll(key)), (QList<int>{1, 2}));
    // In session 1 "first" and "third" count. The greeting is not an answer that resets the count,
    // and the deleted "second" is left out, which makes 2.
    QCOMPARE(summary(1), QStringLiteral("2 third"));
    // In session 2 the answer covers the question before it, so the picture alone is unread, shown
    // by its placeholder.
    QCOMPARE(summary(2), u8("1 [图片]"));

    // The taken-over summaries follow what happens next.
    const qint64 fourth = visitorSay(QStringLiteral("tok-1"), QStringLiteral("fourth"));
    QCOMPARE(summary(1), QStringLiteral("3 fourth"));
    QCOMPARE(m_site
                 ->api({{QStringLiteral("action"), QStringLiteral("delete_message")},
                        {QStringLiteral("key"), key},
                        {QStringLiteral("session_id"), QStringLiteral("1")},
                        {QStringLiteral("message_id"), QString::number(fourth)}})
                 .code(),
             0);
    // Deleting "fourth" has to bring back the earlier summary, which the site can only find among
    // the old messages.
    QCOMPARE(summary(1), QStringLiteral("2 third"));
    // Gets the id 10. The poll below starts after 7: 8 belongs to the closed session and 9 was
    // deleted, so 10 is what remains.
    const qint64 done = agentSay(key, 2, QStringLiteral("done"));
    QCOMPARE(summary(2), QStringLiteral("0 done"));
    // Past the old messages: the deleted one and the ended session's stay out.
    QCOMPARE(messageIds(poll(key, 7).data().value(QStringLiteral("messages")).toArray()), QList<qint64>{done});
}

// Two hundred clients from twenty addresses start a request and send a header line now and then,
// never finishing, as a slow attack does (every 300 ms against a deadline of 1.5 s here, every 3 s
// against 10 s by default). Agents' polls are answered all the while, a seventeenth connection
// from one address is refused, and the site closes the slow ones at their deadline.
void TestServer::slowClientsLeavePollsAnswered()
{
    // A deadline of 1.5 s is five trickle rounds of 300 ms, which leaves room for several polls
    // before the slow clients are let go.
    QVERIFY(startSite({QStringLiteral("--request-timeout-ms"), QStringLiteral("1500")}));
    const QString a = m_site->addAgent(QStringLiteral("a"));
    m_site->goOnline(a);
    // The descriptor stays valid for the closing at the end; "open" only says whether the site
    // still keeps the connection.
    struct Slow
    {
        int fd;
        bool open;
    };
    std::vector<Slow> slow;
    for (int i = 0; i < 200; ++i) {
        const QByteArray from = QByteArray("127.0.1.") + QByteArray::number(10 + i / 10);
        const int fd = connectFrom(from.constData(), m_site->port());
        QVERIFY2(fd >= 0, from.constData());
        // The empty line that ends the headers is missing, so the site has to go on waiting for
        // the rest of the request.
        sendText(fd, "GET /plugin.php?id=krvn_kf:api&action=agent_poll HTTP/1.1\r\nHost: x\r\n");
        slow.push_back({fd, true});
    }
    // Holds the vector by reference, so the connections added below are closed too, and also when
    // a check returns early.
    auto closeAll = qScopeGuard([&] {
        for (const Slow &c : slow)
            ::close(c.fd);
    });
    // Ten of them come from the address that later tries a seventeenth; six more fill its share.
    for (int i = 0; i < 6; ++i) {
        const int fd = connectFrom("127.0.1.10", m_site->port());
        QVERIFY(fd >= 0);
        sendText(fd, "GET / HTTP/1.1\r\n");
        slow.push_back({fd, true});
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int polls = 0;
    bool refusalSeen = false;
    // 200 + 6 = 206 connections to begin with. It falls by one for each the site lets go and has
    // to reach 0 within the 8 seconds of the loop.
    int stillOpen = int(slow.size());
    while (stillOpen > 0 && Clock::now() - start < std::chrono::seconds(8)) {
        // Waits for the site to close any of them, 300 ms at most, then trickles a header line.
        std::vector<pollfd> fds;
        // Rebuilt each round, because a connection the site has already ended would stay readable
        // and make the wait return at once.
        for (const Slow &c : slow)
            if (c.open)
                fds.push_back({c.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 300);
        for (Slow &c : slow) {
            if (!c.open)
                continue;
            pollfd one{c.fd, POLLIN, 0};
            // These clients have not finished a request, so something to read means that the site
            // has given up on them: either a reply or the end of the connection.
            if (::poll(&one, 1, 0) > 0) {
                c.open = false;
                --stillOpen;
            } else {
                // Without this line the connection would be idle. With it a limit that starts anew
                // at each received byte would not run out, so only a deadline for the whole
                // request can end it.
                sendText(c.fd, "X-Slow: 1\r\n");
            }
        }
        // The polls count only while all 206 connections are held. Once the first is let go, an
        // answered poll would no longer prove anything.
        if (stillOpen == int(slow.size())) {
            httplib::Client cli("127.0.0.1", m_site->port());
            cli.set_connection_timeout(2);
            cli.set_read_timeout(2);
            const auto reply = cli.Get(("/plugin.php?id=krvn_kf:api&action=agent_poll&key=" + a.toStdString()).c_str());
            QVERIFY2(reply && reply->status == 200 && reply->body.find("\"code\":0") != std::string::npos,
                     qPrintable(QStringLiteral("poll %1 not answered").arg(polls)));
            ++polls;
            // Tried once, after two polls were answered, so the refusal is seen on a site known to
            // be serving.
            if (!refusalSeen && polls == 2) {
                const int extra = connectFrom("127.0.1.10", m_site->port());
                QVERIFY(extra >= 0);
                pollfd one{extra, POLLIN, 0};
                // Zeroed and filled with at most 63 bytes, so it ends in a zero and can be used as
                // a string.
                char head[64] = {};
                // No request is sent on this connection. The 503 has to come because of the
                // address alone, before the site reads anything.
                const bool answered = ::poll(&one, 1, 2000) > 0 && ::recv(extra, head, sizeof head - 1, 0) > 0;
                ::close(extra);
                QVERIFY2(answered && QByteArray(head).startsWith("HTTP/1.1 503"), head);
                refusalSeen = true;
            }
        }
    }
    // Guards the test itself: on a very slow machine the deadline could pass before two polls
    // fitted in, and the loop would have proved nothing.
    QVERIFY2(polls >= 2, "the slow clients were closed before the polls could be tried");
    QVERIFY(refusalSeen);
    // The deadline, not the steady trickle, decides: every slow client was let go.
    QCOMPARE(stillOpen, 0);
}

// The deadline grows with the declared length: a file that takes longer than the deadline at a
// modest rate (about 80 KB/s for 240 KB against 1.5 s here) still arrives.
void TestServer::slowSteadyUploadIsTaken()
{
    // The same deadline as for the slow clients above, which a client that declares and sends a
    // real body has to outlast.
    QVERIFY(startSite({QStringLiteral("--request-timeout-ms"), QStringLiteral("1500")}));
    const QString token = startVisitor(QStringLiteral("v"));
    // The request is put together by hand because its pace matters: the body goes out in pieces
    // with pauses between them.
    const std::string boundary = "slowboundary";
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    // The closing boundary with its two trailing dashes tells the site that the form is complete.
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string content(240 * 1024, 'x');
    const std::string body = head + content + tail;
    const int fd = connectFrom("127.0.0.1", m_site->port());
    QVERIFY(fd >= 0);
    auto closeIt = qScopeGuard([fd] { ::close(fd); });
    // Content-Length counts the whole multipart body, the framing included. It is what the site's
    // extra time is measured by, so it is sent before the first piece.
    const std::string request = "POST /visitor/upload HTTP/1.1\r\nHost: x\r\nX-Visitor-Token: " + token.toStdString() +
                                "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    sendText(fd, request.c_str());
    // 16 KiB every 200 ms is about 80 KB/s. The 240 KiB and the framing take 16 pieces, so about
    // 3.2 s, more than twice the deadline of 1.5 s.
    const std::size_t piece = 16 * 1024;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        // The pace of a slow link; an early answer from the site would end the wait and fail below.
        pollfd one{fd, POLLIN, 0};
        // 0 means that the 200 ms passed with nothing to read. A reply or a closed connection at
        // this point would be the site giving up too early.
        QCOMPARE(::poll(&one, 1, 200), 0);
        // The last piece is shorter: the body is a little over 15 * 16 KiB because of the framing.
        const std::size_t n = std::min(piece, body.size() - at);
        // MSG_NOSIGNAL turns a connection closed by the site into an error return, which the
        // comparison reports. Without it SIGPIPE would end the whole test program.
        QCOMPARE(::send(fd, body.data() + at, n, MSG_NOSIGNAL), ssize_t(n));
    }
    // The site closes the connection after its reply.
    QByteArray reply;
    char buffer[4096];
    pollfd one{fd, POLLIN, 0};
    ssize_t got = 0;
    // Reads until recv gives 0 at the end of the connection, so a reply that arrives in several
    // parts is put together before it is judged.
    while (::poll(&one, 1, 5000) > 0 && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, int(got));
    QVERIFY2(reply.startsWith("HTTP/1.1 200") && reply.contains("\"code\":0"), reply.constData());
    QCOMPARE(storedFiles(m_site->filesDir()).size(), 1);
}

void TestServer::visitorFloodsRefused_data()
{
    // "request" is what is sent three times. An empty "msg" accepts whatever text the refusal has,
    // as long as there is one.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("agentOnline");
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("msg");
    // Status 429 with 5002 means too many from one address; 503 with 5003, in the last row, means
    // that the waiting places of the whole site are taken.
    QTest::newRow("a third start within the minute")
        << QStringList{QStringLiteral("--start-limit"), QStringLiteral("2")} << true << QStringLiteral("start") << 429
        << 5002 << QString();
    QTest::newRow("a third message within the second")
        << QStringList{QStringLiteral("--send-limit"), QStringLiteral("2")} << true << QStringLiteral("send") << 429
        << 5002 << QString();
    QTest::newRow("a third visitor while two wait")
        << QStringList{QStringLiteral("--max-waiting"), QStringLiteral("2")} << false << QStringLiteral("start") << 503
        << 5003 << u8("客服繁忙，请稍后再试");
}

// Two go through from one address, the third is refused in the envelope, and it leaves nothing
// behind: no session, no message, in the agent's poll or in the database.
void TestServer::visitorFloodsRefused()
{
    QFETCH(QStringList, args);
    QFETCH(bool, agentOnline);
    QFETCH(QString, request);
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QString, msg);
    QVERIFY(startSite(args));
    const QString a = m_site->addAgent(QStringLiteral("a"));
    if (agentOnline)
        m_site->goOnline(a);
    else
        setStatus(a, 3);
    const bool sending = request == QLatin1String("send");
    // For "send" the three messages go into one session. For "start" each round starts its own, so
    // no token is needed in advance.
    const QString token = sending ? startVisitor(QStringLiteral("v")) : QString();
    SiteReply third;
    for (int i = 0; i < 3; ++i) {
        const QString text = QStringLiteral("m%1").arg(i);
        // Overwritten in each round, so after the loop it holds the third reply, the refused one.
        third = sending ? m_site->visitorSend(token, {{QStringLiteral("content"), text}})
                        : m_site->visitorStart(QStringLiteral("v%1").arg(i));
        if (i < 2) {
            QCOMPARE(third.code(), 0);
            // A started visitor writes, so that an agent would get the session.
            if (!sending)
                QVERIFY(visitorSay(third.data().value(QStringLiteral("token")).toString(), text) > 0);
        }
    }
    QCOMPARE(third.status, status);
    QCOMPARE(third.code(), code);
    QVERIFY(!third.msg().isEmpty());
    if (!msg.isEmpty())
        QCOMPARE(third.msg(), msg);
    QVERIFY(!third.json.contains(QStringLiteral("data")));
    // Brings the waiting visitors of the last row to the agent, so that one poll can count the
    // sessions in the three cases. For the others the agent was online already.
    m_site->goOnline(a);
    const SiteReply p = poll(a);
    QCOMPARE(sessionIds(p).size(), sending ? 1 : 2);
    // Two messages in each case: both texts of the one session, or one text from each of the two
    // visitors.
    QCOMPARE(p.data().value(QStringLiteral("messages")).toArray().size(), 2);
    // The poll shows assigned sessions only. The count in the database would also reveal a refused
    // start that had left a session without an agent.
    QCOMPARE(rowsIn(m_site->dbPath(), "sessions"), sending ? 1 : 2);
    QCOMPARE(rowsIn(m_site->dbPath(), "messages"), 2);
}

void TestServer::secondServerOnTheSamePortFails()
{
    QVERIFY(startSite());
    // Its own database and folder, so the port is the one thing the two sites have in common and
    // the cause of the failure.
    QTemporaryDir other;
    QProcess second;
    second.start(QString::fromUtf8(CS_SITE_PROGRAM),
                 {QStringLiteral("serve"), QStringLiteral("--db"), other.filePath(QStringLiteral("s.db")),
                  QStringLiteral("--files"), other.filePath(QStringLiteral("f")), QStringLiteral("--listen"),
                  QStringLiteral("127.0.0.1:%1").arg(m_site->port())});
    // The process has to end by itself. A site that went on running without its port would time
    // out here.
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(QString::fromUtf8(second.readAllStandardError()).contains(u8("无法监听")));
}

// --- the visitor page ---

void TestServer::visitorPageAndEmoji()
{
    QVERIFY(startSite());
    const SiteReply page = m_site->get(QStringLiteral("/"));
    QCOMPARE(page.status, 200);
    QVERIFY(page.headers.value(QStringLiteral("content-type")).startsWith(QStringLiteral("text/html")));
    QVERIFY(
        page.headers.value(QStringLiteral("content-security-policy")).contains(QStringLiteral("script-src 'self'")));
    // The script is a file of its own because the policy above admits scripts from the site itself
    // and not those written into the page.
    QVERIFY(page.body.contains("/page.js"));
    QVERIFY(page.body.contains("对方正在输入…"));
    // Nothing on the page comes from anywhere else.
    QVERIFY(!page.body.contains("http://") && !page.body.contains("https://"));
    const SiteReply script = m_site->get(QStringLiteral("/page.js"));
    QCOMPARE(script.status, 200);
    // Text of the chat goes into the page through createTextNode, which does not interpret markup.
    // pageShowsTextAsText() checks the effect of this in a real browser.
    QVERIFY(script.body.contains("createTextNode"));
    QVERIFY(!script.body.contains("innerHTML"));

    // Every emoji picture of the workbench's resources is served, byte for byte.
    const QJsonArray list =
        m_site->get(QStringLiteral("/visitor/emoji")).data().value(QStringLiteral("emoji")).toArray();
    const QDir emojiDir(QString::fromUtf8(CS_EMOJI_DIR));
    int present = 0;
    for (const auto &v : list) {
        const QString url = v.toObject().value(QStringLiteral("url")).toString();
        // The last part of the address is the file's name, the same as in the emoji folder of the
        // source tree.
        const QString file = url.section(QLatin1Char('/'), -1);
        QFile original(emojiDir.filePath(file));
        // An address that leads to no file in the folder fails here by name, before the bytes are
        // compared.
        QVERIFY2(original.open(QIODevice::ReadOnly), qPrintable(file));
        const SiteReply served = m_site->get(url);
        QCOMPARE(served.headers.value(QStringLiteral("content-type")), QStringLiteral("image/png"));
        QCOMPARE(served.body, original.readAll());
        ++present;
    }
    const QStringList onDisk = emojiDir.entryList({QStringLiteral("*.png")}, QDir::Files);
    // The list holds at most 40 pictures, and fewer when the folder has fewer. Counting them also
    // keeps an empty list from passing because the loop had nothing to check.
    QCOMPARE(present, std::min<int>(onDisk.size(), 40));
    QCOMPARE(m_site->get(QStringLiteral("/emoji/nothing.png")).status, 404);
}

void TestServer::pageShowsTextAsText()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    // Only this test needs a browser, so it is skipped without one and the rest still runs.
    if (chromium.isEmpty())
        QSKIP("chromium is not installed");
    // The browser takes a while to start; the typing notice must outlast that. Virtual time
    // stands still while a request is open, so the page's poll must not be held.
    QVERIFY(startSite({QStringLiteral("--typing-ms"), QStringLiteral("60000"), QStringLiteral("--poll-wait-max-ms"),
                       QStringLiteral("0")}));
    const QString a = m_site->addAgent(QStringLiteral("a"), u8("小柯"));
    m_site->goOnline(a);
    const VisitorChat chat = m_site->startChat(u8("访客"));
    const int sid = chat.sessionId;
    const QString token = chat.token;
    // Markup that would show as bold or run a script if it were inserted as HTML, followed by one
    // emoji name that the site may know and one that it does not.
    agentSay(a, sid, u8("<b>bold?</b><img src=x onerror=alert(1)>[微笑][不存在]"));
    // Asks the running site for its list, because whether the picture is there depends on the
    // build and decides what the page has to show.
    bool haveSmile = false;
    for (const auto &v : m_site->get(QStringLiteral("/visitor/emoji")).data().value(QStringLiteral("emoji")).toArray())
        haveSmile = haveSmile || v.toObject().value(QStringLiteral("name")).toString() == u8("微笑");
    m_site->api({{QStringLiteral("action"), QStringLiteral("agent_typing")},
                 {QStringLiteral("key"), a},
                 {QStringLiteral("session_id"), QString::number(sid)},
                 {QStringLiteral("typing"), QStringLiteral("1")}});

    // A fresh profile for the browser, removed at the end, so no settings or sessions of an
    // installed browser play a part.
    QTemporaryDir profile;
    QProcess browser;
    // The browser loads the page, lets 3000 ms of its virtual time pass for the page's script to
    // fetch the messages, prints the resulting DOM and exits. The token stands after the "#", a
    // part of the address that browsers do not send to the server.
    browser.start(chromium,
                  {QStringLiteral("--headless"), QStringLiteral("--disable-gpu"), QStringLiteral("--no-sandbox"),
                   QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
                   QStringLiteral("--disable-sync"), QStringLiteral("--no-first-run"),
                   QStringLiteral("--user-data-dir=") + profile.path(), QStringLiteral("--virtual-time-budget=3000"),
                   QStringLiteral("--dump-dom"), m_site->siteUrl() + QStringLiteral("/#t=") + token});
    QVERIFY(browser.waitForFinished(60000));
    const QString dom = QString::fromUtf8(browser.readAllStandardOutput());
    // The printed DOM escapes "<" and ">" within text. Finding them escaped shows that the message
    // became text and not elements.
    QVERIFY2(dom.contains(QStringLiteral("&lt;b&gt;bold?&lt;/b&gt;&lt;img src=x onerror=alert(1)&gt;")),
             qPrintable(dom.left(4000)));
    QVERIFY(!dom.contains(QStringLiteral("<b>bold?</b>")));
    // A known token becomes the site's picture when the build has it, else it stays text; an
    // unknown name always stays text.
    if (haveSmile)
        QVERIFY(
            dom.contains(u8("<img class=\"emoji\" src=\"/emoji/smile.png\" alt=\"[微笑]\" title=\"微笑\">[不存在]")));
    else
        QVERIFY(dom.contains(u8("alert(1)&gt;[微笑][不存在]")));
    // The tag is compared as a whole, so an additional attribute, such as one that hides the
    // notice, would make this fail.
    QVERIFY(dom.contains(QStringLiteral("<div class=\"typing\" id=\"typing\">对方正在输入…</div>")));
    // The line names the agent by the nickname given to addAgent(), so it also shows that the page
    // read the session's state.
    QVERIFY(dom.contains(u8("客服 小柯 为您服务")));
}

// The moc output is included after this because the class with Q_OBJECT is defined in a .cpp file.
// That code holds the meta-object through which Qt Test finds and calls the slots.
CS_TEST_MAIN(TestServer)
#include "tst_server.moc"

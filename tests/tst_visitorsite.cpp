// What the site learns of a visitor from the chat page, as the agent's poll reports it: the
// cleaned fields, the device from the user agent, typing, and databases made before the fields.
#include "support/sitefixture.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <set>
#include <sqlite.h>
#include <visitorcontext.h>

namespace {

// Shared by the device row and by contextFollowsThePage, which both expect "Chrome 120 · Windows
// 10" from it.
const char *const kChromeOnWindows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                     "Chrome/120.0.0.0 Safari/537.36";

} // namespace

// Most of these tests go through startReporting, which brings the site up and opens a
// conversation, and then read the visitor with visitorOfPoll, as an agent's program would.
// deviceFromUserAgent calls the server's function directly, and databaseWithoutTheFields prepares
// its own database before it starts the site.
class TestVisitorSite : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reportedFields_data();
    void reportedFields();
    void deviceFromUserAgent_data();
    void deviceFromUserAgent();
    void contextFollowsThePage();
    void typingComesAndGoes();
    void reportsPastTheLimit_data();
    void reportsPastTheLimit();
    void pageReportsWhereTheVisitorIs();
    void databaseWithoutTheFields();

private:
    // Agent "a" online, and a visitor who started with `fields` and wrote once; returns the token.
    QString startReporting(const SiteFields &fields, const QString &userAgent = {}, int *sid = nullptr);
    // Needs a running site and m_key set. The result is empty both for a session the poll does not
    // list and for one without a visitor object.
    QJsonObject visitorOfPoll(int sid) const;

    // Made anew by init before each test and each data row, so it is not started yet when a test
    // begins.
    std::unique_ptr<SiteFixture> m_site;
    // The agent's key at the site now running. It is not cleared between tests, so a value here
    // does not prove that the present site knows it.
    QString m_key;
};

void TestVisitorSite::init()
{
    if (QString::fromUtf8(CS_SITE_PROGRAM).isEmpty())
        QSKIP("korvanesti-site is not built (CS_BUILD_SERVER=OFF)");
    m_site = std::make_unique<SiteFixture>(QString::fromUtf8(CS_SITE_PROGRAM));
}

void TestVisitorSite::cleanup()
{
    m_site.reset();
}

QString TestVisitorSite::startReporting(const SiteFields &fields, const QString &userAgent, int *sid)
{
    // The key alone would not do as a sign that the site is up: it is left over from the test
    // before, while init has made a new fixture. A port of zero tells that this one has not been
    // started. The typing time of 800 ms is short so that typingComesAndGoes can see a notice
    // lapse without a long wait.
    if (m_key.isEmpty() || !m_site->port()) {
        // No held polls: a headless browser's virtual time stands still while a request is open.
        if (!m_site->start({QStringLiteral("--typing-ms"), QStringLiteral("800"), QStringLiteral("--poll-wait-max-ms"),
                            QStringLiteral("0")}))
            qWarning("site did not start: %s", qPrintable(m_site->error()));
        m_key = m_site->addAgent(QStringLiteral("a"));
        m_site->goOnline(m_key);
    }
    // A copy, because the caller's fields are const and the name has to be added to them.
    SiteFields start = fields;
    start.append({QStringLiteral("name"), QStringLiteral("v")});
    const SiteReply started = m_site->visitorPost(QStringLiteral("/visitor/start"), {}, start, userAgent);
    const QString token = started.data().value(QStringLiteral("token")).toString();
    // The id is what the agent's poll lists, the token what the visitor's requests carry; tests
    // that read the poll need both. A reply without an id gives 0.
    if (sid)
        *sid = started.data().value(QStringLiteral("session_id")).toInt();
    m_site->visitorSend(token, {{QStringLiteral("content"), QStringLiteral("你好")}});
    return token;
}

QJsonObject TestVisitorSite::visitorOfPoll(int sid) const
{
    // Asks from message 0 each time, so a call does not depend on what an earlier poll has already
    // fetched.
    const SiteReply poll = m_site->apiGet({{QStringLiteral("action"), QStringLiteral("agent_poll")},
                                           {QStringLiteral("key"), m_key},
                                           {QStringLiteral("after"), QStringLiteral("0")}});
    for (const QJsonValue &v : poll.data().value(QStringLiteral("sessions")).toArray())
        if (v.toObject().value(QStringLiteral("id")).toInt() == sid)
            return v.toObject().value(QStringLiteral("visitor")).toObject();
    return {};
}

void TestVisitorSite::reportedFields_data()
{
    // UTF-8 throughout; a null "reported": the member is absent.
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QByteArray>("reported");

    // The member is named apart from the field because one of them changes its name on the way:
    // visitor_id is reported as id. A null QByteArray and an empty one are different here, and
    // rows for refused values must use QByteArray(), not "".
    const auto row = [](const char *name, const QByteArray &field, const QByteArray &sent, const QByteArray &member,
                        const QByteArray &reported) { QTest::newRow(name) << field << sent << member << reported; };
    // Query and fragment are kept: an accepted address is reported exactly as it was sent.
    const QByteArray shop("https://shop.example.com/p/42?c=red#top");
    row("address", "page_url", shop, "page_url", shop);
    row("plain http address", "referrer", "http://search.example/?q=a", "referrer", "http://search.example/?q=a");
    row("javascript address", "page_url", "javascript:alert(1)", "page_url", QByteArray());
    // Neither the capitals nor the two slashes, which make the x look like a host, may turn this
    // into an acceptable address.
    row("javascript address in capitals", "referrer", "JavaScript://x%0Aalert(1)", "referrer", QByteArray());
    row("data address", "page_url", "data:text/html,<script>alert(1)</script>", "page_url", QByteArray());
    // An address with a line break is refused whole. Titles are treated otherwise: there the
    // control characters are taken out and the rest is kept, as the row further down shows.
    row("address with a line break", "page_url", "https://a.example/\r\nSet-Cookie: x", "page_url", QByteArray());
    row("address without a host", "page_url", "https:///path", "page_url", QByteArray());
    // The site does not escape or strip tags; it hands the text on unchanged. Whoever shows it
    // must therefore treat it as plain text, which the agent's panel does.
    row("markup stays text", "page_title", "<b>新款</b><img src=x onerror=alert(1)>", "page_title",
        "<b>新款</b><img src=x onerror=alert(1)>");
    // Besides the ASCII control characters this holds DEL, the right-to-left override (U+202E) and
    // U+0085, each encoded in UTF-8. They go without a space in their place, so abcdef runs
    // together. The literal is split wherever a letter that is also a hex digit follows an escape.
    row("control characters removed", "page_title",
        QByteArray("a\x01"
                   "b\tc\nd\x7f"
                   "e\xe2\x80\xae\xc2\x85"
                   "f"),
        "page_title", "abcdef");
    // A title that is too long is shortened, not refused: 1048576 letters go in and the first 200
    // come out. The request as a whole must also get past the site's size limit for this row to
    // pass.
    row("1 MB title cut", "page_title", QByteArray(1024 * 1024, 'x'), "page_title", QByteArray(200, 'x'));
    // A title with nothing but blanks counts as not reported: the member is missing, not empty, so
    // the agent's side need not tell the two apart.
    row("only blanks", "page_title", " \t ", "page_title", QByteArray());
    row("language", "language", "zh-CN", "language", "zh-CN");
    row("language that is markup", "language", "<i>zh</i>", "language", QByteArray());
    row("screen", "screen", "1920x1080", "screen", "1920x1080");
    // A value with something after the size is dropped as a whole; the good part in front is not
    // rescued. Language, time zone and visitor id are held to their form in the same way.
    row("screen that is no size", "screen", "1920x1080; drop", "screen", QByteArray());
    row("time zone", "time_zone", "Asia/Shanghai", "time_zone", "Asia/Shanghai");
    row("time zone with a path", "time_zone", "../../etc/passwd", "time_zone", QByteArray());
    // 32 lower-case hex digits, the same form that pageReportsWhereTheVisitorIs expects of the id
    // the chat page makes.
    row("visitor id", "visitor_id", "0123456789abcdef0123456789abcdef", "id", "0123456789abcdef0123456789abcdef");
    row("visitor id that is no id", "visitor_id", "'; DROP TABLE sessions; --", "id", QByteArray());
}

void TestVisitorSite::reportedFields()
{
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, member);
    QFETCH(QByteArray, reported);
    int sid = 0;
    startReporting({{QString::fromUtf8(field), QString::fromUtf8(sent)}}, {}, &sid);
    const QJsonObject visitor = visitorOfPoll(sid);
    // Checked first, because an empty object would satisfy the rows that expect an absent member
    // without the session having been found at all.
    QVERIFY2(!visitor.isEmpty(), "the session has no visitor object");
    // The default text tells a missing member from an empty one, which a plain toString would both
    // give as an empty string.
    QCOMPARE(visitor.value(QString::fromUtf8(member)).toString(QStringLiteral("<absent>")),
             reported.isNull() ? QStringLiteral("<absent>") : QString::fromUtf8(reported));
    // The start does not come from the visitor's fields, so it must be there even in the rows
    // where the reported value was refused.
    QVERIFY(visitor.value(QStringLiteral("started_at"))
                .toString()
                .contains(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))));
}

void TestVisitorSite::deviceFromUserAgent_data()
{
    QTest::addColumn<QByteArray>("userAgent");
    QTest::addColumn<QString>("device");
    // Just the major version of the browser is kept, 120 of 120.0.0.0. Windows NT 10.0 is reported
    // as Windows 10.
    QTest::newRow("Chrome on Windows") << QByteArray(kChromeOnWindows) << u8("Chrome 120 · Windows 10");
    // The agent string holds Chrome/119 as well as Edg/119, so Edge has to be looked for before
    // Chrome. NT 6.1 is the internal number of Windows 7.
    QTest::newRow("Edge, which also says Chrome")
        << QByteArray(
               "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
               "Safari/537.36 Edg/119.0.2151.97")
        << u8("Edge 119 · Windows 7");
    QTest::newRow("Firefox on Linux") << QByteArray(
                                             "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0")
                                      << u8("Firefox 121 · Linux");
    // Safari gives its version after Version/, while the number after Safari/ is another one: 17
    // must come out here, not 604. Of the system's 17_1 the 17 is kept.
    QTest::newRow("Safari on an iPhone")
        << QByteArray("Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                      "Version/17.1 Mobile/15E148 Safari/604.1")
        << u8("Safari 17 · iOS 17");
    // On a Mac two parts of the system's number are kept, so 10_15_7 becomes 10.15, because the 10
    // alone would say little.
    QTest::newRow("Safari on a Mac")
        << QByteArray(
               "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
               "Safari/605.1.15")
        << u8("Safari 17 · macOS 10.15");
    // Three names would fit the browser here, and the most particular one wins: MicroMessenger
    // before Chrome and Safari. The system likewise says both Linux and Android, and Android has
    // to be tried first.
    QTest::newRow("WeChat on Android")
        << QByteArray(
               "Mozilla/5.0 (Linux; Android 13; V2055A) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/107.0.5304.141 "
               "Mobile Safari/537.36 MicroMessenger/8.0.42.2460")
        << u8("微信 8 · Android 13");
    // An agent that is not recognised gives an empty text. Nothing of the raw string is passed on,
    // so the agent's window never has to show what a client chose to send there.
    QTest::newRow("unknown") << QByteArray("curl/8.4.0") << QString();
    QTest::newRow("markup instead of an agent") << QByteArray("<script>alert(1)</script>") << QString();
}

void TestVisitorSite::deviceFromUserAgent()
{
    QFETCH(QByteArray, userAgent);
    QFETCH(QString, device);
    // Calls the server's function as linked into this test; no site is started and no request is
    // made.
    QCOMPARE(QString::fromStdString(site::shortDevice(userAgent.toStdString())), device);
}

// The page reports again when the visitor moves on; what the poll shows is the newest report,
// the device made from the request's own user agent.
void TestVisitorSite::contextFollowsThePage()
{
    int sid = 0;
    const QString token = startReporting({{QStringLiteral("page_url"), QStringLiteral("https://shop.example/a")},
                                          {QStringLiteral("page_title"), QStringLiteral("A")}},
                                         QString::fromLatin1(kChromeOnWindows), &sid);
    // Read before the page moves on, so the device is known to come from the request that started
    // the conversation.
    QCOMPARE(visitorOfPoll(sid).value(QStringLiteral("device")).toString(), u8("Chrome 120 · Windows 10"));
    // The browser's user agent goes along again, since the device is made from each report's own
    // request.
    const SiteReply moved = m_site->visitorPost(QStringLiteral("/visitor/context"), token,
                                                {{QStringLiteral("page_url"), QStringLiteral("https://shop.example/b")},
                                                 {QStringLiteral("page_title"), QStringLiteral("B")}},
                                                QString::fromLatin1(kChromeOnWindows));
    QCOMPARE(moved.code(), 0);
    // Both fields have to change together. An address from the new report beside a title from the
    // old one would send the agent to the wrong page.
    const QJsonObject visitor = visitorOfPoll(sid);
    QCOMPARE(visitor.value(QStringLiteral("page_url")).toString(), QStringLiteral("https://shop.example/b"));
    QCOMPARE(visitor.value(QStringLiteral("page_title")).toString(), QStringLiteral("B"));

    // Only a session's own token reports for it.
    QCOMPARE(m_site->visitorPost(QStringLiteral("/visitor/context"), QString(40, QLatin1Char('0')), {}).code(), 2101);
    QCOMPARE(m_site->visitorPost(QStringLiteral("/visitor/context"), QString(), {}).code(), 2100);

    // bind_check is where a program learns that this site takes visitor reports, without having to
    // try one.
    const SiteReply bound =
        m_site->api({{QStringLiteral("action"), QStringLiteral("bind_check")}, {QStringLiteral("key"), m_key}});
    QCOMPARE(bound.data().value(QStringLiteral("visitor_context")).toInt(), 1);
}

void TestVisitorSite::typingComesAndGoes()
{
    int sid = 0;
    const QString token = startReporting({}, {}, &sid);
    // Polls the site at each call, so every check sees the state of that moment. With the typing
    // time at 800 ms, a check that the notice stands has to follow its report closely; slow steps
    // should not be put between the two.
    auto typing = [&] { return visitorOfPoll(sid).value(QStringLiteral("typing")).toBool(); };
    auto tell = [&](const char *flag) {
        return m_site
            ->visitorPost(QStringLiteral("/visitor/typing"), token, {{QStringLiteral("typing"), QLatin1String(flag)}})
            .code();
    };
    QVERIFY(!typing());
    QCOMPARE(tell("1"), 0);
    QVERIFY(typing());
    QCOMPARE(tell("0"), 0);
    QVERIFY(!typing());

    // The message ends the notice.
    QCOMPARE(tell("1"), 0);
    // No report of 0 is sent here: the message itself has to clear the mark, or the agent would
    // read it and still see the visitor as typing.
    m_site->visitorSend(token, {{QStringLiteral("content"), QStringLiteral("在吗")}});
    QVERIFY(!typing());

    // Left on, it lapses by itself.
    QCOMPARE(tell("1"), 0);
    QVERIFY(typing());
    // The limit is far above the 800 ms given to the site, which leaves room for a slow machine,
    // yet the wait ends as soon as the notice is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!typing(), 5000);
}

void TestVisitorSite::reportsPastTheLimit_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("multipart");
    // The same path is tried with both ways of sending a form, because the limit must answer alike
    // whichever way the body is encoded.
    QTest::newRow("where the page is, as a form") << QStringLiteral("/visitor/context") << false;
    QTest::newRow("where the page is, as multipart") << QStringLiteral("/visitor/context") << true;
    QTest::newRow("typing, as multipart") << QStringLiteral("/visitor/typing") << true;
}

// A page that reports too often is told to wait, however it sends its form; never a failure.
void TestVisitorSite::reportsPastTheLimit()
{
    QFETCH(QString, path);
    QFETCH(bool, multipart);
    const QString token = startReporting({});
    QVERIFY(!token.isEmpty());
    // Both fields are sent to both paths. Each path has to put up with the field meant for the
    // other and still answer 200.
    const SiteFields fields{{QStringLiteral("page_url"), QStringLiteral("https://shop.example.com/a")},
                            {QStringLiteral("typing"), QStringLiteral("1")}};
    QList<int> statuses;
    // Stops at the first 429, so the exact limit is not fixed here, only that it is reached within
    // 70 reports sent without a pause. Raising the site's limit to 70 or more would mean raising
    // this number too.
    for (int i = 0; i < 70 && !statuses.contains(429); ++i)
        statuses.append(multipart ? m_site->visitorPostMultipart(path, token, fields).status
                                  : m_site->visitorPost(path, token, fields).status);
    QVERIFY(statuses.contains(429));
    // Everything before the refusal must have been accepted. This is where a server error such as
    // 500, or a dropped connection, would show with its number.
    for (int status : qAsConst(statuses))
        QVERIFY2(status == 200 || status == 429, qPrintable(QString::number(status)));
    // Its reports after the limit lifts are taken again: the site is still there.
    QCOMPARE(m_site->visitorPoll(token).status, 200);
}

// The chat page in a real browser, opened by a shop's page that names itself, with a conversation
// handed over in the fragment: it reports the shop's page and the browser's own facts.
void TestVisitorSite::pageReportsWhereTheVisitorIs()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        QSKIP("chromium is not installed");
    int sid = 0;
    // Started without any fields, so what the poll shows in the end beyond the start and typing
    // must have been reported by the page itself.
    const QString token = startReporting({}, {}, &sid);
    QVERIFY(!token.isEmpty());
    // As a shop's snippet writes it, with encodeURIComponent.
    const QString page =
        m_site->siteUrl() + QStringLiteral("/?page=") +
        QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("https://shop.example.com/item/8817?color=blue"))) +
        QStringLiteral("&title=") + QString::fromLatin1(QUrl::toPercentEncoding(u8("<b>保温杯</b> 500ml"))) +
        QStringLiteral("#t=") + token;

    // Declared before the process, so it is removed after the process object is gone. A fresh
    // profile also means that no visitor id from an earlier run is stored in it.
    QTemporaryDir profile;
    QProcess browser;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The browser takes its time zone from the environment, which makes the expected value the
    // same on each machine.
    env.insert(QStringLiteral("TZ"), QStringLiteral("Asia/Shanghai"));
    browser.setProcessEnvironment(env);
    // The virtual time budget gives the page's scripts three seconds of the browser's own time,
    // which passes faster than real time when nothing is pending. With --dump-dom the browser then
    // prints the page and ends by itself, so waiting for the process is waiting for the reports.
    browser.start(chromium, {QStringLiteral("--headless"), QStringLiteral("--disable-gpu"),
                             QStringLiteral("--no-sandbox"), QStringLiteral("--disable-background-networking"),
                             QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                             QStringLiteral("--no-first-run"), QStringLiteral("--user-data-dir=") + profile.path(),
                             QStringLiteral("--virtual-time-budget=3000"), QStringLiteral("--dump-dom"), page});
    QVERIFY(browser.waitForFinished(60000));

    const QJsonObject visitor = visitorOfPoll(sid);
    QCOMPARE(visitor.value(QStringLiteral("page_url")).toString(),
             QStringLiteral("https://shop.example.com/item/8817?color=blue"));
    QCOMPARE(visitor.value(QStringLiteral("page_title")).toString(), u8("<b>保温杯</b> 500ml"));
    QCOMPARE(visitor.value(QStringLiteral("time_zone")).toString(), QStringLiteral("Asia/Shanghai"));
    // The version depends on the browser installed, so just its name is compared.
    QVERIFY2(visitor.value(QStringLiteral("device")).toString().startsWith(QStringLiteral("Chrome ")),
             qPrintable(visitor.value(QStringLiteral("device")).toString()));
    // The size depends on the machine as well; what is checked is its form, two numbers of at
    // least two digits, so that 0x0 fails.
    QVERIFY(visitor.value(QStringLiteral("screen"))
                .toString()
                .contains(QRegularExpression(QStringLiteral("^[1-9][0-9]+x[1-9][0-9]+$"))));
    QVERIFY(!visitor.value(QStringLiteral("language")).toString().isEmpty());
    // No id was given when the conversation started, so this one was made by the page, in the form
    // the site accepts.
    QVERIFY(
        visitor.value(QStringLiteral("id")).toString().contains(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))));
}

// A database of the version before the visitor's fields: it opens, keeps its sessions and
// messages, and takes reports from then on.
void TestVisitorSite::databaseWithoutTheFields()
{
    // The database holds keys and tokens as SHA-256 in hex and not as they are, so rows written by
    // hand need the digest, while the requests below send the plain text.
    auto digest = [](const char *s) {
        return QCryptographicHash::hash(s, QCryptographicHash::Sha256).toHex().toStdString();
    };
    {
        // Lives in a block of its own so that the connection is closed before the site opens the
        // same file.
        site::Connection old(m_site->dbPath().toStdString());
        // The sessions table has none of the visitor's columns. user_version is a number SQLite
        // keeps for the program without using it itself, and it marks this file as the older
        // layout. These statements describe the past and should stay as they are when the site's
        // tables change.
        old.exec(R"sql(
CREATE TABLE agents(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
    nickname TEXT NOT NULL DEFAULT '', avatar TEXT NOT NULL DEFAULT '', key_hash TEXT NOT NULL UNIQUE,
    work_status INTEGER NOT NULL DEFAULT 1, greeting TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE sessions(id INTEGER PRIMARY KEY AUTOINCREMENT, token_hash TEXT NOT NULL UNIQUE,
    visitor_name TEXT NOT NULL, agent_id INTEGER, closed INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
    assigned_at INTEGER, closed_at INTEGER, last_msg_id INTEGER, last_msg TEXT NOT NULL DEFAULT '',
    unread INTEGER NOT NULL DEFAULT 0);
CREATE TABLE files(id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, uploader TEXT NOT NULL,
    name TEXT NOT NULL, size INTEGER NOT NULL, mime TEXT NOT NULL, secret TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, sender TEXT NOT NULL,
    agent_id INTEGER, type TEXT NOT NULL, content TEXT NOT NULL, file_id INTEGER,
    greeting INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
PRAGMA user_version=2;
)sql");
        old.exec(
            ("INSERT INTO agents(name, key_hash, created_at) VALUES('a', '" + digest("old-key") + "', 1)").c_str());
        // The ids are written out because the tables are new: the first agent, session and message
        // each get 1, which is what agent_id, last_msg_id and the message's session_id refer to.
        old.exec(("INSERT INTO sessions(token_hash, visitor_name, agent_id, created_at, last_msg_id, last_msg, unread) "
                  "VALUES('" +
                  digest("tok-1") + "', 'one', 1, 1700000000, 1, 'old question', 1)")
                     .c_str());
        old.exec("INSERT INTO messages(session_id, sender, type, content, created_at) "
                 "VALUES(1, 'visitor', 'text', 'old question', 1700000000)");
    }
    QVERIFY(m_site->start());
    // startReporting is passed by, as it would add an agent and a session of its own.
    // visitorOfPoll reads the key from this member, so it has to be set by hand.
    m_key = QStringLiteral("old-key");
    const SiteReply poll = m_site->apiGet({{QStringLiteral("action"), QStringLiteral("agent_poll")},
                                           {QStringLiteral("key"), m_key},
                                           {QStringLiteral("after"), QStringLiteral("0")}});
    const QJsonArray sessions = poll.data().value(QStringLiteral("sessions")).toArray();
    // Logging in with the old key and finding exactly one session and one message shows that
    // opening the file neither lost rows nor doubled them.
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions.at(0).toObject().value(QStringLiteral("last_msg")).toString(), QStringLiteral("old question"));
    QCOMPARE(poll.data().value(QStringLiteral("messages")).toArray().size(), 1);
    // Nothing was reported for it yet: the object has no field but its start and typing.
    QCOMPARE(visitorOfPoll(1).keys(), (QStringList{QStringLiteral("started_at"), QStringLiteral("typing")}));

    // The old visitor's token must still be good: someone with the chat page open while the site
    // was updated goes on in the same conversation.
    QCOMPARE(m_site
                 ->visitorPost(QStringLiteral("/visitor/context"), QStringLiteral("tok-1"),
                               {{QStringLiteral("language"), QStringLiteral("en-GB")}})
                 .code(),
             0);
    QCOMPARE(visitorOfPoll(1).value(QStringLiteral("language")).toString(), QStringLiteral("en-GB"));

    site::Connection db(m_site->dbPath().toStdString());
    std::set<std::string> columns;
    // Each row of table_info describes one column, and its field 1 is the name; field 0 is the
    // running number.
    site::Statement info(db, "PRAGMA table_info(sessions)");
    while (info.step())
        columns.insert(info.text(1));
    // Eight columns are new; last_msg and unread were there before and must not have been lost
    // when the others were added.
    for (const char *column : {"visitor_id", "page_url", "page_title", "referrer", "device", "language", "screen",
                               "time_zone", "last_msg", "unread"})
        QVERIFY2(columns.count(column), column);
}

CS_TEST_MAIN(TestVisitorSite)
#include "tst_visitorsite.moc"

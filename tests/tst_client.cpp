// The API client against the fake site: what goes over the wire and what the completions receive.
#include "client/csclient.h"
#include "client/networkerror.h"
#include "support/fakesite.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QScopedValueRollback>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <memory>
#include <tuple>

// Runs the API client against a local fake site and checks both ends of a call: the request the
// site recorded and the arguments the completion received. A typical test scripts replies by
// action name, gives the site's address to a client, starts an operation with a Completion's
// functor, runs the event loop until it is called, then compares. Rows come from the matching
// _data slot, and FakeReply is registered as a metatype so that rows can carry it. Time-outs and
// size caps in CsClientTuning are shared by the whole process, so tests that change them hold a
// scoped rollback. Replies must be scripted before the event loop runs, and a Completion's
// arguments mean something only after it was called.
Q_DECLARE_METATYPE(FakeReply)

namespace {

// Counts a completion's calls and keeps the arguments of the last one.
template <typename... Args> class Completion
{
public:
    // Hands out a functor that owns a share of the state and never refers to this object. A client
    // may therefore keep or call it after the Completion itself is gone.
    std::function<void(Args...)> fn() const
    {
        // The lambda needs a local to capture by value; using the member directly would capture
        // this and tie the functor to the Completion's lifetime.
        auto state = m_state;
        return [state](Args... args) {
            ++state->calls;
            // Overwritten on each call, so it speaks for the last call only. The application's
            // thread stands for the GUI thread here.
            state->onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            // The arguments are stored as values. Parameters such as const QString & refer to
            // objects that may end with the call, so keeping the references would leave them
            // dangling.
            state->args = std::make_tuple(std::decay_t<Args>(args)...);
        };
    }
    int calls() const { return m_state->calls; }
    // Runs the event loop until the completion has been called that often; false on time-out or
    // when it was called more often.
    bool wait(int count = 1, int timeoutMs = 5000) const
    {
        QTimer tick; // wakes the loop so the deadline is seen
        tick.start(5);
        const QDeadlineTimer deadline(timeoutMs);
        while (m_state->calls < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Equality catches a completion that ran twice before the loop ended, as wait(1) with two
        // calls is false. A second call that comes later goes unseen, so tests that care look at
        // calls() again after more event processing.
        return m_state->calls == count;
    }
    bool onGuiThread() const { return m_state->onGuiThread; }
    // Returns a copy, counted from zero in the order of the completion's parameters. For a
    // FileCompletion, arg<1>() is the message id, arg<2>() the error and arg<3>() the file's
    // address.
    template <size_t I> auto arg() const { return std::get<I>(m_state->args); }

private:
    // Lives on the heap, shared by the Completion and the functors it gave out, so whichever goes
    // last frees it.
    struct State
    {
        int calls = 0;
        bool onGuiThread = false;
        // Before the first call the tuple holds false, zeros and empty values, which look just
        // like a failure. Tests therefore check wait() or calls() before they read an argument.
        std::tuple<std::decay_t<Args>...> args;
    };
    // Copies of a Completion share this pointer, so they would count into the same state.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

using ReplyCompletion = Completion<bool, const QJsonObject &, const QString &>;
using ResultCompletion = Completion<bool, const QString &>;
using BindCompletion = Completion<bool, const QString &, const BoundAgent &>;
using PollCompletion = Completion<bool, const PollReply &, const QString &>;
using HistoryCompletion = Completion<bool, const QList<SiteMessage> &, const QString &>;
using SendCompletion = Completion<bool, qint64, const QString &>;
using FileCompletion = Completion<bool, qint64, const QString &, const QString &>;

// An action name for plain round trips through postForm, used where a test needs no particular
// operation of the client. It is both the form's action value and the key under which the site's
// reply is scripted.
const QString kProbe = QStringLiteral("probe");

// Gives an empty object when the text is not JSON or its top level is not an object. A mistyped
// literal in a row would thus show up as an empty expected object, not as an error.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// "session/id sender type content created", then " file name url" for a message with a file.
QStringList siteMessagesText(const QList<SiteMessage> &messages)
{
    // One readable line per message lets a row state its expected messages as plain strings, and a
    // failed comparison shows the whole message at once.
    QStringList lines;
    for (const SiteMessage &m : messages) {
        // Senders that are neither visitor nor agent fall into one word, so a message from
        // "system" reads as "other".
        const QString sender = m.sender == SiteSender::Visitor ? QStringLiteral("visitor")
                               : m.sender == SiteSender::Agent ? QStringLiteral("agent")
                                                               : QStringLiteral("other");
        // Empty members still leave their blank: an image without content gives "4/8 agent image
        // 0", with two blanks before the time. The three strings are filled in by one call, so the
        // text of one is not searched for the place marker of the next.
        QString line = QStringLiteral("%1/%2 %3 %4 %5 %6")
                           .arg(m.sessionId)
                           .arg(m.id)
                           .arg(sender, m.type, m.content)
                           .arg(m.createdAt);
        // Goes by hasFile, not by the type. A message of type "file" whose file object was empty
        // gets no suffix, as in "3/5 other file f 0", where "file" is the type.
        if (m.hasFile)
            line += QStringLiteral(" file %1 %2").arg(m.fileName, m.fileUrl);
        lines.append(line);
    }
    return lines;
}

// Builds the expected form or query as an ordered list. Comparing it with a recorded request
// therefore checks the order of the fields and any repeats, not just names and values.
FakeFields fields(std::initializer_list<std::pair<const char *, QString>> items)
{
    FakeFields list;
    for (const auto &item : items)
        list.append({QString::fromLatin1(item.first), item.second});
    return list;
}

// Replies the client holds; they are children of its network access manager.
int liveReplies(const CsClient &client)
{
    // The search is recursive and so reaches through the manager. A reply counts until it is
    // really deleted, and deferred deletion needs the event loop, so tests expecting zero retry
    // the comparison.
    return client.findChildren<QNetworkReply *>().size();
}

} // namespace

// Qt Test calls the private slots in declaration order and runs a slot once per row of its _data
// twin. The class holds no data members: each test makes its own site and client, so neither tests
// nor rows depend on one another.
class TestClient : public QObject
{
    Q_OBJECT
private slots:
    void siteUrl_data();
    void siteUrl();
    void jsonInt64_data();
    void jsonInt64();
    void fileKind_data();
    void fileKind();

    void envelope_data();
    void envelope();
    void readableError_data();
    void readableError();
    void transferErrorsReadable_data();
    void transferErrorsReadable();
    void errorLines_data();
    void errorLines();
    void noServer();
    void hangingServerTimesOut();
    void emptySiteUrlFailsLater();
    void redirectsAreFollowed();
    void completionRunsOnceLater();
    void destroyedClientCallsNothing();

    void formEncoding_data();
    void formEncoding();
    void pollQuery();
    void repliesWithoutAnEndAreEnded_data();
    void repliesWithoutAnEndAreEnded();
    void actionFields_data();
    void actionFields();
    void typingTriggersNothing_data();
    void typingTriggersNothing();
    void typingHasItsOwnTimeout();
    void bindCheckDecodes();
    void bindCheckReadsTheGreeting_data();
    void bindCheckReadsTheGreeting();
    void sendTextDecodes_data();
    void sendTextDecodes();
    void fetchHistoryDecodes_data();
    void fetchHistoryDecodes();
    void pollReplyDecodes_data();
    void pollReplyDecodes();
    void repeatedSessionListIsReadOnce_data();
    void repeatedSessionListIsReadOnce();

    void uploadWire();
    void uploadFileName_data();
    void uploadFileName();
    void uploadKind_data();
    void uploadKind();
    void readableSizes_data();
    void readableSizes();
    void uploadRefusal_data();
    void uploadRefusal();
    void tooLargeUpload_data();
    void tooLargeUpload();
    void cancelledUploadSendsNoMessage();
    void missingFileAnswersAtOnce_data();
    void missingFileAnswersAtOnce();
    void uploadOutcome_data();
    void uploadOutcome();
    void uploadTimesOut();
    void uploadsKeepTheirOwnState();
};

void TestClient::siteUrl_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("base");
    QTest::newRow("host with blanks around")
        << QStringLiteral("  shop.example.com \t") << QStringLiteral("https://shop.example.com");
    QTest::newRow("scheme in capitals kept") << QStringLiteral("HTTP://H/") << QStringLiteral("HTTP://H");
    QTest::newRow("host and slash") << QStringLiteral("H/") << QStringLiteral("https://H");
    QTest::newRow("script and query cut")
        << QStringLiteral("http://H/bbs/plugin.php?id=x") << QStringLiteral("http://H/bbs");
    QTest::newRow("trailing slashes") << QStringLiteral("https://H//") << QStringLiteral("https://H");
    QTest::newRow("index script") << QStringLiteral("H/index.php") << QStringLiteral("https://H");
    // The suffix is matched without regard to letter case, and the "/x" behind the script goes
    // with it.
    QTest::newRow("script in capitals") << QStringLiteral("h/forum/Portal.PHP/x") << QStringLiteral("https://h/forum");
    QTest::newRow("query without script") << QStringLiteral("http://h/a/?x=1") << QStringLiteral("http://h/a");
    QTest::newRow("letter case kept") << QStringLiteral("Shop.Example.COM/Bbs")
                                      << QStringLiteral("https://Shop.Example.COM/Bbs");
    // A path without a script is kept whole, as is the port.
    QTest::newRow("https kept") << QStringLiteral("https://h:8443/x") << QStringLiteral("https://h:8443/x");
    // Only a path segment can be a script; host names and ports stay whole.
    QTest::newRow("host containing .php")
        << QStringLiteral("bbs.php100.com") << QStringLiteral("https://bbs.php100.com");
    QTest::newRow("host containing .php, with the script")
        << QStringLiteral("http://bbs.php100.com/plugin.php?id=krvn_kf:api") << QStringLiteral("http://bbs.php100.com");
    // The part up to the first slash is the host with its port, so ".php" before ":8080" must not
    // be taken for a script; only the trailing slash goes.
    QTest::newRow("host ending in .php, with a port")
        << QStringLiteral("http://shop.php:8080/bbs/") << QStringLiteral("http://shop.php:8080/bbs");
    // The user part and the host both end in ".php" and stay. Only "/f.php", a segment after the
    // host, is cut.
    QTest::newRow("user and host with .php")
        << QStringLiteral("http://a.php@b.php:81/f.php") << QStringLiteral("http://a.php@b.php:81");
    QTest::newRow("port kept, script cut")
        << QStringLiteral("h:8080/a/index.php") << QStringLiteral("https://h:8080/a");
    // A script's name must end right after ".php"; "x.phpfoo" is an ordinary folder, and so is
    // what follows it.
    QTest::newRow("segment that only starts like a script")
        << QStringLiteral("h/x.phpfoo/y") << QStringLiteral("https://h/x.phpfoo/y");
    // Cutting at the last script instead would leave "h/a/b.php" as the base.
    QTest::newRow("first script counts") << QStringLiteral("h/a/b.php/c.php") << QStringLiteral("https://h/a");
    // The cut at "/dex.php" leaves "h/in  ", so blanks have to be trimmed after the cut as well as
    // before it.
    QTest::newRow("blanks before a cut script") << QStringLiteral("h/in  /dex.php") << QStringLiteral("https://h/in");
    // Once the slashes are gone a blank and a tab are at the end, so stripping slashes alone is
    // not enough.
    QTest::newRow("blanks before trailing slashes") << QStringLiteral("h/a \t//") << QStringLiteral("https://h/a");
    // "x.php " counts as a script in spite of the blank. Otherwise "/b.php" would be the first one
    // found and "h/x.php" would be left as the base.
    QTest::newRow("script with blanks after its name")
        << QStringLiteral("h/x.php /b.php") << QStringLiteral("https://h");
    QTest::newRow("blanks after the host") << QStringLiteral("h  /") << QStringLiteral("https://h");
    // The query goes before the path is looked at. The slash inside it would otherwise make
    // "a.php" look like a script segment, while "h.php" is the host and stays.
    QTest::newRow("query right after the host") << QStringLiteral("h.php?x=/a.php") << QStringLiteral("https://h.php");
    QTest::newRow("blanks only") << QStringLiteral("   ") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestClient::siteUrl()
{
    QFETCH(QString, typed);
    QFETCH(QString, base);
    CsClient client;
    // An earlier address is set first so that the empty rows prove something: typing only blanks
    // must clear the old address, not leave it in use.
    client.setSiteUrl(QStringLiteral("http://before"));
    client.setSiteUrl(typed);
    // An empty base expects an empty API address. Appending the path to it would give a relative
    // address that looks usable.
    QCOMPARE(client.apiUrl(), base.isEmpty() ? QString() : base + QStringLiteral("/plugin.php?id=krvn_kf:api"));
}

// The site may send an id as a number or as a string, so both forms must yield the same 64-bit
// value. Anything that is not wholly a number gives 0.
void TestClient::jsonInt64_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qint64>("expected");
    // Parsed from text to go through the JSON parser as a real answer does. 9007199254740993 is
    // 2^53 + 1, which a double cannot hold; reading it as one would give a neighbour such as
    // 9007199254740992.
    const QJsonObject parsed = parse(R"({"big": 9007199254740993, "negative": -7})");
    QTest::newRow("string 42") << QJsonValue(QStringLiteral("42")) << qint64(42);
    QTest::newRow("string with blanks") << QJsonValue(QStringLiteral(" \t42 ")) << qint64(42);
    QTest::newRow("negative string") << QJsonValue(QStringLiteral("-5")) << qint64(-5);
    // Near 9 * 10^18 neighbouring doubles lie 1024 apart, so the final 1 survives only if the
    // string is read as a 64-bit integer.
    QTest::newRow("64-bit string") << QJsonValue(QStringLiteral("9000000000000000001")) << qint64(9000000000000000001);
    QTest::newRow("number 42") << QJsonValue(42) << qint64(42);
    QTest::newRow("number 42.9 truncates") << QJsonValue(42.9) << qint64(42);
    // Truncation goes toward zero for negatives too; rounding down would give -43.
    QTest::newRow("number -42.9 truncates toward zero") << QJsonValue(-42.9) << qint64(-42);
    QTest::newRow("parsed integer beyond 2^53") << parsed.value(QStringLiteral("big")) << qint64(9007199254740993);
    QTest::newRow("parsed negative") << parsed.value(QStringLiteral("negative")) << qint64(-7);
    QTest::newRow("letters") << QJsonValue(QStringLiteral("abc")) << qint64(0);
    // The whole string has to be a number; the leading 12 is not taken.
    QTest::newRow("digits then letters") << QJsonValue(QStringLiteral("12ab")) << qint64(0);
    QTest::newRow("empty string") << QJsonValue(QString()) << qint64(0);
    QTest::newRow("true") << QJsonValue(true) << qint64(0);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(0);
    // Looking up a missing key gives an undefined value, which is distinct from JSON null and has
    // its own row for that reason.
    QTest::newRow("absent") << QJsonObject().value(QStringLiteral("x")) << qint64(0);
    QTest::newRow("array") << QJsonValue(QJsonArray{1}) << qint64(0);
    QTest::newRow("object") << QJsonValue(QJsonObject{{QStringLiteral("id"), 1}}) << qint64(0);
}

void TestClient::jsonInt64()
{
    QFETCH(QJsonValue, value);
    QFETCH(qint64, expected);
    // The leading :: is needed because the slot of the same name hides the free function inside
    // the class.
    QCOMPARE(::jsonInt64(value), expected);
}

// The kind follows the last suffix alone, in any letter case. The rows list the four image
// suffixes besides jpg in some form, and near misses that must stay plain files.
void TestClient::fileKind_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::newRow("Photo.JPG") << QStringLiteral("Photo.JPG") << QStringLiteral("image");
    QTest::newRow("photo.jpeg.txt") << QStringLiteral("photo.jpeg.txt") << QStringLiteral("file");
    QTest::newRow("no dot") << QStringLiteral("README") << QStringLiteral("file");
    QTest::newRow("x.WebP") << QStringLiteral("x.WebP") << QStringLiteral("image");
    QTest::newRow("png") << QStringLiteral("a.png") << QStringLiteral("image");
    QTest::newRow("gif") << QStringLiteral("动图.gif") << QStringLiteral("image");
    QTest::newRow("jpeg") << QStringLiteral("b.jpeg") << QStringLiteral("image");
    QTest::newRow("bmp is a file") << QStringLiteral("c.bmp") << QStringLiteral("file");
    // After the last dot there is nothing, so the suffix is empty and the "png" before it does not
    // count.
    QTest::newRow("trailing dot") << QStringLiteral("d.png.") << QStringLiteral("file");
    // The name ends in the letters of an image suffix but has no dot in front of them.
    QTest::newRow("suffix glued") << QStringLiteral("epng") << QStringLiteral("file");
}

void TestClient::fileKind()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QCOMPARE(fileKindForName(name), kind);
}

// Covers how an answer is judged: success needs a good HTTP status and an integer code of 0. A
// failure shows the site's msg if there is one, else the transport's text or the start of an
// unrecognised body. The parsed object is handed over even when the call failed.
void TestClient::envelope_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("err");
    QTest::addColumn<bool>("errFromTransport"); // then err must be non-empty and hold the column's text
    QTest::addColumn<QJsonObject>("root");

    const QByteArray good = R"({"code":0,"msg":"","data":{"n":1}})";
    QTest::newRow("code 0") << FakeReply::raw(200, good, "application/json") << true << QString() << false
                            << parse(good);
    const QByteArray refused = R"({"code":1,"msg":"密钥无效"})";
    QTest::newRow("code 1 with msg") << FakeReply::raw(200, refused) << false << QStringLiteral("密钥无效") << false
                                     << parse(refused);
    const QByteArray silent = R"({"code":7})";
    QTest::newRow("code 7 without msg") << FakeReply::raw(200, silent) << false << QString() << false << parse(silent);
    // A msg of another type is treated as absent, so the error is empty and not "12".
    const QByteArray msgNumber = R"({"code":2,"msg":12})";
    QTest::newRow("msg not a string") << FakeReply::raw(200, msgNumber) << false << QString() << false
                                      << parse(msgNumber);
    // 4294967296 is 2^32, whose low 32 bits are all zero. Narrowing the code to an int before
    // comparing would turn this refusal into a success.
    const QByteArray huge = R"({"code":4294967296})";
    QTest::newRow("code beyond 32 bits") << FakeReply::raw(200, huge) << false << QString() << false << parse(huge);

    // Whatever is not the site's envelope fails, and shows how it began.
    const QString unrecognised = QStringLiteral("站点返回了无法识别的内容");
    // Builds the expected two-line error: the fixed sentence first, the start of the body after
    // the line break. This is the form errorLine and errorDetail take apart.
    const auto excerpt = [&](const QString &text) { return unrecognised + QLatin1Char('\n') + text; };
    const QByteArray stringCode = R"({"code":"1","msg":""})";
    QTest::newRow("code is a string") << FakeReply::raw(200, stringCode) << false
                                      << excerpt(QString::fromLatin1(stringCode)) << false << parse(stringCode);
    // Truncated to an integer, 0.5 would read as 0 and pass for success, so a fraction is not
    // accepted as a code at all.
    const QByteArray fraction = R"({"code":0.5})";
    QTest::newRow("code is a fraction") << FakeReply::raw(200, fraction) << false
                                        << excerpt(QString::fromLatin1(fraction)) << false << parse(fraction);
    // The msg "x" is ignored here: without a numeric code the object is not the site's envelope,
    // so its words are not trusted as the error.
    const QByteArray nullCode = R"({"code":null,"msg":"x"})";
    QTest::newRow("code is null") << FakeReply::raw(200, nullCode) << false << excerpt(QString::fromLatin1(nullCode))
                                  << false << parse(nullCode);
    const QByteArray noCode = R"({"data":{"x":1}})";
    QTest::newRow("code absent") << FakeReply::raw(200, noCode) << false << excerpt(QString::fromLatin1(noCode))
                                 << false << parse(noCode);
    QTest::newRow("maintenance page") << FakeReply::raw(200, QStringLiteral("站点维护中").toUtf8()) << false
                                      << excerpt(QStringLiteral("站点维护中")) << false << QJsonObject();
    QTest::newRow("page with blanks around")
        << FakeReply::raw(200, "\r\n  <html><title>502</title></html>\n\n") << false
        << excerpt(QStringLiteral("<html><title>502</title></html>")) << false << QJsonObject();
    // The character takes three bytes in UTF-8, so the body is 900 bytes long. The cut counts 200
    // characters, not 200 bytes, and must not fall inside a character.
    QTest::newRow("long page cut to 200 characters")
        << FakeReply::raw(200, QString(300, QChar(0x9875)).toUtf8()) << false << excerpt(QString(200, QChar(0x9875)))
        << false << QJsonObject();
    // 199 letters and an emoji are 200 characters, though 201 UTF-16 units.
    QTest::newRow("emoji at the cut kept whole")
        << FakeReply::raw(200, (QString(199, QLatin1Char('a')) + QStringLiteral("😀b")).toUtf8()) << false
        << excerpt(QString(199, QLatin1Char('a')) + QStringLiteral("😀")) << false << QJsonObject();
    // 200 emoji fill 800 bytes; the blanks in front must not cost the last one.
    QTest::newRow("blanks in front of 200 emoji")
        << FakeReply::raw(200, (QStringLiteral("\n ") + QStringLiteral("😀").repeated(201)).toUtf8()) << false
        << excerpt(QStringLiteral("😀").repeated(200)) << false << QJsonObject();
    QTest::newRow("body not JSON") << FakeReply::raw(200, "hello") << false << excerpt(QStringLiteral("hello")) << false
                                   << QJsonObject();
    QTest::newRow("top level array") << FakeReply::raw(200, "[1,2]") << false << excerpt(QStringLiteral("[1,2]"))
                                     << false << QJsonObject();
    // With no body to show, the error is the sentence alone, without a trailing line break.
    QTest::newRow("empty body") << FakeReply::raw(200, QByteArray()) << false << unrecognised << false << QJsonObject();
    // The expected text is only a part of the transport's message. The HTML body of an error
    // status is not shown in place of it.
    QTest::newRow("HTTP 500 with an HTML body") << FakeReply::raw(500, "<html><body>Fatal error</body></html>") << false
                                                << QStringLiteral("Internal Server Error") << true << QJsonObject();
    // The status decides the outcome, so code 0 does not rescue a 500, while the site's own msg
    // still replaces the transport's text.
    QTest::newRow("HTTP 500 with a msg") << FakeReply::json(parse(R"({"code":0,"msg":"维护中"})"), 500) << false
                                         << QStringLiteral("维护中") << false << parse(R"({"code":0,"msg":"维护中"})");
    // Fails on the status although the code is 0, and the parsed object still reaches the
    // completion. The empty expected text means that any non-empty error will do.
    QTest::newRow("HTTP 404 with code 0")
        << FakeReply::json(parse(R"({"code":0})"), 404) << false << QString() << true << parse(R"({"code":0})");
    // A redirect without a target cannot be followed and ends the request with its 302, which must
    // then count as a failure.
    QTest::newRow("final 302 without a location")
        << FakeReply::redirect(302, QByteArray()) << false << QStringLiteral("302") << true << QJsonObject();
    QTest::newRow("final 304") << FakeReply::raw(304, QByteArray()) << false << QStringLiteral("304") << true
                               << QJsonObject();
    // The body alone would be a success; a final status of 300 still makes it a failure.
    QTest::newRow("final 300 with a body")
        << FakeReply::raw(300, R"({"code":0})") << false << QStringLiteral("300") << true << parse(R"({"code":0})");
    QTest::newRow("dropped connection") << FakeReply::dropped() << false << QString() << true << QJsonObject();
    // The declared body is longer than the ten bytes that arrive, so the transfer itself fails
    // before the envelope matters.
    QTest::newRow("body cut short") << FakeReply::raw(200, good).truncatedTo(10) << false << QString() << true
                                    << QJsonObject();
}

// Posts one form with the scripted reply waiting and compares the three arguments of the
// completion with the row.
void TestClient::envelope()
{
    QFETCH(FakeReply, reply);
    QFETCH(bool, ok);
    QFETCH(QString, err);
    QFETCH(bool, errFromTransport);
    QFETCH(QJsonObject, root);

    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    site.setReply(kProbe, reply);
    ReplyCompletion done;
    client.postForm({{QStringLiteral("action"), kProbe}}, done.fn());
    QVERIFY(done.wait(1));
    QCOMPARE(done.arg<0>(), ok);
    // Transport texts depend on Qt and the address, so they are matched in part. Every string
    // contains the empty one, so a row with an empty err checks only that some text is there.
    if (errFromTransport) {
        QVERIFY2(!done.arg<2>().isEmpty(), "the transport's error text");
        QVERIFY2(done.arg<2>().contains(err), qPrintable(done.arg<2>()));
    } else {
        QCOMPARE(done.arg<2>(), err);
    }
    // A cut-short body may still parse; only whole bodies are compared.
    if (reply.sendBytes < 0)
        QCOMPARE(done.arg<1>(), root);
}

// Maps an error code, an HTTP status and Qt's own text to a short line for the user and a
// technical detail. The detail is the text followed by the error's name in brackets, as in
// "Connection refused (ConnectionRefusedError)".
void TestClient::readableError_data()
{
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("technical");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("detail");

    // Without an error both parts are empty, even though a technical text was passed in.
    QTest::newRow("no error") << QNetworkReply::NoError << 200 << QStringLiteral("Unknown error") << QString()
                              << QString();
    QTest::newRow("refused") << QNetworkReply::ConnectionRefusedError << 0 << QStringLiteral("Connection refused")
                             << QStringLiteral("连接被拒绝")
                             << QStringLiteral("Connection refused (ConnectionRefusedError)");
    QTest::newRow("closed by the site") << QNetworkReply::RemoteHostClosedError << 0
                                        << QStringLiteral("Remote host closed the connection")
                                        << QStringLiteral("连接被服务器关闭")
                                        << QStringLiteral("Remote host closed the connection (RemoteHostClosedError)");
    QTest::newRow("host not found") << QNetworkReply::HostNotFoundError << 0
                                    << QStringLiteral("Host shop.example not found") << QStringLiteral("找不到服务器")
                                    << QStringLiteral("Host shop.example not found (HostNotFoundError)");
    QTest::newRow("socket time-out") << QNetworkReply::TimeoutError << 0 << QStringLiteral("Socket operation timed out")
                                     << QStringLiteral("连接超时")
                                     << QStringLiteral("Socket operation timed out (TimeoutError)");
    // Qt ends a request whose transfer time-out ran out by aborting it, which is reported as a
    // cancel. The line therefore has to speak of a time-out and be the same as for a socket
    // time-out.
    QTest::newRow("transfer time-out is a cancel")
        << QNetworkReply::OperationCanceledError << 0 << QStringLiteral("Operation canceled")
        << QStringLiteral("连接超时") << QStringLiteral("Operation canceled (OperationCanceledError)");
    QTest::newRow("TLS") << QNetworkReply::SslHandshakeFailedError << 0 << QStringLiteral("SSL handshake failed")
                         << QStringLiteral("安全连接失败")
                         << QStringLiteral("SSL handshake failed (SslHandshakeFailedError)");
    QTest::newRow("network down") << QNetworkReply::TemporaryNetworkFailureError << 0
                                  << QStringLiteral("Temporary network failure.") << QStringLiteral("网络不可用")
                                  << QStringLiteral("Temporary network failure. (TemporaryNetworkFailureError)");
    // With no technical text the name stands alone, without a leading blank or brackets.
    QTest::newRow("network session") << QNetworkReply::NetworkSessionFailedError << 0 << QString()
                                     << QStringLiteral("网络不可用") << QStringLiteral("NetworkSessionFailedError");
    QTest::newRow("redirect loop") << QNetworkReply::TooManyRedirectsError << 0 << QStringLiteral("Too many redirects")
                                   << QStringLiteral("站点跳转失败")
                                   << QStringLiteral("Too many redirects (TooManyRedirectsError)");
    QTest::newRow("proxy") << QNetworkReply::ProxyConnectionRefusedError << 0 << QStringLiteral("Proxy refused")
                           << QStringLiteral("代理服务器不可用")
                           << QStringLiteral("Proxy refused (ProxyConnectionRefusedError)");
    QTest::newRow("HTTP 500") << QNetworkReply::InternalServerError << 500
                              << QStringLiteral("Error transferring http://h/ - server replied: Internal Server Error")
                              << QStringLiteral("服务器错误 500")
                              << QStringLiteral("Error transferring http://h/ - server replied: Internal Server Error "
                                                "(InternalServerError)");
    QTest::newRow("HTTP 503") << QNetworkReply::ServiceUnavailableError << 503 << QStringLiteral("Service Unavailable")
                              << QStringLiteral("服务器错误 503")
                              << QStringLiteral("Service Unavailable (ServiceUnavailableError)");
    QTest::newRow("HTTP 404") << QNetworkReply::ContentNotFoundError << 404 << QStringLiteral("Not Found")
                              << QStringLiteral("服务器错误 404") << QStringLiteral("Not Found (ContentNotFoundError)");
    QTest::newRow("HTTP 403") << QNetworkReply::ContentAccessDenied << 403 << QStringLiteral("Forbidden")
                              << QStringLiteral("服务器错误 403") << QStringLiteral("Forbidden (ContentAccessDenied)");
    // A status without an error code of its own still shows its number, because the number comes
    // from the status argument and not from the error code.
    QTest::newRow("HTTP 418, an unknown content error")
        << QNetworkReply::UnknownContentError << 418 << QStringLiteral("I'm a teapot")
        << QStringLiteral("服务器错误 418") << QStringLiteral("I'm a teapot (UnknownContentError)");
    // With status 0 the number is left out altogether, so the line does not end in " 0".
    QTest::newRow("server error without a status")
        << QNetworkReply::UnknownServerError << 0 << QStringLiteral("Unknown server error")
        << QStringLiteral("服务器错误") << QStringLiteral("Unknown server error (UnknownServerError)");
    QTest::newRow("protocol") << QNetworkReply::ProtocolFailure << 0 << QStringLiteral("Protocol failure")
                              << QStringLiteral("通信协议错误") << QStringLiteral("Protocol failure (ProtocolFailure)");
    QTest::newRow("unknown network error")
        << QNetworkReply::UnknownNetworkError << 0 << QStringLiteral("Network unreachable")
        << QStringLiteral("网络错误") << QStringLiteral("Network unreachable (UnknownNetworkError)");
    // A known status outweighs the vague error code: the same code reads as a general network
    // error with status 0 and as server error 502 here.
    QTest::newRow("unknown network error with a status")
        << QNetworkReply::UnknownNetworkError << 502 << QStringLiteral("Bad Gateway")
        << QStringLiteral("服务器错误 502") << QStringLiteral("Bad Gateway (UnknownNetworkError)");
}

void TestClient::readableError()
{
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(int, status);
    QFETCH(QString, technical);
    const ReadableError readable = readableNetworkError(error, status, technical);
    // QTEST compares with the current row's column of that name, which saves fetching it into a
    // local first.
    QTEST(readable.text, "text");
    QTEST(readable.detail, "detail");
}

// Checks the wording after a real transfer, where the error code and status come from Qt, unlike
// the table of readableError, which passes them in.
void TestClient::transferErrorsReadable_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("inDetail");

    QTest::newRow("HTTP 500 with an HTML body") << FakeReply::raw(500, "<html/>") << QStringLiteral("服务器错误 500")
                                                << QStringLiteral("Internal Server Error");
    QTest::newRow("HTTP 404 without a msg")
        << FakeReply::json(parse(R"({"code":0})"), 404) << QStringLiteral("服务器错误 404")
        << QStringLiteral("ContentNotFoundError");
    QTest::newRow("dropped connection") << FakeReply::dropped() << QStringLiteral("连接被服务器关闭")
                                        << QStringLiteral("RemoteHostClosedError");
    // The site takes the request and never answers, so only the client's time-out can end it, and
    // that arrives as a cancel.
    QTest::newRow("no answer in time") << FakeReply::hanging() << QStringLiteral("连接超时")
                                       << QStringLiteral("OperationCanceledError");
    QTest::newRow("redirect not followed")
        << FakeReply::redirect(302, QByteArray()) << QStringLiteral("站点要求跳转 302")
        << QStringLiteral("the redirect was not followed");
    // The site's msg is a single line, so line and detail are the same text.
    QTest::newRow("the site's own words win") << FakeReply::json(parse(R"({"code":0,"msg":"维护中"})"), 500)
                                              << QStringLiteral("维护中") << QStringLiteral("维护中");
}

void TestClient::transferErrorsReadable()
{
    QFETCH(FakeReply, reply);
    QFETCH(QString, line);
    QFETCH(QString, inDetail);
    // Brings the time-out well under the five seconds wait() allows. The old value returns when
    // the row ends, also when a check fails and leaves the function early.
    QScopedValueRollback<int> timeout(CsClientTuning::requestTimeoutMs, 300);
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    site.setReply(kProbe, reply);
    ReplyCompletion done;
    client.postForm({{QStringLiteral("action"), kProbe}}, done.fn());
    QVERIFY(done.wait(1));
    QCOMPARE(done.arg<0>(), false);
    QCOMPARE(errorLine(done.arg<2>()), line);
    // The detail is matched in part because it also holds text from Qt, which may include the
    // site's address and port.
    QVERIFY2(errorDetail(done.arg<2>()).contains(inDetail), qPrintable(done.arg<2>()));
}

void TestClient::errorLines_data()
{
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("detail");
    // Without a line break the detail repeats the line, so a caller showing the detail never gets
    // an empty text for a real error.
    QTest::newRow("one line is both") << QStringLiteral("会话已结束") << QStringLiteral("会话已结束")
                                      << QStringLiteral("会话已结束");
    // Only the first line break separates; later ones stay inside the detail.
    QTest::newRow("first line and the rest")
        << QStringLiteral("连接超时\nOperation canceled\nmore") << QStringLiteral("连接超时")
        << QStringLiteral("Operation canceled\nmore");
    QTest::newRow("empty") << QString() << QString() << QString();
}

void TestClient::errorLines()
{
    QFETCH(QString, err);
    QTEST(errorLine(err), "line");
    QTEST(errorDetail(err), "detail");
    // A one-line error gives the same text as line and detail, so there is no split for
    // joinedError to undo. Only errors with a break go through the round trip below.
    if (!err.contains(QLatin1Char('\n')))
        return;
    // Joining must be the exact inverse of splitting, or an error that is taken apart and put
    // together on its way would change.
    QCOMPARE(joinedError({errorLine(err), errorDetail(err)}), err);
}

void TestClient::noServer()
{
    QString deadUrl;
    {
        // The site exists just long enough to yield an address that was really in use. Leaving the
        // block closes it, so connecting to that port is refused.
        FakeSite gone;
        deadUrl = gone.url();
    }
    CsClient client;
    client.setSiteUrl(deadUrl);
    PollCompletion done;
    client.poll(QStringLiteral("k"), 0, done.fn());
    // Even a failure that needs no answer from a server must not call back from inside poll().
    QCOMPARE(done.calls(), 0);
    QVERIFY(done.wait(1));
    QCOMPARE(done.arg<0>(), false);
    QCOMPARE(errorLine(done.arg<2>()), QStringLiteral("连接被拒绝"));
    // A failed poll hands over an empty reply, so stale sessions cannot be mistaken for fresh
    // ones. Callers must look at the success flag before they use the cursor.
    QCOMPARE(done.arg<1>().cursor, qint64(0));
    QVERIFY(done.arg<1>().sessions.isEmpty());
}

void TestClient::hangingServerTimesOut()
{
    // Only the ordinary request time-out is short. With the other two at a minute, ending within
    // the four seconds waited proves that poll and closeSession go by this one.
    QScopedValueRollback<int> request(CsClientTuning::requestTimeoutMs, 400);
    QScopedValueRollback<int> typing(CsClientTuning::typingTimeoutMs, 60000);
    QScopedValueRollback<int> upload(CsClientTuning::uploadTimeoutMs, 60000);
    FakeSite site;
    site.setDefaultReply(FakeReply::hanging());
    CsClient client;
    client.setSiteUrl(site.url());
    PollCompletion polled;
    ResultCompletion closed;
    client.poll(QStringLiteral("k"), 3, polled.fn());
    client.closeSession(QStringLiteral("k"), 4, closed.fn());
    QVERIFY(polled.wait(1, 4000));
    // Both time-outs run side by side from the start, so this second wait usually has little left
    // to do.
    QVERIFY(closed.wait(1, 4000));
    QCOMPARE(polled.arg<0>(), false);
    QCOMPARE(errorLine(polled.arg<2>()), QStringLiteral("连接超时"));
    QCOMPARE(closed.arg<0>(), false);
    QCOMPARE(errorLine(closed.arg<1>()), QStringLiteral("连接超时"));
    // Two calls make two requests: a request that timed out is not repeated by the client.
    QCOMPARE(site.requestCount(), 2);
}

// Calls made before an address is set must fail as other calls do, through a completion that runs
// later and with an error text, so that callers need no special case.
void TestClient::emptySiteUrlFailsLater()
{
    FakeSite site;
    CsClient client;
    SendCompletion sent;
    PollCompletion polled;
    client.sendText(QStringLiteral("k"), 1, QStringLiteral("hi"), sent.fn());
    client.poll(QStringLiteral("k"), 0, polled.fn());
    // Read before any event processing, so this holds only if the failure was put off and not
    // reported inside the call.
    QCOMPARE(sent.calls(), 0);
    QCOMPARE(polled.calls(), 0);
    QVERIFY(sent.wait(1));
    QVERIFY(polled.wait(1));
    QCOMPARE(sent.arg<0>(), false);
    // A failed send has no message id; 0 stands for none.
    QCOMPARE(sent.arg<1>(), qint64(0));
    QVERIFY(!sent.arg<2>().isEmpty());
    QCOMPARE(polled.arg<0>(), false);
    QVERIFY(!polled.arg<2>().isEmpty());
    QCOMPARE(site.requestCount(), 0);
}

void TestClient::redirectsAreFollowed()
{
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    // The target names another action, so the second hop finds its own scripted reply and can be
    // told apart from the first request.
    site.queueReply(
        QStringLiteral("agent_poll"),
        FakeReply::redirect(302, site.url(QStringLiteral("/moved/plugin.php?id=krvn_kf:api&action=moved")).toUtf8()));
    site.setReply(QStringLiteral("moved"), FakeReply::ok({{QStringLiteral("cursor"), 5}}));
    PollCompletion polled;
    client.poll(QStringLiteral("k"), 0, polled.fn());
    QVERIFY(polled.wait(1));
    QCOMPARE(polled.arg<0>(), true);
    // The 5 comes only from the reply of the second hop, so the poll was decoded from the final
    // answer and not from the redirect.
    QCOMPARE(polled.arg<1>().cursor, qint64(5));
    // Qt may send a request again on a fresh connection, so look the hop up by its action.
    QCOMPARE(site.lastRequest(QStringLiteral("moved")).path, QStringLiteral("/moved/plugin.php"));

    // 307 keeps the method and the form.
    site.queueReply(kProbe, FakeReply::redirect(307, "/again/plugin.php?id=krvn_kf:api"));
    // The repeated form still says action probe, so the hop's answer is scripted by its path
    // instead. It is a refusal with a text of its own, which shows that this answer was the one
    // delivered.
    site.setReply(QStringLiteral("/again/plugin.php"), FakeReply::fail(4, QStringLiteral("到了")));
    ReplyCompletion posted;
    // The plus sign has to survive being sent twice; a body encoded once more, or decoded on the
    // way, would differ in the form below.
    client.postForm({{QStringLiteral("action"), kProbe}, {QStringLiteral("x"), QStringLiteral("1+1")}}, posted.fn());
    QVERIFY(posted.wait(1));
    QCOMPARE(posted.arg<2>(), QStringLiteral("到了"));
    // The hop by its path: the first request may be sent again after it on a fresh connection.
    FakeRequest again;
    // Keeps the last request that reached the new path. If none did, the default-made request
    // stays invalid and the check after the loop fails.
    for (const FakeRequest &request : site.requests(kProbe)) {
        if (request.path == QLatin1String("/again/plugin.php"))
            again = request;
    }
    QVERIFY(again.isValid());
    QCOMPARE(again.method, QByteArray("POST"));
    QCOMPARE(again.path, QStringLiteral("/again/plugin.php"));
    // The second request must carry the whole form. Turning the POST into a GET, as is common
    // after a 302, would lose it.
    QCOMPARE(again.form, fields({{"action", kProbe}, {"x", QStringLiteral("1+1")}}));
}

// Starts ten operations in a row without running the event loop, then checks for each that its
// completion waits for the loop, runs, and does not run again.
void TestClient::completionRunsOnceLater()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();

    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    PollCompletion polled;
    ReplyCompletion posted;
    BindCompletion bound;
    ResultCompletion closed, deleted, status, profile;
    HistoryCompletion history;
    SendCompletion sent;
    FileCompletion filed;
    client.poll(QStringLiteral("k"), 0, polled.fn());
    client.postForm({{QStringLiteral("action"), kProbe}}, posted.fn());
    client.bindCheck(QStringLiteral("k"), bound.fn());
    client.closeSession(QStringLiteral("k"), 1, closed.fn());
    client.deleteMessage(QStringLiteral("k"), 1, 2, deleted.fn());
    client.setAgentStatus(QStringLiteral("k"), 1, QString(), status.fn());
    client.saveAgentProfile(QStringLiteral("k"), QStringLiteral("n"), QStringLiteral("male/01.gif"), profile.fn());
    client.fetchHistory(QStringLiteral("k"), 1, history.fn());
    client.sendText(QStringLiteral("k"), 1, QStringLiteral("t"), sent.fn());
    client.sendFile(QStringLiteral("k"), 1, path, filed.fn());
    // Reads the counters anew on each call, which the retrying comparison below needs in order to
    // see them change.
    const auto counts = [&] {
        return QVector<int>{polled.calls(), posted.calls(),  bound.calls(),   closed.calls(), deleted.calls(),
                            status.calls(), profile.calls(), history.calls(), sent.calls(),   filed.calls()};
    };
    // No events were processed since the first call, so any 1 here would be a completion called
    // from inside its operation.
    QCOMPARE(counts(), QVector<int>(10, 0));
    // Retries until each completion has run once. A completion that ran twice shows 2 and never
    // matches again, so that fails too. The file takes longest, as it needs an upload and then a
    // message.
    QTRY_COMPARE(counts(), QVector<int>(10, 1));
    QVERIFY(polled.onGuiThread() && bound.onGuiThread() && filed.onGuiThread() && history.onGuiThread());
    // The site's unscripted answers count as success, so these operations must report success
    // without any reply being set up.
    QVERIFY(polled.arg<0>() && posted.arg<0>() && bound.arg<0>() && closed.arg<0>() && filed.arg<0>());

    // A later round trip gives any second call time to show up.
    ReplyCompletion last;
    client.postForm({{QStringLiteral("action"), kProbe}}, last.fn());
    QVERIFY(last.wait(1));
    QCOMPARE(counts(), QVector<int>(10, 1));
    // Finished replies have to be released while the client lives on, or a client that polls for
    // hours would pile them up.
    QTRY_COMPARE(liveReplies(client), 0);
}

void TestClient::destroyedClientCallsNothing()
{
    FakeSite site;
    // The delay keeps both requests open while the client is destroyed; an instant answer might
    // complete them first.
    site.setDefaultReply(FakeReply::ok().withDelay(300));
    auto client = std::make_unique<CsClient>();
    client->setSiteUrl(site.url());
    PollCompletion polled;
    SendCompletion sent;
    client->poll(QStringLiteral("k"), 0, polled.fn());
    client->sendText(QStringLiteral("k"), 1, QStringLiteral("t"), sent.fn());
    // Both requests must have reached the site before the client goes, or the test would cover
    // only requests that never left.
    QVERIFY(site.waitForRequests(2));
    // Destroying the client ends its open requests. That may finish their replies, and those must
    // not reach the callers' completions, whose owners may be gone as well.
    client.reset();

    // A second client keeps the event loop busy for a round trip, in which a completion left
    // behind by the first one could still run.
    CsClient other;
    other.setSiteUrl(site.url());
    site.setDefaultReply(FakeReply::ok());
    ReplyCompletion probe;
    other.postForm({{QStringLiteral("action"), kProbe}}, probe.fn());
    QVERIFY(probe.wait(1));
    // The counters stay readable because the state is shared with the functors, whatever became of
    // the client's copies.
    QCOMPARE(polled.calls(), 0);
    QCOMPARE(sent.calls(), 0);
}

// Each value must arrive at the site exactly as given, through a form body and through a query.
// The rows hold characters that mean something in one of the two encodings.
void TestClient::formEncoding_data()
{
    QTest::addColumn<QString>("value");
    // Form decoding turns a bare plus into a blank, so it has to travel as %2B.
    QTest::newRow("plus") << QStringLiteral("1+1");
    QTest::newRow("blank") << QStringLiteral("a b");
    QTest::newRow("form delimiters") << QStringLiteral("a&b=c;d");
    QTest::newRow("lone percent") << QStringLiteral("100%");
    // A value that looks encoded must be encoded again, so that "%41" travels as "%2541". Left
    // alone, it would arrive as "A".
    QTest::newRow("percent that looks encoded") << QStringLiteral("%41%2B%20");
    QTest::newRow("Chinese and emoji") << QStringLiteral("你好[微笑]😀");
    QTest::newRow("hash") << QStringLiteral("#1 x=y");
    QTest::newRow("question mark") << QStringLiteral("why?x=y");
    QTest::newRow("line breaks and tabs") << QStringLiteral("a\r\nb\tc");
    // The client must not tidy a user's text; the outer blanks are part of it.
    QTest::newRow("surrounding blanks") << QStringLiteral("  x  ");
}

// Puts the same value into the message's content and key and into the poll's key, so one row
// covers the body and the query.
void TestClient::formEncoding()
{
    QFETCH(QString, value);
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    SendCompletion sent;
    PollCompletion polled;
    client.sendText(value, 9, value, sent.fn());
    client.poll(value, 0, polled.fn());
    QVERIFY(sent.wait(1));
    QVERIFY(polled.wait(1));

    const FakeRequest form = site.lastRequest(QStringLiteral("agent_send"));
    QCOMPARE(form.formValue(QStringLiteral("content")), value);
    QCOMPARE(form.formValue(QStringLiteral("key")), value);
    // Neither a plus nor a blank may show up as "+": the first is sent as %2B, the second as %20.
    // That leaves no room for a decoder to mix them up.
    QVERIFY2(!form.body.contains('+'), form.body.constData());
    // cpp-httplib answers 400 to a request target with a second '?', which a query may hold and
    // Qt leaves as it is; real sites take it.
    if (value.contains(QLatin1Char('?')))
        return;
    QCOMPARE(polled.arg<0>(), true);
    const FakeRequest poll = site.lastRequest(QStringLiteral("agent_poll"));
    QCOMPARE(poll.queryValue(QStringLiteral("key")), value);
    // The same rule for the query, where decoders differ in whether "+" means a blank.
    QVERIFY2(!poll.rawQuery.contains('+'), poll.rawQuery.constData());
}

void TestClient::pollQuery()
{
    FakeSite site;
    CsClient client;
    // The typed address brings a script and an id of its own. Both must go, leaving "/bbs" as the
    // folder and the client's own id in the query checked below.
    client.setSiteUrl(site.url() + QStringLiteral("/bbs/plugin.php?id=other"));
    // The unknown member "extra" must be passed over without failing the reply.
    const QByteArray reply = R"({"code":0,"msg":"","data":{"cursor":88,"sessions":[{"id":3}],"extra":[1,2]}})";
    site.setReply(QStringLiteral("agent_poll"), FakeReply::raw(200, reply, "application/json"));
    PollCompletion polled;
    client.poll(QStringLiteral("k+y 键"), 0, polled.fn());
    QVERIFY(polled.wait(1));
    QCOMPARE(polled.arg<0>(), true);
    QCOMPARE(polled.arg<1>().cursor, qint64(88));
    QCOMPARE(polled.arg<1>().sessions.size(), 1);
    QCOMPARE(polled.arg<1>().sessions.first().id, 3);
    QCOMPARE(polled.arg<2>(), QString());

    const FakeRequest r = site.lastRequest();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.path, QStringLiteral("/bbs/plugin.php"));
    // Pins the exact bytes: fields in this order, "+" as %2B, the blank as %20, the Chinese
    // character as its three UTF-8 bytes, and the colon in the id left as it is.
    QCOMPARE(r.rawQuery, QByteArray("id=krvn_kf:api&action=agent_poll&key=k%2By%20%E9%94%AE&after=0"));
    QCOMPARE(r.query, fields({{"id", QStringLiteral("krvn_kf:api")},
                              {"action", QStringLiteral("agent_poll")},
                              {"key", QStringLiteral("k+y 键")},
                              {"after", QStringLiteral("0")}}));
    // A GET without a body must not announce a content type.
    QVERIFY(!r.hasHeader("Content-Type"));
    QVERIFY(!r.hasHeader("Authorization"));
    QCOMPARE(r.bodySize, qint64(0));

    // 2^53 + 1 shows that the cursor is written as an integer; by way of a double it would come
    // out changed and the poll would start from another place.
    client.poll(QStringLiteral("k"), 9007199254740993, polled.fn());
    // The same completion is used again, so the count to wait for is the total of both polls.
    QVERIFY(polled.wait(2));
    QCOMPARE(site.lastRequest().queryValue(QStringLiteral("after")), QStringLiteral("9007199254740993"));
}

// An answer that keeps sending data never trips a time-out that restarts with each byte, so the
// client also limits its size and total duration. Each row is built so that only one of the two
// can end it.
void TestClient::repliesWithoutAnEndAreEnded_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("totalMs");
    QTest::addColumn<QString>("line");
    // The endless bodies must end by their size alone: their total time is far beyond the wait.
    const QString tooLarge = QStringLiteral("站点回复超过 1 MB，已中止");
    // Both sentences name the limit, so their numbers have to fit the cap and the total time set
    // in the test.
    const QString tooLong = QStringLiteral("站点回复超过 1 秒仍未完成，已中止");
    QTest::newRow("endless poll, no length") << FakeReply::endless(64 * 1024) << false << 600000 << tooLarge;
    // The announced length starts from a qint64 because the product, about 10^10, does not fit a
    // 32-bit int.
    QTest::newRow("poll announcing 10 GB")
        << FakeReply::endless(64 * 1024, 0, qint64(10) * 1024 * 1024 * 1024) << false << 600000 << tooLarge;
    // A byte at a time stays far below 1 MB during the one second allowed, so only the total time
    // can end it.
    QTest::newRow("poll trickling a byte at a time") << FakeReply::endless(1, 20) << false << 1000 << tooLong;
    // The answer to an upload is limited as well, although the upload itself may be large and take
    // long.
    QTest::newRow("endless answer to an upload") << FakeReply::endless(64 * 1024) << true << 600000 << tooLarge;
    QTest::newRow("upload answered by a trickle") << FakeReply::endless(1, 20) << true << 1000 << tooLong;
}

void TestClient::repliesWithoutAnEndAreEnded()
{
    QFETCH(FakeReply, reply);
    QFETCH(bool, upload);
    QFETCH(int, totalMs);
    QFETCH(QString, line);
    // This one megabyte is what the "1 MB" in the expected text is made from. The rollback keeps
    // the lower cap from reaching other tests.
    QScopedValueRollback<qint64> cap(CsClientTuning::maxReplyBytes, 1024 * 1024);
    QScopedValueRollback<int> total(CsClientTuning::requestTotalMs, totalMs);
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    site.setReply(upload ? QStringLiteral("upload") : QStringLiteral("agent_poll"), reply);

    // The two operations have different completion signatures, so small lambdas reduce both to
    // these locals. They are captured by reference, which relies on the client calling nothing
    // once it is destroyed.
    bool finished = false;
    QString error;
    if (upload) {
        QTemporaryDir dir;
        const QString path = writeFile(dir, QStringLiteral("a.txt"), "hello");
        client.sendFile(QStringLiteral("k"), 1, path, [&](bool ok, qint64, const QString &err, const QString &) {
            finished = true;
            // Marks an unexpected success with a text of its own, so that the comparison below
            // fails readably and not with an empty string.
            error = ok ? QStringLiteral("<ok>") : err;
        });
    } else {
        client.poll(QStringLiteral("k"), 0, [&](bool ok, const PollReply &, const QString &err) {
            finished = true;
            error = ok ? QStringLiteral("<ok>") : err;
        });
    }
    // The time-out counted from the last byte moved never ends these.
    QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
    QCOMPARE(errorLine(error), line);
}

// Lists the exact form each operation must send, in order. The operation number picks the call in
// the switch of actionFields, so a new row and its case have to be added together.
void TestClient::actionFields_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<FakeFields>("expected");
    // Holds "+", "/" and "=", which have to be encoded in a form, so each row also checks that the
    // key survives.
    const QString key = QStringLiteral("ak_9f+Z/=");
    QTest::newRow("bind_check") << 0 << fields({{"action", QStringLiteral("bind_check")}, {"key", key}});
    QTest::newRow("close_session") << 1
                                   << fields({{"action", QStringLiteral("close_session")},
                                              {"key", key},
                                              {"session_id", QStringLiteral("-7")}});
    // A message id of 9000000000 does not fit 32 bits and must not be cut on its way into the
    // form.
    QTest::newRow("delete_message") << 2
                                    << fields({{"action", QStringLiteral("delete_message")},
                                               {"key", key},
                                               {"session_id", QStringLiteral("7")},
                                               {"message_id", QStringLiteral("9000000000")}});
    // An empty greeting is still sent as a field, which sets it to nothing. Compare the row that
    // leaves the field out.
    QTest::newRow("agent_status with an empty greeting") << 3
                                                         << fields({{"action", QStringLiteral("agent_status")},
                                                                    {"key", key},
                                                                    {"work_status", QStringLiteral("2")},
                                                                    {"greeting", QString()}});
    QTest::newRow("agent_status with a greeting") << 4
                                                  << fields({{"action", QStringLiteral("agent_status")},
                                                             {"key", key},
                                                             {"work_status", QStringLiteral("1")},
                                                             {"greeting", QStringLiteral("您好，有什么可以帮您？")}});
    // The profile goes out under the same action as the status but without a work_status, so
    // saving it does not touch the agent's status.
    QTest::newRow("agent_status for the profile") << 5
                                                  << fields({{"action", QStringLiteral("agent_status")},
                                                             {"key", key},
                                                             {"nickname", QStringLiteral("小王")},
                                                             {"avatar", QStringLiteral("female/07.gif")}});
    QTest::newRow("agent_history") << 6
                                   << fields({{"action", QStringLiteral("agent_history")},
                                              {"key", key},
                                              {"session_id", QStringLiteral("12")}});
    QTest::newRow("agent_send text unchanged") << 7
                                               << fields({{"action", QStringLiteral("agent_send")},
                                                          {"key", key},
                                                          {"session_id", QStringLiteral("12")},
                                                          {"type", QStringLiteral("text")},
                                                          {"content", QStringLiteral(" 你好 [微笑]\n")}});
    // No greeting given is not the same as an empty one: the field must be missing, so that the
    // site has nothing to overwrite its own with.
    QTest::newRow("agent_status keeping the site's greeting")
        << 8
        << fields({{"action", QStringLiteral("agent_status")}, {"key", key}, {"work_status", QStringLiteral("3")}});
    QTest::newRow("agent_typing on") << 9
                                     << fields({{"action", QStringLiteral("agent_typing")},
                                                {"key", key},
                                                {"session_id", QStringLiteral("5")},
                                                {"typing", QStringLiteral("1")}});
    QTest::newRow("agent_typing off") << 10
                                      << fields({{"action", QStringLiteral("agent_typing")},
                                                 {"key", key},
                                                 {"session_id", QStringLiteral("5")},
                                                 {"typing", QStringLiteral("0")}});
}

void TestClient::actionFields()
{
    QFETCH(int, operation);
    QFETCH(FakeFields, expected);
    // The key is read from the second field of the row, so rows must keep action first and key
    // second.
    const QString key = expected.at(1).second;
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    BindCompletion bound;
    ResultCompletion result;
    HistoryCompletion history;
    SendCompletion sent;
    // Runs exactly one operation per row, with arguments matching the row's expected fields.
    switch (operation) {
    case 0:
        client.bindCheck(key, bound.fn());
        break;
    case 1:
        client.closeSession(key, -7, result.fn());
        break;
    case 2:
        client.deleteMessage(key, 7, 9000000000, result.fn());
        break;
    case 3:
        client.setAgentStatus(key, 2, QString(), result.fn());
        break;
    case 4:
        client.setAgentStatus(key, 1, QStringLiteral("您好，有什么可以帮您？"), result.fn());
        break;
    case 5:
        client.saveAgentProfile(key, QStringLiteral("小王"), QStringLiteral("female/07.gif"), result.fn());
        break;
    case 6:
        client.fetchHistory(key, 12, history.fn());
        break;
    case 7:
        client.sendText(key, 12, QStringLiteral(" 你好 [微笑]\n"), sent.fn());
        break;
    case 8:
        // nullopt means that the greeting is not mentioned, whereas case 3 passes an empty string
        // and mentions it.
        client.setAgentStatus(key, 3, std::nullopt, result.fn());
        break;
    case 9:
        // Typing notices take no completion; their outcome is of no interest to the caller.
        client.sendTyping(key, 5, true);
        break;
    case 10:
        client.sendTyping(key, 5, false);
        break;
    }
    // Waits at the site and not on a completion, because the typing cases have none.
    QVERIFY(site.waitForRequests(1));
    const FakeRequest r = site.lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QStringLiteral("/plugin.php"));
    // The form's fields must stay in the body; only the fixed id belongs in the query, so the key
    // does not appear in the address.
    QCOMPARE(r.rawQuery, QByteArray("id=krvn_kf:api"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QVERIFY(!r.hasHeader("Authorization"));
    QCOMPARE(r.form, expected);
    // Only one of the four completions was handed over, so their sum is 1 for operations 0 to 8.
    // It must be 0 for the two typing cases.
    QTRY_COMPARE(bound.calls() + result.calls() + history.calls() + sent.calls(), operation < 9 ? 1 : 0);
    // Also covers typing notices, whose replies have to be released although nobody waits for
    // them.
    QTRY_COMPARE(liveReplies(client), 0);
}

// Success, refusal, server error and lost connection must look alike from outside: a typing notice
// reports nothing and causes no further request.
void TestClient::typingTriggersNothing_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::newRow("success") << FakeReply::ok();
    QTest::newRow("refused") << FakeReply::fail(1, QStringLiteral("no"));
    QTest::newRow("HTTP 500") << FakeReply::raw(500, "<html></html>");
    QTest::newRow("dropped") << FakeReply::dropped();
}

void TestClient::typingTriggersNothing()
{
    QFETCH(FakeReply, reply);
    FakeSite site;
    site.setReply(QStringLiteral("agent_typing"), reply);
    CsClient client;
    client.setSiteUrl(site.url());
    client.sendTyping(QStringLiteral("k"), 3, true);
    QVERIFY(site.waitForAction(QStringLiteral("agent_typing")));
    // Released once finished, and nothing else goes out.
    QTRY_COMPARE(liveReplies(client), 0);
    // A round trip after the notice gives any request it might have caused time to be recorded.
    ReplyCompletion probe;
    client.postForm({{QStringLiteral("action"), kProbe}}, probe.fn());
    QVERIFY(probe.wait(1));
    QCOMPARE(site.requestCount(kProbe), 1);
    // Takes the notices out of the total, not a fixed one, because a dropped connection may make
    // Qt send the notice twice. What is left must be the probe alone.
    QCOMPARE(site.requestCount() - site.requestCount(QStringLiteral("agent_typing")), 1);
}

// Runs a notice and a poll against a site that never answers and watches which of them gives up.
void TestClient::typingHasItsOwnTimeout()
{
    QScopedValueRollback<int> request(CsClientTuning::requestTimeoutMs, 60000);
    // 300 ms against a minute: if the notice used the ordinary time-out, both replies would still
    // be there after the four seconds waited below.
    QScopedValueRollback<int> typing(CsClientTuning::typingTimeoutMs, 300);
    FakeSite site;
    site.setDefaultReply(FakeReply::hanging());
    CsClient client;
    client.setSiteUrl(site.url());
    client.sendTyping(QStringLiteral("k"), 3, false);
    PollCompletion polled;
    client.poll(QStringLiteral("k"), 0, polled.fn());
    // Both requests must be on their way before replies are counted, so the drop from two to one
    // can only be the time-out.
    QVERIFY(site.waitForRequests(2));
    QCOMPARE(liveReplies(client), 2);
    // The typing notice gives up; the poll, on the long time-out, is still waiting.
    QTRY_COMPARE_WITH_TIMEOUT(liveReplies(client), 1, 4000);
    // The poll is still open when the test ends and goes with the client, without being called.
    QCOMPARE(polled.calls(), 0);
}

// Makes three checks in a row with one client, each with its own queued reply: a full answer, a
// refusal that carries data, and a member of the wrong type.
void TestClient::bindCheckDecodes()
{
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    site.queueReply(QStringLiteral("bind_check"),
                    FakeReply::ok({{QStringLiteral("agent_name"), QStringLiteral("wang")},
                                   {QStringLiteral("agent_nickname"), QStringLiteral("小王")},
                                   {QStringLiteral("agent_avatar"), QStringLiteral("/data/cs_avatar/male/03.gif")}}));
    BindCompletion good;
    client.bindCheck(QStringLiteral("k"), good.fn());
    QVERIFY(good.wait(1));
    QCOMPARE(good.arg<0>(), true);
    QCOMPARE(good.arg<1>(), QString());
    QCOMPARE(good.arg<2>().name, QStringLiteral("wang"));
    QCOMPARE(good.arg<2>().nickname, QStringLiteral("小王"));
    // The avatar is handed over as the site gave it; the client does not turn the path into an
    // address.
    QCOMPARE(good.arg<2>().avatar, QStringLiteral("/data/cs_avatar/male/03.gif"));

    // A refusal carrying names still hands over none.
    site.queueReply(
        QStringLiteral("bind_check"),
        FakeReply::json(parse(R"({"code":3,"msg":"密钥无效","data":{"agent_name":"x","agent_greeting":"y"}})")));
    BindCompletion bad;
    client.bindCheck(QStringLiteral("k"), bad.fn());
    QVERIFY(bad.wait(1));
    QCOMPARE(bad.arg<0>(), false);
    QCOMPARE(bad.arg<1>(), QStringLiteral("密钥无效"));
    QCOMPARE(bad.arg<2>().name, QString());
    QCOMPARE(bad.arg<2>().nickname, QString());
    QCOMPARE(bad.arg<2>().avatar, QString());
    // The greeting is optional, and a refusal must leave it unset, not set to an empty text.
    QVERIFY(!bad.arg<2>().greeting);

    site.queueReply(QStringLiteral("bind_check"), FakeReply::ok({{QStringLiteral("agent_name"), 5}}));
    BindCompletion wrongType;
    client.bindCheck(QStringLiteral("k"), wrongType.fn());
    QVERIFY(wrongType.wait(1));
    // A wrongly typed name reads as empty without failing the check: the site's code decides about
    // success, not the completeness of its data.
    QCOMPARE(wrongType.arg<0>(), true);
    QCOMPARE(wrongType.arg<2>().name, QString());
}

// Only a string counts as a greeting the site reported. An empty string is one too, so the caller
// can tell "no greeting" from "site does not say".
void TestClient::bindCheckReadsTheGreeting_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<QString>("greeting");
    QTest::newRow("a greeting") << QByteArray(R"({"agent_greeting":"您好，我是客服小柯"})") << true
                                << QStringLiteral("您好，我是客服小柯");
    QTest::newRow("an empty greeting is one") << QByteArray(R"({"agent_greeting":""})") << true << QString();
    QTest::newRow("no member is none") << QByteArray(R"({"agent_name":"wang"})") << false << QString();
    QTest::newRow("null is none") << QByteArray(R"({"agent_greeting":null})") << false << QString();
    QTest::newRow("a number is none") << QByteArray(R"({"agent_greeting":0})") << false << QString();
}

void TestClient::bindCheckReadsTheGreeting()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, reported);
    QFETCH(QString, greeting);
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    // The reply is put together as text so that null and a bare number reach the client exactly as
    // the row writes them.
    site.setReply(QStringLiteral("bind_check"),
                  FakeReply::raw(200, R"({"code":0,"msg":"","data":)" + data + '}', "application/json"));
    BindCompletion bound;
    client.bindCheck(QStringLiteral("k"), bound.fn());
    QVERIFY(bound.wait(1));
    QVERIFY(bound.arg<0>());
    QCOMPARE(bound.arg<2>().greeting.has_value(), reported);
    // value_or makes unset and empty look the same, which is why has_value is compared separately
    // just before.
    QCOMPARE(bound.arg<2>().greeting.value_or(QString()), greeting);
}

void TestClient::sendTextDecodes_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("msgId");
    QTest::addColumn<QString>("err");
    QTest::newRow("message_id as number")
        << QByteArray(R"({"code":0,"data":{"message_id":123}})") << true << qint64(123) << QString();
    QTest::newRow("message_id as string")
        << QByteArray(R"({"code":0,"data":{"message_id":"123"}})") << true << qint64(123) << QString();
    // 8589934592 is 2^33, so an id cut to 32 bits would be 0 and look like a missing one.
    QTest::newRow("message_id beyond 32 bits")
        << QByteArray(R"({"code":0,"data":{"message_id":"8589934592"}})") << true << qint64(8589934592) << QString();
    // A success without an id stays a success with id 0. Reporting a failure could lead the user
    // to send a message twice that the site already has.
    QTest::newRow("message_id missing") << QByteArray(R"({"code":0,"data":{}})") << true << qint64(0) << QString();
    QTest::newRow("data missing") << QByteArray(R"({"code":0})") << true << qint64(0) << QString();
    // The id in a refusal is dropped, so a failed send never looks as if it had produced a
    // message.
    QTest::newRow("refused with an id") << QByteArray(R"({"code":2,"msg":"会话已结束","data":{"message_id":5}})")
                                        << false << qint64(0) << QStringLiteral("会话已结束");
}

void TestClient::sendTextDecodes()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(qint64, msgId);
    QFETCH(QString, err);
    FakeSite site;
    site.setReply(QStringLiteral("agent_send"), FakeReply::raw(200, reply, "application/json"));
    CsClient client;
    client.setSiteUrl(site.url());
    SendCompletion sent;
    client.sendText(QStringLiteral("k"), 1, QStringLiteral("hello"), sent.fn());
    QVERIFY(sent.wait(1));
    QCOMPARE(sent.arg<0>(), ok);
    QCOMPARE(sent.arg<1>(), msgId);
    QCOMPARE(sent.arg<2>(), err);
}

// Reads a list of messages in which members may be missing or differ in type. A missing or
// misshapen list is an empty history, not an error.
void TestClient::fetchHistoryDecodes_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("messages");
    const QByteArray rows = R"([{"id":"7","sender":"visitor","type":"text","content":"hi","created_at":1700000000},)"
                            R"({"id":8,"sender":"agent","type":"image","file":{"name":"a.png","url":"u"}}])";
    // The rows name no session, so the 4 comes from the request in the test below. The second
    // message has neither content nor time, which reads as empty and 0.
    const QStringList read = {QStringLiteral("4/7 visitor text hi 1700000000"),
                              QStringLiteral("4/8 agent image  0 file a.png u")};
    QTest::newRow("messages, an id given as a string")
        << QByteArray(R"({"code":0,"data":{"messages":)" + rows + "}}") << true << read;
    QTest::newRow("messages missing") << QByteArray(R"({"code":0,"data":{}})") << true << QStringList();
    QTest::newRow("messages not an array")
        << QByteArray(R"({"code":0,"data":{"messages":{"a":1}}})") << true << QStringList();
    // The messages in a refused answer must not be handed over.
    QTest::newRow("refused") << QByteArray(R"({"code":1,"msg":"x","data":{"messages":)" + rows + "}}") << false
                             << QStringList();
}

void TestClient::fetchHistoryDecodes()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QStringList, messages);
    FakeSite site;
    site.setReply(QStringLiteral("agent_history"), FakeReply::raw(200, reply, "application/json"));
    CsClient client;
    client.setSiteUrl(site.url());
    HistoryCompletion history;
    client.fetchHistory(QStringLiteral("k"), 4, history.fn());
    QVERIFY(history.wait(1));
    QCOMPARE(history.arg<0>(), ok);
    QCOMPARE(siteMessagesText(history.arg<1>()), messages);
}

// Writes a whole poll reply as text: the agent's values in one string, one string per session and
// one per message. Missing members show as nothing between two blanks or as 0.
void TestClient::pollReplyDecodes_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QStringList>("sessions");
    QTest::addColumn<QStringList>("messages");
    // Ids and cursor come both as strings and as numbers, two of them beyond 2^53. Sessions and
    // messages must keep the site's order, here 9 before 3 in both lists.
    QTest::newRow("full reply, in the site's order")
        << QByteArray(R"({"cursor":"9007199254740993","agent_name":"zs","agent_nickname":"小张",)"
                      R"("agent_avatar":"male/02.gif","agent_greeting":"您好","work_status":2,)"
                      R"("sessions":[{"id":9,"visitor_name":"李四","last_msg":"在吗","unread":4},{"id":"3"}],)"
                      R"("messages":[{"session_id":"9","id":9007199254740995,"sender":"visitor","type":"text",)"
                      R"("content":"在吗","created_at":"1700000000"},{"session_id":3,"id":5,"sender":"system",)"
                      R"("type":"file","content":"f","file":{}}]})")
        << QStringLiteral("9007199254740993 zs 小张 male/02.gif [您好] 2")
        << QStringList{QStringLiteral("9 李四 在吗 4"), QStringLiteral("3   0")}
        << QStringList{QStringLiteral("9/9007199254740995 visitor text 在吗 1700000000"),
                       QStringLiteral("3/5 other file f 0")};
    // A work_status of 7 is not accepted and reads as 0. The four blanks in a row surround the
    // three names and paths that are missing.
    QTest::newRow("no greeting, a status out of range")
        << QByteArray(R"({"cursor":4,"work_status":7})") << QStringLiteral("4    none 0") << QStringList()
        << QStringList();
    QTest::newRow("empty greeting") << QByteArray(R"({"cursor":4,"agent_greeting":"","work_status":3})")
                                    << QStringLiteral("4    [] 3") << QStringList() << QStringList();
    // 4294967305 is 2^32 + 9. Cut to 32 bits it would become session 9 and the message would land
    // in a stranger's conversation, so an id that does not fit reads as 0. The sessions given as
    // an object read as an empty list.
    QTest::newRow("session id beyond 32 bits, sessions not an array")
        << QByteArray(R"({"sessions":{"id":1},"messages":[{"session_id":4294967305,"id":1,"sender":"agent"}]})")
        << QStringLiteral("0    none 0") << QStringList() << QStringList{QStringLiteral("0/1 agent   0")};
}

void TestClient::pollReplyDecodes()
{
    QFETCH(QByteArray, data);
    FakeSite site;
    site.setReply(QStringLiteral("agent_poll"), FakeReply::okData(data));
    CsClient client;
    client.setSiteUrl(site.url());
    PollCompletion polled;
    client.poll(QStringLiteral("k"), 0, polled.fn());
    QVERIFY(polled.wait(1));
    QVERIFY(polled.arg<0>());
    const PollReply reply = polled.arg<1>();
    // The brackets tell an empty greeting, "[]", from one that was not reported, "none".
    const QString greeting =
        reply.agentGreeting ? QLatin1Char('[') + *reply.agentGreeting + QLatin1Char(']') : QStringLiteral("none");
    // The order has to match the "agent" column: cursor, name, nickname, avatar, greeting, status.
    const QString agent = QStringList({QString::number(reply.cursor), reply.agentName, reply.agentNickname,
                                       reply.agentAvatar, greeting, QString::number(reply.workStatus)})
                              .join(QLatin1Char(' '));
    QTEST(agent, "agent");
    QStringList sessions;
    for (const SiteSession &session : reply.sessions)
        sessions.append(QStringLiteral("%1 %2 %3 %4")
                            .arg(session.id)
                            .arg(session.visitorName, session.lastMessage)
                            .arg(session.unread));
    QTEST(sessions, "sessions");
    QTEST(siteMessagesText(reply.messages), "messages");
}

// A client that polls often mostly gets the same sessions again. It numbers the lists as they
// change, so a caller can compare two numbers and skip an unchanged list.
void TestClient::repeatedSessionListIsReadOnce_data()
{
    // The "sessions" of successive answers, and the number each answer's list gets.
    QTest::addColumn<QList<QByteArray>>("lists");
    QTest::addColumn<QList<qint64>>("numbers");
    const QByteArray two = R"([{"id":9,"visitor_name":"李四","unread":1},{"id":3,"visitor_name":"王五"}])";
    QTest::newRow("the same list three times") << QList<QByteArray>{two, two, two} << QList<qint64>{1, 1, 1};
    // The number counts changes and is no fingerprint of the content: the first list coming back
    // after another one gets 3, not 1 again.
    QTest::newRow("a count moved on, then back")
        << QList<QByteArray>{two, R"([{"id":9,"visitor_name":"李四","unread":2},{"id":3,"visitor_name":"王五"}])", two}
        << QList<qint64>{1, 2, 3};
    // The order of the sessions matters to the reader, so the same sessions in another order are a
    // change.
    QTest::newRow("the same sessions in another order")
        << QList<QByteArray>{two, R"([{"id":3,"visitor_name":"王五"},{"id":9,"visitor_name":"李四","unread":1}])"}
        << QList<qint64>{1, 2};
    QTest::newRow("a session left") << QList<QByteArray>{two, R"([{"id":9,"visitor_name":"李四","unread":1}])"}
                                    << QList<qint64>{1, 2};
    // Even an empty first list gets number 1, and its repeat keeps it.
    QTest::newRow("nobody, twice") << QList<QByteArray>{"[]", "[]"} << QList<qint64>{1, 1};
}

void TestClient::repeatedSessionListIsReadOnce()
{
    QFETCH(QList<QByteArray>, lists);
    QFETCH(QList<qint64>, numbers);
    FakeSite site;
    CsClient client;
    // One client serves all answers of a row, since it can only recognise a repeat by what it read
    // before.
    client.setSiteUrl(site.url());
    // Keeps the previous answer alive, so its list can be tested for sharing storage with the next
    // one.
    PollReply before;
    for (int i = 0; i < lists.size(); ++i) {
        site.setReply(QStringLiteral("agent_poll"),
                      FakeReply::okData(R"({"cursor":1,"messages":[],"sessions":)" + lists.at(i) + '}'));
        PollCompletion polled;
        client.poll(QStringLiteral("k"), 0, polled.fn());
        QVERIFY(polled.wait(1));
        // Being const, the reply is only read: looping over a non-const Qt list may detach it,
        // which would end the sharing that is being checked.
        const PollReply reply = polled.arg<1>();
        QCOMPARE(reply.sessionsNumber, numbers.at(i));
        // A repeated list is the one read before, not a copy made again (empty lists all share).
        if (!reply.sessions.isEmpty())
            QCOMPARE(reply.sessions.isSharedWith(before.sessions), i > 0 && numbers.at(i) == numbers.at(i - 1));
        // The names are read from the raw JSON here, apart from the client's own decoding. This
        // makes sure that a repeated number never comes with the wrong list.
        QStringList expected;
        for (const QJsonValue &value : QJsonDocument::fromJson(lists.at(i)).array())
            expected.append(value.toObject().value(QLatin1String("visitor_name")).toString());
        QStringList names;
        for (const SiteSession &session : reply.sessions)
            names.append(session.visitorName);
        QCOMPARE(names, expected);
        before = reply;
    }
}

// Follows one file all the way: the upload as multipart, then the message that refers to it.
// Headers and fields are compared literally.
void TestClient::uploadWire()
{
    QTemporaryDir dir;
    QByteArray bytes;
    // Since 7 and 256 share no factor, i * 7 runs through each byte value within 256 steps. Zero
    // bytes and line breaks are thus among the content and must pass unchanged.
    for (int i = 0; i < 300000; ++i)
        bytes.append(char(i * 7));
    // Blank, Chinese letters and a suffix in capitals together test the file name's encoding and
    // the choice of kind.
    const QString path = writeFile(dir, QStringLiteral("截图 1.PNG"), bytes);
    QVERIFY(!path.isEmpty());

    FakeSite site;
    // The stored name differs from the local one, which shows below which of the two the message
    // uses.
    site.setReply(QStringLiteral("upload"),
                  FakeReply::ok({{QStringLiteral("file_id"), 31},
                                 {QStringLiteral("name"), QStringLiteral("stored 截图.png")},
                                 {QStringLiteral("url"), site.url(QStringLiteral("/f/31.png"))}}));
    site.setReply(QStringLiteral("agent_send"),
                  FakeReply::ok({{QStringLiteral("message_id"), QStringLiteral("9001")}}));
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion filed;
    client.sendFile(QStringLiteral("key+中"), 42, path, filed.fn());
    QCOMPARE(filed.calls(), 0);
    QVERIFY(filed.wait(1));
    QCOMPARE(filed.arg<0>(), true);
    QCOMPARE(filed.arg<1>(), qint64(9001));
    QCOMPARE(filed.arg<2>(), QString());
    // The completion gets the address from the upload's answer, although it runs only after the
    // second request.
    QCOMPARE(filed.arg<3>(), site.url(QStringLiteral("/f/31.png")));

    // Exactly one upload and one message, in this order: the message needs the file_id that only
    // the upload's answer contains.
    QCOMPARE(site.requestCount(), 2);
    const FakeRequest up = site.request(0);
    QCOMPARE(up.method, QByteArray("POST"));
    QCOMPARE(up.path, QStringLiteral("/plugin.php"));
    QCOMPARE(up.rawQuery, QByteArray("id=krvn_kf:api"));
    QVERIFY2(up.header("Content-Type").startsWith("multipart/form-data; boundary="), up.header("Content-Type"));
    QCOMPARE(up.partNames(), fieldNames({"action", "key", "session_id", "file"}));
    // The comparison covers the part's whole header block, so an added header such as a content
    // type would fail it.
    QCOMPARE(up.parts.at(0).rawHeaders, QByteArray("Content-Disposition: form-data; name=\"action\""));
    QCOMPARE(up.parts.at(0).body, QByteArray("upload"));
    QCOMPARE(up.parts.at(1).rawHeaders, QByteArray("Content-Disposition: form-data; name=\"key\""));
    QCOMPARE(up.parts.at(1).body, QStringLiteral("key+中").toUtf8());
    QCOMPARE(up.parts.at(2).rawHeaders, QByteArray("Content-Disposition: form-data; name=\"session_id\""));
    QCOMPARE(up.parts.at(2).body, QByteArray("42"));
    // The name goes out as plain UTF-8 in quotes, without any of the encoded forms MIME offers for
    // non-ASCII names.
    QCOMPARE(up.parts.at(3).rawHeaders,
             QStringLiteral("Content-Disposition: form-data; name=\"file\"; filename=\"截图 1.PNG\"").toUtf8());
    QCOMPARE(up.parts.at(3).size, qint64(bytes.size()));
    QVERIFY(up.parts.at(3).body == bytes);

    const FakeRequest send = site.request(1);
    QCOMPARE(send.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    // The type comes from the local name, "截图 1.PNG", while content is the name the site stored.
    // The file_id 31 is taken from the upload's answer.
    QCOMPARE(send.form, fields({{"action", QStringLiteral("agent_send")},
                                {"key", QStringLiteral("key+中")},
                                {"session_id", QStringLiteral("42")},
                                {"type", QStringLiteral("image")},
                                {"file_id", QStringLiteral("31")},
                                {"content", QStringLiteral("stored 截图.png")}}));
    QTRY_COMPARE(liveReplies(client), 0);
}

// A quote, a carriage return or a line feed would end the quoted name or the header line, so these
// three are written as %22, %0D and %0A. Other characters pass as they are.
void TestClient::uploadFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("double quote") << QStringLiteral("say \"hi\".txt") << QByteArray("say %22hi%22.txt");
    QTest::newRow("carriage return and line feed") << QStringLiteral("a\rb\nc.txt") << QByteArray("a%0Db%0Ac.txt");
    // The name contains what would be a further header and the end of the header block. Escaped,
    // it stays one header line with a long name.
    QTest::newRow("header injection") << QStringLiteral("x\"\r\nX-Evil: 1\r\n\r\n.txt")
                                      << QByteArray("x%22%0D%0AX-Evil: 1%0D%0A%0D%0A.txt");
    QTest::newRow("Chinese as UTF-8") << QStringLiteral("报价单（终版）.xlsx")
                                      << QStringLiteral("报价单（终版）.xlsx").toUtf8();
    // The percent sign is not escaped itself, so a receiver cannot tell a typed "%22" from an
    // escaped quote. This row fixes that behaviour.
    QTest::newRow("percent and semicolon as they are")
        << QStringLiteral("100%; a=b.txt") << QByteArray("100%; a=b.txt");
}

void TestClient::uploadFileName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, sent);
#ifdef Q_OS_WIN
    if (name.contains(QLatin1Char('"')) || name.contains(QLatin1Char('\r')) || name.contains(QLatin1Char('\n')))
        QSKIP("Windows file names hold no quotes or line breaks");
#endif
    QTemporaryDir dir;
    // The file has to exist under the awkward name, because the client takes the name it sends
    // from the path.
    const QString path = writeFile(dir, name, "data");
    QVERIFY(!path.isEmpty());
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion filed;
    client.sendFile(QStringLiteral("k"), 1, path, filed.fn());
    QVERIFY(filed.wait(1));
    const FakeRequest up = site.lastRequest(QStringLiteral("upload"));
    // Had the name broken out of its header, the parts would no longer be read as these four.
    QCOMPARE(up.partNames(), fieldNames({"action", "key", "session_id", "file"}));
    QCOMPARE(up.parts.at(3).rawHeaders, "Content-Disposition: form-data; name=\"file\"; filename=\"" + sent + '"');
    QCOMPARE(up.parts.at(3).body, QByteArray("data"));
}

// The same rule as for fileKindForName, checked here by the type that really goes out with the
// message.
void TestClient::uploadKind_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::newRow("Photo.JPG") << QStringLiteral("Photo.JPG") << QStringLiteral("image");
    QTest::newRow("photo.jpeg.txt") << QStringLiteral("photo.jpeg.txt") << QStringLiteral("file");
    QTest::newRow("no dot") << QStringLiteral("Makefile") << QStringLiteral("file");
    QTest::newRow("x.WebP") << QStringLiteral("x.WebP") << QStringLiteral("image");
    // Only the name after the last slash counts. Searching the whole path for a dot would find
    // "png/notes" or take the folder for an image.
    QTest::newRow("folder with a dot") << QStringLiteral("shots.png/notes") << QStringLiteral("file");
}

void TestClient::uploadKind()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QTemporaryDir dir;
    // Creates the folder "shots.png" for the one row that needs it; for the others the folder is
    // already there.
    QVERIFY(QDir(dir.path()).mkpath(QFileInfo(dir.filePath(name)).path()));
    const QString path = writeFile(dir, name, "x");
    QVERIFY(!path.isEmpty());
    FakeSite site;
    // The site's stored name must not sway the kind.
    site.setReply(QStringLiteral("upload"), FakeReply::ok({{QStringLiteral("file_id"), 1},
                                                           {QStringLiteral("name"), QStringLiteral("z.gif.bin")}}));
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion filed;
    client.sendFile(QStringLiteral("k"), 1, path, filed.fn());
    QVERIFY(filed.wait(1));
    QCOMPARE(site.lastRequest(QStringLiteral("agent_send")).formValue(QStringLiteral("type")), kind);
}

// A size is shown in the largest unit it reaches, without decimals when it divides evenly and with
// one decimal otherwise.
void TestClient::readableSizes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole megabytes") << qint64(10 * 1024 * 1024) << QStringLiteral("10 MB");
    // 3 * 1024 * 1024 / 2 is 1572864 bytes, exactly one and a half megabytes.
    QTest::newRow("half a megabyte more") << qint64(3 * 1024 * 1024 / 2) << QStringLiteral("1.5 MB");
    QTest::newRow("whole kilobytes") << qint64(256 * 1024) << QStringLiteral("256 KB");
    // 1025 / 1024 is about 1.001. The decimal stays although it is 0, which shows that the size is
    // not exactly one kilobyte.
    QTest::newRow("a byte over a kilobyte") << qint64(1025) << QStringLiteral("1.0 KB");
    QTest::newRow("bytes") << qint64(300) << QStringLiteral("300 字节");
    // Two gigabytes are 2^31, one more than a 32-bit int holds, so the product starts from a
    // qint64.
    QTest::newRow("two gigabytes") << qint64(2) * 1024 * 1024 * 1024 << QStringLiteral("2 GB");
}

void TestClient::readableSizes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(readableSize(bytes), text);
}

// The check made before sending: an empty text lets the file go, any other text is the reason to
// refuse it.
void TestClient::uploadRefusal_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("a byte over") << qint64(10 * 1024 * 1024 + 1) << qint64(10 * 1024 * 1024)
                                 << QStringLiteral("文件超过站点上限（10 MB），未发送");
    // The limit itself is still allowed; only a larger file is refused.
    QTest::newRow("at the limit") << qint64(4096) << qint64(4096) << QString();
    // A limit of 0 means that none is known. Taken literally it would refuse any file with
    // content.
    QTest::newRow("limit not known") << qint64(1) << qint64(0) << QString();
    QTest::newRow("empty file") << qint64(0) << qint64(1) << QString();
}

void TestClient::uploadRefusal()
{
    QFETCH(qint64, size);
    QFETCH(qint64, limit);
    QFETCH(QString, refusal);
    QCOMPARE(::uploadRefusal(size, limit), refusal);
}

// The site turns the upload down with status 413. A known limit gives a line that names it, and
// the site's own words move to the detail; without one, the site's words are the line if there are
// any.
void TestClient::tooLargeUpload_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<qint64>("knownLimit");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("detailHas");

    const FakeReply plain = FakeReply::raw(413, "<html>413 Request Entity Too Large</html>");
    const FakeReply envelope = FakeReply::json(
        {{QStringLiteral("code"), 30}, {QStringLiteral("msg"), QStringLiteral("文件太大，上限为 256 KB")}}, 413);
    QTest::newRow("plain, limit known") << plain << qint64(256 * 1024) << QStringLiteral("文件超过站点上限（256 KB）")
                                        << QStringLiteral("413");
    QTest::newRow("plain, limit not known")
        << plain << qint64(0) << QStringLiteral("文件超过站点上限") << QStringLiteral("413");
    // The site speaks of 256 KB while the known limit is 1 MB. The line goes by the known limit,
    // and the site's figure stays visible in the detail.
    QTest::newRow("envelope, limit known")
        << envelope << qint64(1024 * 1024) << QStringLiteral("文件超过站点上限（1 MB）")
        << QStringLiteral("文件太大，上限为 256 KB");
    // The site's text is all there is, a single line, so it serves as line and as detail.
    QTest::newRow("envelope, limit not known")
        << envelope << qint64(0) << QStringLiteral("文件太大，上限为 256 KB") << QStringLiteral("文件太大");
}

void TestClient::tooLargeUpload()
{
    QFETCH(FakeReply, reply);
    QFETCH(qint64, knownLimit);
    QFETCH(QString, line);
    QFETCH(QString, detailHas);
    QTemporaryDir dir;
    // At 2000 bytes the file is below each limit in the rows, so the refusal can only come from
    // the site's answer.
    const QString path = writeFile(dir, QStringLiteral("a.bin"), QByteArray(2000, 'a'));
    FakeSite site;
    site.setReply(QStringLiteral("upload"), reply);
    CsClient client;
    client.setSiteUrl(site.url());
    UploadWatch watch;
    watch.knownLimit = knownLimit;
    FileCompletion filed;
    client.sendFile(QStringLiteral("k"), 1, path, filed.fn(), watch);
    QVERIFY(filed.wait(1));
    QCOMPARE(filed.arg<0>(), false);
    QCOMPARE(errorLine(filed.arg<2>()), line);
    QVERIFY2(errorDetail(filed.arg<2>()).contains(detailHas), qPrintable(filed.arg<2>()));
    // A file the site did not take must not be followed by a message about it.
    QCOMPARE(site.requestCount(QStringLiteral("agent_send")), 0);
}

// Stops a large upload halfway. The caller hears of it once and later, the site gets no complete
// file, and no message follows.
void TestClient::cancelledUploadSendsNoMessage()
{
    QTemporaryDir dir;
    // Large enough that it cannot vanish into socket buffers before the cancel; a small file would
    // already have been sent.
    const QString path = writeFile(dir, QStringLiteral("big.bin"), QByteArray(8 * 1024 * 1024, 'b'));
    FakeSite site;
    // The fake site keeps only the start of the body, as the content does not matter here, just
    // how much arrived.
    site.setBodyKeepLimit(1024);
    // Slowing the body after 64 KB holds the upload in its middle, so the cancel does not depend
    // on the speed of the machine.
    site.slowBodiesAfter(64 * 1024);
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion filed;
    int uploaded = 0;
    UploadWatch watch;
    watch.uploaded = [&uploaded] { ++uploaded; };
    const int upload = client.sendFile(QStringLiteral("k"), 1, path, filed.fn(), watch);
    // The number identifies the upload for cancelUpload, so an upload under way must not get 0.
    QVERIFY(upload != 0);
    // Makes sure the body is being received when the cancel comes, which is the case this test is
    // about.
    QVERIFY(site.waitForSlowedBodies(1));
    client.cancelUpload(upload);
    // Later, not inside the cancel.
    QCOMPARE(filed.calls(), 0);
    QVERIFY(filed.wait(1));
    QCOMPARE(filed.arg<0>(), false);
    // A cancel asked for by the user is named as such. The same transport error after a time-out
    // would read as a time-out.
    QCOMPARE(filed.arg<2>(), QStringLiteral("已取消"));
    // The watch's callback must stay silent as well, since the upload never got to its end.
    QCOMPARE(uploaded, 0);
    // A second cancel of the same upload, or of one that never was, does nothing.
    client.cancelUpload(upload);
    client.cancelUpload(upload + 1);
    // Lets the site go on reading, so that it notices the broken connection and records what it
    // received.
    site.releaseBodies();
    QVERIFY(site.waitForAction(QStringLiteral("upload")));
    // The recorded size proves that the transfer was really stopped; a client that only forgot
    // about it would have sent the full 8 MB and more.
    QVERIFY(site.lastRequest(QStringLiteral("upload")).bodySize < 8 * 1024 * 1024);
    QCOMPARE(site.requestCount(QStringLiteral("agent_send")), 0);
    QCOMPARE(filed.calls(), 1);
    QTRY_COMPARE(liveReplies(client), 0);
}

// Four ways in which the file cannot be read. They must end alike, before anything is sent.
void TestClient::missingFileAnswersAtOnce_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("path that does not exist") << QStringLiteral("missing");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("no permission") << QStringLiteral("locked");
    QTest::newRow("empty path") << QString();
}

// The exception among the completions: without a readable file sendFile calls back before it
// returns. A caller must have its own state ready before calling it.
void TestClient::missingFileAnswersAtOnce()
{
    QFETCH(QString, which);
    QTemporaryDir dir;
    QString path;
    if (which == QLatin1String("missing")) {
        path = dir.filePath(QStringLiteral("gone/none.png"));
    } else if (which == QLatin1String("folder")) {
        path = dir.path();
    } else if (which == QLatin1String("locked")) {
        path = writeFile(dir, QStringLiteral("locked.png"), "x");
        // Leaves the owner only the right to write, so opening for reading fails.
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        QFile probe(path);
        // An administrator's account may read the file all the same, and then the row has nothing
        // to test.
        if (probe.open(QIODevice::ReadOnly))
            QSKIP("running with rights that ignore file permissions");
    }
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion filed;
    client.sendFile(QStringLiteral("k"), 1, path, filed.fn());
    // Checked without running the event loop, so the call was made from inside sendFile.
    QCOMPARE(filed.calls(), 1);
    QCOMPARE(filed.arg<0>(), false);
    QCOMPARE(filed.arg<1>(), qint64(0));
    QCOMPARE(filed.arg<2>(), QStringLiteral("无法打开文件"));
    QCOMPARE(filed.arg<3>(), QString());

    ReplyCompletion probe;
    client.postForm({{QStringLiteral("action"), kProbe}}, probe.fn());
    QVERIFY(probe.wait(1));
    // The probe is the only request the site saw, so the unreadable file caused none, not even a
    // late one.
    QCOMPARE(site.requestCount(), 1);
    QCOMPARE(filed.calls(), 1);
}

// Pairs an answer to the upload with an answer to the message. messageSent tells whether the
// second request may happen at all; fileId and content are compared only if it does.
void TestClient::uploadOutcome_data()
{
    QTest::addColumn<FakeReply>("uploadReply");
    QTest::addColumn<FakeReply>("sendReply");
    QTest::addColumn<bool>("messageSent");
    QTest::addColumn<QString>("fileId");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("msgId");
    QTest::addColumn<QString>("err"); // "*" stands for any transport text
    QTest::addColumn<QString>("fileUrl");

    const QString url = QStringLiteral("http://files.example/u/8.bin");
    const FakeReply uploaded = FakeReply::ok({{QStringLiteral("file_id"), QStringLiteral("8")},
                                              {QStringLiteral("name"), QStringLiteral("8.bin")},
                                              {QStringLiteral("url"), url}});
    const FakeReply sent = FakeReply::ok({{QStringLiteral("message_id"), 77}});
    QTest::newRow("file_id as a numeric string") << uploaded << sent << true << QStringLiteral("8")
                                                 << QStringLiteral("8.bin") << true << qint64(77) << QString() << url;
    // Code 0 alone makes the upload a success. The message then goes out with file_id 0 and an
    // empty name, and the file's address stays empty.
    QTest::newRow("upload reply without data")
        << FakeReply::json(parse(R"({"code":0,"msg":""})")) << sent << true << QStringLiteral("0") << QString() << true
        << qint64(77) << QString() << QString();
    // 4294967298 is 2^32 + 2, and its low 32 bits are 2.
    QTest::newRow("file_id kept to its low 32 bits")
        << FakeReply::json(parse(R"({"code":0,"data":{"file_id":4294967298,"name":"n"}})")) << sent << true
        << QStringLiteral("2") << QStringLiteral("n") << true << qint64(77) << QString() << QString();
    // 2147483648 is 2^31, which as a signed 32-bit number is -2147483648. The message is sent with
    // that value.
    QTest::newRow("file_id wraps to negative")
        << FakeReply::json(parse(R"({"code":0,"data":{"file_id":"2147483648"}})")) << sent << true
        << QStringLiteral("-2147483648") << QString() << true << qint64(77) << QString() << QString();
    QTest::newRow("upload refused") << FakeReply::fail(5, QStringLiteral("文件过大")) << sent << false << QString()
                                    << QString() << false << qint64(0) << QStringLiteral("文件过大") << QString();
    // The address in a refused upload is ignored, and a refusal without msg leaves the error
    // empty.
    QTest::newRow("upload refused without msg")
        << FakeReply::json(parse(R"({"code":5,"data":{"url":"x"}})")) << sent << false << QString() << QString()
        << false << qint64(0) << QString() << QString();
    QTest::newRow("upload HTTP 500") << FakeReply::raw(500, "<html/>") << sent << false << QString() << QString()
                                     << false << qint64(0) << QStringLiteral("*") << QString();
    // No limit was passed to sendFile, so the site's words are used unchanged.
    QTest::newRow("upload HTTP 413 with msg")
        << FakeReply::json(parse(R"({"code":0,"msg":"太大"})"), 413) << sent << false << QString() << QString() << false
        << qint64(0) << QStringLiteral("太大") << QString();
    QTest::newRow("upload answered by a final 302")
        << FakeReply::redirect(302, QByteArray()) << sent << false << QString() << QString() << false << qint64(0)
        << QStringLiteral("*") << QString();
    // The file is on the site although its message was refused, so the caller still gets the
    // address. The id in the refusal is dropped.
    QTest::newRow("file message refused keeps the url")
        << uploaded << FakeReply::json(parse(R"({"code":9,"msg":"会话已关闭","data":{"message_id":3}})")) << true
        << QStringLiteral("8") << QStringLiteral("8.bin") << false << qint64(0) << QStringLiteral("会话已关闭") << url;
    QTest::newRow("file message transfer fails keeps the url")
        << uploaded << FakeReply::dropped() << true << QStringLiteral("8") << QStringLiteral("8.bin") << false
        << qint64(0) << QStringLiteral("*") << url;
    QTest::newRow("file message without message_id")
        << uploaded << FakeReply::ok() << true << QStringLiteral("8") << QStringLiteral("8.bin") << true << qint64(0)
        << QString() << url;
}

// Runs one upload with both answers scripted and checks first what the caller learns, then what
// the site received.
void TestClient::uploadOutcome()
{
    QFETCH(FakeReply, uploadReply);
    QFETCH(FakeReply, sendReply);
    QFETCH(bool, messageSent);
    QFETCH(QString, fileId);
    QFETCH(QString, content);
    QFETCH(bool, ok);
    QFETCH(qint64, msgId);
    QFETCH(QString, err);
    QFETCH(QString, fileUrl);

    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("doc.pdf"), "%PDF-1.4");
    FakeSite site;
    site.setReply(QStringLiteral("upload"), uploadReply);
    site.setReply(QStringLiteral("agent_send"), sendReply);
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion filed;
    client.sendFile(QStringLiteral("k"), 6, path, filed.fn());
    QVERIFY(filed.wait(1));
    QCOMPARE(filed.arg<0>(), ok);
    QCOMPARE(filed.arg<1>(), msgId);
    if (err == QLatin1String("*"))
        QVERIFY(!filed.arg<2>().isEmpty());
    else
        QCOMPARE(filed.arg<2>(), err);
    QCOMPARE(filed.arg<3>(), fileUrl);

    // The upload is not repeated after a failure.
    QCOMPARE(site.requestCount(QStringLiteral("upload")), 1);
    if (!messageSent) {
        // After a failed upload the total is still one request, so no message of any kind
        // followed.
        QCOMPARE(site.requestCount(), 1);
        return;
    }
    const FakeRequest send = site.lastRequest(QStringLiteral("agent_send"));
    QVERIFY(send.isValid());
    // The kind is "file" because of "doc.pdf", whatever name the site stored; content and file_id
    // come from the upload's answer as the row states.
    QCOMPARE(send.form, fields({{"action", QStringLiteral("agent_send")},
                                {"key", QStringLiteral("k")},
                                {"session_id", QStringLiteral("6")},
                                {"type", QStringLiteral("file")},
                                {"file_id", fileId},
                                {"content", content}}));
}

void TestClient::uploadTimesOut()
{
    QScopedValueRollback<int> request(CsClientTuning::requestTimeoutMs, 60000);
    // Only the upload's own time-out is short, so ending within four seconds shows that the upload
    // uses it and not the ordinary one.
    QScopedValueRollback<int> upload(CsClientTuning::uploadTimeoutMs, 400);
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("a.png"), "png");
    FakeSite site;
    site.setReply(QStringLiteral("upload"), FakeReply::hanging());
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion filed;
    client.sendFile(QStringLiteral("k"), 1, path, filed.fn());
    QVERIFY(filed.wait(1, 4000));
    QCOMPARE(filed.arg<0>(), false);
    QVERIFY(!filed.arg<2>().isEmpty());
    QCOMPARE(filed.arg<3>(), QString());
    // A timed-out upload is neither repeated nor followed by a message.
    QCOMPARE(site.requestCount(), 1);
}

// Runs two uploads at once whose answers arrive in reverse order. Session, key, kind and
// completion must stay with their own file; state kept once per client would mix them up.
void TestClient::uploadsKeepTheirOwnState()
{
    QTemporaryDir dir;
    const QString picture = writeFile(dir, QStringLiteral("p.gif"), "GIF89a");
    const QString document = writeFile(dir, QStringLiteral("d.txt"), "text");
    FakeSite site;
    // The first upload answers last.
    site.setResponder(QStringLiteral("upload"), [&site](const FakeRequest &request) {
        const QString sid = request.field(QStringLiteral("session_id"));
        // Makes each result traceable to its session: session 1 gets file_id 10 and session 2 gets
        // 20, and the stored name is the one that came with the file.
        const FakeReply reply = FakeReply::ok({{QStringLiteral("file_id"), sid.toInt() * 10},
                                               {QStringLiteral("name"), request.part(QStringLiteral("file"))->filename},
                                               {QStringLiteral("url"), site.url(QStringLiteral("/f/") + sid)}});
        // The delay lets the second upload finish and send its message first.
        return sid == QLatin1String("1") ? reply.withDelay(300) : reply;
    });
    site.setResponder(QStringLiteral("agent_send"), [](const FakeRequest &request) {
        // The message id is the file_id plus one, so session 1 must end with 11 and session 2 with
        // 21. Swapped files would show as swapped ids.
        return FakeReply::ok(
            {{QStringLiteral("message_id"), request.formValue(QStringLiteral("file_id")).toInt() + 1}});
    });
    CsClient client;
    client.setSiteUrl(site.url());
    FileCompletion first, second;
    client.sendFile(QStringLiteral("k1"), 1, picture, first.fn());
    client.sendFile(QStringLiteral("k2"), 2, document, second.fn());
    QVERIFY(first.wait(1));
    // The second upload is probably done by now; the wait then returns at once, because it looks
    // at the count before it processes events.
    QVERIFY(second.wait(1));
    QCOMPARE(first.arg<1>(), qint64(11));
    QCOMPARE(first.arg<3>(), site.url(QStringLiteral("/f/1")));
    QCOMPARE(second.arg<1>(), qint64(21));
    QCOMPARE(second.arg<3>(), site.url(QStringLiteral("/f/2")));

    const QList<FakeRequest> sends = site.requests(QStringLiteral("agent_send"));
    QCOMPARE(sends.size(), 2);
    // The message for session 2 comes first, as its upload was answered first. It carries its own
    // key, kind and name although the other upload was started before it.
    QCOMPARE(sends.at(0).form, fields({{"action", QStringLiteral("agent_send")},
                                       {"key", QStringLiteral("k2")},
                                       {"session_id", QStringLiteral("2")},
                                       {"type", QStringLiteral("file")},
                                       {"file_id", QStringLiteral("20")},
                                       {"content", QStringLiteral("d.txt")}}));
    QCOMPARE(sends.at(1).form, fields({{"action", QStringLiteral("agent_send")},
                                       {"key", QStringLiteral("k1")},
                                       {"session_id", QStringLiteral("1")},
                                       {"type", QStringLiteral("image")},
                                       {"file_id", QStringLiteral("10")},
                                       {"content", QStringLiteral("p.gif")}}));
}

// The class with Q_OBJECT is defined in a source file and not in a header, so the generated moc
// code has to be included after it.
CS_TEST_MAIN(TestClient)
#include "tst_client.moc"

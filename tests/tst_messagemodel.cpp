/*
 * Checks how messages from the site are merged into per-session lists, how local copies under
 * temporary negative ids become confirmed messages, and how saved histories are read back.
 * Table-driven tests pair a _data slot, which fills named columns, with a slot that fetches them,
 * runs the function under test and compares the outcome with the expected columns. Small builders
 * make the messages, and lists are mostly flattened into ids or short strings, so one comparison
 * covers order, ids, file paths and failure marks. The tests share one temporary directory, where
 * initTestCase has to write picked.png before the merge rows that rely on an existing file are
 * run.
 */
#include "support/testfiles.h"
#include "support/testmain.h"
#include "workspace/messagemodel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>

// How site messages are merged into the lists, one case per row and no window.
class TestMessageModel : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this once before the other slots and runs the rest as tests; a slot whose name
    // ends in _data feeds the test of the same name and is not a test itself.
    void initTestCase();
    void merge_data();
    void merge();
    void confirmLocal_data();
    void confirmLocal();
    void withoutConfirmedCopies_data();
    void withoutConfirmedCopies();
    void interruptedSends_data();
    void interruptedSends();
    void sendFailedMark();
    void restoredCopiesKeepTheOrderWritten();
    void cachedFilePath_data();
    void cachedFilePath();
    void restoreFiles_data();
    void restoreFiles();
    void resolveCachedFilesOnlyWhereCached();

private:
    // Holds picked.png and the history files that restoreFiles writes. QTemporaryDir deletes the
    // directory when the test object is destroyed, so nothing is left behind between runs.
    QTemporaryDir m_dir;
};

namespace {
// The clock handed to the merge. It is fixed so that the id made for a polled message without one
// can be written out in the rows: the negated time, -1700000000123.
constexpr qint64 kNowMs = 1700000000123;

using MessageList = QList<ChatMessage>;
using Lists = QMap<int, MessageList>;

// Sets just these four fields. Sender, session, file key and failure mark keep their defaults, so
// a test that depends on one of them has to set it on the result.
ChatMessage msg(qint64 id, const QString &type, const QString &content, const QString &filePath = QString())
{
    ChatMessage m;
    m.id = id;
    m.type = type;
    m.content = content;
    m.filePath = filePath;
    return m;
}

// Goes through UTF-8 because some rows use Chinese text. The default "x" is for rows where only
// the id matters.
ChatMessage text(qint64 id, const char *content = "x")
{
    return msg(id, QStringLiteral("text"), QString::fromUtf8(content));
}

// Takes the message by value and returns the changed copy, so builders can be nested, as in
// own(failed(text(-3))).
ChatMessage failed(ChatMessage m)
{
    m.sendFailed = true;
    return m;
}

// Sets the sender name and the flag together, the same pair that merge() expects to agree on each
// added message. Without it a built message does not count as the agent's when interrupted sends
// are looked for.
ChatMessage own(ChatMessage m)
{
    m.senderName = QStringLiteral("我");
    m.fromAgent = true;
    return m;
}

// Keeps list order and repeated ids, so comparing the result also checks positions and removals.
QList<qint64> idsOf(const QList<ChatMessage> &list)
{
    QList<qint64> ids;
    for (const ChatMessage &m : list)
        ids.append(m.id);
    return ids;
}

// "4: 10 11@/cache/11 -1!" per session: the ids in list order, a file path after "@", "!" for a
// failed copy.
QStringList listsText(const Lists &lists)
{
    // QMap iterates by key, so sessions come out in ascending order however they were inserted.
    // Within a session the list order is kept, which is what lets the rows check where a message
    // was placed.
    QStringList out;
    for (auto it = lists.cbegin(); it != lists.cend(); ++it) {
        QString line = QString::number(it.key()) + QLatin1Char(':');
        for (const ChatMessage &m : it.value()) {
            line += QLatin1Char(' ') + QString::number(m.id);
            if (!m.filePath.isEmpty())
                line += QLatin1Char('@') + m.filePath;
            if (m.sendFailed)
                line += QLatin1Char('!');
        }
        out.append(line);
    }
    return out;
}

// "session:id", the form shared by the added, confirmed, downloads and alerts columns.
QString idText(int sid, qint64 id)
{
    return QString::number(sid) + QLatin1Char(':') + QString::number(id);
}
} // namespace

// Needed for the types to travel through QTest::addColumn and QFETCH as variants. The macro takes
// a single argument, so the comma in QMap<int, MessageList> would split it; the Lists alias avoids
// that. The declarations stand at global scope because the macro specialises a Qt template.
Q_DECLARE_METATYPE(MessageList)
Q_DECLARE_METATYPE(Lists)
Q_DECLARE_METATYPE(MergeMode)

void TestMessageModel::initTestCase()
{
    // A directory that could not be made would show up later as puzzling path mismatches, so it
    // stops the run here.
    QVERIFY(m_dir.isValid());
    // The file must exist on disk: the merge rows tell a copy whose picked file is still there
    // from one whose file is gone.
    writeFile(m_dir.filePath(QStringLiteral("picked.png")), pngBytes());
}

void TestMessageModel::merge_data()
{
    // The column names are used again as strings in QFETCH and QTEST, so renaming one means
    // changing merge() as well. A row must stream its values in exactly this order and with these
    // types.
    QTest::addColumn<MergeMode>("mode");
    QTest::addColumn<Lists>("before");
    QTest::addColumn<QByteArray>("objects");
    // Keys the fake cache claims to hold; a key left out counts as not cached.
    QTest::addColumn<QStringList>("cachedKeys");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("added");
    // Written "session:local>site", with " failed" appended if the copy was marked failed before
    // it was confirmed, as in "4:-1>12 failed".
    QTest::addColumn<QStringList>("confirmed");
    QTest::addColumn<QStringList>("downloads");
    QTest::addColumn<QStringList>("alerts");
    // Sessions in the order the merge first changed them, so {5, 4} and {4, 5} are different
    // results.
    QTest::addColumn<QList<int>>("changed");
    // Sessions whose list is left out of order, ascending here because merge() sorts them before
    // comparing.
    QTest::addColumn<QList<int>>("needsSort");

    const MergeMode poll = MergeMode::Poll;
    const MergeMode history = MergeMode::History;
    // Written by initTestCase, so it exists while the rows run. The path below is not written by
    // any test, which makes it a picked file that has since disappeared.
    const QString picked = m_dir.filePath(QStringLiteral("picked.png"));
    const QString gone = m_dir.filePath(QStringLiteral("gone.png"));
    const Lists one{{4, {text(10)}}};
    // An agent's text waiting for confirmation: -1 is its temporary id, and "hi" is the content an
    // echo has to match.
    const Lists withCopy{{4, {text(10), text(-1, "hi")}}};

    QTest::newRow("poll: visitor message appended, alert candidate")
        << poll << one << QByteArray(R"([{"session_id":4,"id":11,"sender":"visitor","type":"text","content":"a"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 11")} << QStringList{QStringLiteral("4:11")}
        << QStringList() << QStringList() << QStringList{QStringLiteral("4:11")} << QList<int>{4} << QList<int>();
    // The expected lists of additions, alerts and changed sessions are empty: a message already
    // held must not notify the visitor's message a second time or cause a redraw.
    QTest::newRow("poll: known id skipped")
        << poll << one << QByteArray(R"([{"session_id":4,"id":10,"sender":"visitor","type":"text","content":"x"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10")} << QStringList() << QStringList() << QStringList()
        << QStringList() << QList<int>() << QList<int>();
    // The second object has to be compared with what the first one just added, not with the list
    // as it stood before the reply. Otherwise 11 would be in the list twice.
    QTest::newRow("poll: duplicate ids in one reply")
        << poll << one << QByteArray(R"([{"session_id":4,"id":11,"sender":"visitor","type":"text","content":"a"},
                          {"session_id":4,"id":11,"sender":"visitor","type":"text","content":"a"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 11")} << QStringList{QStringLiteral("4:11")}
        << QStringList() << QStringList() << QStringList{QStringLiteral("4:11")} << QList<int>{4} << QList<int>();
    // The copy keeps its place and only changes id, so 10 -1 becomes 10 12. It is reported as
    // confirmed and not as added, which would show the same message twice.
    QTest::newRow("poll: echo of a temporary id confirms the copy in place")
        << poll << withCopy << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"text","content":"hi"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 12")} << QStringList()
        << QStringList{QStringLiteral("4:-1>12")} << QStringList() << QStringList() << QList<int>{4} << QList<int>();
    // After the first object there is no -1 left to match and 12 is already known, so the second
    // one is skipped instead of being appended.
    QTest::newRow("poll: echo twice confirms once")
        << poll << withCopy << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"text","content":"hi"},
                          {"session_id":4,"id":12,"sender":"agent","type":"text","content":"hi"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 12")} << QStringList()
        << QStringList{QStringLiteral("4:-1>12")} << QStringList() << QStringList() << QList<int>{4} << QList<int>();
    // "hi!" is not "hi", so the copy stays pending and 12 goes after it. The session needs a sort
    // because -1 stands after 10.
    QTest::newRow("poll: agent message of other content appended, no alert")
        << poll << withCopy
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"text","content":"hi!"}])") << QStringList()
        << QStringList{QStringLiteral("4: 10 -1 12")} << QStringList{QStringLiteral("4:12")} << QStringList()
        << QStringList() << QStringList() << QList<int>{4} << QList<int>{4};
    // Content and type match, but the sender does not, so the message is appended and raises an
    // alert like other visitor messages.
    QTest::newRow("poll: visitor text like a copy confirms nothing")
        << poll << withCopy
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"visitor","type":"text","content":"hi"}])") << QStringList()
        << QStringList{QStringLiteral("4: 10 -1 12")} << QStringList{QStringLiteral("4:12")} << QStringList()
        << QStringList() << QStringList{QStringLiteral("4:12")} << QList<int>{4} << QList<int>{4};
    // The id is the negated nowMs. It lands after 10 although it is smaller, hence the sort.
    QTest::newRow("poll: no id, held under the time")
        << poll << one << QByteArray(R"([{"session_id":4,"sender":"visitor","type":"text","content":"a"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 -1700000000123")}
        << QStringList{QStringLiteral("4:-1700000000123")} << QStringList() << QStringList()
        << QStringList{QStringLiteral("4:-1700000000123")} << QList<int>{4} << QList<int>{4};
    // As if an earlier poll had stored it, with an older time as its id. Its session is set to the
    // one the objects below carry, since text() leaves that field at its default.
    ChatMessage held = text(-1699999990000, "a");
    held.sessionId = 4;
    // The first two objects match the held message and are dropped, although nowMs has moved on
    // since it got its id. The third differs in created_at, so it counts as another message and
    // gets the new id -1700000000123.
    QTest::newRow("poll: no id, again: the one held already stands for it")
        << poll << Lists{{4, {text(10), held}}}
        << QByteArray(R"([{"session_id":4,"sender":"visitor","type":"text","content":"a"},
                          {"session_id":4,"sender":"visitor","type":"text","content":"a"},
                          {"session_id":4,"sender":"visitor","type":"text","content":"a","created_at":5}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 -1699999990000 -1700000000123")}
        << QStringList{QStringLiteral("4:-1700000000123")} << QStringList() << QStringList()
        << QStringList{QStringLiteral("4:-1700000000123")} << QList<int>{4} << QList<int>{4};
    // Both objects would get the same id from the one nowMs; the second is recognised as the first
    // and only one is kept.
    QTest::newRow("poll: no id, the same twice in one reply")
        << poll << one << QByteArray(R"([{"session_id":4,"sender":"visitor","type":"text","content":"a"},
                          {"session_id":4,"sender":"visitor","type":"text","content":"a"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 -1700000000123")}
        << QStringList{QStringLiteral("4:-1700000000123")} << QStringList() << QStringList()
        << QStringList{QStringLiteral("4:-1700000000123")} << QList<int>{4} << QList<int>{4};
    // 2147483653 is 6 above the largest 32-bit int, so narrowing it would file the message under a
    // wrong session. Zero, negative and absent session ids are dropped as well, and no empty
    // session appears for them.
    QTest::newRow("poll: messages of a session id that does not fit are left out")
        << poll << one << QByteArray(R"([{"session_id":"2147483653","id":11,"sender":"visitor","type":"text"},
                          {"session_id":0,"id":12,"sender":"visitor","type":"text"},
                          {"session_id":-4,"id":13,"sender":"visitor","type":"text"},
                          {"id":14,"sender":"visitor","type":"text"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10")} << QStringList() << QStringList() << QStringList()
        << QStringList() << QList<int>() << QList<int>();
    // Additions and alerts follow the reply, 5:11, 4:12, 5:13, while each session is listed once
    // under changed at its first message. Session 5 was not in the map before and is created by
    // the merge.
    QTest::newRow("poll: two sessions, in the order first touched")
        << poll << one << QByteArray(R"([{"session_id":5,"id":11,"sender":"visitor","type":"text","content":"a"},
                          {"session_id":4,"id":12,"sender":"visitor","type":"text","content":"b"},
                          {"session_id":5,"id":13,"sender":"visitor","type":"text","content":"c"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 12"), QStringLiteral("5: 11 13")}
        << QStringList{QStringLiteral("5:11"), QStringLiteral("4:12"), QStringLiteral("5:13")} << QStringList()
        << QStringList() << QStringList{QStringLiteral("5:11"), QStringLiteral("4:12"), QStringLiteral("5:13")}
        << QList<int>{5, 4} << QList<int>();
    // The message gets its cache path at once, before the file is there. The download entry tells
    // the caller what to fetch and under which key, here the message id.
    QTest::newRow("poll: file not cached is downloaded")
        << poll << one << QByteArray(R"([{"session_id":4,"id":11,"sender":"visitor","type":"image","content":"a.png",
                           "file":{"name":"a.png","url":"http://h/a.png"}}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 11@/cache/11")} << QStringList{QStringLiteral("4:11")}
        << QStringList() << QStringList{QStringLiteral("4:11 11 http://h/a.png")} << QStringList{QStringLiteral("4:11")}
        << QList<int>{4} << QList<int>();
    // Same reply as the row before, but key 11 is in the cache: the path is the same and only the
    // download entry disappears.
    QTest::newRow("poll: file in the cache is not downloaded")
        << poll << one << QByteArray(R"([{"session_id":4,"id":11,"sender":"visitor","type":"image","content":"a.png",
                           "file":{"name":"a.png","url":"http://h/a.png"}}])")
        << QStringList{QStringLiteral("11")} << QStringList{QStringLiteral("4: 10 11@/cache/11")}
        << QStringList{QStringLiteral("4:11")} << QStringList() << QStringList() << QStringList{QStringLiteral("4:11")}
        << QList<int>{4} << QList<int>();
    // The copy is still pending, so its path stays untouched even though that file does not exist,
    // and no download is requested. The history row with the same missing file expects the cache
    // path instead.
    QTest::newRow("poll: echo of a file copy leaves its file to the send")
        << poll << Lists{{4, {msg(-1, QStringLiteral("image"), QStringLiteral("p.png"), gone)}}}
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"image","content":"p.png",
                           "file":{"name":"p.png","url":"http://h/p.png"}}])")
        << QStringList() << QStringList{QStringLiteral("4: 12@") + gone} << QStringList()
        << QStringList{QStringLiteral("4:-1>12")} << QStringList() << QStringList() << QList<int>{4} << QList<int>();
    // The site having the message outweighs the failure mark: the "!" is gone from the list, and "
    // failed" in the confirmed entry tells the caller that the copy had been given up.
    QTest::newRow("poll: a failed copy is confirmed too, and is no longer failed")
        << poll << Lists{{4, {text(10), failed(text(-1, "hi"))}}}
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"text","content":"hi"}])") << QStringList()
        << QStringList{QStringLiteral("4: 10 12")} << QStringList() << QStringList{QStringLiteral("4:-1>12 failed")}
        << QStringList() << QStringList() << QList<int>{4} << QList<int>();
    // Both copies have the same words, so either could match. -2 takes the id and -1 keeps its
    // mark, since one echo may confirm only one copy.
    QTest::newRow("poll: the pending copy nearest the end before an older failed one")
        << poll << Lists{{4, {failed(text(-1, "hi")), text(-2, "hi")}}}
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"text","content":"hi"}])") << QStringList()
        << QStringList{QStringLiteral("4: -1! 12")} << QStringList() << QStringList{QStringLiteral("4:-2>12")}
        << QStringList() << QStringList() << QList<int>{4} << QList<int>();
    // picked.png exists on disk, and the expected path stays on it with no download entry. Compare
    // the pending copy above, whose path is kept though its file is gone.
    QTest::newRow("poll: a failed file copy takes the site's file, no send is left to do it")
        << poll << Lists{{4, {failed(msg(-1, QStringLiteral("image"), QStringLiteral("p.png"), picked))}}}
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"image","content":"p.png",
                           "file":{"name":"p.png","url":"http://h/p.png"}}])")
        << QStringList() << QStringList{QStringLiteral("4: 12@") + picked} << QStringList()
        << QStringList{QStringLiteral("4:-1>12 failed")} << QStringList() << QStringList() << QList<int>{4}
        << QList<int>();
    // No sort here, unlike the row with "10 -1 12": -1 before 12 is already in order.
    QTest::newRow("poll: a visitor's same words confirm no failed copy")
        << poll << Lists{{4, {failed(text(-1, "hi"))}}}
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"visitor","type":"text","content":"hi"}])") << QStringList()
        << QStringList{QStringLiteral("4: -1! 12")} << QStringList{QStringLiteral("4:12")} << QStringList()
        << QStringList() << QStringList{QStringLiteral("4:12")} << QList<int>{4} << QList<int>();
    // Confirming in place turns 10 -1 11 into 10 12 11. Nothing was appended, yet 12 now stands
    // before 11, so a confirmation has to be checked for order too.
    QTest::newRow("poll: confirmed out of order needs a sort")
        << poll << Lists{{4, {text(10), text(-1, "hi"), text(11)}}}
        << QByteArray(R"([{"session_id":4,"id":12,"sender":"agent","type":"text","content":"hi"}])") << QStringList()
        << QStringList{QStringLiteral("4: 10 12 11")} << QStringList() << QStringList{QStringLiteral("4:-1>12")}
        << QStringList() << QStringList() << QList<int>{4} << QList<int>{4};

    // New messages are appended as they come and the list is not reordered by the merge itself; 20
    // 10 30 is reported for the caller to sort. Only the visitor's message 10 becomes an alert.
    QTest::newRow("history: appended below the last needs a sort")
        << history << Lists{{4, {text(20)}}} << QByteArray(R"([{"id":10,"sender":"visitor","type":"text","content":"a"},
                          {"id":30,"sender":"agent","type":"text","content":"b"}])")
        << QStringList() << QStringList{QStringLiteral("4: 20 10 30")}
        << QStringList{QStringLiteral("4:10"), QStringLiteral("4:30")} << QStringList() << QStringList()
        << QStringList{QStringLiteral("4:10")} << QList<int>{4} << QList<int>{4};
    // The object says 9, but it is filed under the context's historySessionId, which merge() sets
    // to 4.
    QTest::newRow("history: the session is the history's, not the object's")
        << history << Lists() << QByteArray(R"([{"session_id":9,"id":10,"sender":"visitor","type":"text"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10")} << QStringList{QStringLiteral("4:10")} << QStringList()
        << QStringList() << QStringList{QStringLiteral("4:10")} << QList<int>{4} << QList<int>();
    // The time-based id belongs to polling. The same kind of object that would get -1700000000123
    // in a poll keeps id 0 here.
    QTest::newRow("history: no id stays 0")
        << history << Lists() << QByteArray(R"([{"sender":"visitor","type":"text"}])") << QStringList()
        << QStringList{QStringLiteral("4: 0")} << QStringList{QStringLiteral("4:0")} << QStringList() << QStringList()
        << QStringList{QStringLiteral("4:0")} << QList<int>{4} << QList<int>();
    // 3 is known, so nothing is added or changed, but 3 before 1 is still reported. needsSort
    // therefore describes the state of the list, not what this merge did to it.
    QTest::newRow("history: nothing new, the old disorder still counts")
        << history << Lists{{4, {text(3), text(1)}}}
        << QByteArray(R"([{"id":3,"sender":"visitor","type":"text","content":"x"}])") << QStringList()
        << QStringList{QStringLiteral("4: 3 1")} << QStringList() << QStringList() << QStringList() << QStringList()
        << QList<int>() << QList<int>{4};
    QTest::newRow("history: echo of a temporary id confirms the copy")
        << history << withCopy << QByteArray(R"([{"id":12,"sender":"agent","type":"text","content":"hi"}])")
        << QStringList() << QStringList{QStringLiteral("4: 10 12")} << QStringList()
        << QStringList{QStringLiteral("4:-1>12")} << QStringList() << QStringList() << QList<int>{4} << QList<int>();
    // The object brings its own url, but the file the agent picked is still on disk, so there is
    // no need to fetch it again.
    QTest::newRow("history: confirmed file copy keeps the picked file")
        << history << Lists{{4, {msg(-1, QStringLiteral("image"), QStringLiteral("p.png"), picked)}}}
        << QByteArray(R"([{"id":12,"sender":"agent","type":"image","content":"p.png",
                           "file":{"name":"p.png","url":"http://h/p.png"}}])")
        << QStringList() << QStringList{QStringLiteral("4: 12@") + picked} << QStringList()
        << QStringList{QStringLiteral("4:-1>12")} << QStringList() << QStringList() << QList<int>{4} << QList<int>();
    // With the picked file gone, the path moves to the cache under the new site id 12. Key 12 is
    // not cached, yet no download entry is expected.
    QTest::newRow("history: confirmed file copy without its file takes the cache")
        << history << Lists{{4, {msg(-1, QStringLiteral("image"), QStringLiteral("p.png"), gone)}}}
        << QByteArray(R"([{"id":12,"sender":"agent","type":"image","content":"p.png",
                           "file":{"name":"p.png","url":"http://h/p.png"}}])")
        << QStringList() << QStringList{QStringLiteral("4: 12@/cache/12")} << QStringList()
        << QStringList{QStringLiteral("4:-1>12")} << QStringList() << QStringList() << QList<int>{4} << QList<int>();
}

void TestMessageModel::merge()
{
    QFETCH(MergeMode, mode);
    QFETCH(Lists, before);
    QFETCH(QByteArray, objects);
    QFETCH(QStringList, cachedKeys);

    SiteMergeContext context;
    context.mode = mode;
    // Set for the poll rows too; the row with sessions 4 and 5 shows that polling goes by the
    // object's own session.
    context.historySessionId = 4;
    // The session number is part of the name, so a message given another session's visitor name
    // would fail the check below.
    context.visitorName = [](int sid) { return QStringLiteral("访客") + QString::number(sid); };
    // These stand in for the disk cache, so the rows need no real cache directory and can name
    // their paths in advance.
    context.cachedPath = [](const QString &key) { return QStringLiteral("/cache/") + key; };
    context.isCached = [cachedKeys](const QString &key) { return cachedKeys.contains(key); };
    context.nowMs = kNowMs;
    const QJsonDocument doc = QJsonDocument::fromJson(objects);
    // A typing slip in a row's JSON would otherwise parse to an empty array and let the rows that
    // expect no change pass.
    QVERIFY(doc.isArray());

    // mergeSiteMessages changes the lists it is given, so it works on a copy of the fetched
    // column.
    Lists lists = before;
    const SiteMerge merge = mergeSiteMessages(lists, siteMessagesFromJson(doc.array()), context);

    // Sessions that only got looked at may hold an empty list; they show no ids either way.
    Lists shown;
    for (auto it = lists.cbegin(); it != lists.cend(); ++it) {
        if (!it->isEmpty())
            shown.insert(it.key(), it.value());
    }
    // QTEST compares with the column of that name in the current row and stops the test on a
    // mismatch.
    QTEST(listsText(shown), "after");

    QStringList added;
    for (const SiteMerge::Added &a : merge.added) {
        added.append(idText(a.message.sessionId, a.message.id));
        // The sender name and the flag must tell the same story: the agent's name with fromAgent
        // set, or the visitor's name without it.
        const bool agent = a.message.senderName == QStringLiteral("我");
        QCOMPARE(a.message.fromAgent, agent);
        if (!agent)
            QCOMPARE(a.message.senderName, QStringLiteral("访客") + QString::number(a.message.sessionId));
        // What the window is told is what the list holds.
        const QList<ChatMessage> list = lists.value(a.message.sessionId);
        // Looked up after the whole merge, so a message reported as added must still be in the
        // list under the same id, and the comparison below covers the complete message and not
        // just its id.
        const int at = indexOfMessageId(list, a.message.id);
        QVERIFY(at >= 0);
        QCOMPARE(list.at(at), a.message);
    }
    QTEST(added, "added");

    QStringList confirmed;
    for (const SiteMerge::Confirmed &c : merge.confirmed) {
        confirmed.append(idText(c.sessionId, c.localId) + QLatin1Char('>') + QString::number(c.siteId) +
                         (c.wasFailed ? QStringLiteral(" failed") : QString()));
    }
    QTEST(confirmed, "confirmed");

    QStringList downloads;
    for (const SiteMerge::Download &d : merge.downloads)
        downloads.append(idText(d.sessionId, d.messageId) + QLatin1Char(' ') + d.key + QLatin1Char(' ') + d.url);
    QTEST(downloads, "downloads");

    QStringList alerts;
    for (const SiteMerge::Alert &a : merge.alerts)
        alerts.append(idText(a.sessionId, a.messageId));
    QTEST(alerts, "alerts");

    // Compared unsorted on purpose: the order in which sessions were first touched is part of the
    // result.
    QTEST(merge.changedSessions, "changed");
    // Sorted so that the comparison does not depend on the order in which values() returns the
    // sessions.
    QList<int> needsSort = merge.needsSort.values();
    std::sort(needsSort.begin(), needsSort.end());
    QTEST(needsSort, "needsSort");
}

void TestMessageModel::confirmLocal_data()
{
    QTest::addColumn<MessageList>("before");
    // The LocalConfirm value is carried as an int; the test casts the actual result in the same
    // way.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QList<qint64>>("after");

    QTest::newRow("copy takes the site id")
        << MessageList{text(10), text(-1)} << int(LocalConfirm::Confirmed) << QList<qint64>{10, 12};
    // The site's message may arrive before the send reports its id. Giving -1 the id 12 as well
    // would leave two messages with one id, so the local copy is removed.
    QTest::newRow("site copy already there: local one removed")
        << MessageList{text(-1), text(12)} << int(LocalConfirm::DroppedDuplicate) << QList<qint64>{12};
    QTest::newRow("no such copy") << MessageList{text(10)} << int(LocalConfirm::NotFound) << QList<qint64>{10};
    // Both have id -1 and only the second becomes 12, which shows that the search prefers the end
    // of the list.
    QTest::newRow("of two with the id the later")
        << MessageList{text(-1, "a"), text(-1, "b")} << int(LocalConfirm::Confirmed) << QList<qint64>{-1, 12};
    QTest::newRow("a resent copy is sent now")
        << MessageList{failed(text(-1))} << int(LocalConfirm::Confirmed) << QList<qint64>{12};
}

void TestMessageModel::confirmLocal()
{
    QFETCH(MessageList, before);
    QFETCH(int, outcome);
    QList<ChatMessage> list = before;
    // Each row confirms local id -1 as site id 12. The outcome alone is not enough, as the list is
    // changed in place and is checked next.
    QCOMPARE(int(confirmLocalCopy(list, -1, 12)), outcome);
    QTEST(idsOf(list), "after");
    // Holds for every row: a message with a positive id must have lost its failure mark, as the
    // resent copy does on becoming 12.
    for (const ChatMessage &m : list)
        QVERIFY2(!m.sendFailed || m.id <= 0, "a confirmed message is never failed");
}

void TestMessageModel::withoutConfirmedCopies_data()
{
    QTest::addColumn<MessageList>("before");
    QTest::addColumn<QList<qint64>>("after");
    QTest::newRow("pending copy of a confirmed message goes")
        << MessageList{text(-1, "hi"), text(5, "hi")} << QList<qint64>{5};
    // The same words are no proof that this attempt arrived, so a copy marked failed is kept where
    // a pending one would be dropped.
    QTest::newRow("failed copy stays for the agent")
        << MessageList{failed(text(-1, "hi")), text(5, "hi")} << (QList<qint64>{-1, 5});
    QTest::newRow("other words stay") << MessageList{text(-1, "hi"), text(5, "ho")} << (QList<qint64>{-1, 5});
    QTest::newRow("another kind stays") << MessageList{msg(-1, QStringLiteral("image"), QStringLiteral("hi")),
                                                       text(5, "hi")}
                                        << (QList<qint64>{-1, 5});
}

void TestMessageModel::withoutConfirmedCopies()
{
    QFETCH(MessageList, before);
    // The leading :: is required: inside the class the plain name means this test slot, which
    // hides the free function under test.
    QTEST(idsOf(::withoutConfirmedCopies(before)), "after");
}

void TestMessageModel::interruptedSends_data()
{
    QTest::addColumn<MessageList>("before");
    QTest::addColumn<QStringList>("after");
    // Counts the copies newly marked by the call, not all failed ones; nextId is the temporary id
    // to hand out after that, one below the lowest in use.
    QTest::addColumn<int>("marked");
    QTest::addColumn<qint64>("nextId");
    QTest::newRow("nothing of the agent's on its way")
        << MessageList{own(text(5)), text(6)} << QStringList{QStringLiteral("4: 5 6")} << 0 << qint64(-1);
    QTest::newRow("a copy on its way when the program ended")
        << MessageList{own(text(5)), own(text(-3))} << QStringList{QStringLiteral("4: 5 -3!")} << 1 << qint64(-4);
    // The mark is already there, so the count is 0, but -2 is still in use and the next id is -3.
    QTest::newRow("failed already") << MessageList{own(failed(text(-2)))} << QStringList{QStringLiteral("4: -2!")} << 0
                                    << qint64(-3);
    QTest::newRow("a visitor's message without an id is no copy")
        << MessageList{text(-1700000000123)} << QStringList{QStringLiteral("4: -1700000000123")} << 0 << qint64(-1);
    // A time-based id is not a temporary one, even on the agent's own message: it stays unmarked,
    // and the next id follows -1 as -2 rather than continuing from -1700000000123.
    QTest::newRow("the agent's message without an id from the site is no copy either")
        << MessageList{own(text(-1700000000123)), own(text(-1))} << QStringList{QStringLiteral("4: -1700000000123 -1!")}
        << 1 << qint64(-2);
}

void TestMessageModel::interruptedSends()
{
    QFETCH(MessageList, before);
    QFETCH(int, marked);
    QFETCH(qint64, nextId);
    Lists lists{{4, before}};
    // Marks the list inside the map in place, so the text and the next id below are taken from the
    // marked lists.
    QCOMPARE(markInterruptedSends(lists[4]), marked);
    QTEST(listsText(lists), "after");
    QCOMPARE(nextTemporaryId(lists), nextId);
}

void TestMessageModel::restoredCopiesKeepTheOrderWritten()
{
    // Written -1, -2, -3 while the site was away; read back, they show in that order, after the
    // visitor's message without an id and before the site's.
    QJsonArray file;
    // Deliberately scrambled, so the expected order cannot come from the file's own order.
    for (const ChatMessage &m : MessageList{own(failed(text(-3))), text(7, "site"), own(failed(text(-1))),
                                            text(-1700000000123, "no id"), own(failed(text(-2)))})
        file.append(m.toJson());
    // Plain ascending ids would give -3 -2 -1. Temporary ids count downwards as copies are
    // written, so among themselves they sort the other way round, while the time-based id goes
    // first and the site's 7 last.
    QCOMPARE(listsText({{4, restoredHistory(file, nullptr)}}),
             QStringList{QStringLiteral("4: -1700000000123 -1! -2! -3! 7")});
}

void TestMessageModel::sendFailedMark()
{
    MessageList list{text(5), text(-1), text(-2)};
    // The return value says whether a local copy with that id was found to change. Only -1 gets
    // the mark; its neighbour -2 does not.
    QVERIFY(setSendFailed(list, -1, true));
    QCOMPARE(listsText({{4, list}}), QStringList{QStringLiteral("4: 5 -1! -2")});
    QVERIFY(setSendFailed(list, -1, false));
    QCOMPARE(listsText({{4, list}}), QStringList{QStringLiteral("4: 5 -1 -2")});
    // A message the site has is never failed, and a copy that is gone cannot be.
    QVERIFY(!setSendFailed(list, 5, true));
    QVERIFY(!setSendFailed(list, -7, true));
    // The two refused calls must leave the list exactly as it was, not merely return false.
    QCOMPARE(listsText({{4, list}}), QStringList{QStringLiteral("4: 5 -1 -2")});
}

void TestMessageModel::cachedFilePath_data()
{
    QTest::addColumn<MessageList>("before");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QStringList>("paths");

    // Two messages share id 7 and only the earlier one gets the path. The other row expects false,
    // with the list unchanged.
    QTest::newRow("first message with the id") << MessageList{text(5), text(7), text(7)} << true
                                               << QStringList{QString(), QStringLiteral("/cache/7"), QString()};
    QTest::newRow("message gone") << MessageList{text(5)} << false << QStringList{QString()};
}

void TestMessageModel::cachedFilePath()
{
    QFETCH(MessageList, before);
    QList<ChatMessage> list = before;
    QTEST(setCachedFilePath(list, 7, QStringLiteral("/cache/7")), "found");
    QStringList paths;
    for (const ChatMessage &m : list)
        paths.append(m.filePath);
    QTEST(paths, "paths");
}

void TestMessageModel::restoreFiles_data()
{
    QTest::addColumn<int>("workers");
    QTest::newRow("one thread") << 1;
    QTest::newRow("three threads") << 3;
    // With 64 workers for 12 files most have nothing to do; the result must still hold each file
    // exactly once.
    QTest::newRow("more threads than files") << 64;
}

void TestMessageModel::restoreFiles()
{
    QFETCH(int, workers);
    // Twelve files: out of order, with a confirmed copy to drop, a reply the last run left on its
    // way, empty, missing and broken ones.
    QList<QPair<int, QString>> files;
    QMap<int, QString> expected;
    for (int sid = 1; sid <= 12; ++sid) {
        // The worker count is part of the name, so one row does not read files left by another.
        const QString path = m_dir.filePath(QStringLiteral("restore_%1_%2.json").arg(workers).arg(sid));
        QJsonArray array;
        // Sessions 4, 8 and 12 are out of order; 1, 5 and 9 hold a confirmed copy; 2, 6 and 10 are
        // empty, broken and interrupted; 3, 7 and 11 have no file at all.
        switch (sid % 4) {
        case 0:
            // For session 4 this writes 12 4 8 and expects 4 8 12. There is no "rewrite" in the
            // expectation: sorting alone does not mark a history as changed.
            array = {text(3 * sid).toJson(), text(sid).toJson(), text(2 * sid).toJson()};
            expected.insert(sid, QStringLiteral("%1 %2 %3").arg(sid).arg(2 * sid).arg(3 * sid));
            break;
        case 1:
            // The pending "hi" is dropped in favour of the message the site has. That alters the
            // content, so the history is flagged as changed: session 5 gives "5 rewrite".
            array = {text(-1, "hi").toJson(), text(sid, "hi").toJson()};
            expected.insert(sid, QStringLiteral("%1 rewrite").arg(sid));
            break;
        case 2:
            if (sid == 10) {
                // Built as the agent's own pending message, since only those are treated as
                // interrupted sends. It comes back marked failed, and that change also asks for a
                // rewrite: "-4! 10 rewrite".
                ChatMessage mine = text(-4, "在吗");
                mine.senderName = QStringLiteral("我");
                mine.fromAgent = true;
                array = {mine.toJson(), text(sid).toJson()};
                expected.insert(sid, QStringLiteral("-4! %1 rewrite").arg(sid));
            } else {
                // Session 2 writes an empty array and session 6 broken JSON. Both must come back
                // as an entry without messages and unchanged.
                expected.insert(sid, QString());
            }
            break;
        case 3:
            expected.insert(sid, QString());
            break;
        }
        // Sessions 3, 7 and 11 stay without a file but are listed below all the same, and an empty
        // entry is expected for each.
        if (sid % 4 != 3)
            QVERIFY(writeFile(path,
                              sid == 6 ? QByteArray("[{broken") : QJsonDocument(array).toJson(QJsonDocument::Compact)));
        files.append({sid, path});
    }
    const std::atomic_bool stop(false);
    const QList<RestoredHistory> restored = restoreHistoryFiles(files, workers, stop);

    // Keyed by session, so the check does not depend on the order in which the threads finish.
    QMap<int, QString> got;
    for (const RestoredHistory &history : restored) {
        QStringList ids;
        for (const ChatMessage &m : history.messages)
            ids.append(QString::number(m.id) + (m.sendFailed ? QStringLiteral("!") : QString()));
        if (history.changed)
            ids.append(QStringLiteral("rewrite"));
        // Inserting into the map would silently replace an earlier entry, so a session handled by
        // two threads has to be caught before that.
        QVERIFY2(!got.contains(history.sessionId), "a file restored twice");
        got.insert(history.sessionId, ids.join(QLatin1Char(' ')));
    }
    QCOMPARE(got, expected);

    // Once stopped, no file is read any more.
    const std::atomic_bool stopped(true);
    QVERIFY(restoreHistoryFiles(files, workers, stopped).isEmpty());
}

void TestMessageModel::resolveCachedFilesOnlyWhereCached()
{
    // One message for each case: cached, not cached, without a file, and already pointing at its
    // cache path. The third gets no fileKey below.
    QList<ChatMessage> list{msg(1, QStringLiteral("image"), QStringLiteral("a"), QStringLiteral("/picked/a.png")),
                            msg(2, QStringLiteral("image"), QStringLiteral("b"), QStringLiteral("/picked/b.png")),
                            msg(3, QStringLiteral("text"), QStringLiteral("c")),
                            msg(4, QStringLiteral("file"), QStringLiteral("d"), QStringLiteral("/cache/4"))};
    list[0].fileKey = QStringLiteral("1");
    list[1].fileKey = QStringLiteral("2");
    list[3].fileKey = QStringLiteral("4");
    QStringList asked;
    const auto cachedPath = [](const QString &key) { return QStringLiteral("/cache/") + key; };
    // Records the keys it is asked about, so the test can count the disk checks as well as the
    // resulting paths. Only key 2 is reported as not cached.
    const auto isCached = [&asked](const QString &key) {
        asked.append(key);
        return key != QLatin1String("2");
    };
    // Just one path changes: message 1 moves to /cache/1, message 2 keeps its picked file because
    // the cache lacks key 2, and 3 and 4 are left alone.
    QCOMPARE(resolveCachedFiles(list, cachedPath, isCached), 1);
    QStringList paths;
    for (const ChatMessage &m : list)
        paths.append(m.filePath);
    QCOMPARE(paths, (QStringList{QStringLiteral("/cache/1"), QStringLiteral("/picked/b.png"), QString(),
                                 QStringLiteral("/cache/4")}));
    // A message without a file, or one already at its cache path, costs no look at the disk.
    QCOMPARE(asked, (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

// The Q_OBJECT class is defined in this .cpp and not in a header, so the moc output has to be
// included here, after the class, for its meta-object code to compile.
CS_TEST_MAIN(TestMessageModel)
#include "tst_messagemodel.moc"

/*
 * Tests the export of conversations, the figures worked out from them, and the dialog and page
 * that offer both. init writes a folder with one conversation full of awkward content, and some
 * tests add further history files beside it. Exports are read back with separate parsers (an XML
 * reader, parseCsv, pdftotext) and compared with the messages that went in. The figures are
 * checked on records built in memory, with times made by at(). The dialog and the page finish
 * their work later, so their tests wait for a signal.
 */
#include "records/conversationexport.h"
#include "records/exportdialog.h"
#include "records/workfigures.h"
#include "records/workpage.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/testmain.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QRadioButton>
#include <QSaveFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

namespace {

// 2027-01-04 is a Monday.
const QDateTime kMonday(QDate(2027, 1, 4), QTime(0, 0));

// Days count from kMonday and may be negative: at(0, 10, 2) is Monday 10:02:00, at(-1, 23, 59) the
// Sunday before at 23:59:00.
qint64 at(int day, int hour, int minute, int second = 0)
{
    return kMonday.addDays(day).addSecs(hour * 3600 + minute * 60 + second).toSecsSinceEpoch();
}

// Leaves sessionId unset; record() or init fills it in. The sender's name follows from fromAgent.
ChatMessage message(qint64 id, bool fromAgent, qint64 createdAt, const QString &content,
                    const QString &type = QStringLiteral("text"))
{
    ChatMessage m;
    m.id = id;
    m.fromAgent = fromAgent;
    m.senderName = fromAgent ? QStringLiteral("我") : QStringLiteral("周女士");
    m.type = type;
    m.content = content;
    m.createdAt = createdAt;
    return m;
}

ConversationRecord record(int sessionId, const QList<ChatMessage> &messages)
{
    ConversationRecord r;
    r.sessionId = sessionId;
    r.visitorName = QStringLiteral("访客%1").arg(sessionId);
    r.messages = messages;
    // Changes the record's own list only: QList detaches on this non-const loop, so the caller's
    // messages keep their session id.
    for (ChatMessage &m : r.messages)
        m.sessionId = sessionId;
    return r;
}

// Uses the store's own file name and format, so the code under test finds and reads the file like
// a real history. A QVERIFY that fails here leaves only this helper; the test is marked as failed
// but goes on.
void writeHistory(const QString &root, int sessionId, const QList<ChatMessage> &messages)
{
    QSaveFile file(root + QLatin1Char('/') + CsStore::historyFileName(sessionId));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(historyJson(messages));
    // QSaveFile puts the new content in place only on commit, and then replaces the whole file.
    // Writing a conversation a second time therefore drops its earlier messages.
    QVERIFY(file.commit());
}

// The fields of an RFC 4180 text, row by row.
QList<QStringList> parseCsv(const QString &text)
{
    // A row is added only at a CR LF outside quotes. Text after the last one is dropped, so an
    // export that does not end its last line comes out a row short.
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // A doubled quote stands for one quote in the field: "a""b" gives a"b. This must be
            // tested before the single quote, which would end the field too early.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                // Inside quotes a comma or a line break is part of the field; the first message of
                // m_hostile has both.
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row.append(field);
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
            row.append(field);
            rows.append(row);
            row.clear();
            field.clear();
            ++i;
        } else {
            // A CR or LF alone is taken as text here, as only the pair ends a row.
            field += c;
        }
    }
    return rows;
}

} // namespace

// The table of figures() has a column of QList<ConversationRecord>. Qt registers a QList by itself
// once its element type is declared.
Q_DECLARE_METATYPE(ConversationRecord)

// The conversations as files (HTML, PDF, CSV) and the agent's own figures, from a binding folder
// made here.
class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void exportsReadBack();
    void exportCancelledLeavesNoFile();
    void exportOfAPeriod();
    void exportDialogWritesTheChosenFile();
    void figures_data();
    void figures();
    void ranges();
    void workPageCountsOffTheGuiThreadAndRemembers();

private:
    QString m_root;
    // There is no cleanup slot: init puts a new folder here, and the assignment deletes the one
    // before with all its files.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The messages of conversation 7 as written to disk, kept to compare the exports with.
    QList<ChatMessage> m_hostile;
};

void TestRecords::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path();
    // QImage::save does not create folders, so this one is made before the picture is saved.
    QVERIFY(QDir(m_root).mkpath(QStringLiteral("files")));

    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(QColor(QStringLiteral("#336699")));
    // The format is named because the path may have no suffix from which QImage could tell it.
    QVERIFY(picture.save(CsStore::cachedFilePathIn(m_root, QStringLiteral("pic-1")), "PNG"));

    ChatMessage image = message(3, false, at(0, 10, 2), QStringLiteral("/uploads/a.png"), QStringLiteral("image"));
    // The same key as the picture saved above; exportsReadBack expects that picture inside the
    // HTML.
    image.fileKey = QStringLiteral("pic-1");
    ChatMessage file = message(4, true, at(0, 10, 3), QString(), QStringLiteral("file"));
    file.fileName = QStringLiteral("报价单 <v2>.pdf");
    file.fileSize = 2048;
    // Together these cover markup with quotes, a comma and a line break, an emoji code, a picture,
    // a file whose name has angle brackets, and a text that a spreadsheet would calculate.
    m_hostile = {
        message(1, false, at(0, 10, 0), QStringLiteral("<b>x</b> <script>alert(1)</script> &amp; \"q\", 行\n二")),
        message(2, true, at(0, 10, 1), QStringLiteral("您好[微笑]")), image, file,
        message(5, false, at(0, 10, 4), QStringLiteral("=1+2"))};
    // These messages do not pass through record(), so their session id is set here.
    for (ChatMessage &m : m_hostile)
        m.sessionId = 7;
    writeHistory(m_root, 7, m_hostile);
    // The visitor's name is read from sessions.json, not from the history, and has markup of its
    // own to be escaped.
    QJsonObject session{{QStringLiteral("id"), 7}, {QStringLiteral("name"), QStringLiteral("<i>周女士</i>")}};
    QFile sessions(m_root + QStringLiteral("/sessions.json"));
    QVERIFY(sessions.open(QIODevice::WriteOnly));
    sessions.write(QJsonDocument(QJsonArray{session}).toJson(QJsonDocument::Compact));
}

void TestRecords::exportsReadBack()
{
    const ConversationRecord read = readConversationRecord(m_root, 7);
    QCOMPARE(read.visitorName, QStringLiteral("<i>周女士</i>"));
    QCOMPARE(read.messages.size(), 5);
    const QList<ConversationRecord> records{read};

    // HTML: well-formed, the visitor's text as text only, the picture and the emoji inside the file.
    const QByteArray html = exportHtml(records);
    // An XML reader is stricter than a browser: one unescaped < or & in a message can end the
    // parse with an error, which the hasError check reports.
    QXmlStreamReader xml(html);
    QStringList elements;
    QString text;
    QStringList sources;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            elements.append(xml.name().toString());
            if (xml.name() == QLatin1String("img"))
                sources.append(xml.attributes().value(QStringLiteral("src")).toString());
        } else if (xml.isCharacters()) {
            // The reader has already turned entities back into characters, so this text can be
            // compared with the messages as they were typed.
            text += xml.text();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // These names occur as tags only in the test's messages and visitor name. Finding one as an
    // element means that text got through as markup.
    for (const char *foreign : {"script", "b", "i"})
        QVERIFY2(!elements.contains(QLatin1String(foreign)), foreign);
    QVERIFY(text.contains(QStringLiteral("<b>x</b> <script>alert(1)</script> &amp; \"q\"")));
    QVERIFY(text.contains(QStringLiteral("<i>周女士</i>")));
    // The 2048 bytes set in init are shown as 2 KB.
    QVERIFY(text.contains(QStringLiteral("报价单 <v2>.pdf（2 KB）")));
    // One is the picture of message 3, the other the emoji in message 2.
    QCOMPARE(sources.size(), 2);
    for (const QString &source : sources) {
        QVERIFY2(source.startsWith(QLatin1String("data:image/png;base64,")), qPrintable(source.left(40)));
        QImage decoded;
        QVERIFY(
            decoded.loadFromData(QByteArray::fromBase64(source.mid(source.indexOf(QLatin1Char(',')) + 1).toLatin1())));
    }

    // CSV: a spreadsheet's UTF-8 mark, one row per message, every field back as written.
    const QByteArray csv = exportCsv(records);
    QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
    // The mark is three bytes long and must be cut off, or it would stick to the first header
    // field.
    const QList<QStringList> rows = parseCsv(QString::fromUtf8(csv.mid(3)));
    // One header row and five messages. The line break inside the first message must not make a
    // seventh.
    QCOMPARE(rows.size(), 6);
    QCOMPARE(rows.at(0), (QStringList{QStringLiteral("会话"), QStringLiteral("访客"), QStringLiteral("时间"),
                                      QStringLiteral("发送者"), QStringLiteral("类型"), QStringLiteral("内容")}));
    QCOMPARE(rows.at(1).at(5), m_hostile.at(0).content);
    QCOMPARE(rows.at(1).at(2), QStringLiteral("2027-01-04 10:00:00"));
    QCOMPARE(rows.at(2).at(3), QStringLiteral("我"));
    QCOMPARE(rows.at(3).at(4), QStringLiteral("图片"));
    // A file message has no content of its own here, so its file name fills that column.
    QCOMPARE(rows.at(4).at(5), QStringLiteral("报价单 <v2>.pdf"));
    // A field a spreadsheet would run as a formula stays text.
    QCOMPARE(rows.at(5).at(5), QStringLiteral("'=1+2"));

    // PDF: its text, as a reader extracts it.
    const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    // Skipping ends the test function, which is why the PDF part comes last: the HTML and CSV
    // checks have run by then.
    if (pdftotext.isEmpty())
        QSKIP("pdftotext (poppler-utils) is not installed");
    ExportRequest request;
    request.format = ExportFormat::Pdf;
    request.root = m_root;
    request.sessionIds = {7};
    request.path = m_root + QStringLiteral("/out.pdf");
    const std::atomic_bool stop{false};
    // An empty text means success; otherwise runExport returns the message to show.
    QCOMPARE(runExport(request, stop), QString());
    QProcess extract;
    // The final "-" makes pdftotext write to standard output, where the text is read below.
    extract.start(pdftotext, {QStringLiteral("-enc"), QStringLiteral("UTF-8"), request.path, QStringLiteral("-")});
    QVERIFY(extract.waitForFinished(30000));
    // Some CJK fonts map ideographs to their radicals' compatibility code points (女 as ⼥).
    const QString pdfText =
        QString::fromUtf8(extract.readAllStandardOutput()).normalized(QString::NormalizationForm_KC);
    QVERIFY2(pdfText.contains(QStringLiteral("<b>x</b>")), qPrintable(pdfText.left(400)));
    QVERIFY(pdfText.contains(QStringLiteral("<i>周女士</i>")));
    QVERIFY(pdfText.contains(QStringLiteral("报价单 <v2>.pdf")));
}

void TestRecords::exportCancelledLeavesNoFile()
{
    // Thirty more conversations give the export enough steps to be stopped in the middle. The
    // request below names no ids and no period, so it is not limited to some of them.
    for (int sid = 10; sid < 40; ++sid)
        writeHistory(m_root, sid, {message(1, false, at(0, 9, 0), QStringLiteral("hi"))});
    const QString path = m_root + QStringLiteral("/all.html");
    QFile::remove(path);
    ExportRequest request;
    request.path = path;
    request.root = m_root;
    std::atomic_bool stop{false};
    int calls = 0;
    // Stopped half way through the writing half.
    const QString error = runExport(request, stop, [&](int done, int total) {
        ++calls;
        // With a total of 62, for example, the stop would come at step 35, the first above 31 + 3.
        if (done > total / 2 + 3)
            stop.store(true);
    });
    // Being stopped is not an error: the text is empty, as after a success, so only the absent
    // file tells the two apart.
    QCOMPARE(error, QString());
    QVERIFY(calls > 3);
    QVERIFY(!QFile::exists(path));
    // The pattern and the Hidden flag also catch a temporary file whose name begins with that of
    // the target.
    const QStringList leftovers = QDir(m_root).entryList({QStringLiteral("all.html*")}, QDir::Files | QDir::Hidden);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));

    // Not stopped, the same request writes the file, and a folder that cannot take it says so.
    stop.store(false);
    // stop had to be lowered first: the flag belongs to the caller, and the same one is used
    // again.
    QCOMPARE(runExport(request, stop), QString());
    QVERIFY(QFile(path).size() > 0);
    request.path = m_root + QStringLiteral("/missing-folder/x.html");
    QVERIFY(runExport(request, stop).startsWith(QStringLiteral("无法写入 x.html")));
}

void TestRecords::exportOfAPeriod()
{
    // One message inside the period and one after it. Conversation 7 from init lies wholly on
    // Monday, before the period.
    writeHistory(m_root, 8,
                 {message(1, false, at(1, 9, 0), QStringLiteral("第二天")),
                  message(2, true, at(2, 9, 0), QStringLiteral("第三天"))});
    ExportRequest request;
    request.format = ExportFormat::Csv;
    request.root = m_root;
    request.fromSecs = at(1, 0, 0);
    // The period runs from Tuesday 00:00 to Wednesday 00:00, so the message of Wednesday 09:00 is
    // left out.
    request.toSecs = at(2, 0, 0);
    request.path = m_root + QStringLiteral("/period.csv");
    const std::atomic_bool stop{false};
    QCOMPARE(runExport(request, stop), QString());
    QFile file(request.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QStringList> rows = parseCsv(QString::fromUtf8(file.readAll().mid(3)));
    // The header and one message: conversation 7 leaves no row behind.
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(1).at(0), QStringLiteral("8"));
    QCOMPARE(rows.at(1).at(5), QStringLiteral("第二天"));
}

void TestRecords::exportDialogWritesTheChosenFile()
{
    FakeDesktop desktop;
    desktop.setNow(QDateTime(QDate(2027, 1, 4), QTime(12, 0)));
    // The slash and the angle brackets cannot stay in a file name: each becomes an underscore, so
    // the name offered contains 周女士__x_. The date in it comes from the fake clock.
    ExportDialog dialog(&desktop, m_root, 7, QStringLiteral("周女士/<x>"));
    // One conversation is offered first; the format decides the suffix of the name offered.
    QVERIFY(dialog.findChildren<QRadioButton *>().first()->isChecked());
    auto *format = dialog.findChild<QComboBox *>();
    format->setCurrentIndex(2);
    QCOMPARE(dialog.request().sessionIds, QList<int>{7});
    QCOMPARE(dialog.request().format, ExportFormat::Csv);
    const QString path = m_root + QStringLiteral("/chosen");
    // The answer the fake desktop gives to the next question for a file name. It has no suffix,
    // and the export is expected to add .csv.
    desktop.answerFile(path);
    QVERIFY(dialog.startExport());
    QCOMPARE(desktop.files.size(), 1);
    QVERIFY2(desktop.files.first().suggested.endsWith(QStringLiteral("聊天记录-周女士__x_-20270104.csv")),
             qPrintable(desktop.files.first().suggested));
    QSignalSpy finished(dialog.job(), &ExportJob::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QVERIFY(QFile::exists(path + QStringLiteral(".csv")));
    QVERIFY(dialog.stateText().startsWith(QStringLiteral("已导出到 ")));
    // A cancelled name starts nothing.
    QVERIFY(!dialog.startExport());
}

// In these tables -1 stands for "no value": no finished wait in the period, or no visitor message
// for the busiest hour.
void TestRecords::figures_data()
{
    QTest::addColumn<QList<ConversationRecord>>("records");
    QTest::addColumn<int>("conversations");
    QTest::addColumn<int>("sent");
    QTest::addColumn<QList<qint64>>("firstResponse"); // median, p90
    // These include the first waits. In "two waits" the values are 30 and 60: by nearest rank the
    // median is the first of the two and the 90th percentile the second.
    QTest::addColumn<QList<qint64>>("response");      // median, p90
    QTest::addColumn<qint64>("longest");
    QTest::addColumn<int>("busiestHour");
    QTest::addColumn<QString>("topCanned");

    // Must be the same text as in the list figures() passes in, or it is not recognised as a
    // canned reply.
    const QString canned = QStringLiteral("请稍等，我帮您查一下");
    // Waits: 60 s (first), then 30 s; a second visitor message during a wait does not start one.
    QTest::newRow("two waits") << QList<ConversationRecord>{record(
                                      1, {message(1, false, at(0, 10, 0), QStringLiteral("在吗")),
                                          message(2, false, at(0, 10, 0, 30), QStringLiteral("?")),
                                          message(3, true, at(0, 10, 1), canned),
                                          message(4, false, at(0, 11, 0), QStringLiteral("好的")),
                                          message(5, true, at(0, 11, 0, 30), canned)})}
                               << 1 << 2 << QList<qint64>{60, 60} << QList<qint64>{30, 60} << qint64(60) << 10
                               << canned;

    // Ten conversations with first waits 10..100 s: median 50, p90 90 (nearest rank).
    QList<ConversationRecord> ten;
    // Conversation 3, for example, is asked at 14:03:00 and answered at 14:03:30.
    for (int i = 1; i <= 10; ++i)
        ten.append(record(i, {message(1, false, at(0, 14, i), QStringLiteral("q")),
                              message(2, true, at(0, 14, i) + i * 10, QStringLiteral("a"))}));
    // Each conversation has a single wait, so both pairs are equal. Of ten sorted values, rank 5
    // gives 50 and rank 9 gives 90.
    QTest::newRow("ten conversations") << ten << 10 << 10 << QList<qint64>{50, 90} << QList<qint64>{50, 90}
                                       << qint64(100) << 14 << QString();

    // A failed send answers nothing and is not sent; the wait stays open and counts nowhere.
    ChatMessage failed = message(2, true, at(0, 9, 1), QStringLiteral("没发出去"));
    failed.sendFailed = true;
    // The visitor's message still counts for hour 9, but without a sent reply the conversation is
    // not counted.
    QTest::newRow("failed send, open wait")
        << QList<ConversationRecord>{record(1, {message(1, false, at(0, 9, 0), QStringLiteral("q")), failed})} << 0 << 0
        << QList<qint64>{-1, -1} << QList<qint64>{-1, -1} << qint64(-1) << 9 << QString();

    // The day before the period: its wait and its reply are outside; today's reply counts as sent
    // without starting a wait of today.
    QTest::newRow("outside the period") << QList<ConversationRecord>{record(
                                               1, {message(1, false, at(-1, 23, 59), QStringLiteral("q")),
                                                   message(2, true, at(0, 0, 1), QStringLiteral("a"))})}
                                        << 1 << 1 << QList<qint64>{-1, -1} << QList<qint64>{-1, -1} << qint64(-1) << -1
                                        << QString();
}

void TestRecords::figures()
{
    QFETCH(QList<ConversationRecord>, records);
    QFETCH(int, conversations);
    QFETCH(int, sent);
    QFETCH(QList<qint64>, firstResponse);
    QFETCH(QList<qint64>, response);
    QFETCH(qint64, longest);
    QFETCH(int, busiestHour);
    QFETCH(QString, topCanned);

    // The period is the Monday, from midnight to midnight. The second canned text occurs in no
    // row.
    const WorkFigures f = workFigures(records, at(0, 0, 0), at(1, 0, 0),
                                      {QStringLiteral("请稍等，我帮您查一下"), QStringLiteral("再见")});
    QCOMPARE(f.conversations, conversations);
    QCOMPARE(f.messagesSent, sent);
    QCOMPARE((QList<qint64>{f.firstResponseMedian, f.firstResponseP90}), firstResponse);
    QCOMPARE((QList<qint64>{f.responseMedian, f.responseP90}), response);
    QCOMPARE(f.longestWait, longest);
    // Where two hours are equal, max_element gives the earlier one.
    const auto busiest = std::max_element(f.visitorMessagesByHour.cbegin(), f.visitorMessagesByHour.cend());
    // With no visitor messages the maximum is 0 and would point to hour 0, so that case is turned
    // into -1.
    QCOMPARE(*busiest == 0 ? -1 : int(busiest - f.visitorMessagesByHour.cbegin()), busiestHour);
    QCOMPARE(f.topCanned.isEmpty() ? QString() : f.topCanned.first().first, topCanned);
    // The one row that names a canned reply sends it twice.
    if (!topCanned.isEmpty())
        QCOMPARE(f.topCanned.first().second, 2);
}

void TestRecords::ranges()
{
    // Sunday evening belongs to the week that began on the Monday before.
    const QDateTime sunday(QDate(2027, 1, 10), QTime(21, 30));
    // Both ends are midnights: the range closes where the next Monday begins, not at the time of
    // asking.
    QCOMPARE(thisWeekRange(sunday), qMakePair(at(0, 0, 0), at(7, 0, 0)));
    QCOMPARE(todayRange(sunday), qMakePair(at(6, 0, 0), at(7, 0, 0)));
    QList<qint64> one{5};
    // With a single value each percentile is that value: nine tenths of one is rounded up to rank
    // 1.
    QCOMPARE(percentileOf(one, 0.9), qint64(5));
    QList<qint64> none;
    // An empty list has no percentile. The -1 returned for it is what workDurationText shows as a
    // dash.
    QCOMPARE(percentileOf(none, 0.5), qint64(-1));
    QCOMPARE(workDurationText(-1), QStringLiteral("—"));
    QCOMPARE(workDurationText(200), QStringLiteral("3 分 20 秒"));
    // 7500 s are 2 × 3600 + 5 × 60; from hours on the text is given in hours and minutes.
    QCOMPARE(workDurationText(7500), QStringLiteral("2 小时 5 分"));
}

void TestRecords::workPageCountsOffTheGuiThreadAndRemembers()
{
    // A wait of 120 s, beside those of 60 s in conversation 7.
    writeHistory(
        m_root, 8,
        {message(1, false, at(0, 15, 0), QStringLiteral("q")), message(2, true, at(0, 15, 2), QStringLiteral("再见"))});
    FakeDesktop desktop;
    desktop.setNow(QDateTime(QDate(2027, 1, 4), QTime(18, 0)));
    WorkPage page(&desktop);
    QSignalSpy shown(&page, &WorkPage::figuresShown);
    page.setSource(m_root, {QStringLiteral("再见")});
    // setSource returns before the figures are there; they may be read only after figuresShown.
    QVERIFY(page.isCounting());
    QVERIFY(shown.wait(10000));
    QCOMPARE(page.lastFilesRead(), 2);
    QCOMPARE(page.figures().conversations, 2);
    // The first waits are 60 s and 120 s, and the nearest rank for the median of two is the first.
    QCOMPARE(page.figures().firstResponseMedian, qint64(60));
    QCOMPARE(page.figures().longestWait, qint64(120));
    // value(0) gives an empty pair if the list is empty, so the comparison fails instead of
    // reading past the end.
    QCOMPARE(page.figures().topCanned.value(0).first, QStringLiteral("再见"));
    const auto labels = page.findChildren<QLabel *>();
    const bool showsLongest =
        std::any_of(labels.cbegin(), labels.cend(), [](QLabel *l) { return l->text() == QStringLiteral("2 分"); });
    QVERIFY(showsLongest);
    QCOMPARE(page.findChild<HourChart *>()->counts()[15], 1);

    // Again: nothing changed, nothing read; one file changed, that one read.
    page.showRange(WorkPage::Range::ThisWeek);
    QVERIFY(shown.wait(10000));
    QCOMPARE(page.lastFilesRead(), 0);
    // Replaces the history of conversation 8 by a single question on Tuesday, within the same week
    // but without a reply.
    writeHistory(m_root, 8, {message(1, false, at(1, 15, 0), QStringLiteral("q"))});
    page.refresh();
    QVERIFY(shown.wait(10000));
    QCOMPARE(page.lastFilesRead(), 1);
    // Only conversation 7 is left: 8 no longer has a reply from the agent.
    QCOMPARE(page.figures().conversations, 1);
}

CS_TEST_MAIN(TestRecords)
#include "tst_records.moc"

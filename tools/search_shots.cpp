// A picture of the local search: the real window against the tests' fake site, three
// conversations on disk, "物流" typed into the search field, and the second hit opened in the
// chat panel, marked (search.png); then a hit of a conversation that has ended, opened for
// reading in a window of its own (search-ended.png). Uses a home folder of its own and the standard-paths test mode, so
// nothing of the real user's data or settings is read or written.
//   cs_search_shots <folder>
#include "app/startup.h"
#include "mainwindow/searchresults.h"
#include "support/workbenchfixture.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// One message of a made-up conversation. The lists below run from oldest to newest, so minutesAgo
// falls from entry to entry.
struct Line
{
    bool visitor;
    const char *text;
    int minutesAgo;
};

// Builds a session's history as a JSON array and writes it under the name CsStore gives that
// session's history file. Ids count up from sid * 1000, so session 21 gets 21001 to 21007 and ids
// of different sessions stay apart as long as each has fewer than 1000 lines.
void writeConversation(int sid, const QString &visitor, const QList<Line> &lines, const QDateTime &now)
{
    QJsonArray array;
    qint64 id = sid * 1000;
    for (const Line &line : lines) {
        ChatMessage m;
        m.id = ++id;
        m.sessionId = sid;
        m.senderName = line.visitor ? visitor : QStringLiteral("我");
        m.type = QStringLiteral("text");
        m.content = QString::fromUtf8(line.text);
        // Dates count back from the caller's now: 60 * 24 * 6 - 2 is 8638 minutes, which puts the
        // message 518280 seconds before it.
        m.createdAt = now.addSecs(-60 * line.minutesAgo).toSecsSinceEpoch();
        array.append(m.toJson());
    }
    Workbench::writeFile(CsStore::historyFileName(sid), QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// A session entry for the poll reply. The last message is passed in and not read from the history
// file, so the caller has to keep the two in step.
QJsonObject session(int id, const QString &name, const QString &last)
{
    return QJsonObject{
        {QStringLiteral("id"), id}, {QStringLiteral("visitor_name"), name}, {QStringLiteral("last_msg"), last}};
}

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin when QApplication is constructed, so this has to come first. A
    // platform already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Set before QApplication and the workbench exist, so that paths looked up later land in the
    // temporary folder. That folder is declared first and therefore removed last, after both are
    // gone.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    Workbench bench;
    const QDateTime now = QDateTime::currentDateTime();
    // The desktop's clock and the message dates share one now, so ages in the picture match the
    // minutes given here.
    bench.desktop.setNow(now);
    writeConversation(21, QStringLiteral("陈女士"),
                      {{true, "你好，我上周买的羊毛大衣物流一直没更新", 60 * 24 * 6},
                       {false, "您好，我帮您查一下物流，请稍等", 60 * 24 * 6 - 2},
                       {false, "查到了，快递在杭州中转站，预计后天送达", 60 * 24 * 6 - 5},
                       {true, "好的，谢谢", 60 * 24 * 6 - 6},
                       {true, "收到了，很合身[微笑]", 60 * 24 * 2},
                       {true, "请问可以开发票吗？", 30},
                       {false, "可以的，请把抬头和税号发给我", 28}},
                      now);
    writeConversation(22, QStringLiteral("Leo"),
                      {{true, "Hello, is the blue jacket in stock?", 60 * 5},
                       {false, "有的，今天下单今天发货，顺丰物流", 60 * 5 - 3},
                       {true, "物流单号 SF1402 查不到", 45},
                       {false, "刚揽收，物流信息晚些会更新", 40}},
                      now);
    writeConversation(
        23, QStringLiteral("王先生"),
        {{true, "能改一下收货地址吗", 60 * 24 * 40}, {false, "可以，物流还没发出，已帮您改好", 60 * 24 * 40 - 4}}, now);
    // Ended: the site no longer lists it.
    writeConversation(24, QStringLiteral("赵女士"),
                      {{true, "物流显示已签收，但我没收到包裹", 60 * 24 * 12},
                       {false, "非常抱歉，我马上联系快递核实", 60 * 24 * 12 - 1},
                       {false, "已核实，放在了小区驿站，取件码 7381", 60 * 24 * 12 - 20},
                       {true, "找到了，谢谢你们[微笑]", 60 * 24 * 12 - 35}},
                      now);
    // Session 24 has a history file but is left out of this list, which is what makes its hit one
    // of an ended conversation.
    bench.start(
        pollData(9, QJsonArray{session(21, QStringLiteral("陈女士"), QStringLiteral("可以的，请把抬头和税号发给我")),
                               session(22, QStringLiteral("Leo"), QStringLiteral("刚揽收，物流信息晚些会更新")),
                               session(23, QStringLiteral("王先生"), QStringLiteral("可以，物流还没发出"))}));
    if (!QTest::qWaitFor([&] { return bench.rowCount() == 3; }, 10000))
        return 2;
    CsMainWindow *window = bench.window.get();
    window->resize(1000, 680);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        return 2;

    auto *field = window->findChild<QLineEdit *>(QStringLiteral("searchField"));
    auto *results = window->findChild<SearchResultsView *>(QStringLiteral("searchResults"));
    field->setFocus();
    field->setText(QStringLiteral("物流"));
    // The pause after typing: the one call the field left with the desktop.
    for (int i = bench.scheduled.size() - 1; i >= 0; --i) {
        // Walks from the newest call back and runs the first live one with the 150 ms delay, so
        // the search starts without waiting out the pause.
        if (bench.scheduled.at(i).delayMs == 150 && !bench.scheduled.at(i).cancelled()) {
            bench.scheduled.at(i).run();
            break;
        }
    }
    auto *pane = qobject_cast<QStackedWidget *>(results->parentWidget());
    // The word occurs in seven of the messages above. Waiting for the pane to switch and for more
    // than three rows keeps the key presses from reaching a half-filled list.
    if (!QTest::qWaitFor([&] { return pane->currentWidget() == results && results->count() > 3; }, 10000))
        return 3;
    // The keys go to the field, not to the result list, as they would while an agent is typing.
    QTest::keyClick(field, Qt::Key_Down);
    QTest::keyClick(field, Qt::Key_Down);
    QTest::keyClick(field, Qt::Key_Return);
    QTest::qWait(400);

    const QString path = folder + QStringLiteral("/search.png");
    if (!window->grab().toImage().save(path)) {
        qWarning("cannot write %s", qPrintable(path));
        return 1;
    }

    const QString endedPath = folder + QStringLiteral("/search-ended.png");
    bool saved = false;
    // Registered before Return is pressed, because saved is read straight after that key press
    // with no further waiting. The lambda holds saved and endedPath by reference, and both outlive
    // it.
    bench.desktop.answerDialog([&](QDialog &dialog) {
        dialog.show();
        if (QTest::qWaitForWindowExposed(&dialog)) {
            QTest::qWait(400);
            saved = dialog.grab().toImage().save(endedPath);
        }
        return int(QDialog::Rejected);
    });
    // Picks the row by session id, so the picture does not depend on where the hit is sorted. The
    // kind is checked as well, since not every row has to be a hit.
    for (int i = 0; i < results->count(); ++i) {
        const SearchRow row = results->rowAt(i);
        if (row.kind == SearchRow::Kind::Hit && row.sessionId == 24) {
            results->setCurrentRow(i);
            break;
        }
    }
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    // Still false if the dialog never opened, was not exposed in time or could not be saved.
    if (!saved) {
        qWarning("cannot write %s", qPrintable(endedPath));
        return 1;
    }
    return 0;
}

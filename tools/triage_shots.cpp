// The session list with waiting visitors, against the fake site and a desktop whose clock is set
// a few minutes after the visitors wrote; then the same window after three failed polls; then a
// file on its way to a slow site, its bar part-way.
//   cs_triage_shots <folder>
#include "app/startup.h"
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "support/workbenchfixture.h"

#include <QApplication>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {
bool uploadInProgress(const QString &folder)
{
    Workbench wb;
    // The copy being sent is stamped with the real clock; the conversation comes just before it.
    const qint64 t0 = QDateTime::currentSecsSinceEpoch() - 120;
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(t0 + 120));
    const QJsonArray list{
        QJsonObject{{QStringLiteral("id"), 1},
                    {QStringLiteral("visitor_name"), QStringLiteral("王女士")},
                    {QStringLiteral("last_msg"), QStringLiteral("能发一下说明书吗？")}},
        QJsonObject{{QStringLiteral("id"), 2}, {QStringLiteral("visitor_name"), QStringLiteral("李先生")}}};
    QJsonObject asked = siteMessage(1, 11, "visitor", QStringLiteral("保温杯怎么清洗？能发一下说明书吗？"));
    asked.insert(QStringLiteral("created_at"), t0);
    QJsonObject answered = siteMessage(1, 12, "agent", QStringLiteral("好的，马上发给您"));
    answered.insert(QStringLiteral("created_at"), t0 + 30);
    wb.start(pollData(20, list, {asked, answered}));
    wb.window->show();
    // The history of the open session is in before the file goes.
    if (!wb.waitScheduled(1) || !wb.site.waitForAction(QStringLiteral("agent_history")))
        return false;
    QTest::qWait(300);
    auto *chat = wb.window->findChild<ChatWidget *>();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("保温杯使用说明书.pdf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(12 * 1024 * 1024, 'p')) < 0)
        return false;
    file.close();
    wb.site.setBodyKeepLimit(1024);
    // A slow line: the file stays on its way while the picture is taken.
    wb.site.slowBodiesAfter(3 * 1024 * 1024);
    wb.desktop.answerFile(path);
    QMetaObject::invokeMethod(chat, "sendFileRequested");
    if (!QTest::qWaitFor(
            [chat] {
                auto *bar = chat->findChild<QProgressBar *>(QStringLiteral("transferProgress"));
                return bar && bar->value() >= 30;
            },
            30000))
        return false;
    QTest::qWait(300);
    const QString shot = folder + QStringLiteral("/upload-progress.png");
    const bool saved = wb.window->grab().save(shot);
    if (saved)
        std::printf("%s\n", qPrintable(shot));
    wb.site.releaseBodies();
    return saved;
}
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    Workbench wb;
    const qint64 t0 = 1714550400;
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(t0 + 200));
    const auto visitor = [t0](int sid, int id, const QString &text, int secs) {
        QJsonObject m = siteMessage(sid, id, "visitor", text);
        m.insert(QStringLiteral("created_at"), t0 + secs);
        return m;
    };
    QJsonArray list;
    const QStringList names{QStringLiteral("王女士"), QStringLiteral("李先生"), QStringLiteral("访客 8812"),
                            QStringLiteral("陈同学")};
    for (int i = 0; i < names.size(); ++i)
        list.append(QJsonObject{{QStringLiteral("id"), i + 1},
                                {QStringLiteral("visitor_name"), names.at(i)},
                                {QStringLiteral("last_msg"), QStringLiteral("请问什么时候发货？")},
                                {QStringLiteral("unread"), i == 1 ? 2 : 0}});
    const QJsonArray messages{
        visitor(1, 11, QStringLiteral("请问什么时候发货？"), 0), visitor(2, 21, QStringLiteral("保温杯有蓝色吗"), 90),
        visitor(3, 31, QStringLiteral("你好"), 170), siteMessage(4, 41, "agent", QStringLiteral("已为您登记"))};
    wb.start(pollData(50, list, messages));
    wb.window->show();
    if (!wb.waitScheduled(1))
        return 1;
    QTest::qWait(300);
    const QString path = folder + QStringLiteral("/list-waiting.png");
    if (!wb.window->grab().save(path))
        return 1;
    std::printf("%s\n", qPrintable(path));

    for (int i = 0; i < 3; ++i) {
        if (!wb.poll(FakeReply::fail(1, QStringLiteral("连接超时"))))
            return 1;
    }
    // The tooltip says when the last poll came through; shown under the status line.
    QLabel *status = wb.statusLabel();
    auto *tip = new QLabel(status->toolTip(), wb.window.get());
    tip->setStyleSheet(QStringLiteral("QLabel{background:#ffffe1;color:#191919;border:1px solid #767676;"
                                      "padding:3px 5px;font-size:12px;}"));
    tip->adjustSize();
    const QPoint at = status->mapTo(wb.window.get(), QPoint(0, status->height() + 4));
    tip->move(at.x() + 8, at.y());
    tip->show();
    QTest::qWait(300);
    const QString reconnecting = folder + QStringLiteral("/list-reconnecting.png");
    if (!wb.window->grab().save(reconnecting))
        return 1;
    std::printf("%s\n", qPrintable(reconnecting));
    wb.window.reset();
    return uploadInProgress(folder) ? 0 : 1;
}

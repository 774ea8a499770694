// The session list with waiting visitors, against the fake site and a desktop whose clock is set
// a few minutes after the visitors wrote; then the same window after three failed polls.
//   cs_triage_shots <folder>
#include "app/startup.h"
#include "config/csconfig.h"
#include "support/workbenchfixture.h"

#include <QApplication>
#include <QStandardPaths>

#include <cstdio>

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
    return 0;
}

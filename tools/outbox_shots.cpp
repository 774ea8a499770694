// A picture of the workbench during an outage: the site stopped answering, three replies and a
// picture written since wait as "待发送" under their bubbles, and the count beside the status line.
// The window is shown until the program is ended, for a screen grab; the window's own picture is
// written as well. Uses the standard-paths test mode, an in-memory credential store and a fake
// site on loopback, so nothing of the real user's settings is read or written.
//   cs_outbox_shots <picture.png>
#include "app/startup.h"
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

QJsonObject visitorMessage(int id, const QString &text, qint64 at)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("session_id"), 7},
            {QStringLiteral("sender"), QStringLiteral("visitor")},
            {QStringLiteral("type"), QStringLiteral("text")},
            {QStringLiteral("content"), text},
            {QStringLiteral("created_at"), at}};
}

QString samplePicture(const QTemporaryDir &dir)
{
    QImage image(480, 320, QImage::Format_RGB32);
    image.fill(QColor(0xf4, 0xf1, 0xea));
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xc8, 0x9b, 0x64));
    p.drawRect(120, 90, 240, 160);
    p.setBrush(QColor(0xa7, 0x7c, 0x4a));
    p.drawRect(120, 90, 240, 36);
    p.setBrush(Qt::white);
    p.drawRect(200, 170, 80, 50);
    p.end();
    const QString path = dir.filePath(QStringLiteral("快递柜.png"));
    image.save(path);
    return path;
}

} // namespace

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    if (argc < 2) {
        std::fprintf(stderr, "usage: cs_outbox_shots <picture.png>\n");
        return 2;
    }
    MemoryCredentialStore credentials;
    useThrowAwaySettings(credentials);

    FakeSite site;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonArray sessions{
        QJsonObject{{QStringLiteral("id"), 7}, {QStringLiteral("visitor_name"), QStringLiteral("访客 王先生")}},
        QJsonObject{{QStringLiteral("id"), 8}, {QStringLiteral("visitor_name"), QStringLiteral("访客 李女士")}}};
    const QJsonArray messages{visitorMessage(1, QStringLiteral("你好，快递显示已签收，可是我没收到"), now - 300),
                              visitorMessage(2, QStringLiteral("能帮我查一下放在哪里了吗？"), now - 240)};
    site.setReply(QStringLiteral("agent_poll"), FakeReply::ok({{QStringLiteral("cursor"), 2},
                                                               {QStringLiteral("sessions"), sessions},
                                                               {QStringLiteral("messages"), messages}}));
    site.setReply(QStringLiteral("agent_history"), FakeReply::ok({{QStringLiteral("messages"), messages}}));

    CsConfig *config = CsConfig::instance();
    config->bound = true;
    config->agentKey = QStringLiteral("key-1");
    config->siteUrl = site.url();
    config->nickname = QStringLiteral("小林");

    FakeDesktop desktop;
    CsMainWindow window(&desktop);
    window.resize(1100, 860);
    window.show();
    auto *chat = window.findChild<ChatWidget *>();
    if (!QTest::qWaitFor([&] { return !desktop.scheduled.isEmpty(); }, 5000) || !chat) {
        std::fprintf(stderr, "cs_outbox_shots: the first poll never came back\n");
        return 1;
    }

    // The site goes away; the next poll fails, and what the agent writes now waits.
    site.stop();
    desktop.scheduled.last().run();
    emit chat->sendText(QStringLiteral("您好，我马上帮您查询"));
    auto *queued = window.findChild<QLabel *>(QStringLiteral("queuedCount"));
    if (!QTest::qWaitFor([&] { return desktop.scheduled.size() >= 2 && queued && !queued->isHidden(); }, 5000)) {
        std::fprintf(stderr, "cs_outbox_shots: the reply was not queued\n");
        return 1;
    }
    emit chat->sendText(QStringLiteral("请问收货地址是小区门口的快递柜吗？"));
    QTemporaryDir dir;
    desktop.answerFile(samplePicture(dir));
    emit chat->sendImageRequested();
    emit chat->sendText(QStringLiteral("查到了，快递员放在物业前台，您凭取件码领取就可以"));
    QTest::qWait(800);

    if (!window.grab().toImage().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cs_outbox_shots: could not write the picture\n");
        return 1;
    }
    return app.exec();
}

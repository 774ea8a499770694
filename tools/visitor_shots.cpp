// Pictures of the visitor's column on the real window against the real site program with the demo
// data: a returning visitor with every field reported (visitor-panel.png), the same visitor typing
// ("对方正在输入…" in the chat header, visitor-typing.png) and the column folded away
// (visitor-folded.png). The visitor reports through the same visitor API the chat page uses.
// Uses the standard-paths test mode and an in-memory credential store; run it with a temporary
// HOME so that nothing of the real user is read or written.
//   cs_visitor_shots <folder>
#include "app/startup.h"
#include "config/csconfig.h"
#include "liveshots.h"
#include "mainwindow/csmainwindow.h"
#include "store/csstore.h"
#include "support/sitefixture.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"
#include "visitor/visitorpanel.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <functional>

namespace {

const char *const kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                               "Chrome/120.0.0.0 Safari/537.36";

// Starts a conversation the way the chat page does, reporting where the visitor is.
int startReporting(const SiteFixture &site, const QString &name, const QString &title, const QString &page,
                   QString *token)
{
    const SiteReply started = site.visitorPost(
        QStringLiteral("/visitor/start"), {},
        {{QStringLiteral("name"), name},
         {QStringLiteral("visitor_id"), QStringLiteral("5f0c2a9e8b7d4c1e9a3b6d2f8e4c7a10")},
         {QStringLiteral("page_url"), page},
         {QStringLiteral("page_title"), title},
         {QStringLiteral("referrer"), QStringLiteral("https://www.baidu.com/s?wd=%E4%BF%9D%E6%B8%A9%E6%9D%AF%20316")},
         {QStringLiteral("language"), QStringLiteral("zh-CN")},
         {QStringLiteral("screen"), QStringLiteral("1920x1080")},
         {QStringLiteral("time_zone"), QStringLiteral("Asia/Shanghai")}},
        QString::fromLatin1(kUserAgent));
    *token = started.data().value(QStringLiteral("token")).toString();
    return started.data().value(QStringLiteral("session_id")).toInt();
}

bool run(const QString &folder)
{
    const QString program = QString::fromUtf8(CS_SITE_PROGRAM);
    if (program.isEmpty())
        return fail("the site program is not built");
    SiteFixture site(program);
    if (!startDemoAndBind(site))
        return false;
    CsConfig *config = CsConfig::instance();
    config->visitorPanelFolded = false;
    config->save();

    CsMainWindow window;
    window.resize(1180, 720);
    QListView *list = showWithDemoSessions(window);
    if (!list)
        return false;

    // An earlier conversation of the same visitor, which the agent ends once it is on this machine.
    QString earlierToken;
    const int earlier =
        startReporting(site, QStringLiteral("陈女士"), QStringLiteral("316不锈钢保温杯 500ml - 优品生活馆"),
                       QStringLiteral("https://shop.example.com/item/8817"), &earlierToken);
    site.visitorSend(earlierToken, {{QStringLiteral("content"), QStringLiteral("这个保温杯能装开水吗？")}});
    if (!waitFor([&] { return rowOf(list, earlier).isValid(); }, "the earlier session did not arrive"))
        return false;
    const auto settled = [&] { return window.findChildren<QNetworkReply *>().isEmpty(); };
    if (!waitFor(settled, "the earlier history did not arrive"))
        return false;
    site.api({{QStringLiteral("action"), QStringLiteral("close_session")},
              {QStringLiteral("key"), config->agentKey},
              {QStringLiteral("session_id"), QString::number(earlier)}});
    if (!waitFor([&] { return !rowOf(list, earlier).isValid(); }, "the earlier session did not end"))
        return false;

    QString token;
    const int sid =
        startReporting(site, QStringLiteral("陈女士"), QStringLiteral("316不锈钢保温杯 500ml 湖水蓝 - 优品生活馆"),
                       QStringLiteral("https://shop.example.com/item/8817?color=lake-blue&from=search"), &token);
    site.visitorSend(token, {{QStringLiteral("content"), QStringLiteral("你好，湖水蓝这个颜色还有现货吗？[疑问]")}});
    if (!waitFor([&] { return rowOf(list, sid).isValid(); }, "the new session did not arrive"))
        return false;
    const QModelIndex item = rowOf(list, sid);
    list->scrollTo(item);
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    auto *panel = window.findChild<VisitorPanel *>();
    auto *count = window.findChild<QLabel *>(QStringLiteral("visitorVisitCount"));
    if (!waitFor([&] { return panel->isVisible() && count->text() == QStringLiteral("第 2 次咨询"); },
                 "the visitor's column did not show the earlier conversation"))
        return false;
    if (!waitFor(settled, "the history did not arrive"))
        return false;
    QTest::qWait(800);
    if (!window.grab().toImage().save(folder + QStringLiteral("/visitor-panel.png")))
        return fail("could not write visitor-panel.png");

    site.visitorPost(QStringLiteral("/visitor/typing"), token, {{QStringLiteral("typing"), QStringLiteral("1")}});
    auto *typing = window.findChild<QLabel *>(QStringLiteral("visitorTyping"));
    if (!waitFor([&] { return typing->isVisible(); }, "the typing notice did not show"))
        return false;
    QTest::qWait(300);
    if (!window.grab().toImage().save(folder + QStringLiteral("/visitor-typing.png")))
        return fail("could not write visitor-typing.png");

    window.findChild<QToolButton *>(QStringLiteral("visitorFoldButton"))->click();
    QTest::qWait(300);
    if (!window.grab().toImage().save(folder + QStringLiteral("/visitor-folded.png")))
        return fail("could not write visitor-folded.png");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    return runShots(argc, argv, "cs_visitor_shots",
                    [](const QString &folder, const QStringList &) { return run(folder); });
}

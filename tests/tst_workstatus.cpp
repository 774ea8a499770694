/*
 * Runs the window of a Workbench fixture against a fake site and a fake desktop, and follows the
 * agent's status, avatar, nickname and greeting between them. Input comes from clicks on the dot,
 * prepared menu answers, a slot called by name and replies queued at the site. The results are
 * checked in the widgets, in the shared CsConfig and in the form fields the site received. At
 * start the saved status is reported first and polling follows the answer. A polled status changes
 * what is shown, while a polled nickname, avatar or greeting is also saved. Settings and replies
 * that are to affect the start have to be in place before it.
 */
#include "chat/chatwidget.h"
#include "media/avatars.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>

// Lets a FakeReply be a column of a test's data table, which firstPollWaitsForTheReport_data()
// needs.
Q_DECLARE_METATYPE(FakeReply)

// The status dot and its menu, the avatar, and the profile that polls report.
class TestWorkStatus : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // Each test gets its own workbench and starts the window itself, so it can still change
        // these settings and queue replies before anything is sent.
        f = std::make_unique<Workbench>();
        CsConfig *c = CsConfig::instance();
        c->agentName = QStringLiteral("小王");
        c->greeting = QStringLiteral("您好");
        c->agentKey = QStringLiteral("agent-key");
    }
    void cleanup() { f.reset(); }
    void startReportsSavedStatus();
    void firstPollWaitsForTheReport_data();
    void firstPollWaitsForTheReport();
    void choosingBusy();
    void menuShowsSavedStatusChecked();
    void closingTheMenuChangesNothing();
    void polledStatusIsOnlyShown();
    void failedReportShowsMessage();
    void unboundChangesStayLocal();
    void polledProfile_data();
    void polledProfile();
    void polledGreeting_data();
    void polledGreeting();
    void pickedAvatarIsSavedAndSent();
    void profileReachesTheChatPanel();

private:
    // Widgets are looked up afresh on every call, because polledGreeting() closes the window and
    // starts again, which would leave a kept pointer dangling.
    QPushButton *dot() const { return f->window->findChild<QPushButton *>(QStringLiteral("statusDot")); }
    QLabel *status() const { return f->window->findChild<QLabel *>(QStringLiteral("statusLabel")); }
    QPushButton *avatarButton() const { return f->window->findChild<QPushButton *>(QStringLiteral("avatarButton")); }
    // Opens the status menu and picks the action at `index` (-1: closes it without a choice).
    QStringList pickFromMenu(int index, QList<bool> *checked = nullptr);
    std::unique_ptr<Workbench> f;
};

QStringList TestWorkStatus::pickFromMenu(int index, QList<bool> *checked)
{
    // The answer has to be in place before the click, since the menu has already run by the time
    // click() returns.
    f->desktop.answerMenuAt(index);
    const int before = f->desktop.menus.size();
    dot()->click();
    // The click must open exactly one menu. Otherwise a marker that matches no real menu text is
    // returned, and an earlier run is not mistaken for this one.
    if (f->desktop.menus.size() != before + 1)
        return {QStringLiteral("<no menu>")};
    const FakeDesktop::MenuRun &run = f->desktop.menus.last();
    if (checked)
        *checked = run.checked;
    return run.texts;
}

void TestWorkStatus::startReportsSavedStatus()
{
    // Status 3 is "away": it gives the grey dot and the tooltip checked below.
    CsConfig::instance()->workStatus = 3;
    f->startWith();
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status")));
    const FakeRequest r = f->site.lastRequest(QStringLiteral("agent_status"));
    // The names are compared as a complete set, so a field too many fails just as a missing one
    // does.
    QCOMPARE(r.formNames(), fieldNames({"action", "key", "work_status", "greeting"}));
    QCOMPARE(r.formValue(QStringLiteral("work_status")), QStringLiteral("3"));
    QCOMPARE(r.formValue(QStringLiteral("greeting")), QStringLiteral("您好"));
    QVERIFY(dot()->styleSheet().contains(QStringLiteral("background:#8a8a8a;")));
    QCOMPARE(dot()->toolTip(), QStringLiteral("当前：离开（点击切换工作状态）"));
}

void TestWorkStatus::firstPollWaitsForTheReport_data()
{
    QTest::addColumn<FakeReply>("report");
    // Held at the site until the test has seen that no poll went before the answer.
    const QString gate = QStringLiteral("report");
    // Whatever the answer is, accepted, refused or a server error, it has to let the first poll
    // go.
    QTest::newRow("accepted") << FakeReply::ok().heldUntil(gate);
    QTest::newRow("refused") << FakeReply::fail(1, QStringLiteral("不允许")).heldUntil(gate);
    QTest::newRow("HTTP 500") << FakeReply::raw(500, "<html/>").heldUntil(gate);
}

void TestWorkStatus::firstPollWaitsForTheReport()
{
    QFETCH(FakeReply, report);
    // A saved "busy": the site still has "online" until the report is in.
    CsConfig::instance()->workStatus = 2;
    f->site.setReply(QStringLiteral("agent_status"), report);
    QJsonObject data = pollData(0, {});
    data.insert(QStringLiteral("work_status"), 2);
    f->site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    f->startWith();
    auto *network = f->window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>();
    // Declared before `scope`, so it is destroyed after it: the connection has ended before the
    // list it writes to goes away.
    QList<QNetworkAccessManager::Operation> finished;
    QObject scope; // ends the connection with the test function
    connect(network, &QNetworkAccessManager::finished, &scope,
            [&finished](QNetworkReply *reply) { finished << reply->operation(); });

    // Only the report is on its way at first; the poll follows once it has an answer.
    const QList<QNetworkReply *> outstanding = network->findChildren<QNetworkReply *>();
    QCOMPARE(outstanding.size(), 1);
    QCOMPARE(outstanding.first()->operation(), QNetworkAccessManager::PostOperation);
    // The window's start-up has run by the time the report reaches the site; the poll still
    // waits for the report's answer.
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status")));
    // Comparing with the earlier list shows that no second request has even been created, which a
    // look at the site alone could miss while one was still travelling.
    QCOMPARE(network->findChildren<QNetworkReply *>(), outstanding);
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_poll")), 0);
    f->site.release(QStringLiteral("report"));
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_poll")));
    // By then the report had its answer (the poll's own may have come too).
    QVERIFY(!finished.isEmpty());
    // The list is in the order in which answers came, so a poll answered ahead of the report would
    // stand first here.
    QCOMPARE(finished.first(), QNetworkAccessManager::PostOperation);
    QVERIFY(f->waitScheduled(1));
    // Orange is busy. It is expected after a refused report and after HTTP 500 as well, so a
    // failed report does not turn the dot back to online.
    QVERIFY(dot()->styleSheet().contains(QStringLiteral("background:#f5a623;")));
}

void TestWorkStatus::choosingBusy()
{
    f->startWith();
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status")));
    // Menu entries count from 0 and statuses from 1: entry 1 is busy and is saved and sent as 2.
    const QStringList texts = pickFromMenu(1);
    QCOMPARE(texts, (QStringList{QStringLiteral("在线（接收新会话）"), QStringLiteral("忙碌（不分配新会话）"),
                                 QStringLiteral("离开（不分配新会话）")}));
    QCOMPARE(dot()->styleSheet(), QStringLiteral("QPushButton{background:#f5a623;border:2px solid "
                                                 "#4a4a4a;border-radius:7px;}QPushButton:focus{border-color:#07c160;}"
                                                 "QPushButton:hover{border-color:#fff;}"));
    QCOMPARE(dot()->toolTip(), QStringLiteral("当前：忙碌（点击切换工作状态）"));
    QCOMPARE(status()->toolTip(), QStringLiteral("小王 · 工作状态：忙碌"));
    QCOMPARE(CsConfig::instance()->workStatus, 2);
    // The count includes the report made at start, so the one caused by the choice is the second.
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 2));
    const FakeRequest r = f->site.lastRequest(QStringLiteral("agent_status"));
    QCOMPARE(r.formValue(QStringLiteral("work_status")), QStringLiteral("2"));
    QCOMPARE(r.formValue(QStringLiteral("greeting")), QStringLiteral("您好"));
    QCOMPARE(r.formValue(QStringLiteral("key")), QStringLiteral("agent-key"));

    // A name from the site that looks like markup is shown as those characters.
    CsConfig::instance()->agentName = QStringLiteral("<b>王</b>");
    // Another choice makes the window build the tooltip again, now with the changed name.
    pickFromMenu(2);
    // The tooltip is read as rich text here. The name comes out with its angle brackets only if it
    // was escaped; as markup it would be reduced to the single character between the tags.
    QTextDocument shown;
    shown.setHtml(status()->toolTip());
    QCOMPARE(shown.toPlainText(), QStringLiteral("<b>王</b> · 工作状态：离开"));
}

void TestWorkStatus::menuShowsSavedStatusChecked()
{
    // The saved status is 2 and the poll reports 3, so the test can tell which one the menu goes
    // by: the dot turns grey for 3, but the check stays on the second entry.
    CsConfig::instance()->workStatus = 2;
    QJsonObject data = pollData(0, {});
    data.insert(QStringLiteral("work_status"), 3);
    f->site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    f->startWith();
    // Waits until the poll has been taken in; before that the menu would have no differing status
    // to ignore.
    QTRY_VERIFY(dot()->styleSheet().contains(QStringLiteral("#8a8a8a")));
    QList<bool> checked;
    pickFromMenu(-1, &checked);
    QCOMPARE(checked, (QList<bool>{false, true, false}));
    // The menu's style draws no check beside an icon, so the icon itself must show it: the current
    // status's dot is larger and carries a white check in its middle.
    const QList<QIcon> &icons = f->desktop.menus.last().icons;
    QCOMPARE(icons.size(), 3);
    const QImage current = icons.at(1).pixmap(QSize(16, 16)).toImage();
    QCOMPARE(current.size(), QSize(16, 16));
    // QIcon does not enlarge a pixmap beyond the size it has, so asking for 16 gives 12 for an
    // entry that is not current.
    QCOMPARE(icons.at(0).pixmap(QSize(16, 16)).size(), QSize(12, 12));
    // Counts nearly white, nearly opaque pixels in the middle 8 by 8 of the 16 by 16 icon, x and y
    // from 4 to 11. Four are enough to count as a check, which leaves room for smoothed edges.
    int white = 0;
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x)
            white += qGray(current.pixel(x, y)) > 230 && qAlpha(current.pixel(x, y)) > 200;
    QVERIFY2(white >= 4, qPrintable(QString::number(white)));
}

void TestWorkStatus::closingTheMenuChangesNothing()
{
    f->startWith();
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status")));
    pickFromMenu(-1);
    // Status 1 is online, the value the test began with.
    QCOMPARE(CsConfig::instance()->workStatus, 1);
    // The first report is the one from the start. For 300 ms no second one may arrive, so closing
    // the menu must not send the old status again.
    QVERIFY(!f->site.waitForAction(QStringLiteral("agent_status"), 2, 300));
}

void TestWorkStatus::polledStatusIsOnlyShown()
{
    QJsonObject data = pollData(0, {});
    data.insert(QStringLiteral("work_status"), 3);
    f->site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    f->startWith();
    QTRY_VERIFY(dot()->styleSheet().contains(QStringLiteral("background:#8a8a8a;")));
    QCOMPARE(dot()->toolTip(), QStringLiteral("当前：离开（点击切换工作状态）"));
    // The dot shows what the site says, but the agent's saved choice stays 1. Saving the polled
    // value would let the site overwrite it.
    QCOMPARE(CsConfig::instance()->workStatus, 1);
}

void TestWorkStatus::failedReportShowsMessage()
{
    // The poll is left without an answer, so no poll result can change the label or the dot while
    // they are checked.
    f->site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    f->site.setReply(QStringLiteral("agent_status"), FakeReply::fail(1, QStringLiteral("<b>不允许</b>")));
    f->startWith();
    QTRY_COMPARE(status()->text(), QStringLiteral("状态同步失败：<b>不允许</b>"));
    // The label takes the site's message as plain text, so the tags in it appear as characters.
    // The dot stays green: the failed report does not change the status shown.
    QCOMPARE(status()->textFormat(), Qt::PlainText);
    QVERIFY(dot()->styleSheet().contains(QStringLiteral("#2e9e4f")));
}

void TestWorkStatus::unboundChangesStayLocal()
{
    // Without a binding, status and avatar are still saved and shown, but nothing may be sent.
    CsConfig::instance()->bound = false;
    f->site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    f->startWith();
    f->desktop.answerMenuAt(2);
    dot()->click();
    QCOMPARE(CsConfig::instance()->workStatus, 3);
    // The slot is called by name with the picked file, so no avatar picker has to be opened.
    QMetaObject::invokeMethod(f->window.get(), "onAvatarPicked", Q_ARG(QString, QStringLiteral("female/03.gif")));
    QCOMPARE(status()->text(), QStringLiteral("头像已更新"));
    QCOMPARE(CsConfig::instance()->avatar, QStringLiteral("female/03.gif"));
    // Waits for a request of whatever kind during 300 ms, which covers the start, the status
    // change and the avatar together.
    QVERIFY(!f->site.waitForRequests(1, 300));
    // The list has to match in full: the settings dialog is the one dialog opened in the entire
    // run.
    QCOMPARE(f->desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
}

void TestWorkStatus::polledProfile_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<QString>("savedNickname");
    QTest::addColumn<QString>("savedAvatar");
    // An empty value from the site means it has nothing to say about that field, so the saved one
    // stays. The next two rows change one field and expect the other untouched.
    QTest::newRow("empty values change nothing")
        << QString() << QString() << QStringLiteral("阿王") << QStringLiteral("male/01.gif");
    QTest::newRow("new nickname") << QStringLiteral("王客服") << QString() << QStringLiteral("王客服")
                                  << QStringLiteral("male/01.gif");
    QTest::newRow("new avatar") << QString() << QStringLiteral("female/09.gif") << QStringLiteral("阿王")
                                << QStringLiteral("female/09.gif");
}

void TestWorkStatus::polledProfile()
{
    QFETCH(QString, nickname);
    QFETCH(QString, avatar);
    QFETCH(QString, savedNickname);
    QFETCH(QString, savedAvatar);
    // Only the nickname is set here. The expected "male/01.gif" of the first two rows is the
    // avatar the settings hold at the start of a test.
    CsConfig::instance()->nickname = QStringLiteral("阿王");
    CsConfig::instance()->save();
    QJsonObject data = pollData(0, {});
    data.insert(QStringLiteral("agent_nickname"), nickname);
    data.insert(QStringLiteral("agent_avatar"), avatar);
    f->site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    f->startWith();
    QVERIFY(f->waitScheduled(1));
    QCOMPARE(CsConfig::instance()->nickname, savedNickname);
    QCOMPARE(CsConfig::instance()->avatar, savedAvatar);
    // What was saved is what the next start reads.
    CsConfig::instance()->load();
    QCOMPARE(CsConfig::instance()->nickname, savedNickname);
    QCOMPARE(CsConfig::instance()->avatar, savedAvatar);
    // Compared as images, pixel by pixel, at the size the button shows, so the new avatar must
    // have reached the button as well as the settings.
    const QImage shown = avatarButton()->icon().pixmap(38, 38).toImage();
    QCOMPARE(shown, avatarPixmap(savedAvatar, 38).toImage());
}

void TestWorkStatus::polledGreeting_data()
{
    // A QJsonValue can be undefined, which stands for a poll without the field. That is kept apart
    // from an empty string, which is a greeting the agent has cleared.
    QTest::addColumn<QJsonValue>("reported");
    QTest::addColumn<QString>("kept");
    QTest::newRow("the site's greeting is taken over")
        << QJsonValue(QStringLiteral("您好，我是客服小柯，请问有什么可以帮您？"))
        << QStringLiteral("您好，我是客服小柯，请问有什么可以帮您？");
    QTest::newRow("an empty one too") << QJsonValue(QString()) << QString();
    QTest::newRow("none reported keeps ours") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("您好");
}

void TestWorkStatus::polledGreeting()
{
    QFETCH(QJsonValue, reported);
    QFETCH(QString, kept);
    const bool siteHoldsIt = !reported.isUndefined();
    QJsonObject data = pollData(0, {});
    if (siteHoldsIt)
        data.insert(QStringLiteral("agent_greeting"), reported);
    f->site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    f->startWith();
    QVERIFY(f->waitScheduled(1));
    QCOMPARE(CsConfig::instance()->greeting, kept);
    // A site that reports its greeting keeps it; one that does not gets ours with every report.
    pickFromMenu(1);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 2));
    FakeRequest report = f->site.lastRequest(QStringLiteral("agent_status"));
    QCOMPARE(report.hasFormField(QStringLiteral("greeting")), !siteHoldsIt);
    if (!siteHoldsIt)
        QCOMPARE(report.formValue(QStringLiteral("greeting")), kept);

    // The shop changes the greeting while the program is closed: the next start's report must
    // not put the old one back.
    f->window.reset();
    CsConfig::instance()->load();
    QCOMPARE(CsConfig::instance()->greeting, kept);
    f->startWith();
    // The fake site lives on across the restart and keeps counting: start, menu choice, second
    // start.
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 3));
    report = f->site.lastRequest(QStringLiteral("agent_status"));
    QCOMPARE(report.hasFormField(QStringLiteral("greeting")), !siteHoldsIt);
}

void TestWorkStatus::pickedAvatarIsSavedAndSent()
{
    // Without a nickname the profile has to fall back on the agent's name, which is why "小王" is
    // expected below.
    CsConfig::instance()->nickname.clear();
    f->startWith();
    QMetaObject::invokeMethod(f->window.get(), "onAvatarPicked", Q_ARG(QString, QStringLiteral("female/05.gif")));
    QCOMPARE(status()->text(), QStringLiteral("头像已更新"));
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 2));
    const QList<FakeRequest> reports = f->site.requests(QStringLiteral("agent_status"));
    // The status report from the start and the profile report use the same action and may arrive
    // in either order. The nickname field tells which one is the profile.
    const FakeRequest &profile =
        reports.last().hasFormField(QStringLiteral("nickname")) ? reports.last() : reports.first();
    // A profile report carries neither status nor greeting, so picking an avatar cannot change
    // those at the site.
    QCOMPARE(profile.formNames(), fieldNames({"action", "key", "nickname", "avatar"}));
    QCOMPARE(profile.formValue(QStringLiteral("nickname")), QStringLiteral("小王"));
    QCOMPARE(profile.formValue(QStringLiteral("avatar")), QStringLiteral("female/05.gif"));
    QCOMPARE(avatarButton()->icon().pixmap(38, 38).toImage(),
             avatarPixmap(QStringLiteral("female/05.gif"), 38).toImage());
}

void TestWorkStatus::profileReachesTheChatPanel()
{
    CsConfig *c = CsConfig::instance();
    c->nickname = QStringLiteral("阿王");
    c->avatar = QStringLiteral("male/01.gif");
    // The site starts with session 5 and one message of the agent's own, so there is a bubble with
    // an avatar to look at once the row is pressed.
    f->start(pollData(10, sessions({5}), {siteMessage(5, 9, "agent", QStringLiteral("在的"))}));
    QVERIFY(f->waitScheduled(1));
    emit f->list()->pressed(f->row(5));
    auto *chat = f->window->findChild<ChatWidget *>();
    auto *input = chat->findChild<QTextEdit *>(QStringLiteral("messageInput"));
    // Gives the cache key of the avatar in the last own bubble, or 0 without one. Equal keys mean
    // shared pixmap data, so the comparison counts on avatarPixmap() returning the same pixmap for
    // the same name and size.
    const auto lastOwnAvatar = [chat] {
        const QList<QWidget *> bubbles = chat->findChildren<QWidget *>(QStringLiteral("agentBubble"));
        QLabel *avatar =
            bubbles.isEmpty() ? nullptr : bubbles.last()->findChild<QLabel *>(QStringLiteral("bubbleAvatar"));
        return avatar ? avatar->pixmap(Qt::ReturnByValue).cacheKey() : 0;
    };
    // Types a slash into an empty input and presses Return, then gives back the text that was put
    // in. The input is cleared first so that an earlier greeting cannot satisfy the check.
    const auto greet = [input] {
        input->clear();
        QTest::keyClicks(input, QStringLiteral("/"));
        QTest::keyClick(input, Qt::Key_Return);
        return input->toPlainText();
    };
    QCOMPARE(lastOwnAvatar(), avatarPixmap(QStringLiteral("male/01.gif"), 40).cacheKey());
    QVERIFY2(greet().contains(QStringLiteral("我是客服阿王，")), qPrintable(input->toPlainText()));

    // A profile the site reports later shows in the bubbles and replies that come after it.
    QJsonObject next = pollData(11, sessions({5}), {siteMessage(5, 11, "agent", QStringLiteral("请稍等"))});
    next.insert(QStringLiteral("agent_nickname"), QStringLiteral("王客服"));
    next.insert(QStringLiteral("agent_avatar"), QStringLiteral("female/09.gif"));
    QVERIFY(f->poll(next));
    QCOMPARE(f->shownMessages(), (QStringList{QStringLiteral("me:在的"), QStringLiteral("me:请稍等")}));
    // The last bubble alone is looked at; what the earlier one shows now is not checked.
    QCOMPARE(lastOwnAvatar(), avatarPixmap(QStringLiteral("female/09.gif"), 40).cacheKey());
    // The same keys now have to give the new nickname, so the text is filled in when the reply is
    // used and not once at the start.
    QVERIFY2(greet().contains(QStringLiteral("我是客服王客服，")), qPrintable(input->toPlainText()));
}

CS_TEST_MAIN(TestWorkStatus)
#include "tst_workstatus.moc"

/*
 * Tests one chat window serving up to three sites whose sessions share the id 7, so only the site
 * index tells them apart. openSites() fills the shared CsConfig, gives each fake site a poll reply
 * and starts the window; the tests then work the real widgets with clicks, keys and dialogs. They
 * compare what the list, chips and chat show, what the fake sites were asked and what lies on
 * disk. Site 0 is the Workbench's f->site, and site i is m_more.at(i - 1). To bring in a change, a
 * test alters a site's reply first and then runs the scheduled PollLoop.
 */
#include "chat/chatwidget.h"
#include "support/searchtyping.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>

// A workbench bound to two or three sites at once, against fake HTTP sites whose session ids
// collide.
class TestSites : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void collidingIdsStayWithTheirSite_data();
    void collidingIdsStayWithTheirSite();
    void aFailingSiteIsMarkedAndHoldsUpNoOther_data();
    void aFailingSiteIsMarkedAndHoldsUpNoOther();
    void alertsNameTheSiteAndOpenItsSession();
    void oneSiteShowsNoMarks();
    void removingASiteKeepsItsFolder();
    void searchFindsEverySite();

private:
    // The first site "店铺A" and `more` others ("店铺B", "店铺C"), each listing session 7 with a
    // visitor and a message of its own; the window is started and every site's rows are in.
    void openSites(int more);
    // The row of session `sid` of site `site`.
    QModelIndex rowOf(int sid, int site) const;
    void clickRow(const QModelIndex &index);
    QStringList chipTexts() const;

    // Made by init() and dropped by cleanup(), so it is null between tests. It holds the first
    // site as f->site.
    std::unique_ptr<Workbench> f;
    // Sites 1 and up, at index site - 1. The pointers keep each FakeSite at a fixed address while
    // the vector grows, so raw pointers taken from it hold until cleanup().
    std::vector<std::unique_ptr<FakeSite>> m_more;
};

namespace {
// The sites' letters: "A" is the first.
QString letter(int site)
{
    // Site 0 gives "A" and site 2 gives "C". The letter goes into names, messages and keys alike,
    // so a mix-up between sites shows in the text.
    return QString(QLatin1Char(char('A' + site)));
}

// Builds poll data with session 7, the same id at every site on purpose, and one visitor message
// with id 10 + site: site 2 sends message 12, "C的话". Messages in `extra` follow it in the same
// reply.
QJsonObject sitePoll(int cursor, int site, const QJsonArray &extra = QJsonArray())
{
    QJsonArray list{QJsonObject{{QStringLiteral("id"), 7},
                                {QStringLiteral("visitor_name"), QStringLiteral("访客%1").arg(letter(site))}}};
    QJsonArray messages{siteMessage(7, 10 + site, "visitor", QStringLiteral("%1的话").arg(letter(site)))};
    for (const QJsonValue &m : extra)
        messages.append(m);
    return pollData(cursor, list, messages);
}
} // namespace

// Qt Test calls this before each test function and each data row, so no window or request count
// carries over.
void TestSites::init()
{
    f = std::make_unique<Workbench>();
}

void TestSites::cleanup()
{
    // The window goes first and the sites it talks to after it. Left to member destruction, m_more
    // would go before f.
    f.reset();
    m_more.clear();
}

void TestSites::openSites(int more)
{
    // Settings, keys and replies are all in place before f->start(), so the first polls already
    // find them.
    CsConfig *c = CsConfig::instance();
    c->siteShortName = QStringLiteral("店铺A");
    for (int i = 1; i <= more; ++i) {
        m_more.push_back(std::make_unique<FakeSite>());
        FakeSite *site = m_more.back().get();
        site->setReply(QStringLiteral("agent_poll"), FakeReply::ok(sitePoll(100, i)));
        const BoundSite bound{site->url(), QString(), QStringLiteral("店铺%1").arg(letter(i)), QString()};
        c->moreSites.append(bound);
        bool written = false;
        // The callback writes into a local of this pass, so the pass waits for it before it ends.
        c->writeSiteKey(bound, QStringLiteral("key-%1").arg(letter(i)), [&written](bool ok) { written = ok; });
        QTRY_VERIFY(written);
    }
    // Every later poll of the first site lists its session 7 as well.
    f->site.setReply(QStringLiteral("agent_poll"), FakeReply::ok(sitePoll(100, 0)));
    f->start(sitePoll(100, 0));
    // Each site lists one session, so `more` = 2 makes three rows.
    QTRY_COMPARE(f->rowCount(), more + 1);
    for (int i = 1; i <= more; ++i)
        QVERIFY(m_more.at(i - 1)->waitForAction(QStringLiteral("agent_poll")));
}

// Walks the rows now in the list and matches id and site together, as id 7 alone would fit a row
// of every site. A missing or filtered-out row gives an invalid index, whose data() is an empty
// QVariant, so a caller can go on asking inside QTRY_VERIFY.
QModelIndex TestSites::rowOf(int sid, int site) const
{
    for (int i = 0; i < f->rowCount(); ++i) {
        const QModelIndex index = f->list()->model()->index(i, 0);
        if (index.data(SessionRole::Id).toInt() == sid && index.data(SessionRole::Site).toInt() == site)
            return index;
    }
    return QModelIndex();
}

void TestSites::clickRow(const QModelIndex &index)
{
    // A failed QVERIFY leaves this helper only; the failure is recorded, but the calling test runs
    // on.
    QVERIFY(index.isValid());
    // visualRect() is in viewport coordinates, so the click goes to the viewport and not to the
    // list widget.
    QTest::mouseClick(f->list()->viewport(), Qt::LeftButton, {}, f->list()->visualRect(index).center());
}

// The labels of the site chips, or an empty list if the bar is missing or hidden. isHidden() asks
// for the bar's own flag, so the answer does not hang on the window being on screen.
QStringList TestSites::chipTexts() const
{
    QStringList texts;
    auto *chips = f->window->findChild<QWidget *>(QStringLiteral("siteChips"));
    if (!chips || chips->isHidden())
        return texts;
    for (QPushButton *chip : chips->findChildren<QPushButton *>(QStringLiteral("siteChip")))
        texts.append(chip->text());
    return texts;
}

void TestSites::collidingIdsStayWithTheirSite_data()
{
    QTest::addColumn<int>("more");
    QTest::newRow("two sites") << 1;
    QTest::newRow("three sites") << 2;
}

void TestSites::collidingIdsStayWithTheirSite()
{
    QFETCH(int, more);
    openSites(more);
    f->window->show();
    // The clicks and keys below go to real widgets, so the window has to be exposed first.
    QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
    // Two sites must give [7, 7] and three [7, 7, 7]: equal ids do not merge into one row.
    QCOMPARE(f->rowIds(), QVector<int>(more + 1, 7).toList());
    QStringList expectedChips{QStringLiteral("全部"), QStringLiteral("店铺A")};
    for (int i = 1; i <= more; ++i)
        expectedChips.append(QStringLiteral("店铺%1").arg(letter(i)));
    QCOMPARE(chipTexts(), expectedChips);

    for (int site = 0; site <= more; ++site) {
        const QModelIndex row = rowOf(7, site);
        QCOMPARE(row.data(SessionRole::Name).toString(), QStringLiteral("访客%1").arg(letter(site)));
        QCOMPARE(row.data(SessionRole::SiteName).toString(), QStringLiteral("店铺%1").arg(letter(site)));
        // Each site's session 7 opens with its own words and nothing of the others.
        clickRow(row);
        QTRY_COMPARE(f->shownMessages(), QStringList{QStringLiteral("them:%1的话").arg(letter(site))});
    }

    // A reply from the last site's session goes to that site alone, with its own key.
    auto *input = f->window->findChild<ChatWidget *>()->findChild<QTextEdit *>();
    // The loop above clicked the last site's row last, so that session is the open one and takes
    // what is typed.
    FakeSite *last = m_more.back().get();
    last->setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 501}}));
    input->setFocus();
    input->insertPlainText(QStringLiteral("只回这家"));
    QTest::keyClick(input, Qt::Key_Return);
    QVERIFY(last->waitForAction(QStringLiteral("agent_send")));
    const FakeRequest sent = last->lastRequest(QStringLiteral("agent_send"));
    // With three sites `more` is 2, so the key must be "key-C".
    QCOMPARE(sent.field(QStringLiteral("key")), QStringLiteral("key-%1").arg(letter(more)));
    QCOMPARE(sent.field(QStringLiteral("session_id")), QStringLiteral("7"));
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 0);
    // Covers the sites between the first and the last: none when `more` is 1, only site 1 when it
    // is 2.
    for (int i = 0; i + 1 < more; ++i)
        QCOMPARE(m_more.at(i)->requestCount(QStringLiteral("agent_send")), 0);
    // On disk the reply is in the last site's folder only.
    CsStore::waitForWrites();
    // This checks that something is absent, so it means something only once waitForWrites() has
    // let pending writes finish.
    QVERIFY(!Workbench::readFile(QStringLiteral("history_7.json")).contains("只回这家"));

    // The first site's row again: its conversation, without the reply.
    clickRow(rowOf(7, 0));
    QTRY_COMPARE(f->shownMessages(), QStringList{QStringLiteral("them:A的话")});
}

void TestSites::aFailingSiteIsMarkedAndHoldsUpNoOther_data()
{
    // `failing` is the site's index; `down` picks a stopped server over one that still answers,
    // but with a 403.
    QTest::addColumn<int>("failing");
    QTest::addColumn<bool>("down");
    QTest::newRow("second site down") << 1 << true;
    QTest::newRow("second site refuses the key") << 1 << false;
    QTest::newRow("first site refuses the key") << 0 << false;
}

void TestSites::aFailingSiteIsMarkedAndHoldsUpNoOther()
{
    QFETCH(int, failing);
    QFETCH(bool, down);
    openSites(2);
    // at(0) is site 1, which fits as long as the rows name only sites 0 and 1.
    FakeSite *bad = failing == 0 ? &f->site : m_more.at(0).get();
    if (down)
        bad->stop();
    else
        bad->setReply(QStringLiteral("agent_poll"), FakeReply::fail(403, QStringLiteral("Key 无效")));
    QList<FakeSite *> good{&f->site, m_more.at(0).get(), m_more.at(1).get()};
    // The list is in site order, so the failing index is also the position to drop.
    good.removeAt(failing);
    // Counts taken before the next round of polls; only a rise above them shows that a working
    // site was asked again.
    QList<int> pollsBefore;
    for (FakeSite *site : good)
        pollsBefore.append(site->requestCount(QStringLiteral("agent_poll")));
    f->desktop.runScheduledOf(QStringLiteral("PollLoop"));
    // The row is looked up anew on each try, so an index from before a list update is never
    // reused.
    QTRY_VERIFY(rowOf(7, failing).data(SessionRole::SiteFailing).toBool());
    QStringList chips{QStringLiteral("全部"), QStringLiteral("店铺A"), QStringLiteral("店铺B"),
                      QStringLiteral("店铺C")};
    const QString fault = QStringLiteral("店铺%1 连接失败").arg(letter(failing));
    // Chip 0 is "全部", which shifts the sites by one: site 1 has chip 2, and it must read "店铺B
    // 连接失败".
    chips[failing + 1] = fault;
    QCOMPARE(chipTexts(), chips);
    for (int site = 0; site < 3; ++site)
        QCOMPARE(rowOf(7, site).data(SessionRole::SiteFailing).toBool(), site == failing);
    QVERIFY2(f->statusLabel()->text().startsWith(fault), qPrintable(f->statusLabel()->text()));
    // The other two were asked again all the same, and their rows stay.
    for (int i = 0; i < good.size(); ++i)
        QTRY_VERIFY(good.at(i)->requestCount(QStringLiteral("agent_poll")) > pollsBefore.at(i));
    QCOMPARE(f->rowCount(), 3);
}

void TestSites::alertsNameTheSiteAndOpenItsSession()
{
    openSites(1);
    // A new visitor message at the second site, while the agent is elsewhere.
    m_more.at(0)->setReply(
        QStringLiteral("agent_poll"),
        FakeReply::ok(sitePoll(201, 1, QJsonArray{siteMessage(7, 201, "visitor", QStringLiteral("还在吗"))})));
    // The reply repeats message 11 beside the new 201, yet the count must rise by exactly one: a
    // message already seen raises no second alert.
    const int before = int(f->desktop.notifications.size());
    f->desktop.runScheduledOf(QStringLiteral("PollLoop"));
    QTRY_COMPARE(int(f->desktop.notifications.size()), before + 1);
    QCOMPARE(f->desktop.notifications.last().title, QStringLiteral("[店铺B] 访客B"));
    // The first site's session 7, on screen, gets nothing of it.
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("them:A的话")});
    auto *tray = f->window->findChild<QSystemTrayIcon *>();
    QVERIFY(tray);
    QTRY_COMPARE(tray->toolTip(), QStringLiteral("[店铺B] ● 有新消息！点击查看"));

    // Filtered to the first site, the click still opens the second site's session 7.
    auto *chips = f->window->findChild<QWidget *>(QStringLiteral("siteChips"));
    for (QPushButton *chip : chips->findChildren<QPushButton *>(QStringLiteral("siteChip"))) {
        if (chip->text() == QStringLiteral("店铺A"))
            chip->click();
    }
    // One row shows that the filter is on. Two rows after the notification click show that it was
    // lifted to reach the other site's session.
    QCOMPARE(f->rowCount(), 1);
    // The newest notification is the last one, hence size - 1.
    QVERIFY(f->desktop.clickNotification(int(f->desktop.notifications.size()) - 1));
    QTRY_COMPARE(f->rowCount(), 2);
    const QModelIndex current = f->list()->currentIndex();
    QCOMPARE(current.data(SessionRole::Site).toInt(), 1);
    QCOMPARE(current.data(SessionRole::Id).toInt(), 7);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QTRY_COMPARE(f->shownMessages(), (QStringList{QStringLiteral("them:B的话"), QStringLiteral("them:还在吗")}));
}

void TestSites::oneSiteShowsNoMarks()
{
    openSites(0);
    QCOMPARE(chipTexts(), QStringList());
    // chipTexts() is empty for a missing bar as well as a hidden one; this asks the bar itself.
    QVERIFY(f->window->findChild<QWidget *>(QStringLiteral("siteChips"))->isHidden());
    QCOMPARE(rowOf(7, 0).data(SessionRole::SiteName).toString(), QString());
}

void TestSites::removingASiteKeepsItsFolder()
{
    openSites(2);
    QString folder;
    // The folder is found by its content: only the second site's visitor says "B的话", so the store
    // whose history_7.json holds those words is that site's.
    for (CsStore *store : f->window->findChildren<CsStore *>()) {
        QFile file(store->rootPath() + QStringLiteral("/history_7.json"));
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("B的话"))
            folder = store->rootPath();
    }
    CsStore::waitForWrites();
    QVERIFY(!folder.isEmpty());
    // A file that cannot be opened gives an empty array, which the next check rejects, so the
    // comparison at the end has real content to work with.
    const QByteArray kept = [&folder] {
        QFile file(folder + QStringLiteral("/history_7.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(kept.contains("的话"));

    // The agent removes the second site, checks the binding and saves.
    f->site.setReply(QStringLiteral("bind_check"), FakeReply::ok({{QStringLiteral("agent_name"), QString()}}));
    bool removed = false;
    // Registered before the settings button is clicked, because `removed` is read straight after
    // that click. QVERIFY ends in a bare return and does not fit a lambda returning int, so a
    // missing widget ends the dialog as Rejected and `removed` stays false.
    f->desktop.answerDialog([&removed](QDialog &dialog) {
        auto *list = dialog.findChild<QListWidget *>(QStringLiteral("siteList"));
        auto *save = dialog.findChild<QPushButton *>(QStringLiteral("primaryBtn"));
        auto *key = dialog.findChild<QLineEdit *>(QStringLiteral("keyEdit"));
        if (!list || !save || !key)
            return int(QDialog::Rejected);
        key->setText(QStringLiteral("key-1"));
        for (QPushButton *button : dialog.findChildren<QPushButton *>(QStringLiteral("ghostBtn"))) {
            if (button->text() == QStringLiteral("检测绑定"))
                button->click();
        }
        // Runs the event loop for up to five seconds until the binding check has enabled the save
        // button; without that, nothing is removed or saved.
        if (!QTest::qWaitFor([save] { return save->isEnabled(); }, 5000))
            return int(QDialog::Rejected);
        // Row 0 is the first site, so row 1 is 店铺B.
        list->setCurrentRow(1);
        for (QPushButton *button : dialog.findChildren<QPushButton *>()) {
            if (button->text() == QStringLiteral("移除") && button->isEnabled()) {
                button->click();
                removed = true;
            }
        }
        save->click();
        return dialog.result();
    });
    f->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    QVERIFY(removed);
    QCOMPARE(CsConfig::instance()->moreSites.size(), 1);
    QCOMPARE(CsConfig::instance()->moreSites.first().shortName, QStringLiteral("店铺C"));
    QTRY_COMPARE(f->rowCount(), 2);
    QCOMPARE(chipTexts(), (QStringList{QStringLiteral("全部"), QStringLiteral("店铺A"), QStringLiteral("店铺C")}));
    // Holds whether 店铺C has moved up to index 1 or no row has that index, since an invalid index
    // gives an empty name.
    QVERIFY(!rowOf(7, 1).data(SessionRole::Name).toString().contains(QLatin1Char('B')));
    CsStore::waitForWrites();
    QFile file(folder + QStringLiteral("/history_7.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Equal bytes show that removing the site neither deleted nor rewrote its history.
    QCOMPARE(file.readAll(), kept);
}

void TestSites::searchFindsEverySite()
{
    openSites(2);
    auto *field = f->window->findChild<QLineEdit *>(QStringLiteral("searchField"));
    auto *results = f->window->findChild<SearchResultsView *>(QStringLiteral("searchResults"));
    QVERIFY(field && results);
    // Picks the site headings out of the result rows and cuts the prefix: six characters of
    // "title:" and three of "站点：", so "title:站点：店铺A" becomes "店铺A".
    const auto siteTitles = [results] {
        QStringList titles;
        for (const QString &row : shownSearchRows(results)) {
            if (row.startsWith(QStringLiteral("title:站点：")))
                titles.append(row.mid(int(qstrlen("title:")) + 3));
        }
        return titles;
    };
    // Each site's words are in its own folder; one search finds all three.
    QTRY_VERIFY(typeSearch(f->desktop, field, results, QStringLiteral("的话")) &&
                siteTitles() ==
                    (QStringList{QStringLiteral("店铺A"), QStringLiteral("店铺B"), QStringLiteral("店铺C")}));
    // The hit of the third site opens its own session 7.
    SearchRow hit;
    // Site 2 is 店铺C. If it had several hits, the last would stay in `hit`.
    for (int i = 0; i < results->count(); ++i) {
        if (results->rowAt(i).kind == SearchRow::Kind::Hit && results->rowAt(i).site == 2)
            hit = results->rowAt(i);
    }
    QCOMPARE(hit.sessionId, 7);
    // Sends the view's own signal in place of a click on the row.
    emit results->openRequested(hit);
    QTRY_COMPARE(f->shownMessages(), QStringList{QStringLiteral("them:C的话")});
    QCOMPARE(f->list()->currentIndex().data(SessionRole::Site).toInt(), 2);

    // Filtered to the second site, the search keeps to its folder.
    auto *chips = f->window->findChild<QWidget *>(QStringLiteral("siteChips"));
    for (QPushButton *chip : chips->findChildren<QPushButton *>(QStringLiteral("siteChip"))) {
        if (chip->text() == QStringLiteral("店铺B"))
            chip->click();
    }
    // Typed again after the filter is set, so the titles come from a search made under it.
    QVERIFY(typeSearch(f->desktop, field, results, QStringLiteral("的话")));
    QCOMPARE(siteTitles(), QStringList{QStringLiteral("店铺B")});
}

CS_TEST_MAIN(TestSites)
#include "tst_sites.moc"

/*
 * Tests how the settings dialog keeps its list of sites: when the list page appears, when a new
 * site may be saved and what removing one leaves behind. open() builds the dialog over kFirst and
 * further sites and hands it a bind check that answers at once and logs each call in m_checks. The
 * tests press the real buttons, found by object name or text, and read the outcome from
 * sitesPage(). The dialog for adding a site is answered through m_desktop, so its answer has to be
 * registered before the add button is clicked.
 */
#include "client/siteapi.h"
#include "settings/cssettingsdialog.h"
#include "settings/settingssite.h"
#include "settings/sitespage.h"
#include "support/fakedesktop.h"
#include "support/testmain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

Q_DECLARE_METATYPE(BoundSite)

namespace {
// Bind checks go nowhere: the dialog here only edits the site list.
class NoSite : public SettingsSite
{
public:
    // Never calls the callback. The checks counted in m_checks go through the function that open()
    // passes to setSites().
    void checkBinding(const QString &, const QString &, BindCheckDone) override {}
    void publishAgent(const AgentSettings &, const std::optional<QString> &) override {}
};

// The page titles in order; the list is empty if the dialog has no page list.
QStringList pageNames(const CSSettingsDialog &dialog)
{
    QStringList names;
    auto *pages = dialog.findChild<QListWidget *>(QStringLiteral("settingsPages"));
    for (int i = 0; pages && i < pages->count(); ++i)
        names.append(pages->item(i)->text());
    return names;
}

// The fields are, in order, address, agent name, short name and colour.
const BoundSite kFirst{QStringLiteral("https://shop-a.example.com"), QStringLiteral("kefu"), QStringLiteral("店铺A"),
                       QString()};
const BoundSite kB{QStringLiteral("https://shop-b.example.com"), QStringLiteral("kefu2"), QStringLiteral("店铺B"),
                   QStringLiteral("#67c23a")};
const BoundSite kC{QStringLiteral("https://shop-c.example.com"), QString(), QString(), QString()};
} // namespace

// The settings' site list: adding (with the bind check), editing and removing sites.
class TestSitesPage : public QObject
{
    Q_OBJECT
private slots:
    void oneSiteLooksAsBeforePlusAnEntry();
    void addingASite_data();
    void addingASite();
    void removingASite();

private:
    // The dialog over the first site and `more`; bind checks answer `ok` at once, as agent "kefu9".
    std::unique_ptr<CSSettingsDialog> open(const QList<BoundSite> &more, bool ok);

    FakeDesktop m_desktop;
    NoSite m_site;
    // One "address key" entry for each bind check, emptied by every open().
    QStringList m_checks;
};

std::unique_ptr<CSSettingsDialog> TestSitesPage::open(const QList<BoundSite> &more, bool ok)
{
    m_checks.clear();
    auto dialog = std::make_unique<CSSettingsDialog>(AgentSettings(), &m_site, nullptr, &m_desktop);
    // The lambda runs after open() has returned, so it takes `ok` by value. It calls done() before
    // returning, which lets a test read the save button right after clicking the check.
    dialog->setSites(kFirst, more,
                     [this, ok](const QString &url, const QString &key, SettingsSite::BindCheckDone done) {
                         m_checks.append(url + QLatin1Char(' ') + key);
                         BoundAgent agent;
                         agent.name = QStringLiteral("kefu9");
                         done(ok, ok ? QString() : QStringLiteral("Key 无效"), agent);
                     });
    return dialog;
}

void TestSitesPage::oneSiteLooksAsBeforePlusAnEntry()
{
    const auto dialog = open({}, true);
    QVERIFY(!pageNames(*dialog).contains(QStringLiteral("站点")));
    auto *add = dialog->findChild<QPushButton *>(QStringLiteral("addSiteButton"));
    QVERIFY(add);
    // isHidden() reads the button's own flag, which works although the dialog is not shown.
    QVERIFY(!add->isHidden());

    const auto two = open({kB}, true);
    // A second site brings the page, and the add button outside it gives way. The list counts the
    // first site too, hence two rows.
    QCOMPARE(pageNames(*two).count(QStringLiteral("站点")), 1);
    QVERIFY(two->findChild<QPushButton *>(QStringLiteral("addSiteButton"))->isHidden());
    QCOMPARE(two->findChild<QListWidget *>(QStringLiteral("siteList"))->count(), 2);
}

void TestSitesPage::addingASite_data()
{
    QTest::addColumn<bool>("binds");
    QTest::addColumn<bool>("checkFirst");
    QTest::newRow("bound after the check") << true << true;
    QTest::newRow("no save without a check") << true << false;
    QTest::newRow("key refused") << false << true;
}

void TestSitesPage::addingASite()
{
    QFETCH(bool, binds);
    QFETCH(bool, checkFirst);
    const auto dialog = open({}, binds);
    bool saveEnabled = false;
    m_desktop.answerDialog([&](QDialog &edit) {
        edit.findChild<QLineEdit *>(QStringLiteral("siteAddressEdit"))->setText(QStringLiteral("https://b.example"));
        edit.findChild<QLineEdit *>(QStringLiteral("siteKeyEdit"))->setText(QStringLiteral("key-b"));
        edit.findChild<QLineEdit *>(QStringLiteral("siteNameEdit"))->setText(QStringLiteral("店铺B"));
        auto *colours = edit.findChild<QComboBox *>(QStringLiteral("siteColourCombo"));
        colours->setCurrentIndex(3);
        if (checkFirst)
            edit.findChild<QPushButton *>(QStringLiteral("siteCheckButton"))->click();
        auto *save = edit.findChild<QPushButton *>(QStringLiteral("siteSaveButton"));
        // Read before the click, since a disabled button ignores click(): in the cases without a
        // good check nothing is saved.
        saveEnabled = save->isEnabled();
        save->click();
        // Save accepts the dialog itself when it may; in any other case the answer is Rejected, so
        // that the dialog still ends.
        return edit.result() == QDialog::Accepted ? int(QDialog::Accepted) : int(QDialog::Rejected);
    });
    dialog->findChild<QPushButton *>(QStringLiteral("addSiteButton"))->click();
    const bool added = binds && checkFirst;
    QCOMPARE(saveEnabled, added);
    QCOMPARE(m_checks, checkFirst ? QStringList{QStringLiteral("https://b.example key-b")} : QStringList());
    const SitesPage *page = dialog->sitesPage();
    QCOMPARE(pageNames(*dialog).contains(QStringLiteral("站点")), added);
    if (!added) {
        QVERIFY(page->sites().isEmpty());
        QVERIFY(page->newKeys().isEmpty());
        return;
    }
    // The agent name comes from the bind check and not from a field, and entry 3 of the colour box
    // is entry 3 of the palette.
    const BoundSite expected{QStringLiteral("https://b.example"), QStringLiteral("kefu9"), QStringLiteral("店铺B"),
                             siteColourPalette().at(3)};
    QCOMPARE(page->sites(), QList<BoundSite>{expected});
    QCOMPARE(page->newKeys().size(), 1);
    // The key is not part of BoundSite; newKeys() hands it out separately, as the second half of a
    // pair.
    QCOMPARE(page->newKeys().first().second, QStringLiteral("key-b"));
}

void TestSitesPage::removingASite()
{
    const auto dialog = open({kB, kC}, true);
    auto *list = dialog->findChild<QListWidget *>(QStringLiteral("siteList"));
    QPushButton *remove = nullptr;
    for (QPushButton *button : dialog->sitesPage()->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("移除"))
            remove = button;
    }
    QVERIFY(remove);
    // The first site is the binding page's own.
    list->setCurrentRow(0);
    QVERIFY(!remove->isEnabled());
    list->setCurrentRow(1);
    QVERIFY(remove->isEnabled());
    remove->click();
    // sites() leaves out the first site, while the list widget shows it: one site here, but two
    // rows.
    QCOMPARE(dialog->sitesPage()->sites(), QList<BoundSite>{kC});
    QCOMPARE(dialog->sitesPage()->removed(), QList<BoundSite>{kB});
    QCOMPARE(list->count(), 2);
    // The page stays while the dialog is open.
    list->setCurrentRow(1);
    // kC has moved up from row 2 to row 1, so the same row number now removes the other site.
    remove->click();
    QVERIFY(dialog->sitesPage()->sites().isEmpty());
    QCOMPARE(pageNames(*dialog).count(QStringLiteral("站点")), 1);
}

CS_TEST_MAIN(TestSitesPage)
#include "tst_sitespage.moc"

/*
 * Drives the settings dialog and the main window that opens it, from typed fields to saved
 * settings, requests at the site, the ini file and the credential store. Dialog tests copy the
 * shared config into the dialog, act on its widgets by object name, press Save or leave, and read
 * back what it returns; the site behind it is either a real client talking to a fake site or a
 * stub that holds its answers. Window tests let a fake desktop answer the modal dialog, or run it
 * for real. The config is one object shared by all tests, so it is put back to its defaults before
 * each of them.
 */
#include "client/csclient.h"
#include "config/agentsettings.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "media/avatars.h"
#include "media/sounds.h"
#include "platform/autostart.h"
#include "settings/cssettingsdialog.h"
#include "settings/settingssite.h"
#include "support/fakesite.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "system/credentialstore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QJsonObject>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <QWheelEvent>

// The dialog's site over a real client, as the window hands it: what it sends reaches the fake site.
struct ClientSite
{
    CsClient client;
    // Built from the address of the client, which is declared first and therefore outlives it. The
    // work status goes in as a function, so that the value can be read from the config when it is
    // needed and not fixed at construction.
    ClientSettingsSite site{&client, [] { return CsConfig::instance()->workStatus; }};
};

// A site inside the test: it holds each bind check until the test answers it, and keeps what was
// published.
class HeldSettingsSite : public SettingsSite
{
public:
    // One check the dialog has asked for. Calling done plays the site's answer, at a moment the
    // test chooses, even after the dialog is gone.
    struct Check
    {
        QString siteUrl;
        QString key;
        BindCheckDone done;
    };
    void checkBinding(const QString &siteUrl, const QString &key, BindCheckDone done) override
    {
        // Nothing is answered here, so the dialog stays in its checking state until a test calls
        // done itself.
        checks.append({siteUrl, key, std::move(done)});
    }
    void publishAgent(const AgentSettings &saved, const std::optional<QString> &greeting) override
    {
        published.append({saved, greeting});
    }
    QList<Check> checks;
    // The optional keeps a greeting that is not to be sent apart from one that is sent empty.
    QList<QPair<AgentSettings, std::optional<QString>>> published;
};

// The settings dialog over the values the window hands it, and the window's settings entry
// against a real config.ini and an in-memory credential store.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void siteAddress_data();
    void siteAddress();
    void loadsStoredValues();
    void laterSectionsHavePagesOfTheirOwn_data();
    void laterSectionsHavePagesOfTheirOwn();
    void fieldsShareOneLookAndColumn();
    void wheelOverAnUnfocusedFieldChangesNothing_data();
    void wheelOverAnUnfocusedFieldChangesNothing();
    void unknownSoundSelectsTheFirst();
    void emptySoftwareName_data();
    void emptySoftwareName();
    void editingTheNameOnlyKeepsTheAgent();
    void avatarKey_data();
    void avatarKey();
    void drag_data();
    void drag();
    void closeWithoutSaving_data();
    void closeWithoutSaving();

    void bindCheckSucceeds_data();
    void bindCheckSucceeds();
    void bindCheckFails_data();
    void bindCheckFails();
    void bindCheckKeepsTheUploadLimit_data();
    void bindCheckKeepsTheUploadLimit();
    void emptyAddressOrKey_data();
    void emptyAddressOrKey();
    void unboundSaveSendsNothing();
    void autostartEntryFollowsTheOption();
    void boundSaveSendsStatusAndProfile_data();
    void boundSaveSendsStatusAndProfile();
    void saveKeepsTheSitesGreeting_data();
    void saveKeepsTheSitesGreeting();
    void completionAfterCloseIsIgnored_data();
    void completionAfterCloseIsIgnored();

    void unboundStartOpensTheDialogOnce();
    void acceptedUnboundOnlyRetitles();
    void settingsEntryShowsAndStoresEveryField_data();
    void settingsEntryShowsAndStoresEveryField();
    void acceptWhileBoundReloadsAndPollsFromZero();
    void freshInstallationBindsEndToEnd();

private:
    QString path() const { return CsConfig::instance()->filePath(); }
    // What the window hands the dialog.
    static AgentSettings stored() { return agentSettings(*CsConfig::instance()); }
    // QSettings can be neither copied nor moved; returning the temporary directly works because
    // C++17 builds it in the caller's place.
    QSettings file() const { return QSettings(path(), QSettings::IniFormat); }
    // Finds a child by type and object name. A missing one ends the run through qFatal, so callers
    // use the result without a null check; renaming a widget in the dialog shows up here.
    template <typename T> static T *field(QWidget &dialog, const char *name)
    {
        T *w = dialog.findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    static QPushButton *saveButton(QWidget &d) { return field<QPushButton>(d, "primaryBtn"); }
    // The object name may be shared by several buttons, so the caption decides. qFatal does not
    // return, which is why nothing follows it.
    static QPushButton *testButton(QWidget &d)
    {
        for (auto *b : d.findChildren<QPushButton *>(QStringLiteral("ghostBtn")))
            if (b->text() == QStringLiteral("检测绑定"))
                return b;
        qFatal("no test button");
    }
    // The data of a successful bind check with its three agent fields. The upload limit and the
    // greeting are left out on purpose: tests that need them insert them, since their absence is a
    // case of its own.
    static QJsonObject bindData(const QString &name, const QString &nickname, const QString &avatar)
    {
        return {{QStringLiteral("agent_name"), name},
                {QStringLiteral("agent_nickname"), nickname},
                {QStringLiteral("agent_avatar"), avatar}};
    }

    // Handed out by address as the global credential store, so it has to live as long as the tests
    // do; a member of the test object does.
    MemoryCredentialStore m_store;
    HeldSettingsSite m_site;
};

void TestSettings::initTestCase()
{
    // Makes the pointer type known to the meta-object system, so that signals carrying a reply can
    // be queued or recorded by a spy.
    qRegisterMetaType<QNetworkReply *>();
    setCredentialStore(&m_store);
}

// Runs before each test and before each data row, so no row sees what an earlier one stored, held
// or published.
void TestSettings::init()
{
    // The workbench fixture brings its own store; the dialog tests read this one.
    setCredentialStore(&m_store);
    m_store.entries.clear();
    m_site.checks.clear();
    m_site.published.clear();
    // The file has to go before load(), which would otherwise read the previous test's settings
    // back into the shared config. With no file there, the config returns to its defaults.
    QFile::remove(path());
    CsConfig::instance()->load();
}

// With nothing stored the field suggests a local address; a stored one is shown as it is, its
// trailing slash included.
void TestSettings::siteAddress_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none stored") << QString() << QStringLiteral("http://127.0.0.1:8765");
    QTest::newRow("one stored") << QStringLiteral("https://shop.example.com/")
                                << QStringLiteral("https://shop.example.com/");
}

void TestSettings::siteAddress()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    AgentSettings settings;
    settings.siteUrl = stored;
    CSSettingsDialog d(settings, &m_site);
    QCOMPARE(field<QLineEdit>(d, "siteEdit")->text(), shown);
}

// Sets the shared config, takes the copy the window would hand over, and compares each widget with
// it. The status has to start as not checked, whatever key is stored.
void TestSettings::loadsStoredValues()
{
    CsConfig *c = CsConfig::instance();
    c->companyName = QStringLiteral("星河科技");
    c->agentKey = QStringLiteral("secret-key");
    c->nickname = QStringLiteral("小星");
    c->greeting = QStringLiteral("您好");
    c->soundEnabled = false;
    c->sound = QStringLiteral("bell.wav");
    CSSettingsDialog d(stored(), &m_site);

    QCOMPARE(field<QLineEdit>(d, "companyEdit")->text(), QStringLiteral("星河科技"));
    auto *key = field<QLineEdit>(d, "keyEdit");
    QCOMPARE(key->text(), QStringLiteral("secret-key"));
    QCOMPARE(key->echoMode(), QLineEdit::PasswordEchoOnEdit);
    // This echo mode shows characters only while they are being typed, so an untouched field
    // displays a mask while text() still returns the key.
    QVERIFY(key->displayText() != key->text());
    QCOMPARE(field<QLineEdit>(d, "nicknameEdit")->text(), QStringLiteral("小星"));
    QCOMPARE(field<QPlainTextEdit>(d, "greetingEdit")->toPlainText(), QStringLiteral("您好"));
    QCOMPARE(field<QCheckBox>(d, "soundCheck")->isChecked(), false);

    auto *combo = field<QComboBox>(d, "soundCombo");
    const auto choices = soundChoices();
    QCOMPARE(combo->count(), choices.size());
    // The item's data is the key that gets stored and its text the label the agent sees; both
    // follow the order of soundChoices().
    for (int i = 0; i < choices.size(); ++i) {
        QCOMPARE(combo->itemData(i).toString(), choices.at(i).first);
        QCOMPARE(combo->itemText(i), choices.at(i).second);
    }
    QCOMPARE(combo->currentData().toString(), QStringLiteral("bell.wav"));

    auto *status = field<QLabel>(d, "bindStatus");
    QCOMPARE(status->text(), QStringLiteral("未检测"));
    QVERIFY(status->styleSheet().contains(QLatin1String("color:#999999")));
    // Filling the software name at load is not an edit.
    QVERIFY(!saveButton(d)->isEnabled());
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QCOMPARE(d.size(), QSize(560, 620));
    // The card leaves a margin of 12 on each side of the window: 560 - 24 = 536 wide and 620 - 24
    // = 596 high.
    QCOMPARE(d.findChild<QFrame *>(QStringLiteral("settingsCard"))->geometry(), QRect(12, 12, 536, 596));
}

// Each row gives the caption of a page and the fields that have to be visible once it is chosen.
// Captions are matched as text, so renaming a page means changing them here and in the full list
// in the test.
void TestSettings::laterSectionsHavePagesOfTheirOwn_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("binding") << QStringLiteral("绑定")
                             << QStringList{QStringLiteral("companyEdit"), QStringLiteral("siteEdit"),
                                            QStringLiteral("keyEdit"), QStringLiteral("greetingEdit")};
    QTest::newRow("alerts") << QStringLiteral("提醒")
                            << QStringList{QStringLiteral("soundCheck"), QStringLiteral("alertRepeatSpin"),
                                           QStringLiteral("autoAwaySpin")};
    QTest::newRow("session list") << QStringLiteral("会话列表")
                                  << QStringList{QStringLiteral("orderCombo"), QStringLiteral("waitUrgentSpin")};
    QTest::newRow("keys") << QStringLiteral("快捷键")
                          << QStringList{QStringLiteral("sendModeCombo"), QStringLiteral("hotkeyEdit")};
    QTest::newRow("start") << QStringLiteral("启动") << QStringList{QStringLiteral("autostartCheck")};
}

// The card stays one screen: each later section on a page of its own, the binding on the first.
void TestSettings::laterSectionsHavePagesOfTheirOwn()
{
    QFETCH(QString, page);
    QFETCH(QStringList, fields);
    CSSettingsDialog d(stored(), &m_site);
    d.show();
    // isVisible() holds only when all ancestors are shown as well, so the dialog has to be on
    // screen before any page can be judged.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *pages = field<QListWidget>(d, "settingsPages");
    QVERIFY(pages);
    QStringList names;
    for (int i = 0; i < pages->count(); ++i)
        names << pages->item(i)->text();
    QCOMPARE(names, (QStringList{QStringLiteral("绑定"), QStringLiteral("提醒"), QStringLiteral("会话列表"),
                                 QStringLiteral("快捷键"), QStringLiteral("快捷回复"), QStringLiteral("启动")}));
    // The binding is what the card opens with.
    QCOMPARE(pages->currentRow(), 0);
    QVERIFY(field<QLineEdit>(d, "siteEdit")->isVisible());
    // The caption is turned into its row through the list just verified, so that the data rows
    // need no page numbers.
    pages->setCurrentRow(names.indexOf(page));
    for (const QString &name : fields)
        QVERIFY2(d.findChild<QWidget *>(name)->isVisible(), qPrintable(name));
    // Nothing of another page shows beside it.
    const QStringList others{QStringLiteral("siteEdit"), QStringLiteral("orderCombo"),
                             QStringLiteral("autostartCheck")};
    // Three fields, each from a different page, serve as samples; the one that belongs to the
    // chosen page is skipped.
    for (const QString &name : others) {
        if (!fields.contains(name))
            QVERIFY2(!d.findChild<QWidget *>(name)->isVisible(), qPrintable(name));
    }
    // Changing the page must not resize the window.
    QCOMPARE(d.size(), QSize(560, 620));
}

// Spin boxes as tall and round as the other fields, and every form's fields on one column.
void TestSettings::fieldsShareOneLookAndColumn()
{
    CSSettingsDialog d(stored(), &m_site);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *pages = field<QListWidget>(d, "settingsPages");
    QSet<int> columns;
    // Starts at 1, which leaves out the binding page.
    for (int row = 1; row < pages->count(); ++row) {
        pages->setCurrentRow(row);
        for (QWidget *w : d.findChildren<QWidget *>()) {
            auto *spin = qobject_cast<QSpinBox *>(w);
            // Considers spin boxes and combo boxes on the current page only. Those on other pages
            // are hidden, and their geometry need not be laid out yet.
            if ((!spin && !qobject_cast<QComboBox *>(w)) || !w->isVisible())
                continue;
            QCOMPARE(w->height(), 40);
            if (spin)
                QCOMPARE(spin->buttonSymbols(), QAbstractSpinBox::NoButtons);
            // Where it starts, within the card.
            columns.insert(w->mapTo(&d, QPoint(0, 0)).x());
        }
    }
    // One entry means that every field met above starts at the same x. It also fails when the loop
    // found no field at all, as the set would then be empty.
    QCOMPARE(columns.size(), 1);
    // The styling has to sit on the card and not on the dialog itself.
    QVERIFY(d.styleSheet().isEmpty());
    const QString card = d.findChild<QFrame *>(QStringLiteral("settingsCard"))->styleSheet();
    QVERIFY(card.contains(QStringLiteral("QSpinBox{")) && card.contains(QStringLiteral("border-radius:6px")));
    QVERIFY(card.contains(QStringLiteral("QSpinBox:focus{border-color:#07c160;}")));
}

// Two combo boxes and two spin boxes; the test reads its target as one or the other, so a row
// naming a widget of another type would not fit it.
void TestSettings::wheelOverAnUnfocusedFieldChangesNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("session order") << QStringLiteral("orderCombo");
    QTest::newRow("orange after") << QStringLiteral("waitWarnSpin");
    QTest::newRow("send key") << QStringLiteral("sendModeCombo");
    QTest::newRow("away after") << QStringLiteral("autoAwaySpin");
}

// A wheel turned to scroll the card must not change a field it passes over; once the field has
// the keyboard, the wheel is the agent's way to change it.
void TestSettings::wheelOverAnUnfocusedFieldChangesNothing()
{
    QFETCH(QString, name);
    CSSettingsDialog d(stored(), &m_site);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *target = d.findChild<QWidget *>(name);
    auto *pages = d.findChild<QListWidget *>(QStringLiteral("settingsPages"));
    // The data rows do not say which page a field is on, so pages are turned until the field
    // shows. The check after the loop catches one that no page shows.
    for (int row = 0; pages && row < pages->count() && !target->isVisible(); ++row)
        pages->setCurrentRow(row);
    QVERIFY(target->isVisible());
    // Gives a number for either kind of field: the index of a combo box or the value of a spin
    // box. What is not a combo box is taken for a spin box without a check.
    const auto value = [target] {
        if (auto *combo = qobject_cast<QComboBox *>(target))
            return combo->currentIndex();
        return static_cast<QSpinBox *>(target)->value();
    };
    // Sends one notch, 120 in Qt's units, straight to the field at its centre. A negative delta
    // turns down, which is the next entry of a combo box or a lower value of a spin box.
    const auto turn = [target](int delta) {
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        QWheelEvent wheel(at, QPointF(target->mapToGlobal(at.toPoint())), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    };
    // The dialog itself takes the focus first, because a field that got it when the window opened
    // would be entitled to react to the wheel.
    d.setFocus();
    const int before = value();
    // Three turns, so that opposite ones do not cancel out: a combo box at index 0 that reacted
    // would go to 1, back to 0 and end at 1.
    turn(-120);
    turn(120);
    turn(-120);
    QCOMPARE(value(), before);
    // The turns must not have given the field the keyboard either, or the next notch would change
    // it after all.
    QVERIFY(!target->hasFocus());

    target->setFocus();
    QTRY_VERIFY(target->hasFocus());
    // The direction has to leave room for a change. At 0 a combo box has no entry above it, so the
    // turn goes down; from any other value it goes up.
    turn(before == 0 ? -120 : 120);
    QVERIFY(value() != before);
}

// A stored sound that is not among the choices leaves the combo box on the first one, and saving
// then stores that choice in place of the unknown name.
void TestSettings::unknownSoundSelectsTheFirst()
{
    CsConfig::instance()->sound = QStringLiteral("none");
    CSSettingsDialog d(stored(), &m_site);
    auto *combo = field<QComboBox>(d, "soundCombo");
    QCOMPARE(combo->currentIndex(), 0);
    // Editing the name is what enables Save; the dialog opened with nothing changed and the button
    // disabled.
    field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("Acme"));
    saveButton(d)->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(d.settings().sound, QStringLiteral("ding.wav"));
}

// Both rows have to end at the default name, so a name made only of blanks counts as empty. The
// stored name must not come back either.
void TestSettings::emptySoftwareName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("cleared") << QString();
    QTest::newRow("blanks") << QStringLiteral("   ");
}

void TestSettings::emptySoftwareName()
{
    QFETCH(QString, typed);
    CsConfig::instance()->companyName = QStringLiteral("星河科技");
    CSSettingsDialog d(stored(), &m_site);
    field<QLineEdit>(d, "companyEdit")->setText(typed);
    saveButton(d)->click();
    QCOMPARE(d.settings().companyName, QStringLiteral("Korvanesti"));
}

// Saves without a bind check, so what belongs to the binding has to come through: key, agent name
// and avatar unchanged, the address without its blanks. The empty nickname is the exception and is
// filled from the agent name.
void TestSettings::editingTheNameOnlyKeepsTheAgent()
{
    CsConfig *c = CsConfig::instance();
    // Blanks around the address are meant to be there: the saved settings have to carry it without
    // them.
    c->siteUrl = QStringLiteral(" http://127.0.0.1:1 ");
    c->agentKey = QStringLiteral("k-1");
    c->agentName = QStringLiteral("王小明");
    // Empty on purpose, so that saving has to fall back on the agent name.
    c->nickname.clear();
    c->avatar = QStringLiteral("female/12.gif");
    CSSettingsDialog d(stored(), &m_site);
    QVERIFY(!saveButton(d)->isEnabled());
    field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
    QVERIFY(saveButton(d)->isEnabled());
    saveButton(d)->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));

    const AgentSettings &saved = d.settings();
    QCOMPARE(saved.companyName, QStringLiteral("星河"));
    QCOMPARE(saved.siteUrl, QStringLiteral("http://127.0.0.1:1"));
    QCOMPARE(saved.agentKey, QStringLiteral("k-1"));
    QCOMPARE(saved.agentName, QStringLiteral("王小明"));
    QCOMPARE(saved.nickname, QStringLiteral("王小明"));
    QCOMPARE(saved.avatar, QStringLiteral("female/12.gif"));
    QCOMPARE(saved.bound, false);
    // Not bound, so saving must not ask the site to publish anything.
    QVERIFY(m_site.published.isEmpty());
}

// The key is what follows the last cs_avatar folder in the address, and it counts only when it has
// a folder of its own. In the second row the first marker would give x/cs_avatar/male/70.gif, the
// last one gives male/70.gif; a bare 05.gif gives an empty key, as does an address without the
// marker or with it in capitals.
void TestSettings::avatarKey_data()
{
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<QString>("key");
    QTest::newRow("address") << QStringLiteral("https://shop.example/static/cs_avatar/female/05.gif")
                             << QStringLiteral("female/05.gif");
    QTest::newRow("last marker wins") << QStringLiteral("/cs_avatar/x/cs_avatar/male/70.gif")
                                      << QStringLiteral("male/70.gif");
    QTest::newRow("name without slash") << QStringLiteral("/static/cs_avatar/05.gif") << QString();
    QTest::newRow("no marker") << QStringLiteral("female/05.gif") << QString();
    QTest::newRow("marker case differs") << QStringLiteral("/CS_AVATAR/female/05.gif") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestSettings::avatarKey()
{
    QFETCH(QString, avatar);
    QFETCH(QString, key);
    QCOMPARE(avatarKeyFromBindAvatar(avatar), key);
}

// The point is in the target's own coordinates; moves says whether a press there may drag the
// window. The title bar drags right up to its corner, while the areas below it do not.
void TestSettings::drag_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<bool>("moves");
    QTest::newRow("title bar") << QStringLiteral("titleBar") << QPoint(200, 28) << true;
    QTest::newRow("title bar's left edge") << QStringLiteral("titleBar") << QPoint(0, 0) << true;
    QTest::newRow("hint box below") << QStringLiteral("hintBox") << QPoint(20, 10) << false;
    QTest::newRow("footer") << QStringLiteral("footer") << QPoint(20, 20) << false;
}

// Plays a press, three moves, a release and one more move as synthetic events, so that it depends
// neither on the real pointer nor on the window system's own dragging.
void TestSettings::drag()
{
    QFETCH(QString, target);
    QFETCH(QPoint, at);
    QFETCH(bool, moves);
    CSSettingsDialog d(stored(), &m_site);
    d.move(300, 200);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // Read back after the window is exposed instead of taken as 300, 200, because the window
    // system may place it elsewhere.
    const QPoint start = d.pos();
    auto *w = d.findChild<QWidget *>(target);
    QVERIFY(w);

    // Sent to the widget under the pointer; what it ignores reaches the dialog, as a real press would.
    const QPoint pressGlobal = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, pressGlobal, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    const QPoint delta(37, -21);
    for (int step = 1; step <= 3; ++step) {
        const QPoint g = pressGlobal + delta * step;
        // The global position advances by a fixed step, while the local one is worked out anew
        // each time, since the dialog may have moved under the pointer in the step before.
        QMouseEvent move(QEvent::MouseMove, d.mapFromGlobal(g), g, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&d, &move);
    }
    const QPoint endGlobal = pressGlobal + delta * 3;
    QMouseEvent release(QEvent::MouseButtonRelease, d.mapFromGlobal(endGlobal), endGlobal, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&d, &release);
    // Three steps of (37, -21) make (111, -63). The dialog has to have followed the pointer
    // exactly, without drifting by the offset of the press inside the title bar.
    QCOMPARE(d.pos(), moves ? start + delta * 3 : start);

    // After the release the pointer moves freely again.
    const QPoint later = endGlobal + QPoint(50, 50);
    // The event still reports the left button as held down, so the button state cannot stop the
    // drag; only the dialog's own note of the release keeps it in place.
    QMouseEvent hover(QEvent::MouseMove, d.mapFromGlobal(later), later, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &hover);
    QCOMPARE(d.pos(), moves ? start + delta * 3 : start);
}

// The text is the caption of the button to press; the empty one stands for the Escape key.
void TestSettings::closeWithoutSaving_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel button") << QStringLiteral("取消");
    QTest::newRow("close button") << QStringLiteral("×");
    QTest::newRow("escape") << QString();
}

void TestSettings::closeWithoutSaving()
{
    QFETCH(QString, how);
    CSSettingsDialog d(stored(), &m_site);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // Gives the dialog something to lose: the edited name must appear neither in the returned
    // settings nor in the file.
    field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
    if (how.isEmpty()) {
        QTest::keyClick(&d, Qt::Key_Escape);
    } else {
        QPushButton *button = nullptr;
        // Looked up by caption among all the dialog's buttons, so the same loop serves both cases;
        // an unknown caption leaves the pointer null and fails the check below.
        for (auto *b : d.findChildren<QPushButton *>())
            if (b->text() == how)
                button = b;
        QVERIFY(button);
        button->click();
    }
    QVERIFY(!d.isVisible());
    QCOMPARE(d.result(), int(QDialog::Rejected));
    // What it hands back is what it was handed.
    QCOMPARE(d.settings().companyName, QStringLiteral("Korvanesti"));
    // init() removed the file, so its absence here shows that nothing was written on the way out.
    QVERIFY(!QFile::exists(path()));
}

// The last two columns are what ends up saved. The stored avatar is male/03.gif in every row, so a
// result of stored means that the site's avatar was not taken over.
void TestSettings::bindCheckSucceeds_data()
{
    QTest::addColumn<QString>("typedNickname");
    QTest::addColumn<QString>("siteNickname");
    QTest::addColumn<QString>("siteAvatar");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("avatar");
    const QString stored = QStringLiteral("male/03.gif");
    QTest::newRow("nickname into an empty field, avatar from its address")
        << QString() << QStringLiteral("小美") << QStringLiteral("https://shop.example/static/cs_avatar/female/05.gif")
        << QStringLiteral("小美") << QStringLiteral("female/05.gif");
    // A nickname the agent has typed wins over the site's, and an empty avatar in the reply leaves
    // the stored one alone.
    QTest::newRow("typed nickname kept") << QStringLiteral("阿星") << QStringLiteral("小美") << QString()
                                         << QStringLiteral("阿星") << stored;
    // With no nickname typed or reported, the agent name is saved as the nickname, its markup
    // characters included.
    QTest::newRow("avatar name without slash left alone")
        << QString() << QString() << QStringLiteral("https://shop.example/cs_avatar/05.gif")
        << QStringLiteral("<b>王</b>小明") << stored;
    QTest::newRow("plain avatar key left alone")
        << QString() << QString() << QStringLiteral("female/07.gif") << QStringLiteral("<b>王</b>小明") << stored;
}

// Follows a successful check from the click to the saved settings: what is sent, what the dialog
// shows while waiting, which fields the answer fills and what Save then returns.
void TestSettings::bindCheckSucceeds()
{
    QFETCH(QString, typedNickname);
    QFETCH(QString, siteNickname);
    QFETCH(QString, siteAvatar);
    QFETCH(QString, nickname);
    QFETCH(QString, avatar);
    FakeSite site;
    // Markup in the name must reach the screen as the characters themselves.
    const QString agentName = QStringLiteral("<b>王</b>小明");
    site.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindData(agentName, siteNickname, siteAvatar)));
    CsConfig::instance()->avatar = QStringLiteral("male/03.gif");
    ClientSite wire;
    CSSettingsDialog d(stored(), &wire.site);
    // The blanks around address and key have to be gone both in the request and in the saved
    // settings.
    field<QLineEdit>(d, "siteEdit")->setText(QStringLiteral("  ") + site.url() + QStringLiteral(" "));
    field<QLineEdit>(d, "keyEdit")->setText(QStringLiteral(" key-7 "));
    field<QLineEdit>(d, "nicknameEdit")->setText(typedNickname);
    testButton(d)->click();
    auto *status = field<QLabel>(d, "bindStatus");
    // Read straight after the click, before the event loop can deliver the answer: the waiting
    // text is up and Save is locked.
    QCOMPARE(status->text(), QStringLiteral("检测中…"));
    QVERIFY(!saveButton(d)->isEnabled());

    QTRY_COMPARE(status->text(), QStringLiteral("绑定成功：") + agentName);
    QCOMPARE(status->textFormat(), Qt::PlainText);
    QVERIFY(status->styleSheet().contains(QLatin1String("color:#2e9e4f")));
    QVERIFY(saveButton(d)->isEnabled());
    QVERIFY(d.isBound());
    // An empty field takes the site's nickname even when that is empty too. The fallback to the
    // agent name comes later, in the saved settings, and does not show in the field.
    QCOMPARE(field<QLineEdit>(d, "nicknameEdit")->text(), typedNickname.isEmpty() ? siteNickname : typedNickname);
    const FakeRequest r = site.lastRequest(QStringLiteral("bind_check"));
    // The address only decides where the request goes; the form itself carries the action and the
    // key and nothing else.
    QCOMPARE(r.formNames(), fieldNames({"action", "key"}));
    QCOMPARE(r.formValue(QStringLiteral("key")), QStringLiteral("key-7"));

    saveButton(d)->click();
    const AgentSettings &saved = d.settings();
    QCOMPARE(saved.bound, true);
    QCOMPARE(saved.siteUrl, site.url());
    QCOMPARE(saved.agentKey, QStringLiteral("key-7"));
    QCOMPARE(saved.agentName, agentName);
    QCOMPARE(saved.nickname, nickname);
    QCOMPARE(saved.avatar, avatar);
}

// told is what the reply carries as max_upload, check says whether a bind check is run at all, and
// kept is the limit the saved settings must hold.
void TestSettings::bindCheckKeepsTheUploadLimit_data()
{
    QTest::addColumn<qint64>("storedLimit");
    QTest::addColumn<QJsonValue>("told");
    QTest::addColumn<bool>("check");
    QTest::addColumn<qint64>("kept");
    QTest::newRow("the site tells it") << qint64(0) << QJsonValue(10485760) << true << qint64(10485760);
    // The limit may arrive as a string of digits; "2048" has to end as the number 2048.
    QTest::newRow("told as a string") << qint64(0) << QJsonValue(QStringLiteral("2048")) << true << qint64(2048);
    // A default QJsonValue is null and not undefined, so the reply carries the field as null. The
    // check then replaces the stored 4096 with 0 instead of keeping a limit the site no longer
    // confirms.
    QTest::newRow("a site that does not tell it") << qint64(4096) << QJsonValue() << true << qint64(0);
    // Without a check the reply is never asked for, so its 1 plays no part and the stored 4096
    // stays.
    QTest::newRow("saved without a new check") << qint64(4096) << QJsonValue(1) << false << qint64(4096);
}

void TestSettings::bindCheckKeepsTheUploadLimit()
{
    QFETCH(qint64, storedLimit);
    QFETCH(QJsonValue, told);
    QFETCH(bool, check);
    QFETCH(qint64, kept);
    CsConfig::instance()->maxUpload = storedLimit;
    FakeSite site;
    QJsonObject data = bindData(QStringLiteral("kefu"), QString(), QString());
    if (!told.isUndefined())
        data.insert(QStringLiteral("max_upload"), told);
    site.setReply(QStringLiteral("bind_check"), FakeReply::ok(data));
    ClientSite wire;
    CSSettingsDialog d(stored(), &wire.site);
    field<QLineEdit>(d, "siteEdit")->setText(site.url());
    field<QLineEdit>(d, "keyEdit")->setText(QStringLiteral("key-7"));
    if (check) {
        testButton(d)->click();
        // The click locks Save, so its coming back is the sign that the answer has arrived.
        QTRY_VERIFY(saveButton(d)->isEnabled());
    } else {
        // With no check run, an edited name is what makes saving possible.
        field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
    }
    saveButton(d)->click();
    QCOMPARE(d.settings().maxUpload, kept);
}

// The rows differ in what a failed check has to undo: nothing, a binding stored earlier, or a Save
// button that an edit had already enabled.
void TestSettings::bindCheckFails_data()
{
    QTest::addColumn<bool>("storedBound");
    QTest::addColumn<bool>("editNameFirst");
    QTest::newRow("never bound") << false << false;
    QTest::newRow("bound before") << true << false;
    QTest::newRow("after editing the name") << false << true;
}

void TestSettings::bindCheckFails()
{
    QFETCH(bool, storedBound);
    QFETCH(bool, editNameFirst);
    FakeSite site;
    // Markup in the site's message has to reach the label as plain characters, which the text
    // format checked below ensures.
    const QString msg = QStringLiteral("Key 无效 <i>请重新生成</i>");
    site.setReply(QStringLiteral("bind_check"), FakeReply::fail(403, msg));
    CsConfig *c = CsConfig::instance();
    c->bound = storedBound;
    c->siteUrl = site.url();
    c->agentKey = QStringLiteral("old-key");
    ClientSite wire;
    CSSettingsDialog d(stored(), &wire.site);
    QCOMPARE(d.isBound(), storedBound);
    if (editNameFirst) {
        field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
        QVERIFY(saveButton(d)->isEnabled());
    }
    testButton(d)->click();
    auto *status = field<QLabel>(d, "bindStatus");
    QTRY_COMPARE(status->text(), QStringLiteral("绑定失败：") + msg);
    QCOMPARE(status->textFormat(), Qt::PlainText);
    QVERIFY(status->styleSheet().contains(QLatin1String("color:#e53935")));
    // A failure locks Save even when the edited name had enabled it, so a key the site refused
    // cannot be saved from here.
    QVERIFY(!saveButton(d)->isEnabled());
    // The binding the dialog started with is dropped as well: for the second row isBound() goes
    // from true to false.
    QVERIFY(!d.isBound());
    QCOMPARE(site.lastRequest(QStringLiteral("bind_check")).formValue(QStringLiteral("key")),
             QStringLiteral("old-key"));
}

// The fake site's address is known only at run time, so the word site stands for it in the table
// and the test puts the real one in. The other rows check that blanks, a tab among them, count as
// empty.
void TestSettings::emptyAddressOrKey_data()
{
    QTest::addColumn<QString>("siteText");
    QTest::addColumn<QString>("key");
    QTest::newRow("empty address") << QString() << QStringLiteral("k");
    QTest::newRow("address of blanks") << QStringLiteral("   ") << QStringLiteral("k");
    QTest::newRow("empty key") << QStringLiteral("site") << QString();
    QTest::newRow("key of blanks") << QStringLiteral("site") << QStringLiteral("  \t ");
}

void TestSettings::emptyAddressOrKey()
{
    QFETCH(QString, siteText);
    QFETCH(QString, key);
    FakeSite site;
    site.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindData(QStringLiteral("王"), {}, {})));
    CsConfig::instance()->siteUrl = site.url();
    ClientSite wire;
    // Points the client at the fake site from the start, so that a request sent in spite of the
    // empty field would arrive there and be counted.
    wire.client.setSiteUrl(site.url());
    CSSettingsDialog d(stored(), &wire.site);
    auto *siteEdit = field<QLineEdit>(d, "siteEdit");
    auto *keyEdit = field<QLineEdit>(d, "keyEdit");
    siteEdit->setText(siteText == QLatin1String("site") ? site.url() : siteText);
    keyEdit->setText(key);
    // Enables Save before the check is tried. An incomplete check only asks for the missing values
    // and has to leave the button as it was, unlike a failed one.
    field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
    testButton(d)->click();
    auto *status = field<QLabel>(d, "bindStatus");
    QCOMPARE(status->text(), QStringLiteral("请填写网站地址和 Key"));
    QVERIFY(status->styleSheet().contains(QLatin1String("color:#999999")));
    QVERIFY(saveButton(d)->isEnabled());

    // The next complete check is the first request the site sees.
    siteEdit->setText(site.url());
    keyEdit->setText(QStringLiteral("k"));
    testButton(d)->click();
    QVERIFY(site.waitForAction(QStringLiteral("bind_check")));
    QCOMPARE(site.requestCount(), 1);
}

// Saving while unbound must keep the settings to the dialog's caller and tell the site nothing.
// Proving that something was not sent needs a marker: a request issued afterwards through the same
// client has to be the first to arrive.
void TestSettings::unboundSaveSendsNothing()
{
    FakeSite site;
    CsConfig *c = CsConfig::instance();
    c->bound = false;
    c->siteUrl = site.url();
    c->agentKey = QStringLiteral("k");
    ClientSite wire;
    wire.client.setSiteUrl(site.url());
    CSSettingsDialog d(stored(), &wire.site);
    field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
    saveButton(d)->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(d.settings().bound, false);

    // A request sent after the save is the first the site sees.
    wire.client.bindCheck(QStringLiteral("k"), [](bool, const QString &, const BoundAgent &) {});
    QVERIFY(site.waitForRequests(1));
    QCOMPARE(site.requests().first().action, QStringLiteral("bind_check"));
    // Leaves a short while for a late request from the save to turn up behind the marker.
    QVERIFY(!site.waitForRequests(2, 300));
}

// Takes the option through on, off and cancel, and looks each time at the entry on disk. Each
// dialog lives in its own scope, so it is gone before the entry is read and the next one starts
// from what is stored.
void TestSettings::autostartEntryFollowsTheOption()
{
#ifdef Q_OS_WIN
    QSKIP("the Windows entry is the user's own Run key, which no test mode moves aside");
#endif
    const QString entry = Autostart::entryPath();
    // An entry left behind by an earlier run would make the first dialog open with the option
    // ticked.
    QFile::remove(entry);
    FakeSite site;
    CsConfig *c = CsConfig::instance();
    c->bound = false;
    c->siteUrl = site.url();
    c->agentKey = QStringLiteral("k");
    ClientSite wire;
    wire.client.setSiteUrl(site.url());
    {
        CSSettingsDialog d(stored(), &wire.site);
        auto *check = field<QCheckBox>(d, "autostartCheck");
        QVERIFY(!check->isChecked());
        check->setChecked(true);
        saveButton(d)->click();
    }
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    // The program path has to be in quotes, so that one with blanks in it stays a single argument,
    // and --minimized has to be the last thing on its line.
    QVERIFY2(
        text.contains(QLatin1Char('"') + QCoreApplication::applicationFilePath() + QStringLiteral("\" --minimized\n")),
        qPrintable(text));
    QVERIFY(text.startsWith(QLatin1String("[Desktop Entry]\nType=Application\n")));
    {
        CSSettingsDialog d(stored(), &wire.site);
        auto *check = field<QCheckBox>(d, "autostartCheck");
        QVERIFY(check->isChecked());
        check->setChecked(false);
        saveButton(d)->click();
    }
    QVERIFY(!QFile::exists(entry));
    // Cancelling leaves the entry as it was.
    QVERIFY(Autostart::setEnabled(true));
    {
        CSSettingsDialog d(stored(), &wire.site);
        // Unticked but then rejected: an entry may change only on saving, so the one just written
        // has to survive.
        field<QCheckBox>(d, "autostartCheck")->setChecked(false);
        d.reject();
    }
    QVERIFY(QFile::exists(entry));
    // Tidies up, so that the test leaves no start entry behind for the account running it.
    QVERIFY(Autostart::setEnabled(false));
}

// Saving reports to the site whenever the dialog counts as bound, whether through a check just
// made or through the binding it was handed.
void TestSettings::boundSaveSendsStatusAndProfile_data()
{
    QTest::addColumn<bool>("checkFirst");
    QTest::newRow("after a check") << true;
    QTest::newRow("bound already, name edited") << false;
}

void TestSettings::boundSaveSendsStatusAndProfile()
{
    QFETCH(bool, checkFirst);
    FakeSite site;
    site.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindData(QStringLiteral("王小明"), QStringLiteral("小王"),
                                                                       QStringLiteral("/cs_avatar/female/05.gif"))));
    // The dialog must not wait for these.
    site.setReply(QStringLiteral("agent_status"), FakeReply::hanging());
    CsConfig *c = CsConfig::instance();
    // The dialog starts unbound when a check follows, so in that row the binding can only come
    // from the check.
    c->bound = !checkFirst;
    c->agentKey = QStringLiteral("k-9");
    c->siteUrl = site.url();
    c->workStatus = 2;
    c->nickname = QStringLiteral("小王");
    c->avatar = QStringLiteral("female/05.gif");
    ClientSite wire;
    // The client starts at an address other than the stored one. The reports reach the fake site
    // only if the dialog's site turns the client to the address being saved.
    wire.client.setSiteUrl(QStringLiteral("http://127.0.0.1:1"));
    CSSettingsDialog d(stored(), &wire.site);
    // The blanks in front and the line break at the end have to be gone from the greeting that is
    // sent.
    field<QPlainTextEdit>(d, "greetingEdit")->setPlainText(QStringLiteral("  您好，有什么可以帮您？\n"));
    if (checkFirst) {
        testButton(d)->click();
        QTRY_VERIFY(saveButton(d)->isEnabled());
    } else {
        field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
    }
    saveButton(d)->click();
    // Reached although the site never answers agent_status: Save closes the dialog without waiting
    // for the reports.
    QCOMPARE(d.result(), int(QDialog::Accepted));

    QVERIFY(site.waitForAction(QStringLiteral("agent_status"), 2));
    FakeRequest status, profile;
    // Status and profile go out under the same action, so they are told apart by their fields and
    // not by the order in which they arrive: the one with work_status is the status.
    for (const FakeRequest &r : site.requests(QStringLiteral("agent_status")))
        (r.hasFormField(QStringLiteral("work_status")) ? status : profile) = r;
    QCOMPARE(status.formNames(), fieldNames({"action", "key", "work_status", "greeting"}));
    QCOMPARE(status.formValue(QStringLiteral("key")), QStringLiteral("k-9"));
    QCOMPARE(status.formValue(QStringLiteral("work_status")), QStringLiteral("2"));
    QCOMPARE(status.formValue(QStringLiteral("greeting")), QStringLiteral("您好，有什么可以帮您？"));
    QCOMPARE(profile.formNames(), fieldNames({"action", "key", "nickname", "avatar"}));
    QCOMPARE(profile.formValue(QStringLiteral("nickname")), QStringLiteral("小王"));
    QCOMPARE(profile.formValue(QStringLiteral("avatar")), QStringLiteral("female/05.gif"));
}

void TestSettings::saveKeepsTheSitesGreeting_data()
{
    // typedBefore / typedAfter: what the agent types before the check or once it succeeded (null:
    // nothing); reported: the site's greeting (undefined: none).
    QTest::addColumn<QString>("typedBefore");
    QTest::addColumn<QJsonValue>("reported");
    QTest::addColumn<QString>("typedAfter");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("kept");
    const QString site = QStringLiteral("您好，我是客服小柯，请问有什么可以帮您？");
    const QString stored = QStringLiteral("旧的问候");
    const QString typed = QStringLiteral("欢迎光临");
    // The dialog takes over the greeting the site reports. Since the agent changed nothing, it is
    // kept in the settings but not sent back.
    QTest::newRow("the site's greeting shown and left alone")
        << QString() << QJsonValue(site) << QString() << site << false << site;
    QTest::newRow("the site's empty greeting too")
        << QString() << QJsonValue(QString()) << QString() << QString() << false << QString();
    QTest::newRow("changed after the check") << QString() << QJsonValue(site) << typed << site << true << typed;
    // Blanking the field is a change like any other: the greeting is sent, as an empty text, and
    // so clears the one at the site.
    QTest::newRow("blanked after the check")
        << QString() << QJsonValue(site) << QStringLiteral(" \n") << site << true << QString();
    // What the agent typed before the check is not overwritten by the site's greeting, and it is
    // sent, as it differs from what the site has.
    QTest::newRow("typed before the check stays") << typed << QJsonValue(site) << QString() << typed << true << typed;
    // With no greeting reported there is nothing to keep, so the stored one goes to the site
    // although nobody edited it.
    QTest::newRow("a site that reports none gets ours")
        << QString() << QJsonValue(QJsonValue::Undefined) << QString() << stored << true << stored;
}

void TestSettings::saveKeepsTheSitesGreeting()
{
    QFETCH(QString, typedBefore);
    QFETCH(QJsonValue, reported);
    QFETCH(QString, typedAfter);
    QFETCH(QString, shown);
    QFETCH(bool, sent);
    QFETCH(QString, kept);
    FakeSite site;
    QJsonObject data = bindData(QStringLiteral("demo"), QStringLiteral("小柯"), QString());
    // Undefined means leaving the field out of the reply altogether, which the dialog has to tell
    // apart from an empty greeting.
    if (!reported.isUndefined())
        data.insert(QStringLiteral("agent_greeting"), reported);
    site.setReply(QStringLiteral("bind_check"), FakeReply::ok(data));
    CsConfig *c = CsConfig::instance();
    c->greeting = QStringLiteral("旧的问候");
    c->workStatus = 1;
    ClientSite wire;
    CSSettingsDialog d(stored(), &wire.site);
    auto *greeting = field<QPlainTextEdit>(d, "greetingEdit");
    field<QLineEdit>(d, "siteEdit")->setText(site.url());
    field<QLineEdit>(d, "keyEdit")->setText(QStringLiteral("demo-key"));
    // Null and not empty is the test for nothing typed. Setting the field to the same text would
    // already count as an edit, and that is what the rows compare.
    if (!typedBefore.isNull())
        greeting->setPlainText(typedBefore);
    testButton(d)->click();
    QTRY_VERIFY(saveButton(d)->isEnabled());
    QCOMPARE(greeting->toPlainText(), shown);
    if (!typedAfter.isNull())
        greeting->setPlainText(typedAfter);
    saveButton(d)->click();

    QVERIFY(site.waitForAction(QStringLiteral("agent_status"), 2));
    FakeRequest status;
    // The profile travels under the same action without work_status, and is passed over here.
    for (const FakeRequest &r : site.requests(QStringLiteral("agent_status")))
        if (r.hasFormField(QStringLiteral("work_status")))
            status = r;
    QVERIFY(status.isValid());
    QCOMPARE(status.hasFormField(QStringLiteral("greeting")), sent);
    // A greeting that is not sent has to be missing from the form, not present and empty; the line
    // above tells the two apart, this one the text.
    QCOMPARE(status.formValue(QStringLiteral("greeting")), sent ? kept : QString());
    QCOMPARE(d.settings().greeting, kept);
}

void TestSettings::completionAfterCloseIsIgnored_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::newRow("closed") << false;
    QTest::newRow("closed and destroyed") << true;
}

// Closes the dialog while a bind check is still open and answers it afterwards. The answer must
// neither change a closed dialog nor touch one that has been destroyed.
void TestSettings::completionAfterCloseIsIgnored()
{
    QFETCH(bool, destroy);
    CsConfig::instance()->siteUrl = QStringLiteral("https://shop.example/");
    CsConfig::instance()->agentKey = QStringLiteral("k");
    // On the heap, so that it can be destroyed before the answer arrives.
    auto *d = new CSSettingsDialog(stored(), &m_site);
    d->show();
    testButton(*d)->click();
    QCOMPARE(m_site.checks.size(), 1);
    QCOMPARE(m_site.checks.first().siteUrl, QStringLiteral("https://shop.example/"));
    QCOMPARE(m_site.checks.first().key, QStringLiteral("k"));
    d->reject();
    if (destroy)
        delete d;
    // The answer comes only now, after the close.
    BoundAgent agent;
    agent.name = QStringLiteral("王小明");
    agent.nickname = QStringLiteral("小王");
    agent.avatar = QStringLiteral("/cs_avatar/female/05.gif");
    // In the destroyed case this call is itself the check: a callback that still reached for the
    // dialog would use freed memory.
    m_site.checks.first().done(true, QString(), agent);
    if (!destroy) {
        // The closed dialog still exists and can be read. It has to look as it did at the click:
        // still checking, not bound, no nickname filled in, Save locked.
        QCOMPARE(field<QLabel>(*d, "bindStatus")->text(), QStringLiteral("检测中…"));
        QVERIFY(!d->isBound());
        QVERIFY(field<QLineEdit>(*d, "nicknameEdit")->text().isEmpty());
        QVERIFY(!saveButton(*d)->isEnabled());
        delete d;
    }
}

// A config that says bound but holds no key sends the window to the credential store first. The
// store is empty, so the window has to turn to unbound and open the dialog, once.
void TestSettings::unboundStartOpensTheDialogOnce()
{
    CsConfig *c = CsConfig::instance();
    c->bound = true;
    c->agentKey.clear();
    FakeDesktop desktop;
    CsMainWindow w(&desktop);
    int runs = 0;
    QWidget *parentSeen = nullptr;
    // Stands in for the modal run: the desktop calls this with the dialog and takes the returned
    // code as its result. The dialog is opened from the event loop, so setting the answer after
    // building the window is still in time.
    desktop.answerDialog([&](QDialog &d) {
        ++runs;
        parentSeen = d.parentWidget();
        return int(QDialog::Rejected);
    });
    auto *status = w.findChild<QLabel *>(QStringLiteral("statusLabel"));
    // Bound, but no key known yet: the store is asked first, once the window is on screen.
    QCOMPARE(status->text(), QStringLiteral("正在读取凭据…"));
    QCOMPARE(runs, 0);
    w.show();
    QTRY_COMPARE(status->text(), QStringLiteral("未绑定"));
    QCOMPARE(status->toolTip(), QStringLiteral("未绑定客服 Key，请在设置中绑定"));
    QCOMPARE(status->styleSheet(), QStringLiteral("font-size:11px;color:#e53935;background:transparent;"));
    QTRY_COMPARE(runs, 1);
    QCOMPARE(parentSeen, &w);
    // A few more turns of the event loop give a second opening the chance to show itself before
    // the list of dialogs is compared.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
    // Cancelling leaves the window unbound.
    QCOMPARE(status->text(), QStringLiteral("未绑定"));
}

// Saving a name without a binding changes the window's title and the tray's tooltip, and leaves
// the status at unbound.
void TestSettings::acceptedUnboundOnlyRetitles()
{
    CsConfig::instance()->bound = false;
    FakeDesktop desktop;
    CsMainWindow w(&desktop);
    desktop.answerDialog([&](QDialog &d) {
        field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河科技"));
        saveButton(d)->click();
        return d.result();
    });
    QTRY_COMPARE(desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
    QCOMPARE(w.windowTitle(), QStringLiteral("星河科技 - 在线客服工作台"));
    QCOMPARE(w.findChild<QSystemTrayIcon *>()->toolTip(), QStringLiteral("星河科技客服端"));
    QCOMPARE(w.findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("未绑定"));
}

void TestSettings::settingsEntryShowsAndStoresEveryField_data()
{
    QTest::addColumn<bool>("save");
    QTest::newRow("saved") << true;
    QTest::newRow("cancelled") << false;
}

// Takes each value through the whole way: config, dialog, config again, file. The dialog is read
// before it is changed, and afterwards the file must hold all the new values or, when cancelled,
// all the old ones.
void TestSettings::settingsEntryShowsAndStoresEveryField()
{
    QFETCH(bool, save);
    // Stored values unlike the ones the dialog falls back to, so a field it was not handed shows.
    const QString storedSound = soundChoices().at(1).first;
    const QString newSound = soundChoices().at(0).first;
    CsConfig *c = CsConfig::instance();
    c->bound = false;
    c->companyName = QStringLiteral("旧名");
    c->siteUrl = QStringLiteral("http://127.0.0.1:1");
    c->agentKey = QStringLiteral("old-key");
    c->agentName = QStringLiteral("王小明");
    c->nickname = QStringLiteral("小王");
    c->avatar = QStringLiteral("female/05.gif");
    c->maxUpload = 2048;
    c->greeting = QStringLiteral("旧的问候");
    c->soundEnabled = false;
    c->sound = storedSound;
    c->sessionOrder = QStringLiteral("activity");
    c->waitWarnMinutes = 2;
    c->waitUrgentMinutes = 4;
    c->alertRepeat = true;
    c->alertRepeatSeconds = 40;
    c->autoAway = true;
    c->autoAwayMinutes = 15;
    c->sendMode = QStringLiteral("ctrl");
    c->hideHotkey = QStringLiteral("Ctrl+Alt+H");
    // Puts the old values on disk, so that the cancelled row has something in the file to compare
    // with.
    c->save();

    FakeDesktop desktop;
    CsMainWindow w(&desktop);
    QStringList shown;
    desktop.answerDialog([&](QDialog &d) {
        shown = QStringList{field<QLineEdit>(d, "companyEdit")->text(),
                            field<QLineEdit>(d, "siteEdit")->text(),
                            field<QLineEdit>(d, "keyEdit")->text(),
                            field<QLineEdit>(d, "nicknameEdit")->text(),
                            field<QPlainTextEdit>(d, "greetingEdit")->toPlainText(),
                            field<QComboBox>(d, "soundCombo")->currentData().toString(),
                            field<QComboBox>(d, "orderCombo")->currentData().toString(),
                            field<QComboBox>(d, "sendModeCombo")->currentData().toString(),
                            field<QKeySequenceEdit>(d, "hotkeyEdit")->keySequence().toString()};
        const QList<int> spins{
            field<QSpinBox>(d, "waitWarnSpin")->value(), field<QSpinBox>(d, "waitUrgentSpin")->value(),
            field<QSpinBox>(d, "alertRepeatSpin")->value(), field<QSpinBox>(d, "autoAwaySpin")->value()};
        const QList<bool> checks{field<QCheckBox>(d, "soundCheck")->isChecked(),
                                 field<QCheckBox>(d, "alertRepeatCheck")->isChecked(),
                                 field<QCheckBox>(d, "autoAwayCheck")->isChecked()};
        // A failing QCOMPARE returns without a value, which does not fit a lambda that has to
        // return the dialog's result. A mismatch is therefore added to shown as an extra entry,
        // and the comparison after the dialog fails on it.
        if (spins != QList<int>{2, 4, 40, 15} || checks != QList<bool>{false, true, true})
            shown.append(QStringLiteral("<numbers or checks differ>"));

        field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("新名"));
        field<QLineEdit>(d, "siteEdit")->setText(QStringLiteral(" http://127.0.0.1:2 "));
        field<QLineEdit>(d, "keyEdit")->setText(QStringLiteral("new-key"));
        field<QLineEdit>(d, "nicknameEdit")->setText(QStringLiteral("新昵称"));
        field<QPlainTextEdit>(d, "greetingEdit")->setPlainText(QStringLiteral("新的问候"));
        field<QCheckBox>(d, "soundCheck")->setChecked(true);
        field<QComboBox>(d, "soundCombo")->setCurrentIndex(0);
        field<QComboBox>(d, "orderCombo")->setCurrentIndex(0);
        // Between this line and the next the warning time is 5 while the urgent one is still 4.
        // Both have to end up as set, 5 and 9.
        field<QSpinBox>(d, "waitWarnSpin")->setValue(5);
        field<QSpinBox>(d, "waitUrgentSpin")->setValue(9);
        field<QCheckBox>(d, "alertRepeatCheck")->setChecked(false);
        field<QSpinBox>(d, "alertRepeatSpin")->setValue(45);
        field<QCheckBox>(d, "autoAwayCheck")->setChecked(false);
        field<QSpinBox>(d, "autoAwaySpin")->setValue(20);
        field<QComboBox>(d, "sendModeCombo")->setCurrentIndex(0);
        field<QKeySequenceEdit>(d, "hotkeyEdit")->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Alt+K")));
        if (save)
            saveButton(d)->click();
        else
            d.reject();
        return d.result();
    });
    // Unbound, the window opens the dialog by itself.
    QTRY_COMPARE(desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
    QCOMPARE(shown,
             (QStringList{QStringLiteral("旧名"), QStringLiteral("http://127.0.0.1:1"), QStringLiteral("old-key"),
                          QStringLiteral("小王"), QStringLiteral("旧的问候"), storedSound, QStringLiteral("activity"),
                          QStringLiteral("ctrl"), QStringLiteral("Ctrl+Alt+H")}));

    const QVariantMap f = readSettingsFile(path());
    // Values are compared as text, the form they have in the ini file, so switches read true or
    // false and minutes as digits.
    const auto value = [&f](const char *key) { return f.value(QLatin1String(key)).toString(); };
    QCOMPARE(value("general/companyName"), save ? QStringLiteral("新名") : QStringLiteral("旧名"));
    QCOMPARE(value("cs/siteUrl"), save ? QStringLiteral("http://127.0.0.1:2") : QStringLiteral("http://127.0.0.1:1"));
    QCOMPARE(value("cs/nickname"), save ? QStringLiteral("新昵称") : QStringLiteral("小王"));
    QCOMPARE(value("cs/greeting"), save ? QStringLiteral("新的问候") : QStringLiteral("旧的问候"));
    QCOMPARE(value("chat/soundEnabled"), save ? QStringLiteral("true") : QStringLiteral("false"));
    QCOMPARE(value("cs/sound"), save ? newSound : storedSound);
    // Index 0 of the order box stands for id, and index 0 of the send box, further down, for
    // enter.
    QCOMPARE(value("chat/sessionOrder"), save ? QStringLiteral("id") : QStringLiteral("activity"));
    QCOMPARE(value("chat/waitWarnMinutes"), save ? QStringLiteral("5") : QStringLiteral("2"));
    QCOMPARE(value("chat/waitUrgentMinutes"), save ? QStringLiteral("9") : QStringLiteral("4"));
    QCOMPARE(value("chat/alertRepeat"), save ? QStringLiteral("false") : QStringLiteral("true"));
    QCOMPARE(value("chat/alertRepeatSeconds"), save ? QStringLiteral("45") : QStringLiteral("40"));
    QCOMPARE(value("cs/autoAway"), save ? QStringLiteral("false") : QStringLiteral("true"));
    QCOMPARE(value("cs/autoAwayMinutes"), save ? QStringLiteral("20") : QStringLiteral("15"));
    QCOMPARE(value("chat/sendMode"), save ? QStringLiteral("enter") : QStringLiteral("ctrl"));
    QCOMPARE(value("general/hideHotkey"), save ? QStringLiteral("Ctrl+Alt+K") : QStringLiteral("Ctrl+Alt+H"));
    // What only a bind check changes stays as it was.
    QCOMPARE(value("cs/agentName"), QStringLiteral("王小明"));
    QCOMPARE(value("cs/avatar"), QStringLiteral("female/05.gif"));
    QCOMPARE(value("cs/maxUpload"), QStringLiteral("2048"));
    QCOMPARE(value("cs/bound"), QStringLiteral("false"));
    // The config in memory has to agree with the file, whether the dialog was saved or cancelled.
    QCOMPARE(c->companyName, value("general/companyName"));
    // The key reaches the credential store some time after the dialog has closed, so the value is
    // waited for.
    QTRY_COMPARE(m_store.entries.value(c->keyEntry()), save ? QStringLiteral("new-key") : QStringLiteral("old-key"));
    // Only once the store holds it does the key leave the file.
    QVERIFY(!file().contains(QStringLiteral("cs/key")));
}

// Saving the dialog of a bound window starts the session anew: the list and histories are read
// from disk again and polling begins at cursor 0. The test rewrites the files in between, so that
// rows kept in memory can be told from rows read back.
void TestSettings::acceptWhileBoundReloadsAndPollsFromZero()
{
    Workbench wb;
    // Histories from the site would write files behind the test's back.
    wb.site.setReply(QStringLiteral("agent_history"), FakeReply::fail(1, QStringLiteral("no")));
    wb.start(jsonObject(R"({"cursor":100,"sessions":[{"id":5,"visitor_name":"甲"},{"id":6,"visitor_name":"乙"},
                                                    {"id":8,"visitor_name":"丁"}],
        "messages":[{"session_id":5,"id":90,"sender":"visitor","type":"text","content":"早上好","created_at":1700000000},
                    {"session_id":6,"id":95,"sender":"visitor","type":"text","content":"六号","created_at":1700000010},
                    {"session_id":5,"id":100,"sender":"visitor","type":"text","content":"在吗","created_at":1700000060}]})"));
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.poll(jsonObject(R"({"cursor":101,"sessions":[{"id":5,"visitor_name":"甲"},{"id":6,"visitor_name":"乙"},
                                                    {"id":8,"visitor_name":"丁"}],
        "messages":[{"session_id":5,"id":101,"sender":"visitor","type":"text","content":"还在吗","created_at":1700000120}]})")));
    QCOMPARE(wb.rowIds(), (QList<int>{5, 6, 8}));
    // Four visitor messages have come in by now, three with the first reply and one with the poll,
    // but only one alert was raised.
    QCOMPARE(wb.alerts(), 1);
    // One history for each of the sessions 5, 6 and 8. All three have to be asked for before the
    // files are rewritten, so that the later count of 4 means one more request.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 3));

    // What the disk holds now is what the window must show after re-binding: 7 instead of 8, no
    // messages of 6, and only the first message of 5.
    Workbench::writeFile(QStringLiteral("sessions.json"), R"([{"id":5,"last_msg":"早上好","name":"甲"},
        {"id":6,"last_msg":"","name":"乙"},{"id":7,"last_msg":"旧","name":"丙"}])");
    QVERIFY(QFile::remove(Workbench::dataPath() + QStringLiteral("/history_6.json")));
    QJsonArray history;
    for (const QJsonValue &m : Workbench::readArray(QStringLiteral("history_5.json")))
        if (m.toObject().value(QLatin1String("id")).toInt() == 90)
            history.append(m);
    // Makes sure that message 90 was on disk exactly once; with an empty history the check on what
    // is shown later would fail for the wrong reason.
    QCOMPARE(history.size(), 1);
    Workbench::writeFile(QStringLiteral("history_5.json"), QJsonDocument(history).toJson(QJsonDocument::Compact));

    wb.desktop.answerDialog([&](QDialog &d) {
        field<QLineEdit>(d, "companyEdit")->setText(QStringLiteral("星河"));
        saveButton(d)->click();
        return d.result();
    });
    // Its first reply holds a message above the old watermark but not above the new cursor.
    wb.site.queueReply(QStringLiteral("agent_poll"),
                       FakeReply::ok(jsonObject(
                           R"({"cursor":102,"sessions":[{"id":5,"visitor_name":"甲"},{"id":8,"visitor_name":"丁"}],
        "messages":[{"session_id":5,"id":102,"sender":"visitor","type":"text","content":"喂","created_at":1700000180}]})")));
    // Both counts are taken before the click, so the waits below are met only by polls made after
    // the re-binding.
    const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
    const int scheduled = wb.scheduled.size();
    wb.window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    // Compared without waiting: a click on the button runs the dialog to its end before click()
    // returns.
    QCOMPARE(wb.desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
    QCOMPARE(wb.window->windowTitle(), QStringLiteral("星河 - 在线客服工作台"));

    // The model came back from disk, before the site has answered: the poll waits for the histories
    // (the first start found none on disk).
    QCOMPARE(wb.rowIds(), (QList<int>{5, 6, 7}));
    QVERIFY(wb.waitRestored());
    // Selected without another turn of the event loop, which could already bring the site's answer.
    emit wb.list()->pressed(wb.row(6));
    // The history file of 6 was removed, so nothing may show, although its message was in memory
    // before the re-binding.
    QCOMPARE(wb.shownMessages(), QStringList());
    emit wb.list()->pressed(wb.row(5));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:早上好")}));

    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), polls + 1));
    // The old cursor had reached 101. Starting from 0 makes the site report its sessions from the
    // beginning.
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("0"));
    QVERIFY(wb.waitScheduled(scheduled + 1));
    // The reply names 5 and 8, so 6 and 7, which came from disk alone, leave again.
    QCOMPARE(wb.rowIds(), (QList<int>{5, 8}));
    // 8 has no history on disk: asked for once more; 5's came back from disk.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 4));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_history")).formValue(QStringLiteral("session_id")),
             QStringLiteral("8"));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:早上好"), QStringLiteral("them:喂")}));
    // Message 102 is newer than anything seen before, yet it comes with the first reply after the
    // re-binding, and that raises no alert.
    QCOMPARE(wb.alerts(), 1);

    // Later polls go on from the new cursor, and alert again above it (the window is hidden, so
    // the agent is not looking).
    QVERIFY(wb.poll(jsonObject(R"({"cursor":103,"sessions":[{"id":5,"visitor_name":"甲"}],
        "messages":[{"session_id":5,"id":103,"sender":"visitor","type":"text","content":"人呢","created_at":1700000240}]})")));
    // The poll goes on from the cursor of that first reply, no longer from 0.
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("102"));
    QCOMPARE(wb.alerts(), 2);
}

// Goes from no data and no binding to a connected window, with the dialog's real modal loop and
// not a scripted result. It covers what the others check apart: the check, the save, the reports,
// the polling and what is stored.
void TestSettings::freshInstallationBindsEndToEnd()
{
    const QString data = CsStore().dataRootPath();
    // Checked before the folder is removed with everything in it: a path that ends in anything
    // else stops the test here.
    QVERIFY(data.endsWith(QLatin1String("/cs_data")));
    QDir(data).removeRecursively();
    FakeSite site;
    site.setReply(QStringLiteral("bind_check"),
                  FakeReply::ok(bindData(QStringLiteral("王小明"), QStringLiteral("小王"),
                                         QStringLiteral("https://x.example/cs_avatar/female/05.gif"))));
    site.setReply(QStringLiteral("agent_poll"),
                  FakeReply::ok(jsonObject(R"({"cursor":7,"agent_name":"王小明","work_status":1,
                                               "sessions":[{"id":3,"visitor_name":"访客甲"}]})")));
    QVERIFY(!CsConfig::instance()->bound);
    FakeDesktop desktop;
    // Runs the dialog for real. exec() blocks until the dialog closes, so something inside its
    // event loop has to operate it.
    desktop.answerDialog([](QDialog &d) { return d.exec(); });
    CsMainWindow w(&desktop);

    // Drives the real modal run as an agent would, from inside its event loop.
    QList<QWidget *> dialogs;
    bool saved = false;
    QTimer agent;
    // The timer fires inside the modal loop too. The first tick that meets a dialog fills it in
    // and starts the check; later ticks wait until Save is enabled and press it once. A second
    // dialog would be added to the list and noticed at the end.
    connect(&agent, &QTimer::timeout, this, [&] {
        auto *d = qobject_cast<CSSettingsDialog *>(QApplication::activeModalWidget());
        if (!d)
            return;
        if (!dialogs.contains(d)) {
            dialogs.append(d);
            field<QLineEdit>(*d, "siteEdit")->setText(site.url());
            field<QLineEdit>(*d, "keyEdit")->setText(QStringLiteral("key-e2e"));
            field<QPlainTextEdit>(*d, "greetingEdit")->setPlainText(QStringLiteral("欢迎光临"));
            testButton(*d)->click();
        } else if (saveButton(*d)->isEnabled() && !saved) {
            // Set before the click, so that a further tick that still finds the dialog active does
            // not press Save again.
            saved = true;
            saveButton(*d)->click();
        }
    });
    agent.start(10);
    w.show();

    // Polling starts only after the dialog has been saved, so this one wait spans the whole
    // binding.
    QVERIFY(site.waitForAction(QStringLiteral("agent_poll")));
    QCOMPARE(dialogs.size(), 1);
    QVERIFY(saved);
    QCOMPARE(site.lastRequest(QStringLiteral("bind_check")).formValue(QStringLiteral("key")),
             QStringLiteral("key-e2e"));
    QCOMPARE(site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")), QStringLiteral("0"));
    QCOMPARE(site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")),
             QStringLiteral("key-e2e"));
    // The navigation bar shows the bound agent's picture at once, not only after a restart.
    const QIcon avatar = w.findChild<QPushButton *>(QStringLiteral("avatarButton"))->icon();
    QCOMPARE(avatar.pixmap(38, 38).toImage(), avatarPixmap(QStringLiteral("female/05.gif"), 38).toImage());
    // Three requests: two with the work status and one with the profile. Waiting for all of them
    // first lets the loop below judge each by its fields, in whatever order they came.
    QVERIFY(site.waitForAction(QStringLiteral("agent_status"), 3));
    int statusReports = 0;
    for (const FakeRequest &r : site.requests(QStringLiteral("agent_status"))) {
        if (r.hasFormField(QStringLiteral("work_status"))) {
            ++statusReports;
            QCOMPARE(r.formValue(QStringLiteral("work_status")), QStringLiteral("1"));
            QCOMPARE(r.formValue(QStringLiteral("greeting")), QStringLiteral("欢迎光临"));
        } else {
            QCOMPARE(r.formValue(QStringLiteral("nickname")), QStringLiteral("小王"));
            QCOMPARE(r.formValue(QStringLiteral("avatar")), QStringLiteral("female/05.gif"));
        }
    }
    // One from the save, one from the re-binding.
    QCOMPARE(statusReports, 2);

    QTRY_COMPARE(w.findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("● 已连接"));
    // The reply names one session, so a single row shows that it went through to the list.
    QTRY_COMPARE(w.findChild<QListView *>(QStringLiteral("sessionList"))->model()->rowCount(), 1);
    QSettings f = file();
    QCOMPARE(f.value(QStringLiteral("cs/bound")).toBool(), true);
    QCOMPARE(f.value(QStringLiteral("cs/siteUrl")).toString(), site.url());
    // The key is stored apart from the file and possibly later than it, so this waits.
    QTRY_COMPARE(m_store.entries.value(CsConfig::instance()->keyEntry()), QStringLiteral("key-e2e"));

    // Bound now: nothing opens the dialog again.
    agent.stop();
    // Lets the event loop turn a few more times, with the timer stopped, so that a dialog opened
    // again would stay on screen and be found.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(dialogs.size(), 1);
}

CS_TEST_MAIN(TestSettings)
#include "tst_settings.moc"

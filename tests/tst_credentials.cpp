#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "settings/cssettingsdialog.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "system/credentialstore.h"

#include <QAbstractEventDispatcher>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The window and the agent key against credential stores that answer late or never: the real
// QtKeychain store against a Secret Service that swallows every call (run through
// support/hanging-secret-service.sh), and the in-memory store holding back its answers or failing.
class TestCredentials : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void startDoesNotWaitForTheStore();
    void savesReturnAtOnce_data();
    void savesReturnAtOnce();
    void pollReplyDuringAPendingSaveKeepsTheTypedNickname();

    void statusSaysReadingUntilTheStoreAnswers_data();
    void statusSaysReadingUntilTheStoreAnswers();
    void unstoredKeyIsToldAndRetried();
    void noticeStaysUntilDismissed();
    void keyIsNotWrittenWhenOnlyOtherSettingsChange();

private:
    // config.ini as the agent's machine holds it: bound to the fake site, with the key in plain
    // text from an older version when one is given, read afresh with `store` in place.
    void prepare(Workbench &wb, CredentialStore *store, const QString &plainKey = QString());
    // The settings dialog, driven as the agent would: changes the given fields, checks the binding
    // when there is a key to bind (else renames the company), and saves, through `pressSave` when
    // one is given. True when it was saved.
    static bool bindThroughDialog(Workbench &wb, const QString &key, const QString &nickname,
                                  const std::function<void(QPushButton *save)> &pressSave = {});
    static QSettings file() { return QSettings(CsConfig::instance()->filePath(), QSettings::IniFormat); }
    static QWidget *notice(Workbench &wb) { return wb.window->findChild<QWidget *>(QStringLiteral("keyNotice")); }

    std::unique_ptr<KeychainCredentialStore> m_hanging;
    MemoryCredentialStore m_memory;
};

namespace {

// True when `action` ran to its end without turning the event loop: a zero timer started just
// before it has not fired by then.
bool returnsWithoutEventLoop(const std::function<void()> &action)
{
    QObject context;
    bool fired = false;
    QTimer::singleShot(0, &context, [&fired] { fired = true; });
    action();
    const bool quiet = !fired;
    return QTest::qWaitFor([&fired] { return fired; }) && quiet;
}

// Counts the times the GUI thread is about to wait inside a nested event loop. The tests here
// turn the loop only through QTest's and the fake site's waits, which never start one.
class NestedLoopWatch : public QObject
{
public:
    NestedLoopWatch()
    {
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (QThread::currentThread()->loopLevel() > 0)
                ++m_nested;
        });
    }
    int nested() const { return m_nested; }

private:
    int m_nested = 0;
};

// Holds a response of the fake site on its thread until the test lets it go.
class Gate
{
public:
    ~Gate() { open(); }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

QJsonObject profilePoll(int cursor, const QString &nickname)
{
    QJsonObject data = pollData(cursor, sessions({3}));
    data.insert(QStringLiteral("agent_name"), QStringLiteral("王小明"));
    data.insert(QStringLiteral("agent_nickname"), nickname);
    return data;
}

QStringList profileNicknamesSent(const FakeSite &site)
{
    QStringList names;
    for (const FakeRequest &r : site.requests(QStringLiteral("agent_status"))) {
        if (r.hasFormField(QStringLiteral("nickname")))
            names << r.formValue(QStringLiteral("nickname"));
    }
    return names;
}

QPushButton *button(QWidget *parent, const QString &objectName)
{
    return parent->findChild<QPushButton *>(objectName);
}

} // namespace

void TestCredentials::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("CS_HANGING_SECRET_SERVICE"))
        QFAIL("run this test through support/hanging-secret-service.sh");
    m_hanging = std::make_unique<KeychainCredentialStore>(QCoreApplication::applicationName());
}

void TestCredentials::init()
{
    m_memory.holdAnswers = false;
    m_memory.reachable = true;
    m_memory.releaseAnswers();
    m_memory.entries.clear();
    m_memory.reads = m_memory.writes = m_memory.removes = 0;
}

void TestCredentials::prepare(Workbench &wb, CredentialStore *store, const QString &plainKey)
{
    // After the fixture, which puts a store of its own in place.
    setCredentialStore(store);
    {
        QSettings s = file();
        s.clear();
        s.setValue(QStringLiteral("cs/bound"), true);
        s.setValue(QStringLiteral("cs/siteUrl"), wb.site.url());
        s.setValue(QStringLiteral("cs/agentName"), QStringLiteral("王小明"));
        s.setValue(QStringLiteral("cs/nickname"), QStringLiteral("旧名"));
        if (!plainKey.isEmpty())
            s.setValue(QStringLiteral("cs/key"), plainKey);
    }
    CsConfig::instance()->load();
    wb.site.setReply(QStringLiteral("bind_check"),
                     FakeReply::ok({{QStringLiteral("agent_name"), QStringLiteral("王小明")},
                                    {QStringLiteral("agent_nickname"), QStringLiteral("旧名")}}));
}

bool TestCredentials::bindThroughDialog(Workbench &wb, const QString &key, const QString &nickname,
                                        const std::function<void(QPushButton *save)> &pressSave)
{
    bool saved = false;
    wb.desktop.answerDialog([&](QDialog &dialog) {
        auto *keyEdit = dialog.findChild<QLineEdit *>(QStringLiteral("keyEdit"));
        auto *save = dialog.findChild<QPushButton *>(QStringLiteral("primaryBtn"));
        if (!nickname.isEmpty())
            dialog.findChild<QLineEdit *>(QStringLiteral("nicknameEdit"))->setText(nickname);
        if (!key.isEmpty()) {
            keyEdit->setText(key);
            for (QPushButton *b : dialog.findChildren<QPushButton *>(QStringLiteral("ghostBtn"))) {
                if (b->text() == QStringLiteral("检测绑定"))
                    b->click();
            }
            if (!QTest::qWaitFor([save] { return save->isEnabled(); }))
                return int(QDialog::Rejected);
        } else {
            // Without a new binding only an edit of the name enables saving.
            dialog.findChild<QLineEdit *>(QStringLiteral("companyEdit"))->setText(QStringLiteral("星河科技"));
        }
        if (pressSave)
            pressSave(save);
        else
            save->click();
        saved = dialog.result() == QDialog::Accepted;
        return dialog.result();
    });
    const int dialogs = wb.desktop.dialogs.size();
    button(wb.window.get(), QStringLiteral("settingsButton"))->click();
    return wb.desktop.dialogs.size() == dialogs + 1 && saved;
}

void TestCredentials::startDoesNotWaitForTheStore()
{
    Workbench wb;
    prepare(wb, m_hanging.get(), QStringLiteral("plain-1"));
    NestedLoopWatch watch;
    QVERIFY(returnsWithoutEventLoop([&] {
        wb.start(pollData(1, sessions({3})));
        wb.window->show();
    }));
    QVERIFY(wb.window->isVisible());
    // The key an older version left in the file is used at once.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll")));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")),
             QStringLiteral("plain-1"));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(wb.statusLabel()->text(), QStringLiteral("● 已连接"));
    // The store has answered neither its move into the store nor the read.
    const CsConfig *c = CsConfig::instance();
    QVERIFY(c->isReadingKey());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Writing);
    QVERIFY(notice(wb)->isHidden());
    QCOMPARE(watch.nested(), 0);
}

void TestCredentials::savesReturnAtOnce_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("fileKey");
    QTest::addColumn<QString>("fileValue");
    QTest::newRow("work status") << "status"
                                 << "cs/workStatus"
                                 << "3";
    QTest::newRow("avatar pick") << "avatar"
                                 << "cs/avatar"
                                 << "female/05.gif";
    QTest::newRow("polled profile") << "poll"
                                    << "cs/nickname"
                                    << "站点改的名";
    QTest::newRow("settings with a new key") << "settings"
                                             << "cs/nickname"
                                             << "新名";
}

void TestCredentials::savesReturnAtOnce()
{
    QFETCH(QString, change);
    QFETCH(QString, fileKey);
    QFETCH(QString, fileValue);
    Workbench wb;
    prepare(wb, m_hanging.get(), QStringLiteral("plain-1"));
    wb.site.setReply(QStringLiteral("agent_status"), FakeReply::ok());
    wb.start(pollData(1, sessions({3})));
    wb.window->show();
    QVERIFY(wb.waitScheduled(1));
    NestedLoopWatch watch;
    const int reports = wb.site.requestCount(QStringLiteral("agent_status"));

    if (change == QLatin1String("status")) {
        wb.desktop.answerMenuAt(2);
        QVERIFY(returnsWithoutEventLoop([&] { wb.statusDot()->click(); }));
    } else if (change == QLatin1String("avatar")) {
        QVERIFY(returnsWithoutEventLoop(
            [&] { QMetaObject::invokeMethod(wb.window.get(), "onAvatarPicked", Q_ARG(QString, fileValue)); }));
    } else if (change == QLatin1String("poll")) {
        // The save happens inside the handling of the reply.
        QVERIFY(wb.poll(profilePoll(2, fileValue)));
    } else {
        bool quiet = false;
        QVERIFY(bindThroughDialog(wb, QStringLiteral("key-2"), fileValue, [&quiet](QPushButton *save) {
            quiet = returnsWithoutEventLoop([save] { save->click(); });
        }));
        QVERIFY(quiet);
        // The old binding's key is gone from the file at once; the new one waits there for the store.
        QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("key-2"));
        // The re-binding's own first poll.
        QVERIFY(wb.waitScheduled(2));
    }
    // In the file already, whatever the store does.
    QCOMPARE(file().value(fileKey).toString(), fileValue);
    if (change != QLatin1String("poll"))
        QVERIFY(wb.site.waitForAction(QStringLiteral("agent_status"), reports + 1));

    // The rhythm goes on: each poll hands on the next one two seconds later.
    for (int cursor = 10; cursor < 13; ++cursor)
        QVERIFY(wb.poll(pollData(cursor, sessions({3}))));
    for (const FakeDesktop::Scheduled &next : qAsConst(wb.scheduled))
        QCOMPARE(next.delayMs, 2000);
    QCOMPARE(CsConfig::instance()->keyStoreState(), CsConfig::KeyStoreState::Writing);
    QCOMPARE(watch.nested(), 0);
}

void TestCredentials::pollReplyDuringAPendingSaveKeepsTheTypedNickname()
{
    Workbench wb;
    prepare(wb, m_hanging.get(), QStringLiteral("key-1"));
    wb.site.setReply(QStringLiteral("agent_status"), FakeReply::ok());
    wb.start(profilePoll(1, QStringLiteral("旧名")));
    QVERIFY(wb.waitScheduled(1));

    // The next poll reaches the site before the agent's edit; its answer, with the name the site
    // has until then, is held back. Polls after the save find the name the save sent.
    Gate gate;
    std::atomic<int> answered{0};
    wb.site.setResponder(QStringLiteral("agent_poll"), [&gate, &answered](const FakeRequest &) {
        if (answered++ > 0)
            return FakeReply::ok(profilePoll(2, QStringLiteral("新名")));
        gate.wait();
        return FakeReply::ok(profilePoll(2, QStringLiteral("旧名")));
    });
    const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
    wb.scheduled.last().run();
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), polls + 1));

    int handledBeforeSaveReturned = -1;
    const int scheduled = wb.scheduled.size();
    NestedLoopWatch watch;
    QVERIFY(bindThroughDialog(wb, QStringLiteral("key-2"), QStringLiteral("新名"), [&](QPushButton *save) {
        // The answer is on its way while the save runs.
        gate.open();
        save->click();
        handledBeforeSaveReturned = wb.scheduled.size() - scheduled;
    }));
    QCOMPARE(handledBeforeSaveReturned, 0);
    QCOMPARE(wb.scheduled.size(), scheduled);
    QCOMPARE(CsConfig::instance()->keyStoreState(), CsConfig::KeyStoreState::Writing);

    // Handled after the save: the name the agent typed stays, and is the one the site was sent.
    QVERIFY(wb.waitScheduled(scheduled + 1));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_status"), 4));
    QCOMPARE(CsConfig::instance()->nickname, QStringLiteral("新名"));
    QCOMPARE(file().value(QStringLiteral("cs/nickname")).toString(), QStringLiteral("新名"));
    QCOMPARE(profileNicknamesSent(wb.site), QStringList{QStringLiteral("新名")});

    // The site has it now, and so it stays.
    QVERIFY(wb.poll(profilePoll(3, QStringLiteral("新名"))));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")),
             QStringLiteral("key-2"));
    QCOMPARE(CsConfig::instance()->nickname, QStringLiteral("新名"));
    QCOMPARE(watch.nested(), 0);
}

void TestCredentials::statusSaysReadingUntilTheStoreAnswers_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("status");
    QTest::newRow("key in the store") << "k-1" << true << "● 已连接";
    QTest::newRow("nothing stored") << QString() << true << "未绑定";
    QTest::newRow("store unreachable") << QString() << false << "未绑定";
}

void TestCredentials::statusSaysReadingUntilTheStoreAnswers()
{
    QFETCH(QString, stored);
    QFETCH(bool, reachable);
    QFETCH(QString, status);
    Workbench wb;
    prepare(wb, &m_memory);
    if (!stored.isEmpty())
        m_memory.entries.insert(CsConfig::instance()->keyEntry(), stored);
    m_memory.holdAnswers = true;
    wb.start(pollData(1, sessions({3})));
    // No answer queued: a dialog that opens is cancelled.
    const QStringList &dialogs = wb.desktop.dialogs;
    wb.window->show();
    QCOMPARE(wb.statusLabel()->text(), QStringLiteral("正在读取凭据…"));
    // However long the store takes: nothing is sent without a key, and nothing asks for one.
    QVERIFY(!wb.site.waitForRequests(1, 300));
    QCOMPARE(wb.statusLabel()->text(), QStringLiteral("正在读取凭据…"));
    QVERIFY(dialogs.isEmpty());
    QCOMPARE(m_memory.heldAnswers(), 1);

    m_memory.reachable = reachable;
    // A bound profile without an entry of its own has one look at the shared one as well.
    while (m_memory.releaseAnswers() > 0) {
    }
    QTRY_COMPARE(wb.statusLabel()->text(), status);
    if (stored.isEmpty()) {
        QTRY_COMPARE(dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
        QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 0);
    } else {
        QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")), stored);
        QVERIFY(wb.waitScheduled(1));
        QCOMPARE(wb.scheduled.last().delayMs, 2000);
        QVERIFY(dialogs.isEmpty());
    }
    QCOMPARE(m_memory.writes, 0);
}

void TestCredentials::unstoredKeyIsToldAndRetried()
{
    Workbench wb;
    prepare(wb, &m_memory, QStringLiteral("old-key"));
    m_memory.holdAnswers = true;
    wb.start(pollData(1, sessions({3})));
    wb.window->show();
    QVERIFY(wb.waitScheduled(1));
    QWidget *bar = notice(wb);
    QVERIFY(bar->isHidden());

    // The agent binds another key while the store cannot be reached.
    QVERIFY(bindThroughDialog(wb, QStringLiteral("new-key"), QString()));
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("new-key"));
    QVERIFY(wb.waitScheduled(2));
    m_memory.reachable = false;
    QVERIFY(m_memory.releaseAnswers() > 0);
    QTRY_VERIFY(bar->isVisible());
    auto *text = bar->findChild<QLabel *>(QStringLiteral("keyNoticeText"));
    QCOMPARE(text->text(), QStringLiteral("系统凭据库不可用，客服 Key 暂存于本机配置文件"));
    QVERIFY(bar->styleSheet().contains(QLatin1String("QLabel{color:#e53935;")));
    QVERIFY(button(bar, QStringLiteral("keyNoticeRetry"))->isEnabled());

    // The key the agent left is not in the file; the new one is, and stays in use.
    QFile raw(CsConfig::instance()->filePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    QVERIFY(!bytes.contains("old-key"));
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("new-key"));
    QVERIFY(wb.poll(pollData(2, sessions({3}))));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")),
             QStringLiteral("new-key"));
    QVERIFY(m_memory.entries.isEmpty());

    // A try while the store is still away fails again; the bar stays.
    const int writes = m_memory.writes;
    button(bar, QStringLiteral("keyNoticeRetry"))->click();
    QVERIFY(!button(bar, QStringLiteral("keyNoticeRetry"))->isEnabled());
    QCOMPARE(m_memory.releaseAnswers(), 1);
    QVERIFY(bar->isVisible());
    QVERIFY(button(bar, QStringLiteral("keyNoticeRetry"))->isEnabled());

    // Back: the next try stores the key and clears the notice.
    m_memory.reachable = true;
    button(bar, QStringLiteral("keyNoticeRetry"))->click();
    QCOMPARE(m_memory.releaseAnswers(), 1);
    QCOMPARE(m_memory.writes, writes + 2);
    QCOMPARE(m_memory.entries.value(CsConfig::instance()->keyEntry()), QStringLiteral("new-key"));
    QVERIFY(bar->isHidden());
    QVERIFY(!file().contains(QStringLiteral("cs/key")));

    // And the next start reads it from there.
    m_memory.holdAnswers = false;
    CsConfig::instance()->load();
    QVERIFY(CsConfig::instance()->agentKey.isEmpty());
    CsConfig::instance()->readKey();
    QTRY_COMPARE(CsConfig::instance()->agentKey, QStringLiteral("new-key"));
}

void TestCredentials::noticeStaysUntilDismissed()
{
    Workbench wb;
    prepare(wb, &m_memory, QStringLiteral("k-1"));
    m_memory.reachable = false;
    wb.start(pollData(1, sessions({3})));
    wb.window->show();
    // The plain key cannot move into the store either.
    QWidget *bar = notice(wb);
    QTRY_VERIFY(bar->isVisible());
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.poll(pollData(2, sessions({3}))));
    QVERIFY(bar->isVisible());
    button(bar, QStringLiteral("keyNoticeClose"))->click();
    QVERIFY(bar->isHidden());
    QVERIFY(wb.poll(pollData(3, sessions({3}))));
    QVERIFY(bar->isHidden());
    // Failing again tells again.
    CsConfig::instance()->retryKeyStore();
    QTRY_VERIFY(bar->isVisible());
}

void TestCredentials::keyIsNotWrittenWhenOnlyOtherSettingsChange()
{
    Workbench wb;
    prepare(wb, &m_memory);
    m_memory.entries.insert(CsConfig::instance()->keyEntry(), QStringLiteral("k-1"));
    wb.site.setReply(QStringLiteral("agent_status"), FakeReply::ok());
    wb.start(profilePoll(1, QStringLiteral("站点名")));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")),
             QStringLiteral("k-1"));
    QCOMPARE(CsConfig::instance()->nickname, QStringLiteral("站点名"));

    wb.desktop.answerMenuAt(1);
    wb.statusDot()->click();
    QMetaObject::invokeMethod(wb.window.get(), "onAvatarPicked", Q_ARG(QString, QStringLiteral("female/07.gif")));
    QVERIFY(bindThroughDialog(wb, QString(), QStringLiteral("我的名")));
    QVERIFY(wb.waitScheduled(2));
    QVERIFY(wb.poll(profilePoll(2, QStringLiteral("又一个名"))));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_status"), 4));
    QCOMPARE(file().value(QStringLiteral("cs/workStatus")).toInt(), 2);
    QCOMPARE(file().value(QStringLiteral("cs/avatar")).toString(), QStringLiteral("female/07.gif"));
    QCOMPARE(file().value(QStringLiteral("cs/nickname")).toString(), QStringLiteral("又一个名"));
    QCOMPARE(m_memory.writes, 0);
    QCOMPARE(m_memory.removes, 0);

    // A new key is written, once.
    QVERIFY(bindThroughDialog(wb, QStringLiteral("k-2"), QString()));
    QTRY_COMPARE(m_memory.entries.value(CsConfig::instance()->keyEntry()), QStringLiteral("k-2"));
    QCOMPARE(m_memory.writes, 1);
}

CS_TEST_MAIN(TestCredentials)
#include "tst_credentials.moc"

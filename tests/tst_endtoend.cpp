// The whole road: the real workbench window, offscreen, against the real korvanesti-site program on
// a free loopback port. A visitor writes through the visitor API, the agent answers through the
// chat panel's input, and each side sees what the other sent; the window also binds itself through
// its own settings dialog.
#include "support/sitefixture.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "settings/cssettingsdialog.h"

#include <QBuffer>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextEdit>

#include <memory>

namespace {

QByteArray pictureBytes(QColor colour)
{
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setBrush(colour);
    p.drawEllipse(QRect(20, 10, 80, 60));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every message the visitor's side sees, from the start.
QJsonArray visitorMessages(const SiteFixture &site, const QString &token)
{
    return site.visitorPoll(token).data().value(QStringLiteral("messages")).toArray();
}

QJsonObject lastFrom(const QJsonArray &messages, const QString &sender, const QString &type)
{
    for (int i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject m = messages.at(i).toObject();
        if (m.value(QStringLiteral("sender")).toString() == sender &&
            m.value(QStringLiteral("type")).toString() == type)
            return m;
    }
    return {};
}

// Types as an agent does: Latin keys one by one, Chinese through the input method's commits.
void typeInto(QWidget *input, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(input, char(c.unicode()));
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QCoreApplication::sendEvent(input, &commit);
        }
    }
}

qint64 idOf(const QJsonObject &object)
{
    return qint64(object.value(QStringLiteral("id")).toDouble());
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void textBothWays();
    void heldPollBringsTheVisitorAtOnce();
    void picturesBothWays();
    void bindThroughTheSettingsDialog();

private:
    // Builds the window; later polls wait for pollOnce instead of a timer.
    void openWindow();
    // Runs the scheduled poll and waits until its reply was handled.
    bool pollOnce();
    // Polls until `done` holds, at most a few times.
    bool pollUntil(const std::function<bool()> &done);
    // Waits until every request of the window has been answered. A history that arrives while the
    // agent's own message is still unconfirmed sorts that copy before the confirmed ones, so the
    // agent here answers a conversation that has settled, as a person would.
    bool settle() const;
    // Starts a visitor's conversation; its session id, and its token through `token`.
    int startVisitor(const QString &name, QString *token);
    QListView *list() const { return m_window->findChild<QListView *>(QStringLiteral("sessionList")); }
    QList<int> rowIds() const;

    MemoryCredentialStore m_credentials;
    std::unique_ptr<SiteFixture> m_site;
    std::unique_ptr<FakeDesktop> m_desktop;
    std::unique_ptr<CsMainWindow> m_window;
    QString m_key;
};

namespace {

// These conversations run poll by poll on the test's clock; a held poll would answer only when
// something happens, so the site here does not hold.
const QStringList kTwoSecondRhythm{QStringLiteral("--poll-wait-max-ms"), QStringLiteral("0")};

} // namespace

void TestEndToEnd::initTestCase()
{
    setCredentialStore(&m_credentials);
}

void TestEndToEnd::init()
{
    if (QString::fromUtf8(CS_SITE_PROGRAM).isEmpty())
        QSKIP("korvanesti-site is not built (CS_BUILD_SERVER=OFF)");
    m_credentials.entries.clear();
    QFile::remove(CsConfig::instance()->filePath());
    CsConfig::instance()->load();
    const QString data = CsStore().dataRootPath();
    QVERIFY(data.endsWith(QLatin1String("/cs_data")));
    QDir(data).removeRecursively();
    m_site = std::make_unique<SiteFixture>(QString::fromUtf8(CS_SITE_PROGRAM));
    m_desktop = std::make_unique<FakeDesktop>();
}

void TestEndToEnd::cleanup()
{
    m_window.reset();
    m_site.reset();
}

void TestEndToEnd::openWindow()
{
    m_window = std::make_unique<CsMainWindow>(m_desktop.get());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

bool TestEndToEnd::pollOnce()
{
    const QList<FakeDesktop::Scheduled> &scheduled = m_desktop->scheduled;
    if (!QTest::qWaitFor([&] { return !scheduled.isEmpty(); }, 10000))
        return false;
    const int before = scheduled.size();
    m_desktop->runLastScheduled();
    return QTest::qWaitFor([&] { return scheduled.size() > before; }, 10000);
}

bool TestEndToEnd::pollUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 10; ++i) {
        if (!pollOnce())
            return false;
        // Histories and downloads answer beside the poll.
        if (QTest::qWaitFor(done, 500))
            return true;
    }
    return done();
}

bool TestEndToEnd::settle() const
{
    return QTest::qWaitFor([this] { return m_window->findChildren<QNetworkReply *>().isEmpty(); }, 10000);
}

int TestEndToEnd::startVisitor(const QString &name, QString *token)
{
    const SiteReply started = m_site->visitorStart(name);
    *token = started.data().value(QStringLiteral("token")).toString();
    return started.data().value(QStringLiteral("session_id")).toInt();
}

QList<int> TestEndToEnd::rowIds() const
{
    QList<int> ids;
    for (int i = 0; i < list()->model()->rowCount(); ++i)
        ids.append(list()->model()->index(i, 0).data(Qt::UserRole).toInt());
    return ids;
}

// On a site that holds polls, the visitor's message reaches the window through the poll that is
// out when it is written: no further poll is run for it.
void TestEndToEnd::heldPollBringsTheVisitorAtOnce()
{
    QVERIFY2(m_site->start(), qPrintable(m_site->error()));
    m_key = m_site->addAgent(QStringLiteral("kefu01"), QStringLiteral("小柯"));
    CsConfig *config = CsConfig::instance();
    config->bound = true;
    config->agentKey = m_key;
    config->siteUrl = m_site->siteUrl();
    config->workStatus = 1;
    config->save();
    m_site->goOnline(m_key);
    QString token;
    const int sid = startVisitor(QStringLiteral("周女士"), &token);
    QVERIFY(sid > 0);
    QCOMPARE(m_site->visitorSend(token, {{QStringLiteral("content"), QStringLiteral("在吗")}}).code(), 0);

    openWindow();
    if (QTest::currentTestFailed())
        return;
    // Each poll the loop asks for runs once, as the clock would run it; a held one answers by itself.
    int lastRun = -1;
    const auto runDuePoll = [&] {
        for (int i = int(m_desktop->scheduled.size()) - 1; i >= 0; --i) {
            const FakeDesktop::Scheduled entry = m_desktop->scheduled.at(i);
            if (entry.owner != QLatin1String("PollLoop"))
                continue;
            if (i != lastRun && !entry.cancelled()) {
                lastRun = i;
                entry.run();
            }
            return;
        }
    };
    const auto polls = [this] {
        return std::count_if(m_desktop->scheduled.cbegin(), m_desktop->scheduled.cend(),
                             [](const FakeDesktop::Scheduled &s) { return s.owner == QLatin1String("PollLoop"); });
    };
    QTRY_VERIFY_WITH_TIMEOUT((runDuePoll(), shownChatMessages(m_window.get()).contains(QStringLiteral("them:在吗"))),
                             15000);
    // The next poll goes out and is held; the visitor writes meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT((runDuePoll(), lastRun == int(m_desktop->scheduled.size()) - 1), 5000);
    const auto before = polls();
    QCOMPARE(m_site->visitorSend(token, {{QStringLiteral("content"), QStringLiteral("尺码偏大吗？")}}).code(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(shownChatMessages(m_window.get()).contains(QStringLiteral("them:尺码偏大吗？")), 10000);
    // That one poll brought it; the next is due at once, not in two seconds.
    QTRY_COMPARE(polls(), before + 1);
    QVERIFY(m_desktop->scheduled.last().delayMs <= 250);
}

void TestEndToEnd::textBothWays()
{
    QVERIFY2(m_site->start(kTwoSecondRhythm), qPrintable(m_site->error()));
    m_key = m_site->addAgent(QStringLiteral("kefu01"), QStringLiteral("小柯"));
    QVERIFY(!m_key.isEmpty());
    CsConfig *config = CsConfig::instance();
    config->bound = true;
    config->agentKey = m_key;
    config->siteUrl = m_site->siteUrl();
    config->workStatus = 1;
    config->greeting = QStringLiteral("您好，请问有什么可以帮您？");
    config->save();
    // The agent was left busy, so the visitor waits until the window's status report makes it
    // online; the greeting comes with that report and is posted on assignment.
    QCOMPARE(m_site
                 ->api({{QStringLiteral("action"), QStringLiteral("agent_status")},
                        {QStringLiteral("key"), m_key},
                        {QStringLiteral("work_status"), QStringLiteral("2")}})
                 .code(),
             0);
    QString token;
    const int sid = startVisitor(QStringLiteral("张先生"), &token);
    QVERIFY(sid > 0);
    const QString question = QStringLiteral("你好，我的订单什么时候发货？");
    QCOMPARE(m_site->visitorSend(token, {{QStringLiteral("content"), question}}).code(), 0);
    QCOMPARE(m_site->visitorPoll(token).data().value(QStringLiteral("state")).toString(), QStringLiteral("waiting"));

    openWindow();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(pollUntil([&] { return shownChatMessages(m_window.get()).contains(QStringLiteral("them:") + question); }));
    QCOMPARE(rowIds(), QList<int>{sid});
    QCOMPARE(sessionRowLabel(list(), sid, QStringLiteral("sessionName")), QStringLiteral("张先生"));
    QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("chatTitle"))->text(), QStringLiteral("张先生"));
    // The greeting that the site posted on assignment follows, as the agent's own message.
    const QString greeting = QStringLiteral("您好，请问有什么可以帮您？");
    QTRY_COMPARE(shownChatMessages(m_window.get()),
                 (QStringList{QStringLiteral("them:") + question, QStringLiteral("me:") + greeting}));
    QCOMPARE(sessionRowLabel(list(), sid, QStringLiteral("sessionLastMessage")), greeting);

    QVERIFY(settle());
    auto *input = m_window->findChild<QTextEdit *>(QStringLiteral("messageInput"));
    QVERIFY(input);
    const QString answer = QStringLiteral("今天下午就发出[微笑]");
    typeInto(input, answer);
    QCOMPARE(input->toPlainText(), answer);
    QTRY_VERIFY(m_site->visitorPoll(token).data().value(QStringLiteral("typing")).toBool());

    QTest::keyClick(input, Qt::Key_Return);
    QCOMPARE(input->toPlainText(), QString());
    QJsonObject reply;
    QTRY_VERIFY((reply = lastFrom(visitorMessages(*m_site, token), QStringLiteral("agent"), QStringLiteral("text")),
                 reply.value(QStringLiteral("content")).toString() == answer));
    QTRY_VERIFY(!m_site->visitorPoll(token).data().value(QStringLiteral("typing")).toBool());

    // The site's echo of the reply confirms the copy shown while sending: one bubble, the site's id.
    const QString shownAnswer = QStringLiteral("今天下午就发出") + QChar(QChar::ObjectReplacementCharacter);
    QVERIFY(pollOnce());
    QVERIFY(settle());
    QCOMPARE(shownChatMessages(m_window.get()).count(QStringLiteral("me:") + shownAnswer), 1);
    QCOMPARE(sessionRowLabel(list(), sid, QStringLiteral("sessionLastMessage")), answer);
    QList<qint64> historyIds;
    const QJsonArray history = ConfiguredStore().loadHistory(sid);
    for (const QJsonValue &m : history)
        historyIds.append(idOf(m.toObject()));
    QList<qint64> siteIds;
    for (const QJsonValue &m : visitorMessages(*m_site, token))
        siteIds.append(idOf(m.toObject()));
    QCOMPARE(historyIds, siteIds);
}

void TestEndToEnd::picturesBothWays()
{
    QVERIFY2(m_site->start(kTwoSecondRhythm), qPrintable(m_site->error()));
    m_key = m_site->addAgent(QStringLiteral("kefu01"), QStringLiteral("小柯"));
    CsConfig *config = CsConfig::instance();
    config->bound = true;
    config->agentKey = m_key;
    config->siteUrl = m_site->siteUrl();
    config->workStatus = 1;
    config->save();
    openWindow();
    if (QTest::currentTestFailed())
        return;

    QString token;
    const int sid = startVisitor(QStringLiteral("李女士"), &token);
    const QByteArray photo = pictureBytes(QColor(0x3f, 0x9b, 0x4b));
    const SiteReply uploaded = m_site->visitorUpload(token, QStringLiteral("包装破损.png"), photo);
    QCOMPARE(uploaded.code(), 0);
    const qint64 photoId = qint64(uploaded.data().value(QStringLiteral("message_id")).toDouble());
    QVERIFY(photoId > 0);

    // The picture lands in the window's file cache under its message id, byte for byte, and is drawn.
    QVERIFY(
        pollUntil([&] { return shownChatMessages(m_window.get()) == QStringList{QStringLiteral("them:picture")}; }));
    const QString cached = ConfiguredStore().cachedFilePath(QString::number(photoId));
    QCOMPARE(readAll(cached), photo);
    QCOMPARE(sessionRowLabel(list(), sid, QStringLiteral("sessionLastMessage")), QStringLiteral("[图片]"));
    const QJsonObject stored = ConfiguredStore().loadHistory(sid).at(0).toObject();
    QCOMPARE(stored.value(QStringLiteral("filePath")).toString(), cached);

    // The agent answers with a picture of its own through the image button.
    QVERIFY(settle());
    QTemporaryDir dir;
    const QString picked = dir.filePath(QStringLiteral("新包装.png"));
    const QByteArray answer = pictureBytes(QColor(0x07, 0xc1, 0x60));
    {
        QFile file(picked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(answer);
    }
    m_desktop->answerFile(picked);
    m_window->findChild<QPushButton *>(QStringLiteral("imageButton"))->click();
    QJsonObject sent;
    QTRY_VERIFY_WITH_TIMEOUT(
        (sent = lastFrom(visitorMessages(*m_site, token), QStringLiteral("agent"), QStringLiteral("image")),
         !sent.isEmpty()),
        10000);
    const QJsonObject file = sent.value(QStringLiteral("file")).toObject();
    QCOMPARE(file.value(QStringLiteral("name")).toString(), QStringLiteral("新包装.png"));
    QCOMPARE(m_site->get(file.value(QStringLiteral("url")).toString()).body, answer);
    QVERIFY(pollOnce());
    QTRY_COMPARE(shownChatMessages(m_window.get()),
                 (QStringList{QStringLiteral("them:picture"), QStringLiteral("me:picture")}));
}

void TestEndToEnd::bindThroughTheSettingsDialog()
{
    // The site of the run command: the demo agent with its three conversations, one with a picture.
    int exitCode = -1;
    m_key = m_site->run({QStringLiteral("demo"), QStringLiteral("--files"), m_site->filesDir()}, &exitCode).trimmed();
    QCOMPARE(exitCode, 0);
    QVERIFY(!m_key.isEmpty());
    QVERIFY2(m_site->start(kTwoSecondRhythm), qPrintable(m_site->error()));
    const QJsonArray demoSessions =
        m_site->apiGet({{QStringLiteral("action"), QStringLiteral("agent_poll")}, {QStringLiteral("key"), m_key}})
            .data()
            .value(QStringLiteral("sessions"))
            .toArray();
    QCOMPARE(demoSessions.size(), 3);

    // A fresh installation: unbound, so the window opens the dialog by itself.
    QVERIFY(!CsConfig::instance()->bound);
    m_window = std::make_unique<CsMainWindow>(m_desktop.get());
    QString siteShown, bindShown, nicknameShown, greetingShown;
    bool checked = false;
    m_desktop->answerDialog([&](QDialog &d) {
        auto *site = d.findChild<QLineEdit *>(QStringLiteral("siteEdit"));
        siteShown = site->text();
        site->setText(m_site->siteUrl());
        d.findChild<QLineEdit *>(QStringLiteral("keyEdit"))->setText(m_key);
        for (auto *b : d.findChildren<QPushButton *>(QStringLiteral("ghostBtn")))
            if (b->text() == QStringLiteral("检测绑定"))
                b->click();
        auto *status = d.findChild<QLabel *>(QStringLiteral("bindStatus"));
        checked = QTest::qWaitFor([&] { return status->text().startsWith(QStringLiteral("绑定成功")); }, 10000);
        bindShown = status->text();
        nicknameShown = d.findChild<QLineEdit *>(QStringLiteral("nicknameEdit"))->text();
        greetingShown = d.findChild<QPlainTextEdit *>(QStringLiteral("greetingEdit"))->toPlainText();
        d.findChild<QPushButton *>(QStringLiteral("primaryBtn"))->click();
        return d.result();
    });
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QTRY_COMPARE(m_desktop->dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
    QCOMPARE(siteShown, QStringLiteral("http://127.0.0.1:8765"));
    QVERIFY2(checked, qPrintable(bindShown));
    QCOMPARE(bindShown, QStringLiteral("绑定成功：demo"));
    QCOMPARE(nicknameShown, QStringLiteral("小柯"));
    const QString demoGreeting = QStringLiteral("您好，我是客服小柯，请问有什么可以帮您？");
    QCOMPARE(greetingShown, demoGreeting);
    QCOMPARE(CsConfig::instance()->greeting, demoGreeting);
    QVERIFY(CsConfig::instance()->bound);
    QTRY_COMPARE(QStringList(m_credentials.entries.values()), QStringList{m_key});

    // The accepted dialog starts the poll loop: the demo conversations arrive with their histories.
    QList<int> demoIds;
    for (const QJsonValue &s : demoSessions)
        demoIds.append(s.toObject().value(QStringLiteral("id")).toInt());
    const QStringList firstConversation = {
        QStringLiteral("them:你好，我上周买的耳机左边没有声音了") + QChar(QChar::ObjectReplacementCharacter),
        QStringLiteral("me:您好张先生，很抱歉给您带来不便。方便发一张耳机的照片吗？"), QStringLiteral("them:picture"),
        QStringLiteral("me:收到照片了。我们给您换一副新的，今天就发出") + QChar(QChar::ObjectReplacementCharacter),
        QStringLiteral("them:太好了，谢谢！") + QChar(QChar::ObjectReplacementCharacter)};
    QTRY_COMPARE_WITH_TIMEOUT(shownChatMessages(m_window.get()), firstConversation, 10000);
    QCOMPARE(rowIds(), demoIds);
    QCOMPARE(sessionRowLabel(list(), demoIds.at(0), QStringLiteral("sessionName")), QStringLiteral("张先生"));
    QCOMPARE(sessionRowLabel(list(), demoIds.at(1), QStringLiteral("sessionName")), QStringLiteral("李女士"));
    QCOMPARE(sessionRowLabel(list(), demoIds.at(2), QStringLiteral("sessionName")), QStringLiteral("王同学"));
    QCOMPARE(sessionRowLabel(list(), demoIds.at(2), QStringLiteral("sessionLastMessage")),
             QStringLiteral("有学生优惠吗[疑问]"));
    QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("● 已连接"));
    QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("chatTitle"))->text(), QStringLiteral("张先生"));
    for (int sid : demoIds)
        QTRY_VERIFY(!ConfiguredStore().loadHistory(sid).isEmpty());

    // Polling goes on from the cursor of the first reply.
    QVERIFY(pollOnce());
    QCOMPARE(rowIds(), demoIds);

    // Neither the save nor the window's start report took the shop's greeting away: a new visitor
    // still gets it, in answer to the first message.
    QVERIFY(settle());
    const VisitorChat chat = m_site->startChat(QStringLiteral("赵女士"), QStringLiteral("在吗？"));
    const QJsonArray greeted = visitorMessages(*m_site, chat.token);
    QCOMPARE(greeted.size(), 2);
    QCOMPARE(idOf(greeted.at(0).toObject()), chat.firstMessage);
    QCOMPARE(greeted.at(1).toObject().value(QStringLiteral("sender")).toString(), QStringLiteral("agent"));
    QCOMPARE(greeted.at(1).toObject().value(QStringLiteral("content")).toString(), demoGreeting);
}

CS_TEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"

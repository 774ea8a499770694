// Pictures of the running system: the workbench bound to the demo site with a conversation open,
// and the same conversation on the visitor page in headless Chromium. Starts the real site program
// with the demo data on a free loopback port; a visitor writes and sends a picture through the
// visitor API, the agent answers through the chat panel and starts typing a second answer.
// Uses the standard-paths test mode and an in-memory credential store; run it with a temporary
// HOME (tools/screenshots.sh does) so that nothing of the real user is read or written.
//   cs_workbench_shots <folder> [chromium program]
#include "app/startup.h"
#include "config/csconfig.h"
#include "liveshots.h"
#include "mainwindow/csmainwindow.h"
#include "shotsupport.h"
#include "store/csstore.h"
#include "support/sitefixture.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QLinearGradient>
#include <QListView>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// A thermos bottle on a soft background, what a shop's visitor might photograph.
QByteArray bottlePicture()
{
    QImage image(480, 360, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient back(0, 0, 0, 360);
    back.setColorAt(0, QColor(0xf4, 0xee, 0xe6));
    back.setColorAt(1, QColor(0xdf, 0xd5, 0xc8));
    p.fillRect(image.rect(), back);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(170, 318, 140, 22));
    QLinearGradient body(190, 0, 290, 0);
    body.setColorAt(0, QColor(0x1f, 0x7a, 0x8c));
    body.setColorAt(0.45, QColor(0x5f, 0xc1, 0xcf));
    body.setColorAt(1, QColor(0x17, 0x5f, 0x6e));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(190, 90, 100, 238), 22, 22);
    p.setBrush(QColor(0x3a, 0x3f, 0x48));
    p.drawRoundedRect(QRectF(198, 46, 84, 52), 12, 12);
    p.setBrush(QColor(0xff, 0xff, 0xff, 120));
    p.drawRoundedRect(QRectF(206, 120, 14, 160), 7, 7);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 88);
    return bytes;
}

// Types as an agent does: through the input method, one committed piece at a time.
void typeInto(QWidget *input, const QString &text)
{
    for (const QChar c : text) {
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QCoreApplication::sendEvent(input, &commit);
    }
}

// True once at least `expected` picture bubbles of the chat panel show their picture.
bool picturesDrawn(const QWidget *window, int expected)
{
    int drawn = 0;
    for (auto *label : window->findChildren<QLabel *>(QStringLiteral("bubbleImage")))
        drawn += label->pixmap(Qt::ReturnByValue).isNull() ? 0 : 1;
    return drawn >= expected;
}

bool run(const QString &folder, const QString &chromium)
{
    const QString program = QString::fromUtf8(CS_SITE_PROGRAM);
    if (program.isEmpty())
        return fail("the site program is not built");
    SiteFixture site(program);
    // Typing notices long enough for the page to show the agent typing while Chromium loads it.
    if (!startDemoAndBind(site))
        return false;
    CsConfig *config = CsConfig::instance();
    config->greeting = QStringLiteral("您好，我是客服小柯，请问有什么可以帮您？");
    config->save();

    CsMainWindow window;
    QListView *list = showWithDemoSessions(window);
    if (!list)
        return false;

    // A new visitor, handed to the demo agent, whom the window keeps online.
    const SiteReply started = site.visitorStart(QStringLiteral("陈女士"));
    const QString token = started.data().value(QStringLiteral("token")).toString();
    const int sid = started.data().value(QStringLiteral("session_id")).toInt();
    if (token.isEmpty())
        return fail("the visitor could not start");
    site.visitorSend(token, {{QStringLiteral("content"), QStringLiteral("你好，这款保温杯还有现货吗？[疑问]")}});
    site.visitorUpload(token, QStringLiteral("保温杯.jpg"), bottlePicture());
    site.visitorSend(token, {{QStringLiteral("content"), QStringLiteral("想要图上这个颜色的[可爱]")}});

    if (!waitFor([&] { return rowOf(list, sid).isValid(); }, "the new session did not arrive"))
        return false;
    const QModelIndex item = rowOf(list, sid);
    list->scrollTo(item);
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    if (!waitFor([&] { return picturesDrawn(&window, 1); }, "the visitor's picture was not drawn"))
        return false;

    // The agent reads before answering: the conversation's history has arrived.
    const auto settled = [&] { return window.findChildren<QNetworkReply *>().isEmpty(); };
    if (!waitFor(settled, "the history did not arrive"))
        return false;
    auto *input = window.findChild<QTextEdit *>(QStringLiteral("messageInput"));
    const QString answer = QStringLiteral("有现货的[微笑]这个颜色叫湖水蓝，今天下单明天就能送到。");
    typeInto(input, answer);
    QTest::keyClick(input, Qt::Key_Return);
    const auto answered = [&] {
        for (const QJsonValue &m : site.visitorPoll(token).data().value(QStringLiteral("messages")).toArray()) {
            if (m.toObject().value(QStringLiteral("content")).toString() == answer)
                return true;
        }
        return false;
    };
    if (!waitFor(answered, "the answer did not reach the visitor"))
        return false;
    // Settled again, and the badge has stopped blinking; then past the scroll timer.
    auto *badgeTimer = window.findChild<QTimer *>(QStringLiteral("badgeBlinkTimer"));
    if (!waitFor([&] { return settled() && !badgeTimer->isActive(); }, "the window did not settle"))
        return false;
    QTest::qWait(800);

    // The next answer is being typed: the visitor page shows it. From here on the event loop does
    // not run until the pictures are taken, so the window's typing notice stays on.
    typeInto(input, QStringLiteral("另外现在下单还送一个杯套"));
    if (!waitFor([&] { return site.visitorPoll(token).data().value(QStringLiteral("typing")).toBool(); },
                 "the visitor does not see the agent typing"))
        return false;

    // The visitor page with the same conversation, handed over through the address's fragment.
    QTemporaryDir profile;
    const QString pageShot = QDir(folder).absoluteFilePath(QStringLiteral("visitor-page.png"));
    QFile::remove(pageShot);
    QProcess browser;
    // Headless Chromium complains about the missing desktop bus; its words matter only on failure.
    browser.setProcessChannelMode(QProcess::MergedChannels);
    browser.start(chromium,
                  {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                   QStringLiteral("--no-first-run"), QStringLiteral("--hide-scrollbars"),
                   QStringLiteral("--user-data-dir=") + profile.path(), QStringLiteral("--window-size=1000,700"),
                   QStringLiteral("--virtual-time-budget=6000"), QStringLiteral("--screenshot=") + pageShot,
                   site.siteUrl() + QStringLiteral("/#t=") + token});
    if (!browser.waitForFinished(60000) || browser.exitCode() != 0 || !QFile::exists(pageShot)) {
        const QByteArray said = browser.readAll();
        std::fwrite(said.constData(), 1, std::size_t(said.size()), stderr);
        return fail("Chromium did not take the visitor page");
    }

    if (!window.grab().toImage().save(folder + QStringLiteral("/workbench.png")))
        return fail("could not write workbench.png");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    return runShots(argc, argv, "cs_workbench_shots", [](const QString &folder, const QStringList &more) {
        return run(folder, more.isEmpty() ? QStringLiteral("chromium") : more.first());
    });
}

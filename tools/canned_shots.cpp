// Pictures of canned replies: the chat panel with "/订单" typed and the list over the input box
// filtering, and the manager dialog with an entry open. Uses the standard-paths test mode, an
// in-memory credential store and a temporary data folder, so nothing of the real user's is read
// or written.
//   cs_canned_shots <folder>
#include "app/startup.h"
#include "chat/chatwidget.h"
#include "settings/cannedreplydialog.h"
#include "store/cannedreplies.h"
#include "support/fakedesktop.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

namespace {

// `mine` only picks the sender name here. The same flag goes to addMessage() separately, so
// callers must pass matching values to both.
ChatMessage message(qint64 id, const QString &content, bool mine, const QDateTime &when)
{
    ChatMessage m;
    m.id = id;
    // Must equal the id of the session that main() opens in the panel.
    m.sessionId = 21;
    m.type = QStringLiteral("text");
    m.content = content;
    m.createdAt = when.toSecsSinceEpoch();
    m.senderName = mine ? QStringLiteral("我") : QStringLiteral("访客 张女士");
    return m;
}

// The default set and what a shop adds to it.
QList<CannedReply> shopLibrary()
{
    // The additions go after the defaults. Three of them carry "订单" in their title or tags and
    // "工作时间" does not, which gives the typed filter something to keep and something to drop.
    QList<CannedReply> replies = defaultCannedReplies();
    replies.append({QStringLiteral("订单已发货"),
                    QStringLiteral("您的订单已经发货，物流单号稍后通过短信发给您，请留意查收[微笑]"),
                    {QStringLiteral("物流")}});
    replies.append({QStringLiteral("修改收货地址"),
                    QStringLiteral("订单发货前可以修改地址，请把新的收货地址和电话发给我。"),
                    {QStringLiteral("订单"), QStringLiteral("地址")}});
    replies.append({QStringLiteral("退换货"),
                    QStringLiteral("收到商品七天内可无理由退换，请在订单页点击“申请售后”。"),
                    {QStringLiteral("售后"), QStringLiteral("订单")}});
    replies.append({QStringLiteral("工作时间"), QStringLiteral("人工客服的服务时间是每天 9:00–21:00。"), {}});
    return replies;
}

bool save(const QImage &image, const QString &path)
{
    // No format is passed, so Qt picks it from the path's suffix, ".png" for both pictures.
    if (image.save(path))
        return true;
    qWarning("could not write %s", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // QApplication picks its platform plugin while it is constructed, so this has to come first. A
    // platform already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Paths looked up before this call would be the user's real ones, so it precedes all set-up.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    MemoryCredentialStore store;
    useThrowAwaySettings(store);

    // Declared before the library, and so destroyed after it: the folder outlasts the object
    // opened on it.
    QTemporaryDir data;
    CannedReplyLibrary library;
    library.open(data.path());
    if (!library.setReplies(shopLibrary()))
        return 1;

    FakeDesktop desktop;
    const QDateTime now = QDateTime::currentDateTime();
    // The desktop's clock and the message times share one `now`, so the messages stay 300, 240 and
    // 200 seconds old however long the run takes.
    desktop.setNow(now);
    ChatWidget chat(&desktop);
    chat.setAgentProfile([] {
        return AgentProfile{QStringLiteral("小王"), QString(), QStringLiteral("female/12.gif")};
    });
    chat.resize(620, 760);
    chat.setCannedReplies(&library);
    chat.show();
    QTest::qWait(50);

    SessionEntry session;
    session.id = 21;
    session.visitorName = QStringLiteral("访客 张女士");
    chat.setSession(session);
    chat.addMessage(message(101, QStringLiteral("你好，我上周买的外套想换个颜色[疑问]"), false, now.addSecs(-300)),
                    false);
    chat.addMessage(message(102, QStringLiteral("您好，我是客服小王，很高兴为您服务[微笑]"), true, now.addSecs(-240)),
                    true);
    chat.addMessage(message(103, QStringLiteral("可以换吗？还没拆吊牌"), false, now.addSecs(-200)), false);
    QTest::qWait(400);

    auto *input = chat.findChild<QTextEdit *>(QStringLiteral("messageInput"));
    input->setFocus();
    // The slash arrives as a real key press, while the Chinese text, which has no key of its own,
    // is inserted directly.
    QTest::keyClick(input, '/');
    input->insertPlainText(QStringLiteral("订单"));
    auto *list = chat.findChild<QListWidget *>(QStringLiteral("cannedList"));
    // Exit code 2 means that the list was missing or empty; a failed store or write gives 1.
    if (!list || list->count() == 0)
        return 2;
    QTest::keyClick(input, Qt::Key_Down);
    QTest::qWait(100);
    // grab() renders the panel and its child widgets, so the list must be a child rather than a
    // separate window to appear.
    if (!save(chat.grab().toImage(), folder + QStringLiteral("/canned-popup.png")))
        return 1;

    CannedReplyDialog dialog(&library, &desktop);
    dialog.show();
    dialog.findChild<QListWidget *>(QStringLiteral("cannedEntries"))->setCurrentRow(0);
    QTest::qWait(100);
    return save(dialog.grab().toImage(), folder + QStringLiteral("/canned-editor.png")) ? 0 : 1;
}

// Pictures of the chat panel with a sample conversation: visitor and agent bubbles with emoji, a
// day separator, a picture, a file, a failed send; the same panel with the emoji popup open; a
// bubble's menu; a conversation of 3,000 messages scrolled to its middle, the same with a message
// jumped to, and scrolled up while new messages arrive; real content in a narrow panel (a long
// visitor name, file name, number and link) and the work-status menu. Uses the standard-paths
// test mode and an in-memory credential store, so nothing of the real user's settings is read or
// written. With QT_SCALE_FACTOR=2 and --real-content only the real-content picture is made, as
// chat-real-content@2x.png.
//   cs_chat_shots <folder> [--real-content]
#include "app/startup.h"
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "support/fakedesktop.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

ChatMessage message(qint64 id, const QString &type, const QString &content, const QDateTime &when)
{
    ChatMessage m;
    m.id = id;
    m.sessionId = 21;
    m.type = type;
    m.content = content;
    m.createdAt = when.toSecsSinceEpoch();
    return m;
}

QString samplePicture(const QTemporaryDir &dir)
{
    QImage image(640, 420, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 420);
    sky.setColorAt(0, QColor(0x7c, 0xc4, 0xf0));
    sky.setColorAt(1, QColor(0xe8, 0xf6, 0xff));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3f, 0x9b, 0x4b));
    p.drawEllipse(QPoint(160, 520), 360, 220);
    p.setBrush(QColor(0x2f, 0x7d, 0x3a));
    p.drawEllipse(QPoint(520, 540), 320, 220);
    p.setBrush(QColor(0xff, 0xd5, 0x4f));
    p.drawEllipse(QPoint(520, 90), 46, 46);
    p.end();
    const QString path = dir.filePath(QStringLiteral("garden.jpg"));
    image.save(path, "JPG", 90);
    return path;
}

void settle(int ms)
{
    QTest::qWait(ms);
}

// A long conversation of an online shop's service: orders, deliveries and returns, one message
// every few minutes over many days.
QList<ChatMessage> longConversation(int count, const QDateTime &end)
{
    const QStringList visitor = {
        QStringLiteral("请问订单 SO%1 发货了吗？"),     QStringLiteral("快递显示在派送中，大概什么时候能到[疑问]"),
        QStringLiteral("收到了，包装很好，谢谢[微笑]"), QStringLiteral("这个尺码偏小，可以换大一号吗？"),
        QStringLiteral("好的，我下午寄回去"),           QStringLiteral("退款已经到账了，辛苦了[鼓掌]"),
    };
    const QStringList agent = {
        QStringLiteral("您好，订单 SO%1 已于今天上午出库，预计明天送达。"),
        QStringLiteral("我帮您查一下物流，请稍等[微笑]"),
        QStringLiteral("可以的，请在订单页申请换货，运费由我们承担。"),
        QStringLiteral("收到您的退货后一到三个工作日内退款。"),
        QStringLiteral("不客气，有问题随时联系我们！"),
    };
    QList<ChatMessage> messages;
    const qint64 last = end.toSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const bool mine = i % 3 == 1;
        const QStringList &lines = mine ? agent : visitor;
        QString text = lines.at((i / 3) % lines.size());
        if (text.contains(QLatin1String("%1")))
            text = text.arg(20240000 + i);
        ChatMessage m = message(10000 + i, QStringLiteral("text"), text, QDateTime());
        m.createdAt = last - qint64(count - i) * 7 * 60;
        m.senderName = mine ? QStringLiteral("我") : QStringLiteral("访客 张女士");
        messages.append(m);
    }
    return messages;
}

bool save(const QImage &image, const QString &path);

AgentProfile sampleAgent()
{
    return {QString(), QString(), QStringLiteral("female/12.gif")};
}

// A narrow panel with what real visitors send.
bool realContentShot(FakeDesktop &desktop, const QDateTime &now, const QString &path)
{
    ChatWidget chat(&desktop);
    chat.setAgentProfile(sampleAgent);
    chat.resize(440, 720);
    chat.show();
    settle(50);
    SessionEntry session;
    session.id = 22;
    session.visitorName = QStringLiteral("来自上海市浦东新区张江高科技园区的企业采购部门负责人王先生");
    chat.setSession(session);
    chat.addMessage(message(201, QStringLiteral("text"),
                            QStringLiteral("快递单号 773012345678901234567890123456789012345678901234567890 查不到"),
                            now.addSecs(-300)),
                    false);
    chat.addMessage(
        message(202, QStringLiteral("text"),
                QStringLiteral("请看：https://shop.example.com/orders/track?number=SF1234567890&lang=zh-CN"),
                now.addSecs(-240)),
        true);
    ChatMessage file = message(203, QStringLiteral("file"), QString(), now.addSecs(-200));
    file.fileName = QStringLiteral("2024年第三季度客户满意度调查问卷汇总报告_最终修订版本_v12_签字确认.xlsx");
    file.fileSize = 2516582;
    chat.addMessage(file, false);
    chat.addMessage(message(204, QStringLiteral("text"), QStringLiteral("对齐    表格：\n  型号    数量\n  A-1     2"),
                            now.addSecs(-100)),
                    false);
    settle(600);
    return save(chat.grab().toImage(), path);
}

bool save(const QImage &image, const QString &path)
{
    if (image.save(path))
        return true;
    qWarning("could not write %s", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    MemoryCredentialStore store;
    useThrowAwaySettings(store);

    QTemporaryDir dir;
    const QDateTime now = QDateTime::currentDateTime();
    if (argc > 2 && QByteArray(argv[2]) == "--real-content") {
        FakeDesktop desktop;
        desktop.setNow(now);
        const QString suffix = qApp->devicePixelRatio() > 1 ? QStringLiteral("@2x") : QString();
        return realContentShot(desktop, now, folder + QStringLiteral("/chat-real-content%1.png").arg(suffix)) ? 0 : 1;
    }
    const QDateTime yesterday = now.addDays(-1);
    QDateTime today(now.date(), QTime(9, 30));
    if (today > now)
        today = now;

    // The tests' recording desktop: the sample's day separators read its clock, and the menu is
    // drawn by hand below.
    FakeDesktop desktop;
    desktop.setNow(now);
    ChatWidget chat(&desktop);
    chat.setAgentProfile(sampleAgent);
    // Taller than the window's pane, so that the whole sample, both day separators included,
    // is on one picture.
    chat.resize(620, 1000);
    chat.show();
    settle(50);

    SessionEntry session;
    session.id = 21;
    session.visitorName = QStringLiteral("访客 张女士");
    chat.setSession(session);
    chat.clearMessages();
    chat.addMessage(message(101, QStringLiteral("text"), QStringLiteral("你好，我昨天下的订单还没发货[疑问]"),
                            yesterday.addSecs(-600)),
                    false);
    chat.addMessage(message(102, QStringLiteral("text"), QStringLiteral("您好！我帮您查一下，请稍等[微笑]"),
                            yesterday.addSecs(-540)),
                    true);
    chat.addMessage(message(103, QStringLiteral("text"),
                            QStringLiteral("订单已经出库了，预计明天送达。物流单号稍后发给您，如有问题随时联系我们。"),
                            yesterday.addSecs(-420)),
                    true);
    chat.addMessage(message(104, QStringLiteral("text"), QStringLiteral("太好了，谢谢[鼓掌][鼓掌]"), today), false);
    ChatMessage picture = message(105, QStringLiteral("image"), QString(), today.addSecs(30));
    picture.filePath = samplePicture(dir);
    chat.addMessage(picture, false);
    ChatMessage file = message(106, QStringLiteral("file"), QString(), today.addSecs(60));
    file.fileName = QStringLiteral("退换货说明.pdf");
    file.filePath = dir.filePath(file.fileName);
    chat.addMessage(file, true);
    ChatMessage failed =
        message(-1, QStringLiteral("text"), QStringLiteral("这是物流单号：SF1234567890"), today.addSecs(90));
    failed.sendFailed = true;
    chat.addMessage(failed, true);
    // Scroll timer, pictures decoded on their first paint, the scrolls after the show.
    settle(900);

    if (!save(chat.grab().toImage(), folder + QStringLiteral("/chat-panel.png")))
        return 1;

    // The popup is a window of its own; it is drawn onto the panel where it stands on screen.
    auto *emojiButton = chat.findChild<QPushButton *>(QStringLiteral("emojiButton"));
    QTest::mouseClick(emojiButton, Qt::LeftButton);
    settle(100);
    auto *popup = chat.findChild<QFrame *>(QStringLiteral("emojiPanel"));
    if (!popup)
        return 1;
    QImage withPopup = chat.grab().toImage();
    {
        QPainter p(&withPopup);
        p.drawPixmap(chat.mapFromGlobal(popup->pos()), popup->grab());
    }
    if (!save(withPopup, folder + QStringLiteral("/chat-emoji.png")))
        return 1;
    QTest::mouseClick(emojiButton, Qt::LeftButton);
    settle(50);

    // A confirmed bubble's menu, as it shows next to the bubble.
    QImage withMenu;
    desktop.answerMenuWith([&](QMenu *menu, const QPoint &pos) -> QAction * {
        menu->popup(pos);
        settle(100);
        menu->setActiveAction(menu->actions().value(0));
        settle(50);
        withMenu = chat.grab().toImage();
        QPainter p(&withMenu);
        p.drawPixmap(chat.mapFromGlobal(menu->pos()), menu->grab());
        menu->hide();
        return nullptr;
    });
    QWidget *target = nullptr;
    for (QWidget *w : chat.findChildren<QWidget *>(QStringLiteral("bubbleText"))) {
        if (w->contextMenuPolicy() == Qt::CustomContextMenu && w->isVisible() &&
            w->visibleRegion().boundingRect().height() == w->height())
            target = w;
    }
    if (target) {
        const QPoint at(target->width() / 2, target->height() / 2);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &event);
    }
    if (withMenu.isNull() || !save(withMenu, folder + QStringLiteral("/chat-menu.png")))
        return 1;

    // A long conversation, scrolled half-way up: the panel shows only a window of it.
    chat.resize(620, 760);
    const QList<ChatMessage> history = longConversation(3000, now);
    chat.showMessages(history);
    settle(300);
    chat.jumpToMessage(history.at(1500).id);
    settle(300);
    // The jumped-to message's mark fades.
    desktop.runLastScheduled();
    settle(50);
    if (!save(chat.grab().toImage(), folder + QStringLiteral("/chat-long-middle.png")))
        return 1;
    chat.jumpToMessage(history.at(1520).id);
    settle(300);
    if (!save(chat.grab().toImage(), folder + QStringLiteral("/chat-jump.png")))
        return 1;

    // Scrolled up a little from the newest when three messages arrive: the view stays, the
    // button counts them.
    chat.scrollToNewest();
    settle(300);
    auto *bar = chat.findChild<QScrollArea *>(QStringLiteral("messageScroll"))->verticalScrollBar();
    bar->setValue(bar->maximum() - 900);
    settle(300);
    const QStringList arriving = {QStringLiteral("在吗？"), QStringLiteral("我又下了一单，能和上一单一起发吗？"),
                                  QStringLiteral("地址不变[微笑]")};
    for (int i = 0; i < arriving.size(); ++i) {
        ChatMessage m = message(20000 + i, QStringLiteral("text"), arriving.at(i), now);
        chat.addMessage(m, false);
    }
    settle(300);
    if (!save(chat.grab().toImage(), folder + QStringLiteral("/chat-new-messages.png")))
        return 1;

    if (!realContentShot(desktop, now, folder + QStringLiteral("/chat-real-content.png")))
        return 1;

    // The work-status menu of the window, the current status checked.
    CsConfig::instance()->workStatus = 2;
    CsMainWindow window(&desktop);
    window.resize(1000, 680);
    window.show();
    settle(200);
    QImage statusMenu;
    desktop.answerMenuWith([&](QMenu *menu, const QPoint &pos) -> QAction * {
        menu->popup(pos);
        settle(100);
        const QRect area = menu->geometry().adjusted(-60, -70, 20, 10);
        statusMenu = window.grab(QRect(window.mapFromGlobal(area.topLeft()), area.size())).toImage();
        QPainter p(&statusMenu);
        p.drawPixmap(menu->pos() - area.topLeft(), menu->grab());
        menu->hide();
        return nullptr;
    });
    if (auto *dot = window.findChild<QPushButton *>(QStringLiteral("statusDot")))
        QTest::mouseClick(dot, Qt::LeftButton);
    if (statusMenu.isNull() || !save(statusMenu, folder + QStringLiteral("/status-menu.png")))
        return 1;
    return 0;
}

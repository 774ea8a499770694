// The window as the X11 platform draws it: what the offscreen platform shows right can still be
// wrong on screen, where the style sheets polish the widgets a second time.
#include "chat/chatwidget.h"
#include "support/chatpanel.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolTip>

namespace {

// Lets the layouts take in what was posted to them.
void settleLayouts()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The darkest grey of the widget's pixels, as they are painted now.
int darkestGrey(QWidget *widget)
{
    const QImage image = widget->grab().toImage();
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            darkest = qMin(darkest, qGray(image.pixel(x, y)));
    }
    return darkest;
}

} // namespace

class TestOnScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    void placeholdersAreGrey_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("message input") << QStringLiteral("messageInput");
        QTest::newRow("search field") << QStringLiteral("searchField");
    }

    // An empty box must not look full: the hint is light grey, never the typed text's colour.
    void placeholdersAreGrey()
    {
        QFETCH(QString, field);
        Workbench bench;
        bench.start();
        bench.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(bench.window.get()));
        settleLayouts();
        auto *widget = bench.window->findChild<QWidget *>(field);
        QVERIFY(widget);
        QWidget *painted = widget;
        if (auto *edit = qobject_cast<QTextEdit *>(widget))
            painted = edit->viewport();
        const int darkest = darkestGrey(painted);
        // Drawn at all, and nowhere darker than the hint's grey (#b2b2b2 is 178).
        QVERIFY2(darkest < 0xd8, qPrintable(QString::number(darkest)));
        QVERIFY2(darkest >= 0xa8, qPrintable(QString::number(darkest)));
    }

    void statusNeverMovesTheSplitter_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("connection failure") << QStringLiteral("连接失败：连接被服务器关闭");
        QTest::newRow("file over the limit") << QStringLiteral("文件超过站点上限（20 MB），未发送");
        QTest::newRow("one long word") << QStringLiteral("x").repeated(300);
    }

    // However long the status, the chat pane keeps its width; the text is cut, whole in the tip.
    void statusNeverMovesTheSplitter()
    {
        QFETCH(QString, status);
        Workbench bench;
        bench.start();
        bench.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(bench.window.get()));
        // The first poll has reported: nothing else writes the status line from here on.
        QVERIFY(bench.waitScheduled(1));
        settleLayouts();
        auto *splitter = bench.window->findChild<QSplitter *>(QStringLiteral("mainSplitter"));
        QVERIFY(splitter);
        const QList<int> before = splitter->sizes();
        bench.statusLabel()->setText(status);
        settleLayouts();
        QCOMPARE(splitter->sizes(), before);
        QLabel *label = bench.statusLabel();
        QCOMPARE(label->text(), status);
        if (label->fontMetrics().horizontalAdvance(status) > label->contentsRect().width()) {
            QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
            QCoreApplication::sendEvent(label, &help);
            QTRY_VERIFY2(!QToolTip::text().isEmpty(), "no tool tip");
            QTextDocument tip;
            tip.setHtml(QToolTip::text());
            QVERIFY2(tip.toPlainText().replace(QChar::Nbsp, QLatin1Char(' ')).contains(status),
                     qPrintable(QToolTip::text()));
        }
    }

    // A picture's thumbnail has as many pixels as the screen shows for it: scaled from the source
    // at the screen's ratio, never a 1x picture blown up at 2x.
    void thumbnailsFollowTheScreenRatio()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("wide.png"));
        QVERIFY(writeFile(path, pngBytes(QSize(800, 400), QColor(10, 120, 200))));
        FakeDesktop desktop;
        ChatWidget chat(&desktop);
        chat.resize(700, 600);
        chat.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chat));
        ChatMessage m = makeMessage(5, QStringLiteral("image"));
        m.filePath = path;
        chat.addMessage(m, false);
        QLabel *label = nullptr;
        QTRY_VERIFY((label = chat.findChild<QLabel *>(QStringLiteral("bubbleImage"))) &&
                    !label->pixmap(Qt::ReturnByValue).isNull());
        const QPixmap shown = label->pixmap(Qt::ReturnByValue);
        const qreal dpr = label->devicePixelRatioF();
        QCOMPARE(shown.devicePixelRatio(), dpr);
        QCOMPARE(shown.size(), QSize(qRound(160 * dpr), qRound(80 * dpr)));
    }
};

CS_TEST_MAIN(TestOnScreen)
#include "tst_onscreen.moc"

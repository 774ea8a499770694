/*
 * Tests the desktop layer: scheduled calls, modal questions, the file picker's start path and the
 * autostart entry. Tests with rows get them from the slot of the same name ending in _data, and
 * the scheduling rows run one body against SystemDesktop or FakeDesktop through the Desktop
 * interface. To show that a call does not run, a second call is scheduled later and waited for, so
 * its arrival marks the moment to look. The question test has to answer from inside the modal
 * loop, because ask() returns only once the box is answered.
 */
#include "platform/autostart.h"
#include "platform/systemdesktop.h"
#include "support/fakedesktop.h"
#include "support/testmain.h"

#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

// Scheduled calls of the real desktop and of the tests' fake: a cancelled call or one whose
// context is gone never runs, whether its timer fires or a test runs it by hand. Questions of the
// real desktop: which button each way of answering picks.
class TestDesktop : public QObject
{
    Q_OBJECT
private slots:
    void systemRunsACallOnceAfterItsDelay();
    void callThatMustNotRun_data();
    void callThatMustNotRun();
    void systemQuestion_data();
    void systemQuestion();
    void pickerStartsInTheUsersFolders_data();
    void pickerStartsInTheUsersFolders();
    void autostartEntryIsPassedOverOnceTheProgramIsGone();
};

void TestDesktop::systemRunsACallOnceAfterItsDelay()
{
    SystemDesktop desktop;
    QObject context;
    int runs = 0;
    bool later = false;
    const int first = desktop.schedule(20, &context, [&] { ++runs; });
    // Due 100 ms after the first call, so waiting for it leaves time for a wrongly repeated first
    // call to raise runs above 1.
    const int second = desktop.schedule(120, &context, [&] { later = true; });
    QVERIFY(first != 0);
    QVERIFY(second != 0);
    QVERIFY(first != second);
    // Control has not gone back to the event loop yet, so a count above 0 would mean schedule()
    // ran the callback itself.
    QCOMPARE(runs, 0);
    QTRY_VERIFY(later);
    QCOMPARE(runs, 1);
    // Cancelling a spent call is harmless.
    desktop.cancel(first);
    QCOMPARE(runs, 1);
}

void TestDesktop::callThatMustNotRun_data()
{
    QTest::addColumn<bool>("fake");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("system, cancelled") << false << true;
    QTest::newRow("system, context gone") << false << false;
    QTest::newRow("fake, cancelled") << true << true;
    QTest::newRow("fake, context gone") << true << false;
}

void TestDesktop::callThatMustNotRun()
{
    QFETCH(bool, fake);
    QFETCH(bool, cancelled);
    FakeDesktop fakeDesktop;
    SystemDesktop systemDesktop;
    // The cast makes the conditional's type Desktop, to which systemDesktop then converts as well.
    Desktop &desktop = fake ? static_cast<Desktop &>(fakeDesktop) : systemDesktop;

    QObject stays;
    auto goes = std::make_unique<QObject>();
    bool ran = false;
    bool marker = false;
    // A cancelled row hangs the call on stays, which outlives the wait, so only cancel() can stop
    // it. The other rows hang it on goes, destroyed below, and never cancel.
    const int id = desktop.schedule(10, cancelled ? &stays : goes.get(), [&] { ran = true; });
    desktop.schedule(80, &stays, [&] { marker = true; });
    if (cancelled)
        desktop.cancel(id);
    else
        goes.reset();

    if (fake) {
        QCOMPARE(fakeDesktop.scheduled.size(), 2);
        // A dead context does not count as cancelled: that row expects false here, and run()
        // itself has to hold the callback back.
        QCOMPARE(fakeDesktop.scheduled.at(0).cancelled(), cancelled);
        for (const FakeDesktop::Scheduled &call : qAsConst(fakeDesktop.scheduled))
            call.run();
        // Shows that run() does call a live callback; otherwise !ran below would prove nothing.
        QVERIFY(marker);
    } else {
        QTRY_VERIFY(marker);
    }
    QVERIFY(!ran);
}

void TestDesktop::systemQuestion_data()
{
    QTest::addColumn<QString>("answer");
    // The index into question.buttons, where 取消 is 0 and 结束会话 is 1. Esc, Enter and closing the
    // window must therefore all give 0, the harmless choice.
    QTest::addColumn<int>("chosen");
    QTest::newRow("Esc") << QStringLiteral("esc") << 0;
    QTest::newRow("Enter on the default") << QStringLiteral("enter") << 0;
    QTest::newRow("window closed") << QStringLiteral("close") << 0;
    QTest::newRow("the other button") << QStringLiteral("click") << 1;
}

void TestDesktop::systemQuestion()
{
    QFETCH(QString, answer);
    QFETCH(int, chosen);
    SystemDesktop desktop;
    Desktop::Question question;
    question.title = QStringLiteral("结束会话");
    // The bold tags must reach the label as typed; with Qt::AutoText Qt could take them for rich
    // text and hide them.
    question.text = QStringLiteral("结束与 <b>李</b> 的会话？");
    question.buttons = QStringList{QStringLiteral("取消"), QStringLiteral("结束会话")};

    QString title;
    QString shownText;
    // Starts at a value other than the expected Qt::PlainText, so a label that is not found fails
    // the comparison instead of passing it.
    Qt::TextFormat format = Qt::AutoText;
    QString defaultText;
    // Looks for the box once its own loop runs, and answers it.
    QTimer answering;
    answering.setInterval(0);
    connect(&answering, &QTimer::timeout, &answering, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // An interval of 0 fires on each pass of the event loop, so returning here simply tries
        // again until the box is up.
        if (!box)
            return;
        // Stopped before answering, so that events handled during the answer cannot bring a second
        // one.
        answering.stop();
        title = box->windowTitle();
        // Qt's own object name for the text label inside a QMessageBox.
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
            shownText = label->text();
            format = label->textFormat();
        }
        defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
        if (answer == QLatin1String("esc")) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else if (answer == QLatin1String("enter")) {
            QTest::keyClick(box, Qt::Key_Return);
        } else if (answer == QLatin1String("close")) {
            box->close();
        } else {
            for (QPushButton *button : box->findChildren<QPushButton *>()) {
                if (button->text() == QStringLiteral("结束会话"))
                    button->click();
            }
        }
    });
    // Must come before ask(), which blocks; nothing after that call could answer the box.
    answering.start();
    QCOMPARE(desktop.ask(nullptr, question), chosen);
    QCOMPARE(title, QStringLiteral("结束会话"));
    QCOMPARE(shownText, question.text);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(defaultText, QStringLiteral("取消"));
}

void TestDesktop::pickerStartsInTheUsersFolders_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("suggested");
    QTest::addColumn<QString>("expected");
    const QString home = QDir::homePath();
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QTest::newRow("a picture") << QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp)") << QString() << pictures;
    QTest::newRow("any file") << QString() << QString() << home;
    // One pattern group that takes other files is enough to start in the home folder instead of
    // the pictures folder.
    QTest::newRow("pictures among other files")
        << QStringLiteral("图片 (*.png *.jpg);;所有文件 (*)") << QString() << home;
    // A bare name is placed under the home folder, while the absolute path in the next row comes
    // back unchanged.
    QTest::newRow("a name to save under") << QStringLiteral("快捷回复 (*.json)") << QStringLiteral("快捷回复.json")
                                          << home + QStringLiteral("/快捷回复.json");
    QTest::newRow("a full path to save under")
        << QString() << QStringLiteral("/srv/out/a.txt") << QStringLiteral("/srv/out/a.txt");
}

void TestDesktop::pickerStartsInTheUsersFolders()
{
    QFETCH(QString, filter);
    QFETCH(QString, suggested);
    QFETCH(QString, expected);
    QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)));
    QCOMPARE(pickerStartPath(filter, suggested), expected);
}

void TestDesktop::autostartEntryIsPassedOverOnceTheProgramIsGone()
{
#ifdef Q_OS_WIN
    QSKIP("the Windows entry is a Run key");
#endif
    QVERIFY(Autostart::setEnabled(true));
    // Set up only once the entry exists, and run on each way out: a failed QCOMPARE and QSKIP both
    // return from the function.
    const auto remove = qScopeGuard([] { Autostart::setEnabled(false); });
    QSettings entry(Autostart::entryPath(), QSettings::IniFormat);
    // Without this QSettings in Qt 5 reads the file's bytes as Latin-1, and the Chinese name below
    // would not match.
    entry.setIniCodec("UTF-8");
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    // The session starts nothing whose TryExec program is missing.
    QCOMPARE(entry.value(QStringLiteral("TryExec")).toString(), QCoreApplication::applicationFilePath());
    QCOMPARE(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("Korvanesti Customer Service"));
    QCOMPARE(entry.value(QStringLiteral("Name[zh_CN]")).toString(), QStringLiteral("Korvanesti在线客服"));
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        QSKIP("desktop-file-validate is not installed (desktop-file-utils)");
    QProcess check;
    // Puts errors and ordinary output into one stream, so the single readAll() below sees both.
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(validate, {Autostart::entryPath()});
    QVERIFY(check.waitForFinished(30000));
    // Exit code 0 is not enough: a warning printed beside it fails the test too.
    QVERIFY2(check.exitCode() == 0 && check.readAll().trimmed().isEmpty(), "desktop-file-validate");
}

CS_TEST_MAIN(TestDesktop)
#include "tst_desktop.moc"

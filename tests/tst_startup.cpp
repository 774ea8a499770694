#include "app/zhtranslator.h"
#include "support/testmain.h"

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void translator_data();
    void translator();
};

void TestStartup::translator_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Cancel in the table") << QByteArray("Cancel") << QStringLiteral("取消");
    QTest::newRow("OK in the table") << QByteArray("OK") << QStringLiteral("确定");
    QTest::newRow("Ignore, the last pair") << QByteArray("Ignore") << QStringLiteral("忽略");
    QTest::newRow("lower case is not in the table") << QByteArray("cancel") << QStringLiteral("cancel");
    QTest::newRow("mnemonic marker is not stripped") << QByteArray("&Yes") << QStringLiteral("&Yes");
    QTest::newRow("Chinese passes through") << QByteArray("确定") << QStringLiteral("确定");
}

void TestStartup::translator()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, expected);
    ZhTranslator tr;
    QCOMPARE(tr.translate("QDialogButtonBox", source.constData()), expected);
    QCOMPARE(tr.translate("AnyOtherContext", source.constData(), "disambiguation", 3), expected);
}

CS_TEST_MAIN(TestStartup)
#include "tst_startup.moc"

/*
 * Turns the argument list into a CommandLine that tells the caller to run, or to print a text and
 * exit. Nothing is printed here and the process is not ended; the caller does both. The checks run
 * in a fixed order, parse errors, help, version, then the run options, and the first that applies
 * decides.
 */
#include "app/commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Korvanesti 在线客服工作台"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("显示本帮助并退出"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("显示版本并退出"));
    const QCommandLineOption minimized(QStringLiteral("minimized"), QStringLiteral("启动后只在托盘中显示"));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"),
                                     QStringLiteral("使用此文件夹存放设置和聊天记录（便携或测试配置）"),
                                     QStringLiteral("DIR"));
    parser.addOptions({help, version, minimized, dataDir});

    CommandLine result;
    // Unknown options and words are passed over, as they always were: launchers and old shortcuts
    // may add their own. A known option used wrongly fails.
    if (!parser.parse(arguments) && parser.unknownOptionNames().isEmpty()) {
        // For example --minimized=1, which gives a value to an option that takes none.
        result.action = CommandLine::Action::FailAndExit;
        result.text = parser.errorText() + QLatin1Char('\n');
        return result;
    }
    // Tested before version, so help wins when both are given.
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::PrintAndExit;
        // Written here rather than by the parser: its help text needs an application object,
        // and --help must answer without a display.
        result.text = QStringLiteral("用法：korvanesti-cs [选项]\n%1\n\n选项：\n").arg(parser.applicationDescription());
        for (const QCommandLineOption &option : {help, version, minimized, dataDir}) {
            QStringList names;
            for (const QString &name : option.names())
                names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
            QString left = names.join(QStringLiteral(", "));
            if (!option.valueName().isEmpty())
                left += QLatin1Char(' ') + option.valueName();
            // Padding to 20 columns lines up the descriptions: "-h, --help" has 10 characters and
            // gets 10 blanks.
            result.text += QStringLiteral("  %1  %2\n").arg(left.leftJustified(20), option.description());
        }
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::PrintAndExit;
        // The name is read from QCoreApplication, so setApplicationIdentity must have run before
        // this function.
        result.text =
            QCoreApplication::applicationName() + QLatin1Char(' ') + QStringLiteral(CS_VERSION) + QLatin1Char('\n');
        return result;
    }
    result.minimized = parser.isSet(minimized);
    result.dataDir = parser.value(dataDir);
    // --data-dir= parses without error but carries an empty value. main takes an empty dataDir as
    // the usual profile, so without this check the program would quietly open that one.
    if (parser.isSet(dataDir) && result.dataDir.isEmpty()) {
        result.action = CommandLine::Action::FailAndExit;
        result.text = QStringLiteral("--data-dir 需要一个文件夹\n");
    }
    return result;
}

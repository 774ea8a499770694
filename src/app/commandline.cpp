/*
 * Reads the program's arguments into a CommandLine and leaves all printing and exiting to the
 * caller. Wrong use is settled first, then help, then version, each with an early return; only
 * after these are the settings for a normal run filled in. The caller must look at `action` before
 * the other members, since they may be set even when the result is a failure.
 */
#include "app/commandline.h"

#include "platform/identity.h"

#include <QCommandLineParser>
#include <QCoreApplication>

CommandLine parseCommandLine(const QStringList &arguments, const QLocale &locale)
{
    // Only the language counts, so Chinese locales of every region get the Chinese texts.
    const bool zh = locale.language() == QLocale::Chinese;
    const auto text = [zh](const char *chinese, const char *english) {
        return zh ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
    };
    // Used through parse(), which reports a failure and returns, where process() would end the
    // program. It takes the first argument for the program's name, so the list must begin with
    // that.
    QCommandLineParser parser;
    parser.setApplicationDescription(zh ? Identity::displayName() + QStringLiteral(" 工作台")
                                        : Identity::englishName() + QStringLiteral(", the live-chat workbench"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  text("显示本帮助并退出", "Show this help and exit"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     text("显示版本并退出", "Show the version and exit"));
    const QCommandLineOption minimized(QStringLiteral("minimized"),
                                       text("启动后只在托盘中显示", "Start in the tray, without the window"));
    const QCommandLineOption quit(QStringLiteral("quit"), text("让正在运行的客服端退出，不启动新的",
                                                               "Ask the running program to quit; start nothing"));
    // The value name makes this option take a value, and the help text below prints it after the
    // option.
    const QCommandLineOption dataDir(
        QStringLiteral("data-dir"),
        text("使用此文件夹存放设置和聊天记录（便携或测试配置）",
             "Keep the settings and conversations in this folder (a portable or test profile)"),
        QStringLiteral("DIR"));
    parser.addOptions({help, version, minimized, quit, dataDir});

    CommandLine result;
    // Unknown options and words are passed over, as they always were: launchers and old shortcuts
    // may add their own. A known option used wrongly fails.
    if (!parser.parse(arguments) && parser.unknownOptionNames().isEmpty()) {
        // parse() also fails for an unknown option, so its result alone does not tell the two
        // cases apart; the empty list of unknown names does.
        result.action = CommandLine::Action::FailAndExit;
        result.text = parser.errorText() + QLatin1Char('\n');
        return result;
    }
    // Tested before the version, so "-h -v" prints the help.
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::PrintAndExit;
        // Written here rather than by the parser: its help text needs an application object,
        // and --help must answer without a display.
        result.text =
            text("用法：korvanesti-cs [选项]\n%1\n\n选项：\n", "Usage: korvanesti-cs [options]\n%1\n\nOptions:\n")
                .arg(parser.applicationDescription());
        // A new option has to be added to this list as well as to addOptions, or the help will not
        // show it.
        for (const QCommandLineOption &option : {help, version, minimized, quit, dataDir}) {
            QStringList names;
            for (const QString &name : option.names())
                names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
            QString left = names.join(QStringLiteral(", "));
            if (!option.valueName().isEmpty())
                left += QLatin1Char(' ') + option.valueName();
            // "--data-dir DIR" has 14 characters and gets 6 spaces to line up; a longer entry is
            // not cut. Both values go into one arg() call, so a "%1" inside the first would not be
            // replaced by the second.
            result.text += QStringLiteral("  %1  %2\n").arg(left.leftJustified(20), option.description());
        }
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::PrintAndExit;
        result.text =
            QCoreApplication::applicationName() + QLatin1Char(' ') + QStringLiteral(CS_VERSION) + QLatin1Char('\n');
        return result;
    }
    // The parser gives names without dashes, so they are put back by length: "x" is reported as
    // "-x", "foo" as "--foo".
    for (const QString &name : parser.unknownOptionNames())
        result.warning += text("korvanesti-cs：已忽略未知选项 %1\n", "korvanesti-cs: unknown option %1 ignored\n")
                              .arg((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
    result.minimized = parser.isSet(minimized);
    result.quit = parser.isSet(quit);
    result.dataDir = parser.value(dataDir);
    // Catches "--data-dir=", which is set but has no value. Passed on as empty, it would look to
    // the caller as if the option had not been given, and the usual profile would be opened.
    if (parser.isSet(dataDir) && result.dataDir.isEmpty()) {
        result.action = CommandLine::Action::FailAndExit;
        result.text = text("--data-dir 需要一个文件夹\n", "--data-dir needs a folder\n");
    }
    return result;
}

#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

// What the command line asks for. Read before the single-instance hand-over, so that --help
// and --version answer without raising a running window.
struct CommandLine
{
    enum class Action { Run, PrintAndExit, FailAndExit };
    Action action = Action::Run;
    // For PrintAndExit and FailAndExit: what to print (standard output or standard error).
    QString text;
    // For Run: what to tell on standard error before starting (options passed over).
    QString warning;
    bool minimized = false;
    // Ask the running instance of this profile to end, and start nothing (an installer's update).
    bool quit = false;
    QString dataDir;
};

// The texts are Chinese under a Chinese locale and English under any other.
CommandLine parseCommandLine(const QStringList &arguments, const QLocale &locale = QLocale::system());

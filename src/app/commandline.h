#pragma once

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
    bool minimized = false;
    QString dataDir;
};

CommandLine parseCommandLine(const QStringList &arguments);

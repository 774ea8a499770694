#pragma once

#include <QString>

// Writes what the command line answers (--help, --version, a wrong option) to standard output
// or standard error. On Windows the program is a GUI program, which a console does not hand its
// handles to: it borrows the console of the program that started it, where there is one, and
// writes UTF-16 to it. Started from Explorer there is none, and nothing shows.
void writeCommandLineText(const QString &text, bool toError);

#pragma once
// Points the temporary and runtime folders of this process into its own temporary folder, so
// that what the program leaves there (a sound copied out, a runtime folder Qt makes) goes with
// it instead of staying in the shared $TMPDIR.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

inline void keepTemporaryFilesIn(const QString &folder)
{
    const QString temp = folder + QStringLiteral("/tmp");
    const QString runtime = folder + QStringLiteral("/runtime");
    QDir().mkpath(temp);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("TMPDIR", QFile::encodeName(temp));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}

/*
 * Settles which folder holds the program's data, the override if one is set and the platform's
 * otherwise, and reports when another user owns it.
 */
#include "system/datafolder.h"

#include "system/privatedir.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QString &overrideFolder()
{
    static QString folder;
    return folder;
}
} // namespace

namespace DataFolder {

QString path()
{
    if (!overrideFolder().isEmpty())
        return overrideFolder();
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void setOverride(const QString &folder)
{
    // Made absolute at once, so a later change of working directory does not move the data.
    overrideFolder() = folder.isEmpty() ? QString() : QDir(folder).absolutePath();
}

QString problem()
{
    const QString folder = path();
    if (folder.isEmpty())
        return QString();
    const QString own = folderOwnerProblem(folder);
    return own.isEmpty() ? folderOwnerProblem(folder + QStringLiteral("/cs_data")) : own;
}

} // namespace DataFolder

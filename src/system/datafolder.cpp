/*
 * Works out the program's folder anew on each path() call, the override winning over the
 * platform's location.
 */
#include "system/datafolder.h"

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
    // Made absolute now, so a later change of working directory cannot move it.
    overrideFolder() = folder.isEmpty() ? QString() : QDir(folder).absolutePath();
}

} // namespace DataFolder

#include "system/sharedfile.h"

#include <QFile>
#include <QReadWriteLock>
#include <QSaveFile>

namespace {
// One for all the files: a replacement waits for one read at most, and a waiting replacement
// holds back new reads.
QReadWriteLock &turns()
{
    static QReadWriteLock lock;
    return lock;
}
} // namespace

namespace SharedFile {

QByteArray read(const QString &path, bool *opened)
{
    QReadLocker locker(&turns());
    QFile file(path);
    const bool open = !path.isEmpty() && file.open(QIODevice::ReadOnly);
    if (opened)
        *opened = open;
    return open ? file.readAll() : QByteArray();
}

bool commit(QSaveFile &file)
{
    QWriteLocker locker(&turns());
    return file.commit();
}

} // namespace SharedFile

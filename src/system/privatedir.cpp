/*
 * Creates, checks and narrows files and folders so that only the current user can get at them. On
 * Unix this rests on mode bits and on comparing owners with the effective user id; elsewhere the
 * functions do a simpler Qt equivalent or nothing. Where a name could be a link, the checks look
 * at the link itself or at an already opened descriptor, except in folderOwnerProblem(), which
 * follows it.
 */
#include "system/privatedir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace PrivateDir {

bool ensure(const QString &path)
{
#ifdef Q_OS_UNIX
    // Only the parents go through mkpath(), whose folders get the umask's rights; mkdir() below
    // makes the last one with 0700, so it is never open to others, even briefly.
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure yet: whether the thing already there will do is decided on the opened
    // descriptor below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // O_NOFOLLOW: a link in the folder's place is refused, whatever it points to; the checks then
    // hold for the very folder that was opened.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // Our own folder with looser rights (the umask of an older run) is narrowed; files that others
    // may have put there meanwhile are refused one by one through isOwnFile().
    if (ok && (st.st_mode & 07777) != 0700)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
#else
    // The per-user temporary folder of Windows is not shared with other users.
    return QDir().mkpath(path);
#endif
}

bool isOwnFile(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st;
    // lstat() describes a link itself, not its target, so a link fails the S_ISREG test even when
    // it leads to a file of ours.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
#else
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
#endif
}

} // namespace PrivateDir

bool makeOwnerOnlyFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
#ifdef Q_OS_UNIX
    return ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
#else
    return true;
#endif
}

bool makeOwnerOnlyFile(const QString &path)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    // Without O_TRUNC an existing file keeps its contents. The 0600 here counts only for a new
    // file; fchmod() below narrows one that was already there.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
#else
    Q_UNUSED(path)
    return true;
#endif
}

QString freeBadName(const QString &path)
{
    QString aside = path + QStringLiteral(".bad");
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too. With
    // ".bad" and ".bad2" taken, the result ends in ".bad3".
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(".bad%1").arg(n);
    return aside;
}

void narrowOwnFile(const QString &path)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || st.st_uid != ::geteuid())
        return;
    // Keeps the owner's read and write bits and drops the rest: 0644 and 0755 both become 0600,
    // while 0444 becomes 0400. A file with no bits for group or others is left as it is.
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(native.constData(), st.st_mode & 0700 & ~mode_t(0100));
    else if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700)
        ::chmod(native.constData(), 0700);
#else
    Q_UNUSED(path)
#endif
}

void narrowOwnFiles(const QString &folder)
{
    // The folder comes first: at 0700 its owner can list it, even if that right was missing
    // before.
    narrowOwnFile(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        narrowOwnFile(it.next());
}

QString foreignOwnerProblem(const QString &path, qint64 ownerUid, qint64 ourUid)
{
    if (ownerUid == ourUid)
        return QString();
    return QStringLiteral("数据文件夹 %1 属于另一个用户，程序不会读写其中的文件").arg(QDir::toNativeSeparators(path));
}

QString folderOwnerProblem(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st;
    // stat() follows a link here, so what counts is the owner of the folder the data would really
    // land in.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return foreignOwnerProblem(path, qint64(st.st_uid), qint64(::geteuid()));
#else
    Q_UNUSED(path)
    return QString();
#endif
}

bool writeNewPrivateFile(const QString &path, const QByteArray &bytes)
{
#ifdef Q_OS_UNIX
    // O_EXCL with O_CREAT refuses any existing name, a dangling link too.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    bool ok = true;
    // write() may take only part of the data: if 4 of 10 bytes go out, the next turn starts at the
    // fifth with 6 left. A signal before anything was written just means another try.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        data += written;
        left -= written;
    }
    // Some file systems report a failed write only at close(), so its result counts as well.
    if (::close(fd) != 0)
        ok = false;
    // O_EXCL made sure this call created the file, so the unlink cannot remove somebody's older
    // one.
    if (!ok)
        ::unlink(native.constData());
    return ok;
#else
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // flush() hands Qt's buffer to the system, so a failure there shows while the file can still
    // be removed.
    const bool ok = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!ok)
        file.remove();
    return ok;
#endif
}

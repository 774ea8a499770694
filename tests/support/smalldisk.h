#pragma once
// A tmpfs of a few kilobytes mounted over a fresh temporary folder, to run the store out of room
// or turn its folder read-only under it. Permission bits stop nothing for root; a full or
// read-only file system stops everyone. Mounting needs root (or CAP_SYS_ADMIN): without it
// isMounted() is false and the test skips what needs it. Unmounted when it goes.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

class SmallDisk
{
public:
    explicit SmallDisk(int kilobytes)
    {
#ifdef Q_OS_LINUX
        if (!m_dir.isValid())
            return;
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0700";
        m_mounted = ::mount("tmpfs", native().constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
#else
        Q_UNUSED(kilobytes)
#endif
    }
    ~SmallDisk()
    {
#ifdef Q_OS_LINUX
        if (m_mounted && ::umount2(native().constData(), 0) != 0)
            ::umount2(native().constData(), MNT_DETACH);
#endif
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const
    {
        return m_mounted;
    }
    QString path() const
    {
        return m_dir.path();
    }

    // Takes every free block with a filler file: the next write of any size runs out of room.
    bool fill()
    {
#ifdef Q_OS_LINUX
        const QByteArray filler = QFile::encodeName(path() + QStringLiteral("/.filler"));
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'x');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
#else
        return false;
#endif
    }
    void makeRoom()
    {
        QFile::remove(path() + QStringLiteral("/.filler"));
    }

    bool setReadOnly(bool readOnly)
    {
#ifdef Q_OS_LINUX
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        return ::mount("tmpfs", native().constData(), "tmpfs", flags, nullptr) == 0;
#else
        Q_UNUSED(readOnly)
        return false;
#endif
    }

private:
    QByteArray native() const
    {
        return QFile::encodeName(m_dir.path());
    }

    QTemporaryDir m_dir;
    bool m_mounted = false;
};

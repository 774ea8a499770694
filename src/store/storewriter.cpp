#include "store/storewriter.h"

#include "system/sharedfile.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>
#include <QWaitCondition>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <vector>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

struct Job
{
    QString path;
    std::function<QByteArray()> bytes;
    // Every ask this write answers, oldest first: merged asks hear how the write that replaced
    // them ended.
    std::vector<std::function<void(const WriteResult &)>> written;
};

class Writer
{
public:
    ~Writer()
    {
        {
            QMutexLocker lock(&m_mutex);
            m_stopping = true;
            m_wake.wakeAll();
        }
        if (m_thread) {
            m_thread->wait();
            delete m_thread;
        }
    }

    void add(Job job)
    {
        QMutexLocker lock(&m_mutex);
        // A file asked for again before its turn is written once, with the newest bytes, in the
        // newer ask's place: a busy writer does not fall behind rewriting what is already old.
        const auto queued = m_queued.find(job.path);
        if (queued != m_queued.end()) {
            std::vector<std::function<void(const WriteResult &)>> written = std::move((*queued)->written);
            for (auto &callback : job.written)
                written.push_back(std::move(callback));
            job.written = std::move(written);
            m_jobs.erase(*queued);
            m_queued.erase(queued);
        }
        const QString path = job.path;
        m_jobs.push_back(std::move(job));
        m_queued.insert(path, std::prev(m_jobs.end()));
        if (!m_thread) {
            m_thread = QThread::create([this] { run(); });
            m_thread->setObjectName(QStringLiteral("store writer"));
            m_thread->start();
        }
        m_wake.wakeOne();
    }

    void waitForAll()
    {
        QMutexLocker lock(&m_mutex);
        while (!m_jobs.empty() || m_busy)
            m_idle.wait(&m_mutex);
    }

private:
    void run()
    {
        QMutexLocker lock(&m_mutex);
        for (;;) {
            while (m_jobs.empty() && !m_stopping)
                m_wake.wait(&m_mutex);
            // What was asked before the end is still written.
            if (m_jobs.empty())
                return;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_queued.remove(job.path);
            m_busy = true;
            lock.unlock();
            const WriteResult result = StoreWriter::writeWhole(job.path, job.bytes());
            for (const auto &written : job.written) {
                if (written)
                    written(result);
            }
            job = Job();
            lock.relock();
            m_busy = false;
            if (m_jobs.empty())
                m_idle.wakeAll();
        }
    }

    QMutex m_mutex;
    QWaitCondition m_wake;
    QWaitCondition m_idle;
    std::list<Job> m_jobs;
    QHash<QString, std::list<Job>::iterator> m_queued;
    bool m_busy = false;
    bool m_stopping = false;
    QThread *m_thread = nullptr;
};

Writer &writer()
{
    static Writer instance;
    return instance;
}

} // namespace

void StoreWriter::write(const QString &path, std::function<QByteArray()> bytes,
                        std::function<void(const WriteResult &)> written)
{
    Job job{path, std::move(bytes), {}};
    job.written.push_back(std::move(written));
    writer().add(std::move(job));
}

void StoreWriter::waitForAll()
{
    writer().waitForAll();
}

namespace {
// `error` is errno as the failing call left it: Qt reports a write the disk cut short as a plain
// write error.
WriteResult failed(QSaveFile &file, WriteResult::Failure failure, int error)
{
    WriteResult result;
    result.failure = failure;
#ifdef Q_OS_UNIX
    result.diskFull = file.error() == QFileDevice::ResourceError || error == ENOSPC || error == EDQUOT;
#else
    Q_UNUSED(error)
    result.diskFull = file.error() == QFileDevice::ResourceError;
#endif
    result.detail = file.errorString();
    file.cancelWriting();
    return result;
}
} // namespace

// The old file is replaced only once the new one is on disk whole; a failed or short write
// leaves the old one (or none) behind, never a cut-off file. QSaveFile::write() only fills a
// buffer, and Qt 5's commit() renames even when flushing that buffer failed: the flush is done
// and checked here before the commit.
WriteResult StoreWriter::writeWhole(const QString &path, const QByteArray &bytes, bool ownerOnly)
{
    QSaveFile file(path);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        return failed(file, WriteResult::Failure::Open, errno);
    // Set on the new file before it takes the old one's place; visitors' messages are private.
    if (ownerOnly)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (StoreWriterTuning::failAsDiskFull) {
        file.cancelWriting();
        return {WriteResult::Failure::Write, true, QStringLiteral("No space left on device")};
    }
    errno = 0;
    if (file.write(bytes) != bytes.size() || file.error() != QFileDevice::NoError)
        return failed(file, WriteResult::Failure::Write, errno);
    return commitWritten(file);
}

WriteResult StoreWriter::commitWritten(QSaveFile &file)
{
    errno = 0;
    if (!file.flush() || file.error() != QFileDevice::NoError)
        return failed(file, WriteResult::Failure::Flush, errno);
#ifdef Q_OS_UNIX
    // Some file systems only find out at the sync that the blocks are not there; commit() would
    // ignore it.
    if (::fsync(file.handle()) != 0 && errno != EINVAL && errno != EROFS) {
        const int error = errno;
        WriteResult result{WriteResult::Failure::Flush, error == ENOSPC || error == EDQUOT,
                           QString::fromLocal8Bit(std::strerror(error))};
        file.cancelWriting();
        return result;
    }
#endif
    if (!SharedFile::commit(file)) {
        WriteResult result{WriteResult::Failure::Commit, file.error() == QFileDevice::ResourceError,
                           file.errorString()};
        return result;
    }
    return {};
}

#include "store/storewriter.h"

#include "system/sharedfile.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>
#include <QWaitCondition>

#include <deque>

namespace {

struct Job
{
    QString path;
    std::function<QByteArray()> bytes;
    std::function<void(bool)> written;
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
        m_jobs.push_back(std::move(job));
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
            m_busy = true;
            lock.unlock();
            const bool ok = StoreWriter::writeWhole(job.path, job.bytes());
            if (job.written)
                job.written(ok);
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
    std::deque<Job> m_jobs;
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

void StoreWriter::write(const QString &path, std::function<QByteArray()> bytes, std::function<void(bool ok)> written)
{
    writer().add(Job{path, std::move(bytes), std::move(written)});
}

void StoreWriter::waitForAll()
{
    writer().waitForAll();
}

// The old file is replaced only once the new one is on disk whole; a failed or short write
// leaves the old one (or none) behind, never a cut-off file.
bool StoreWriter::writeWhole(const QString &path, const QByteArray &bytes, bool ownerOnly)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set on the new file before it takes the old one's place; visitors' messages are private.
    if (ownerOnly)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return SharedFile::commit(file);
}

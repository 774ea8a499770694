#include "system/credentialstore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <qt5keychain/keychain.h>

#include <functional>

CredentialStore::~CredentialStore() = default;

KeychainCredentialStore::KeychainCredentialStore(const QString &service, int timeoutMs)
    : m_service(service)
    , m_timeoutMs(timeoutMs)
{}

namespace {

// Runs a started job's loop until it finishes or the bound passes. A Secret Service that hangs
// on start only gives up after about 25 s, hence our own bound. The job deletes itself when it
// ends, also if that is after we stopped waiting.
// The connection lives with the local loop, so a job that ends late writes into nothing.
bool waitForJob(QKeychain::Job *job, int timeoutMs, QKeychain::Error *error,
                const std::function<void()> &onFinished = {})
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *) {
        finished = true;
        *error = job->error();
        if (onFinished)
            onFinished();
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}

} // namespace

CredentialStore::ReadResult KeychainCredentialStore::read(const QString &name, QString *value)
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(name);
    QKeychain::Error error = QKeychain::NoError;
    QString text;
    if (!waitForJob(job, m_timeoutMs, &error, [&text, job] { text = job->textData(); }))
        return ReadResult::Unreachable;
    if (error == QKeychain::NoError) {
        *value = text;
        return ReadResult::Found;
    }
    // A locked keyring also reads as "not found"; the caller then falls back to the file.
    return error == QKeychain::EntryNotFound ? ReadResult::NotFound : ReadResult::Unreachable;
}

bool KeychainCredentialStore::write(const QString &name, const QString &value)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(name);
    job->setTextData(value);
    QKeychain::Error error = QKeychain::NoError;
    return waitForJob(job, m_timeoutMs, &error) && error == QKeychain::NoError;
}

bool KeychainCredentialStore::remove(const QString &name)
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(name);
    QKeychain::Error error = QKeychain::NoError;
    return waitForJob(job, m_timeoutMs, &error) && (error == QKeychain::NoError || error == QKeychain::EntryNotFound);
}

CredentialStore::ReadResult MemoryCredentialStore::read(const QString &name, QString *value)
{
    if (!reachable)
        return ReadResult::Unreachable;
    const auto it = entries.constFind(name);
    if (it == entries.constEnd())
        return ReadResult::NotFound;
    *value = it.value();
    return ReadResult::Found;
}

bool MemoryCredentialStore::write(const QString &name, const QString &value)
{
    if (!reachable)
        return false;
    entries.insert(name, value);
    return true;
}

bool MemoryCredentialStore::remove(const QString &name)
{
    if (!reachable)
        return false;
    entries.remove(name);
    return true;
}

namespace {
CredentialStore *g_override = nullptr;
}

CredentialStore *credentialStore()
{
    if (g_override)
        return g_override;
    static KeychainCredentialStore store(QCoreApplication::applicationName());
    return &store;
}

void setCredentialStore(CredentialStore *store)
{
    g_override = store;
}

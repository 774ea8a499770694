/*
 * Answers secret reads, writes and removals through callbacks. The keychain store starts one
 * QtKeychain job per call and maps its error to a result; the in-memory store wraps each call in a
 * closure that answer() queues or holds. credentialStore() returns the replacement if one is set,
 * else a keychain store built on first use.
 */
#include "system/credentialstore.h"

#include <QCoreApplication>
#ifndef CS_WINCRED_STORE
#include <qt5keychain/keychain.h>
#endif

CredentialStore::~CredentialStore() = default;

KeychainCredentialStore::KeychainCredentialStore(const QString &service)
    : m_service(service)
{}

#ifndef CS_WINCRED_STORE
namespace {

// A job deletes itself once it has finished, and only then: the platform call it waits for holds
// on to it, so it can be neither cancelled nor given up on. QtKeychain runs jobs one after the
// other, in the order they were started.
template <typename Job> Job *newJob(const QString &service, const QString &name)
{
    auto *job = new Job(service);
    job->setAutoDelete(true);
    // With the fallback off, a missing keyring ends in an error rather than a plain-text save.
    job->setInsecureFallback(false);
    job->setKey(name);
    return job;
}

} // namespace

void KeychainCredentialStore::read(const QString &name, ReadDone done)
{
    auto *job = newJob<QKeychain::ReadPasswordJob>(m_service, name);
    // Connected before start() so the finish cannot be missed; the job is also the context, so the
    // raw pointer captured here is valid whenever the lambda runs.
    QObject::connect(job, &QKeychain::Job::finished, job, [job, done = std::move(done)] {
        switch (job->error()) {
        case QKeychain::NoError:
            done(ReadResult::Found, job->textData());
            break;
        // A locked keyring whose prompt was dismissed also reads as "not found".
        case QKeychain::EntryNotFound:
            done(ReadResult::NotFound, QString());
            break;
        default:
            done(ReadResult::Unreachable, QString());
            break;
        }
    });
    job->start();
}

void KeychainCredentialStore::write(const QString &name, const QString &value, WriteDone done)
{
    auto *job = newJob<QKeychain::WritePasswordJob>(m_service, name);
    job->setTextData(value);
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [job, done = std::move(done)] { done(job->error() == QKeychain::NoError); });
    job->start();
}

void KeychainCredentialStore::remove(const QString &name, WriteDone done)
{
    auto *job = newJob<QKeychain::DeletePasswordJob>(m_service, name);
    QObject::connect(job, &QKeychain::Job::finished, job, [job, done = std::move(done)] {
        done(job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound);
    });
    job->start();
}
#endif

void MemoryCredentialStore::read(const QString &name, ReadDone done)
{
    ++reads;
    answer([this, name, done = std::move(done)] {
        if (!reachable) {
            done(ReadResult::Unreachable, QString());
            return;
        }
        const auto it = entries.constFind(name);
        if (it == entries.constEnd())
            done(ReadResult::NotFound, QString());
        else
            done(ReadResult::Found, it.value());
    });
}

void MemoryCredentialStore::write(const QString &name, const QString &value, WriteDone done)
{
    ++writes;
    // The entry goes in when the closure runs: with answers held, write("a", "1") then read("a")
    // still finds "1", as closures run in call order.
    answer([this, name, value, done = std::move(done)] {
        if (reachable)
            entries.insert(name, value);
        done(reachable);
    });
}

void MemoryCredentialStore::remove(const QString &name, WriteDone done)
{
    ++removes;
    answer([this, name, done = std::move(done)] {
        if (reachable)
            entries.remove(name);
        done(reachable);
    });
}

int MemoryCredentialStore::releaseAnswers()
{
    // The list is emptied first so that replies may make new calls: with two held, a call made by
    // one lands in the fresh list, and this still returns 2.
    const QList<std::function<void()>> held = std::exchange(m_held, {});
    for (const auto &reply : held)
        reply();
    return held.size();
}

void MemoryCredentialStore::answer(std::function<void()> reply)
{
    // Clearing holdAnswers does not flush m_held, so later calls can be answered before those
    // still held.
    if (holdAnswers)
        m_held.append(std::move(reply));
    else
        QMetaObject::invokeMethod(&m_context, std::move(reply), Qt::QueuedConnection);
}

namespace {
CredentialStore *g_override = nullptr;
}

CredentialStore *credentialStore()
{
    if (g_override)
        return g_override;
    // The application name is taken once, at the first call without a replacement, so it must be
    // set by then.
    static KeychainCredentialStore store(QCoreApplication::applicationName());
    return &store;
}

void setCredentialStore(CredentialStore *store)
{
    // Null brings the keychain store back.
    g_override = store;
}

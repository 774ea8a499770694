#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// The platform's per-user secret store. Every call returns at once; its answer comes later, once,
// on the GUI thread, however long the store takes: a Secret Service that never answers gives up
// only after D-Bus's time-outs (about 50 s), and a prompt to unlock waits for the user. Tests put
// an in-memory store in its place.
class CredentialStore
{
public:
    enum class ReadResult { Found, NotFound, Unreachable };
    using ReadDone = std::function<void(ReadResult result, const QString &value)>;
    // ok false: the store could not be reached, was locked, or the user refused.
    using WriteDone = std::function<void(bool ok)>;

    virtual ~CredentialStore();
    virtual void read(const QString &name, ReadDone done) = 0;
    virtual void write(const QString &name, const QString &value, WriteDone done) = 0;
    // Removing an entry that is not there succeeds.
    virtual void remove(const QString &name, WriteDone done) = 0;
};

// QtKeychain: Keychain on macOS, the Secret Service on Linux. Windows builds never link it: they
// reach the Credential Manager themselves (credentialstore_wincred.cpp), one generic credential
// per name under "service/name", and read an entry that a QtKeychain build left under the bare
// name once, moving it over.
class KeychainCredentialStore : public CredentialStore
{
public:
    explicit KeychainCredentialStore(const QString &service);
    void read(const QString &name, ReadDone done) override;
    void write(const QString &name, const QString &value, WriteDone done) override;
    void remove(const QString &name, WriteDone done) override;

private:
    QString m_service;
};

// Kept in memory. Answers come at the next turn of the event loop, as a quick real store's would,
// or, while `holdAnswers` is set, only when releaseAnswers() is called, as a slow one's. The store
// is looked at when a call is answered: `reachable` false then fails it as an absent store would.
class MemoryCredentialStore : public CredentialStore
{
public:
    void read(const QString &name, ReadDone done) override;
    void write(const QString &name, const QString &value, WriteDone done) override;
    void remove(const QString &name, WriteDone done) override;

    // Answers the held calls in the order they were made; returns how many there were.
    int releaseAnswers();
    int heldAnswers() const { return m_held.size(); }

    bool reachable = true;
    bool holdAnswers = false;
    QHash<QString, QString> entries;
    // Calls made, answered or not.
    int reads = 0;
    int writes = 0;
    int removes = 0;

private:
    void answer(std::function<void()> reply);

    // Answers still queued die with the store.
    QObject m_context;
    QList<std::function<void()>> m_held;
};

// The store the settings use. Not owned by the caller; a replacement set by a test stays the
// caller's and must outlive its use.
CredentialStore *credentialStore();
void setCredentialStore(CredentialStore *store);

#pragma once

#include <QHash>
#include <QString>

// The platform's per-user secret store, reached synchronously with a bounded wait so that the
// settings can use it at start-up. Tests put an in-memory store in its place.
class CredentialStore
{
public:
    enum class ReadResult { Found, NotFound, Unreachable };

    virtual ~CredentialStore();
    virtual ReadResult read(const QString &name, QString *value) = 0;
    // Both return false when the store could not be reached or refused.
    virtual bool write(const QString &name, const QString &value) = 0;
    virtual bool remove(const QString &name) = 0;
};

// QtKeychain: Credential Manager on Windows, Keychain on macOS, the Secret Service on Linux.
class KeychainCredentialStore : public CredentialStore
{
public:
    explicit KeychainCredentialStore(const QString &service, int timeoutMs = 3000);
    ReadResult read(const QString &name, QString *value) override;
    bool write(const QString &name, const QString &value) override;
    bool remove(const QString &name) override;

private:
    QString m_service;
    int m_timeoutMs;
};

// Kept in memory only; `reachable` false makes every call fail as an absent store would.
class MemoryCredentialStore : public CredentialStore
{
public:
    ReadResult read(const QString &name, QString *value) override;
    bool write(const QString &name, const QString &value) override;
    bool remove(const QString &name) override;

    bool reachable = true;
    QHash<QString, QString> entries;
};

// The store the settings use. Not owned by the caller; a replacement set by a test stays the
// caller's and must outlive its use.
CredentialStore *credentialStore();
void setCredentialStore(CredentialStore *store);

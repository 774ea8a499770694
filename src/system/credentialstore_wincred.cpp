#include "system/credentialstore.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

#include <wincred.h>

namespace {
std::wstring targetName(const QString &service, const QString &name)
{
    return (service + QLatin1Char('/') + name).toStdWString();
}

// A build linked with QtKeychain kept the key under the bare name instead, as a plain blob for
// anything as short as a key (longer data it encrypted into attributes, never used here).
std::wstring keychainTargetName(const QString &name)
{
    return name.toStdWString();
}

// The Credential Manager answers at once; the answer still comes at the next turn of the event
// loop, as the store's callers expect of every store.
void answerLater(std::function<void()> answer)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(answer), Qt::QueuedConnection);
}

CredentialStore::ReadResult readTarget(const std::wstring &target, QString *value)
{
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
        return GetLastError() == ERROR_NOT_FOUND ? CredentialStore::ReadResult::NotFound
                                                 : CredentialStore::ReadResult::Unreachable;
    const bool plain = cred->AttributeCount == 0;
    if (plain)
        *value = QString::fromUtf8(reinterpret_cast<const char *>(cred->CredentialBlob), int(cred->CredentialBlobSize));
    CredFree(cred);
    return plain ? CredentialStore::ReadResult::Found : CredentialStore::ReadResult::NotFound;
}

bool writeTarget(const std::wstring &target, const QString &name, const QString &value)
{
    std::wstring user = name.toStdWString();
    QByteArray blob = value.toUtf8();
    CREDENTIALW cred = {};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<LPWSTR>(target.c_str());
    cred.UserName = const_cast<LPWSTR>(user.c_str());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.CredentialBlobSize = DWORD(blob.size());
    // This user on this machine; a roaming profile does not carry the key elsewhere.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&cred, 0);
}

bool removeTarget(const std::wstring &target)
{
    return CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
}
} // namespace

void KeychainCredentialStore::read(const QString &name, ReadDone done)
{
    QString value;
    const std::wstring target = targetName(m_service, name);
    ReadResult result = readTarget(target, &value);
    if (result == ReadResult::NotFound) {
        // Read once under the other build's name: the entry moves to ours, so an update between
        // the two keeps the agent logged in and a later removal cannot bring an old key back.
        const std::wstring other = keychainTargetName(name);
        QString otherValue;
        if (readTarget(other, &otherValue) == ReadResult::Found) {
            result = ReadResult::Found;
            value = otherValue;
            if (writeTarget(target, name, value))
                removeTarget(other);
        }
    }
    answerLater([done = std::move(done), result, value] { done(result, value); });
}

void KeychainCredentialStore::write(const QString &name, const QString &value, WriteDone done)
{
    const bool ok = writeTarget(targetName(m_service, name), name, value);
    answerLater([done = std::move(done), ok] { done(ok); });
}

void KeychainCredentialStore::remove(const QString &name, WriteDone done)
{
    // Both names: an entry left under the other one would be read again as a fallback.
    const bool ours = removeTarget(targetName(m_service, name));
    const bool other = removeTarget(keychainTargetName(name));
    const bool ok = ours && other;
    answerLater([done = std::move(done), ok] { done(ok); });
}

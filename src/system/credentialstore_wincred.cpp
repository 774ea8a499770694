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

// The Credential Manager answers at once; the answer still comes at the next turn of the event
// loop, as the store's callers expect of every store.
void answerLater(std::function<void()> answer)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(answer), Qt::QueuedConnection);
}
} // namespace

void KeychainCredentialStore::read(const QString &name, ReadDone done)
{
    ReadResult result = ReadResult::Found;
    QString value;
    PCREDENTIALW cred = nullptr;
    if (CredReadW(targetName(m_service, name).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
        value = QString::fromUtf8(reinterpret_cast<const char *>(cred->CredentialBlob), int(cred->CredentialBlobSize));
        CredFree(cred);
    } else {
        result = GetLastError() == ERROR_NOT_FOUND ? ReadResult::NotFound : ReadResult::Unreachable;
    }
    answerLater([done = std::move(done), result, value] { done(result, value); });
}

void KeychainCredentialStore::write(const QString &name, const QString &value, WriteDone done)
{
    const std::wstring target = targetName(m_service, name);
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
    const bool ok = CredWriteW(&cred, 0);
    answerLater([done = std::move(done), ok] { done(ok); });
}

void KeychainCredentialStore::remove(const QString &name, WriteDone done)
{
    const bool ok =
        CredDeleteW(targetName(m_service, name).c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
    answerLater([done = std::move(done), ok] { done(ok); });
}

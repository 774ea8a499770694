#include "system/credentialstore.h"

#include <windows.h>

#include <wincred.h>

namespace {
std::wstring targetName(const QString &service, const QString &name)
{
    return (service + QLatin1Char('/') + name).toStdWString();
}
} // namespace

// The Credential Manager answers at once, so the time bound has nothing to wait for here.
CredentialStore::ReadResult KeychainCredentialStore::read(const QString &name, QString *value)
{
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(targetName(m_service, name).c_str(), CRED_TYPE_GENERIC, 0, &cred))
        return GetLastError() == ERROR_NOT_FOUND ? ReadResult::NotFound : ReadResult::Unreachable;
    *value = QString::fromUtf8(reinterpret_cast<const char *>(cred->CredentialBlob), int(cred->CredentialBlobSize));
    CredFree(cred);
    return ReadResult::Found;
}

bool KeychainCredentialStore::write(const QString &name, const QString &value)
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
    return CredWriteW(&cred, 0);
}

bool KeychainCredentialStore::remove(const QString &name)
{
    return CredDeleteW(targetName(m_service, name).c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
}

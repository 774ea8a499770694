#pragma once

#include "config/csconfig.h"
#include "system/credentialstore.h"

#include <QFile>

// Settings started afresh with an in-memory key store, for the picture tools: together with
// Qt's standard-paths test mode no real settings file or keyring is touched.
inline void useThrowAwaySettings(MemoryCredentialStore &store)
{
    setCredentialStore(&store);
    QFile::remove(CsConfig::instance()->filePath());
    CsConfig::instance()->load();
}

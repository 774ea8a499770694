#pragma once

#include <QString>

// The program's own folder: config.ini and cs_data/ live here. The platform's per-user
// application data folder unless the command line named another (a portable or test profile).
namespace DataFolder {

QString path();
// Empty restores the platform's folder. Set before the settings or the store are first made.
void setOverride(const QString &folder);
// Why the folder (or its cs_data/) must not be used: it belongs to another user. Then nothing
// is read or written there. Empty when it may be used.
QString problem();

} // namespace DataFolder

#pragma once

#include <QString>

// The program's own folder: config.ini and cs_data/ live here. The platform's per-user
// application data folder unless the command line named another (a portable or test profile).
namespace DataFolder {

QString path();
// Empty restores the platform's folder. Set before the settings or the store are first made.
void setOverride(const QString &folder);

} // namespace DataFolder

#pragma once

#include <QByteArray>
#include <QString>

class QSaveFile;

// The store's files are read on other threads (the search index, the restore) while the window
// replaces them, and Windows refuses to replace a file that is open: the save would be lost.
// Their readers and their replacements go through here and take turns; reads run side by side.
namespace SharedFile {

// The whole file; `opened` tells a missing file from an empty one.
QByteArray read(const QString &path, bool *opened = nullptr);

// QSaveFile::commit(), once no read is in progress.
bool commit(QSaveFile &file);

} // namespace SharedFile

#pragma once

#include <QString>
#include <QtGlobal>

// Folders with fixed names in the shared temporary folder, made safe to use.
namespace PrivateDir {

// Makes sure `path` is a real folder of the current user that only this user can enter, creating
// it (and missing parents) if needed. False when the name is taken by anything else: a link, a
// file, or a folder of another user. Then the caller must not read or write there.
bool ensure(const QString &path);

// True when `path` is a plain file (not a link) of the current user.
bool isOwnFile(const QString &path);

} // namespace PrivateDir

// The program's data (visitors' messages and files) is for its user alone. Creates the folder and
// missing parents, and makes the folder itself rwx------ on Unix, whatever it was before.
bool makeOwnerOnlyFolder(const QString &path);
// Makes a file rw------- on Unix, creating it empty when there is none, so that whatever writes
// it next (QSaveFile keeps the rights of the file it replaces) keeps it private.
bool makeOwnerOnlyFile(const QString &path);

// "<path>.bad", or ".bad2", ".bad3"... where that is taken: a name to move an unreadable file to
// without ever replacing an older one.
QString freeBadName(const QString &path);

// Narrows what lies below `folder` (itself included) and belongs to this user to rw------- for
// files and rwx------ for folders, where an older version or another program left them wider.
// Links are not followed; what belongs to others is left alone.
void narrowOwnFiles(const QString &folder);
// The same for one file; nothing happens when there is none.
void narrowOwnFile(const QString &path);

// Why a folder owned by `ownerUid` must not hold the data of the user `ourUid`; empty when it may.
QString foreignOwnerProblem(const QString &path, qint64 ownerUid, qint64 ourUid);
// The same for the folder on disk; empty when there is none yet (it will be made ours) and
// where the system has no owners of files.
QString folderOwnerProblem(const QString &path);

// Writes a file that did not exist before, readable by its owner only. Refuses an existing
// name, a link included, so nobody can make us write somewhere else; leaves nothing behind
// on failure.
bool writeNewPrivateFile(const QString &path, const QByteArray &bytes);

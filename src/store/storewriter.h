#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The store's files replaced whole on a thread of their own, so that a reply touching fifty
// histories does not wait for fifty new files on the GUI thread. One writer for the process:
// files are written in the order they were asked for, each atomically (old or new, never cut
// off). Whoever reads a file the store writes waits for `waitForAll` first.
namespace StoreWriter {

// Makes the bytes (on the writer's thread) and replaces `path` with them; `written` is then
// called on the writer's thread with the outcome.
void write(const QString &path, std::function<QByteArray()> bytes, std::function<void(bool ok)> written);
// Returns once every write asked for so far is on disk (or failed). Any thread but the writer's.
void waitForAll();
// The atomic replacement itself, on the caller's thread; the new file is the user's alone unless
// `ownerOnly` is false (a file made for elsewhere, such as an export).
bool writeWhole(const QString &path, const QByteArray &bytes, bool ownerOnly = true);

} // namespace StoreWriter

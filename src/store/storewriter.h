#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>

class QSaveFile;

// How one replacement of a file ended. A failed one left the old file (or none) in place.
struct WriteResult
{
    enum class Failure { None, Open, Write, Flush, Commit };
    Failure failure = Failure::None;
    // No space left (or over quota): the same write may succeed once room is made.
    bool diskFull = false;
    // The system's words for the failure, for a tooltip or a log.
    QString detail;

    bool ok() const { return failure == Failure::None; }
    explicit operator bool() const { return ok(); }
};

// Knobs that tests turn; the program never changes them.
namespace StoreWriterTuning {
// Every replacement fails as on a full disk before it touches the old file.
inline std::atomic_bool failAsDiskFull{false};
} // namespace StoreWriterTuning

// The store's files replaced whole on a thread of their own, so that a reply touching fifty
// histories does not wait for fifty new files on the GUI thread. One writer for the process:
// files are written in the order they were asked for (a file asked for again moves to its newest
// ask), each atomically (old or new, never cut off). Whoever reads a file the store writes waits
// for `waitForAll` first.
namespace StoreWriter {

// Makes the bytes (on the writer's thread) and replaces `path` with them; `written` is then
// called on the writer's thread with the outcome. A write of `path` still waiting for its turn
// is dropped for this one, and its `written` hears this one's outcome.
void write(const QString &path, std::function<QByteArray()> bytes, std::function<void(const WriteResult &)> written);
// Returns once every write asked for so far is on disk (or failed). Any thread but the writer's.
void waitForAll();
// The atomic replacement itself, on the caller's thread; the new file is the user's alone unless
// `ownerOnly` is false (a file made for elsewhere, such as an export).
WriteResult writeWhole(const QString &path, const QByteArray &bytes, bool ownerOnly = true);
// The end of a replacement written piece by piece into `file` (open, each write checked by the
// caller): flushes, syncs and commits, checking each; on failure the old file stays.
WriteResult commitWritten(QSaveFile &file);

} // namespace StoreWriter

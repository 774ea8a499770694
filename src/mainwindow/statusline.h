#pragma once

#include <QtGlobal>

class QString;

// Who reports on the status line under the list header.
enum class StatusKind {
    Poll,
    Send,
    Delete,
    Session,
    WorkStatus,
    Profile,
    // The store's files on disk.
    Store,
    // A damaged file of the store, set aside once.
    DamagedFile,
    // config.ini on disk.
    Settings,
    // A site after the first that cannot be reached or refuses its key.
    Site,
};

// The report the status line shows.
struct StatusReport
{
    StatusKind kind = StatusKind::Poll;
    bool error = false;
    qint64 shownAtMs = 0;
};

// An error stays this long at least, unless a success of its own kind ends it sooner.
inline constexpr qint64 kStatusErrorHoldMs = 10000;

// Whether a new report takes the line from the shown one: anything replaces a success, another
// error replaces an error, and so does any report of the error's own kind; others wait until the
// error has been seen for kStatusErrorHoldMs. A store error waits for the store: the messages
// are still not on disk however well the polls go.
bool statusReportReplaces(const StatusReport &shown, StatusKind kind, bool error, qint64 nowMs);

// The line for a store write that failed in `folder`.
QString storeFailureText(const QString &folder, bool diskFull);
// The line for a config.ini that could not be written in `folder`.
QString settingsFailureText(const QString &folder, bool diskFull);
// The line for a damaged file `name` renamed to `aside`.
QString setAsideText(const QString &name, const QString &aside);

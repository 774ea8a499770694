#pragma once

#include "store/chatmessage.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class SearchIndex;

// Knobs that tests turn down; the program never changes them.
namespace CsStoreTuning {
inline int downloadTimeoutMs = 30000;
} // namespace CsStoreTuning

// The on-disk copy of the session list, of every session's history and of the files exchanged.
// The files are the state, always read and written whole; only the session list's bytes are
// remembered, so that a list that did not change is not written again.
class CsStore : public QObject
{
    Q_OBJECT
public:
    explicit CsStore(QObject *parent = nullptr);

    QString rootPath() const;
    // "history_42.json": the name of a session's history file inside rootPath().
    static QString historyFileName(int sessionId);

    QJsonArray loadSessions();
    // Writes nothing when the bytes are those last read or written.
    void saveSessions(const QJsonArray &sessions);

    // read_state.json: what the agent has read on this machine, as the window writes it.
    QByteArray loadReadState() const;
    void saveReadState(const QByteArray &json);

    QJsonArray loadHistory(int sessionId) const;
    // Once the file is on disk, the search index (when one is set) is handed the same messages.
    // The list form is the cheap one for the index; the array form costs it a conversion here.
    void saveHistory(int sessionId, const QList<ChatMessage> &messages);
    void saveHistory(int sessionId, const QJsonArray &messages);
    QString historyFilePath(int sessionId) const;
    // The array of a history file, empty when there is none; touches no member, so any thread may read.
    static QJsonArray readHistoryFile(const QString &path);
    void setSearchIndex(SearchIndex *index);

    QString cachedFilePath(const QString &key) const;

    // A received file under its real name, for opening: a copy of the cached file in a folder of
    // its own beside the cache (so two files of one name never meet), made once. Empty when the
    // cached file is missing or the copy fails.
    static QString openableCopy(const QString &cachedPath, const QString &fileName);
    bool hasCachedFile(const QString &key) const;
    // Calls done exactly once with the cached file's path, or an empty text when the file could
    // not be had. A cached non-empty file, or an empty address, answers before this returns.
    void fetchFile(const QString &url, const QString &key, std::function<void(const QString &path)> done);

signals:
    // A file of the store was replaced whole; the name is relative to the root ("sessions.json",
    // "history_5.json", "files/...").
    void fileWritten(const QString &name);

private:
    bool write(const QString &name, const QByteArray &bytes);

    QString m_root;
    QNetworkAccessManager *m_network = nullptr;
    QByteArray m_sessionBytes;
    bool m_sessionBytesKnown = false;
    QPointer<SearchIndex> m_searchIndex;
};

// A file name from outside made safe for the file system: no folder separators, no characters
// Windows refuses, no control characters, no leading dots or trailing dots and spaces, at most
// 120 characters (the extension kept); "file" when nothing is left.
QString safeFileName(const QString &name);

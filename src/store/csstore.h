#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;

// Knobs that tests turn down; the program never changes them.
namespace CsStoreTuning {
inline int downloadTimeoutMs = 30000;
} // namespace CsStoreTuning

// The on-disk copy of the session list, of every session's history and of the files exchanged.
// It keeps nothing in memory: the files are the state, always read and written whole.
class CsStore : public QObject
{
    Q_OBJECT
public:
    explicit CsStore(QObject *parent = nullptr);

    QString rootPath() const;

    QJsonArray loadSessions() const;
    void saveSessions(const QJsonArray &sessions);

    QJsonArray loadHistory(int sessionId) const;
    void saveHistory(int sessionId, const QJsonArray &messages);

    QString cachedFilePath(const QString &key) const;

    // A received file under its real name, for opening: a copy of the cached file in a folder of
    // its own beside the cache (so two files of one name never meet), made once. Empty when the
    // cached file is missing or the copy fails.
    static QString openableCopy(const QString &cachedPath, const QString &fileName);
    bool hasCachedFile(const QString &key) const;
    // Calls done exactly once with the cached file's path, or an empty text when the file could
    // not be had. A cached non-empty file, or an empty address, answers before this returns.
    void fetchFile(const QString &url, const QString &key, std::function<void(const QString &path)> done);

private:
    QString historyPath(int sessionId) const;

    QString m_root;
    QNetworkAccessManager *m_network = nullptr;
};

// A file name from outside made safe for the file system: no folder separators, no characters
// Windows refuses, no control characters, no leading dots or trailing dots and spaces, at most
// 120 characters (the extension kept); "file" when nothing is left.
QString safeFileName(const QString &name);

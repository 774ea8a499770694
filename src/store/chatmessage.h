#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// One message as the message model, the chat view and the history files hold it. The field
// names are also the JSON keys of the stored format: files written by one version must read in
// any other, so they never change. The agent's own messages keep the sender name "我" for
// versions that told the side by it; the side itself is fromAgent, and a file without it takes
// it from that name.
struct ChatMessage
{
    qint64 id = 0;
    int sessionId = 0;
    QString senderName;
    QString senderAvatar;
    QString type;
    QString content;
    QString fileName;
    qint64 fileSize = 0;
    QString filePath;
    qint64 createdAt = 0;
    bool sendFailed = false;
    QString fileKey;
    QString remoteUrl;
    bool fromAgent = false;
    // A copy written while the site could not be reached, waiting to go by itself. Kept beside
    // sendFailed, which stays set, so that a version without this key reads it as a failed copy.
    // Written only when set, so every other message keeps the 14 keys.
    bool queued = false;

    // An integer past 2^53 comes out rounded: a QJsonObject made in Qt 5 holds it as a double.
    // The files are written by historyJson, which keeps every digit.
    QJsonObject toJson() const;
    static ChatMessage fromJson(const QJsonObject &object);
    // Only what search looks at (id, senderName, type, content, fileName, createdAt, fromAgent), read the
    // way fromJson reads them; the rest keeps its default. Half the cost of fromJson.
    static ChatMessage searchableFromJson(const QJsonObject &object);

    bool operator==(const ChatMessage &other) const;
    bool operator!=(const ChatMessage &other) const { return !(*this == other); }
};

// A history file's bytes: the compact JSON array of the messages' toJson() objects, byte for byte
// what QJsonDocument writes for them, made in one pass without building the objects; except that
// integers past 2^53 keep every digit, where QJsonDocument writes a double.
QByteArray historyJson(const QList<ChatMessage> &messages);

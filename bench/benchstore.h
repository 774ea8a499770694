#pragma once
// A data folder for the real program: one bound agent whose store holds `sessions` histories of
// `perSession` messages each (text, now and then a picture or a file) and the session list,
// written before the program starts. Shared by the benchmarks that start the program.
#include "client/csclient.h"
#include "store/chatmessage.h"
#include "store/csstore.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QString>

constexpr char kBenchAgentKey[] = "bench-key";
// The agent's name on the site names the binding's folder, so the window finds it before the key
// is read from the credential store.
constexpr char kBenchAgentName[] = "bench-agent";

inline QJsonArray benchHistory(int sid, int perSession)
{
    QJsonArray messages;
    for (int i = 1; i <= perSession; ++i) {
        ChatMessage m;
        m.id = qint64(sid) * 1000 + i;
        m.sessionId = sid;
        m.createdAt = 1714550400 + i * 7;
        const bool visitor = i % 2;
        m.senderName = visitor ? QStringLiteral("访客%1").arg(sid) : QStringLiteral("我");
        m.fromAgent = !visitor;
        switch (i % 10) {
        case 0:
            m.type = QStringLiteral("image");
            m.content = QStringLiteral("data/attachment/kf/%1.png").arg(m.id);
            m.fileName = QStringLiteral("%1.png").arg(m.id);
            m.fileKey = QString::number(m.id);
            m.remoteUrl = QStringLiteral("https://shop.example/data/attachment/kf/%1.png").arg(m.id);
            break;
        case 5:
            m.type = QStringLiteral("file");
            m.content = QStringLiteral("报价单%1.pdf").arg(m.id);
            m.fileName = m.content;
            m.fileSize = 2400000 + i;
            m.fileKey = QString::number(m.id);
            m.remoteUrl = QStringLiteral("https://shop.example/data/attachment/kf/报价单%1.pdf").arg(m.id);
            break;
        default:
            m.type = QStringLiteral("text");
            m.content = QStringLiteral("您好，请问订单 %1 什么时候发货？[微笑] 我们这边已经付款了。").arg(m.id);
        }
        messages.append(m.toJson());
    }
    return messages;
}

inline bool writeBenchBytes(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// The folder of the benchmark's binding, where the program looks for its files.
inline QString benchBindingFolder(const QString &dataDir, const QString &siteUrl)
{
    CsClient client;
    client.setSiteUrl(siteUrl);
    return dataDir + QStringLiteral("/cs_data/") +
           bindingFolderName(client.apiUrl(),
                             bindingAgentIdentity(QLatin1String(kBenchAgentName), QLatin1String(kBenchAgentKey)));
}

// The session list as the store keeps it, or (siteForm) as the site's poll sends it.
inline QJsonArray benchSessions(int sessions, bool siteForm)
{
    QJsonArray list;
    for (int sid = 1; sid <= sessions; ++sid) {
        const QString name = QStringLiteral("访客%1").arg(sid);
        const QString last = QStringLiteral("您好，请问什么时候发货？");
        list.append(siteForm ? QJsonObject{{QStringLiteral("id"), sid},
                                           {QStringLiteral("visitor_name"), name},
                                           {QStringLiteral("last_msg"), last},
                                           {QStringLiteral("unread"), sid % 3}}
                             : QJsonObject{{QStringLiteral("id"), sid},
                                           {QStringLiteral("name"), name},
                                           {QStringLiteral("last_msg"), last}});
    }
    return list;
}

// Bound, with the key in the file: the window starts polling and no settings dialog opens.
inline bool writeBenchConfig(const QString &dataDir, const QString &siteUrl)
{
    const QByteArray config = QByteArray("[cs]\nbound=true\nagentName=") + kBenchAgentName + "\nkey=" + kBenchAgentKey +
                              "\nsiteUrl=" + siteUrl.toUtf8() +
                              "\nworkStatus=1\nsound=none\n[chat]\nsoundEnabled=false\n";
    return writeBenchBytes(dataDir + QStringLiteral("/config.ini"), config);
}

// A store of `sessions` histories, bound as writeBenchConfig binds it.
inline bool buildBenchStore(const QString &dataDir, const QString &siteUrl, int sessions, int perSession)
{
    const QString store = benchBindingFolder(dataDir, siteUrl);
    if (!QDir(store).removeRecursively() || !QDir().mkpath(store + QStringLiteral("/files")))
        return false;
    for (int sid = 1; sid <= sessions; ++sid) {
        if (!writeBenchBytes(store + QStringLiteral("/history_%1.json").arg(sid),
                             QJsonDocument(benchHistory(sid, perSession)).toJson(QJsonDocument::Compact)))
            return false;
    }
    if (!writeBenchBytes(store + QStringLiteral("/sessions.json"),
                         QJsonDocument(benchSessions(sessions, false)).toJson(QJsonDocument::Compact)))
        return false;
    return writeBenchConfig(dataDir, siteUrl);
}

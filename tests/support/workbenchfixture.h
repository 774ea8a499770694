#pragma once
// A bound workbench window against a fresh fake site, a fresh fake desktop and a fresh data
// folder. Polls after the first are not timed: the window hands each one to the desktop's
// `scheduled`, and the test runs it.

#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "system/credentialstore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include <memory>

// The text of a label in a session's row of the list, "<none>" when there is no such row.
inline QString sessionRowLabel(QListWidget *list, int sessionId, const QString &objectName)
{
    for (int i = 0; list && i < list->count(); ++i) {
        QListWidgetItem *item = list->item(i);
        if (item->data(Qt::UserRole).toInt() != sessionId)
            continue;
        QWidget *widget = list->itemWidget(item);
        auto *label = widget ? widget->findChild<QLabel *>(objectName) : nullptr;
        return label ? label->text() : QStringLiteral("<none>");
    }
    return QStringLiteral("<none>");
}

// What the chat panel of a window shows, top to bottom: "me:" or "them:" and the bubble's text,
// the picture's state ("picture" once drawn, else the label's text) or the file's name.
inline QStringList shownChatMessages(const QWidget *window)
{
    QStringList shown;
    auto *column = window ? window->findChild<QWidget *>(QStringLiteral("messageColumn")) : nullptr;
    QLayout *layout = column ? column->layout() : nullptr;
    for (int i = 0; layout && i < layout->count(); ++i) {
        QWidget *bubble = layout->itemAt(i)->widget();
        if (!bubble || (bubble->objectName() != QLatin1String("agentBubble") &&
                        bubble->objectName() != QLatin1String("visitorBubble")))
            continue;
        QString text;
        if (auto *label = bubble->findChild<QLabel *>(QStringLiteral("bubbleText"))) {
            QTextDocument doc;
            doc.setHtml(label->text());
            text = doc.toPlainText();
        } else if (auto *picture = bubble->findChild<QLabel *>(QStringLiteral("bubbleImage"))) {
            text = picture->pixmap(Qt::ReturnByValue).isNull() ? picture->text() : QStringLiteral("picture");
        } else if (auto *file = bubble->findChild<QPushButton *>(QStringLiteral("bubbleFile"))) {
            text = file->text();
        }
        const bool mine = bubble->objectName() == QLatin1String("agentBubble");
        shown.append((mine ? QStringLiteral("me:") : QStringLiteral("them:")) + text);
    }
    return shown;
}

class Workbench
{
public:
    Workbench()
    {
        static MemoryCredentialStore credentials;
        setCredentialStore(&credentials);
        CsConfig *c = CsConfig::instance();
        c->bound = true;
        c->agentKey = QStringLiteral("key-1");
        c->siteUrl = site.url();
        c->nickname.clear();
        c->agentName.clear();
        c->avatar = QStringLiteral("male/01.gif");
        c->workStatus = 1;
        c->greeting.clear();
        c->soundEnabled = true;
        c->sound = QStringLiteral("ding.wav");
        c->waitWarnMinutes = 1;
        c->waitUrgentMinutes = 3;
        c->sessionOrder = QStringLiteral("id");
        QDir(dataPath()).removeRecursively();
        QDir().mkpath(dataPath() + QStringLiteral("/files"));
    }
    ~Workbench() { window.reset(); }

    static QString dataPath()
    {
        static const QString path = CsStore().rootPath();
        return path;
    }

    // Builds the window; its first poll is answered with `firstPoll`.
    void start(const QJsonObject &firstPoll = QJsonObject())
    {
        site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(firstPoll));
        startWith();
    }
    // Builds the window with whatever the site is scripted to answer.
    void startWith() { window = std::make_unique<CsMainWindow>(&desktop); }

    bool waitScheduled(int count, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return scheduled.size() >= count; }, timeoutMs);
    }

    // Runs the last scheduled poll with this reply and waits until the reply was handled.
    bool poll(const FakeReply &reply)
    {
        site.queueReply(QStringLiteral("agent_poll"), reply);
        const int before = scheduled.size();
        if (before == 0)
            return false;
        scheduled.last().run();
        return waitScheduled(before + 1);
    }
    bool poll(const QJsonObject &data) { return poll(FakeReply::ok(data)); }

    QListWidget *list() const { return window->findChild<QListWidget *>(QStringLiteral("sessionList")); }
    QLabel *statusLabel() const { return window->findChild<QLabel *>(QStringLiteral("statusLabel")); }
    QPushButton *statusDot() const { return window->findChild<QPushButton *>(QStringLiteral("statusDot")); }

    // The session ids of the rows, top to bottom.
    QList<int> rowIds() const
    {
        QList<int> ids;
        for (int i = 0; i < list()->count(); ++i)
            ids.append(list()->item(i)->data(Qt::UserRole).toInt());
        return ids;
    }
    QListWidgetItem *row(int sessionId) const
    {
        for (int i = 0; i < list()->count(); ++i) {
            if (list()->item(i)->data(Qt::UserRole).toInt() == sessionId)
                return list()->item(i);
        }
        return nullptr;
    }
    QString rowLabel(int sessionId, const QString &objectName) const
    {
        return sessionRowLabel(list(), sessionId, objectName);
    }
    QStringList shownMessages() const { return shownChatMessages(window.get()); }

    // The ids of a history file, in file order.
    static QList<qint64> historyIds(int sessionId)
    {
        QList<qint64> ids;
        const QJsonArray array = readArray(QStringLiteral("history_%1.json").arg(sessionId));
        for (const QJsonValue &value : array)
            ids.append(qint64(value.toObject().value(QLatin1String("id")).toDouble()));
        return ids;
    }

    static QByteArray readFile(const QString &name)
    {
        QFile file(dataPath() + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return file.readAll();
    }
    static QJsonArray readArray(const QString &name) { return QJsonDocument::fromJson(readFile(name)).array(); }
    static void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(dataPath() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Every alert while the agent is not looking flashes the taskbar button once.
    int alerts() const { return int(desktop.flashes.count(true)); }

    FakeSite site;
    FakeDesktop desktop;
    QList<FakeDesktop::Scheduled> &scheduled = desktop.scheduled;
    std::unique_ptr<CsMainWindow> window;
};

// Poll reply data from JSON text, for readable tables.
inline QJsonObject jsonObject(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Poll data, sessions and site messages for the tables.
inline QJsonObject pollData(int cursor, const QJsonArray &sessions, const QJsonArray &messages = QJsonArray())
{
    return QJsonObject{{QStringLiteral("cursor"), cursor},
                       {QStringLiteral("sessions"), sessions},
                       {QStringLiteral("messages"), messages}};
}

inline QJsonArray sessions(std::initializer_list<int> ids)
{
    QJsonArray array;
    for (int id : ids) {
        array.append(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("visitor_name"), QStringLiteral("访客%1").arg(id)}});
    }
    return array;
}

inline QJsonObject siteMessage(int sid, int id, const char *sender, const QString &content)
{
    QJsonObject m{{QStringLiteral("session_id"), sid},
                  {QStringLiteral("sender"), QLatin1String(sender)},
                  {QStringLiteral("type"), QStringLiteral("text")},
                  {QStringLiteral("content"), content},
                  {QStringLiteral("created_at"), 1714550400}};
    if (id != 0)
        m.insert(QStringLiteral("id"), id);
    return m;
}

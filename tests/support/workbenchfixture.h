#pragma once
// A bound workbench window against a fresh fake site, a fresh fake desktop and a fresh data
// folder. Polls after the first are not timed: the window hands each one to the desktop's
// `scheduled`, and the test runs it.

#include "client/csclient.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "mainwindow/sessionlist.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "system/credentialstore.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTextDocument>

#include <memory>

// A store in the folder of the configured binding, the one the window works in.
class ConfiguredStore : public CsStore
{
public:
    ConfiguredStore()
    {
        const CsConfig *config = CsConfig::instance();
        CsClient client;
        client.setSiteUrl(config->siteUrl);
        setBinding(client.apiUrl(), bindingAgentIdentity(config->agentName, config->agentKey));
    }
};

// The text a session's row of the list shows: "sessionName", "sessionLastMessage",
// "sessionBadge", "sessionWaiting", the colour of the wait ("sessionWaitingColour") or the
// draft mark ("sessionDraftMark"); "<none>" when there is no such row or the row shows no
// such text.
inline QString sessionRowLabel(QListView *list, int sessionId, const QString &part)
{
    const QMap<QString, int> roles{{QStringLiteral("sessionName"), SessionRole::Name},
                                   {QStringLiteral("sessionLastMessage"), SessionRole::LastMessage},
                                   {QStringLiteral("sessionBadge"), SessionRole::Badge},
                                   {QStringLiteral("sessionWaiting"), SessionRole::Waiting},
                                   {QStringLiteral("sessionWaitingColour"), SessionRole::WaitingColour}};
    const bool draftMark = part == QLatin1String("sessionDraftMark");
    const int role = draftMark ? int(SessionRole::Draft) : roles.value(part, -1);
    for (int i = 0; list && role >= 0 && i < list->model()->rowCount(); ++i) {
        const QModelIndex item = list->model()->index(i, 0);
        if (item.data(SessionRole::Id).toInt() != sessionId)
            continue;
        if (draftMark)
            return item.data(role).toBool() ? QStringLiteral("[草稿]") : QStringLiteral("<none>");
        const QString text = item.data(role).toString();
        return text.isEmpty() ? QStringLiteral("<none>") : text;
    }
    return QStringLiteral("<none>");
}

// How often each file of the store was written, from a spy on CsStore::fileWritten.
inline QMap<QString, int> writeCounts(const QSignalSpy &written)
{
    CsStore::waitForWrites();
    QMap<QString, int> counts;
    for (const QList<QVariant> &signal : written)
        ++counts[signal.at(0).toString()];
    return counts;
}

// A row of the list as its delegate paints it, on the list's own background.
inline QImage paintedSessionRow(QListView *list, const QModelIndex &item)
{
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    option.widget = list;
    option.font = list->font();
    // As wide as the pane starts, as tall as the delegate asks.
    option.rect = QRect(QPoint(0, 0), QSize(280, list->itemDelegate()->sizeHint(option, item).height()));
    option.state &= ~(QStyle::State_MouseOver | QStyle::State_HasFocus);
    if (list->selectionModel()->isSelected(item))
        option.state |= QStyle::State_Selected;
    QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    list->itemDelegate()->paint(&painter, option, item);
    return image;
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
        c->siteShortName.clear();
        c->siteColour.clear();
        c->moreSites.clear();
        c->nickname.clear();
        c->agentName.clear();
        c->maxUpload = 0;
        c->avatar = QStringLiteral("male/01.gif");
        c->workStatus = 1;
        c->greeting.clear();
        c->siteReportsGreeting = false;
        c->sendMode = QStringLiteral("enter");
        c->hideHotkey = QStringLiteral("Ctrl+Alt+M");
        c->soundEnabled = true;
        c->sound = QStringLiteral("ding.wav");
        c->waitWarnMinutes = 1;
        c->waitUrgentMinutes = 3;
        c->sessionOrder = QStringLiteral("id");
        c->alertRepeat = false;
        c->alertRepeatSeconds = 30;
        c->autoAway = false;
        c->autoAwayMinutes = 10;
        c->visitorPanelFolded = false;
        const QString dataRoot = CsStore().dataRootPath();
        // Never the empty path: that would be the working folder.
        QVERIFY(dataRoot.endsWith(QLatin1String("/cs_data")));
        QDir(dataRoot).removeRecursively();
        folder() = ConfiguredStore().rootPath();
        QVERIFY(!folder().isEmpty());
    }
    ~Workbench()
    {
        restored.reset();
        window.reset();
    }

    // The binding folder of the fixture made last (one per test).
    static QString dataPath() { return folder(); }

    // Builds the window; its first poll is answered with `firstPoll`.
    void start(const QJsonObject &firstPoll = QJsonObject())
    {
        site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(firstPoll));
        startWith();
    }
    // Builds the window with whatever the site is scripted to answer.
    void startWith()
    {
        window = std::make_unique<CsMainWindow>(&desktop);
        restored = std::make_unique<QSignalSpy>(window.get(), &CsMainWindow::historiesRestored);
    }

    // Waits until the window took in the history files it found on disk for the count-th time
    // (start-up, then each re-binding).
    bool waitRestored(int count = 1, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return restored && restored->count() >= count; }, timeoutMs);
    }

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

    QListView *list() const { return window->findChild<QListView *>(QStringLiteral("sessionList")); }
    QLabel *statusLabel() const { return window->findChild<QLabel *>(QStringLiteral("statusLabel")); }
    QPushButton *statusDot() const { return window->findChild<QPushButton *>(QStringLiteral("statusDot")); }

    // The session ids of the rows, top to bottom.
    QList<int> rowIds() const
    {
        QList<int> ids;
        for (int i = 0; i < rowCount(); ++i)
            ids.append(list()->model()->index(i, 0).data(SessionRole::Id).toInt());
        return ids;
    }
    int rowCount() const { return list()->model()->rowCount(); }
    // The row of a session; invalid when it has none.
    QModelIndex row(int sessionId) const
    {
        for (int i = 0; i < rowCount(); ++i) {
            const QModelIndex index = list()->model()->index(i, 0);
            if (index.data(SessionRole::Id).toInt() == sessionId)
                return index;
        }
        return QModelIndex();
    }
    // The selected session, 0 for none.
    int currentRowId() const
    {
        const QModelIndex current = list()->currentIndex();
        return current.isValid() ? current.data(SessionRole::Id).toInt() : 0;
    }
    QString rowLabel(int sessionId, const QString &objectName) const
    {
        return sessionRowLabel(list(), sessionId, objectName);
    }
    // The built-in avatar a session's row draws.
    QString rowAvatarKey(int sessionId) const { return row(sessionId).data(SessionRole::AvatarKey).toString(); }
    CsStore *store() const { return window->findChild<CsStore *>(); }
    QStringList shownMessages() const { return shownChatMessages(window.get()); }

    // The ids of a history file, in file order.
    static QList<qint64> historyIds(int sessionId)
    {
        QList<qint64> ids;
        const QJsonArray array = readArray(QStringLiteral("history_%1.json").arg(sessionId));
        for (const QJsonValue &value : array)
            // The integer as written: past 2^53 a double would round it.
            ids.append(value.toObject().value(QLatin1String("id")).toVariant().toLongLong());
        return ids;
    }

    // The window's files are written on the store's writer thread; reading or replacing one
    // waits for what is still being written, as the store's own loads do.
    static QByteArray readFile(const QString &name)
    {
        CsStore::waitForWrites();
        QFile file(dataPath() + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return file.readAll();
    }
    static QJsonArray readArray(const QString &name) { return QJsonDocument::fromJson(readFile(name)).array(); }
    static void writeFile(const QString &name, const QByteArray &bytes)
    {
        CsStore::waitForWrites();
        QFile file(dataPath() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Opens the settings dialog and binds to this site and key the way the agent does: check,
    // then save. False when the dialog could not be saved.
    bool bindThroughDialog(const QString &siteUrl, const QString &key)
    {
        bool saved = false;
        desktop.answerDialog([&](QDialog &dialog) {
            auto *site = dialog.findChild<QLineEdit *>(QStringLiteral("siteEdit"));
            auto *keyEdit = dialog.findChild<QLineEdit *>(QStringLiteral("keyEdit"));
            auto *save = dialog.findChild<QPushButton *>(QStringLiteral("primaryBtn"));
            QPushButton *check = nullptr;
            for (QPushButton *button : dialog.findChildren<QPushButton *>(QStringLiteral("ghostBtn"))) {
                if (button->text() == QStringLiteral("检测绑定"))
                    check = button;
            }
            if (!site || !keyEdit || !save || !check)
                return int(QDialog::Rejected);
            site->setText(siteUrl);
            keyEdit->setText(key);
            check->click();
            if (!QTest::qWaitFor([save] { return save->isEnabled(); }, 5000))
                return int(QDialog::Rejected);
            save->click();
            saved = dialog.result() == QDialog::Accepted;
            return dialog.result();
        });
        window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
        return saved;
    }

    // Every alert while the agent is not looking flashes the taskbar button once.
    int alerts() const { return int(desktop.flashes.count(true)); }

    static QString &folder()
    {
        static QString path;
        return path;
    }

    FakeSite site;
    FakeDesktop desktop;
    QList<FakeDesktop::Scheduled> &scheduled = desktop.scheduled;
    std::unique_ptr<CsMainWindow> window;
    std::unique_ptr<QSignalSpy> restored;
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

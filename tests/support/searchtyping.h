#pragma once
// What the search tests of the pane and of the window share: a text message to find, and the
// search field and its results as the agent uses them.

#include "mainwindow/searchresults.h"
#include "store/chatmessage.h"
#include "support/fakedesktop.h"

#include <QLineEdit>
#include <QStackedWidget>
#include <QStringList>
#include <QTest>

// A text message of a conversation; "我" writes the agent's.
inline ChatMessage textMessage(int sid, qint64 id, const QString &sender, const QString &text, qint64 createdAt)
{
    ChatMessage m;
    m.sessionId = sid;
    m.id = id;
    m.senderName = sender;
    m.fromAgent = sender == QStringLiteral("我");
    m.type = QStringLiteral("text");
    m.content = text;
    m.createdAt = createdAt;
    return m;
}

// A result row as the tests compare them: "title:<text>", "session:<id>", "group:<id>" or
// "hit:<session>:<message>".
inline QString searchRowText(const SearchRow &row)
{
    switch (row.kind) {
    case SearchRow::Kind::Title:
        return QStringLiteral("title:") + row.title;
    case SearchRow::Kind::Session:
        return QStringLiteral("session:%1").arg(row.sessionId);
    case SearchRow::Kind::Group:
        return QStringLiteral("group:%1").arg(row.sessionId);
    case SearchRow::Kind::Hit:
        return QStringLiteral("hit:%1:%2").arg(row.sessionId).arg(row.messageId);
    }
    return QString();
}

inline QStringList shownSearchRows(const SearchResultsView *results)
{
    QStringList rows;
    for (int i = 0; i < results->count(); ++i)
        rows.append(searchRowText(results->rowAt(i)));
    return rows;
}

// Whether the results have taken the session list's place.
inline bool showingSearchResults(SearchResultsView *results)
{
    auto *pages = qobject_cast<QStackedWidget *>(results->parentWidget());
    return pages && pages->currentWidget() == results;
}

// Types the text into the field key by key, as the agent would, and lets the pause after it pass;
// false when not exactly one search waited for the pause, or no rows came.
inline bool typeSearch(FakeDesktop &desktop, QLineEdit *field, SearchResultsView *results, const QString &text)
{
    field->clear();
    field->setFocus();
    const int before = desktop.scheduled.size();
    // QTest::keyClicks only knows Latin keys.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    QList<FakeDesktop::Scheduled> waiting;
    for (int i = before; i < desktop.scheduled.size(); ++i) {
        if (desktop.scheduled.at(i).delayMs == 150 && !desktop.scheduled.at(i).cancelled())
            waiting.append(desktop.scheduled.at(i));
    }
    if (waiting.size() != 1)
        return false;
    results->clear();
    waiting.first().run();
    return QTest::qWaitFor([&] { return showingSearchResults(results) && results->count() > 0; }, 10000);
}

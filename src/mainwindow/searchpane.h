#pragma once

#include "chat/agentprofile.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

class Desktop;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QStackedWidget;
class SearchField;
class SearchResultsView;
class Workspace;
struct SearchHit;
struct SearchRow;

// The local search of a binding: the field and its filters above the session list, the query to
// the workspace's index, the results in the list's place. A hit of a session the list shows is
// handed to the window; one the list no longer shows opens for reading in a window of its own.
class SearchPane : public QWidget
{
    Q_OBJECT
public:
    // `sessionList` is the page the results take the place of; it becomes the pane's child.
    // `agent` is asked for the agent's own bubbles of a conversation opened for reading.
    SearchPane(Desktop *desktop, QWidget *sessionList, AgentProfileSource agent, QWidget *parent = nullptr);

    // Searches go to this workspace's index from now on. When the one before had an index, what
    // it found goes with it: the field is emptied.
    void bind(Workspace *workspace);
    // With two or more sites, a search goes to every site's index (`onlySite` >= 0: that site's
    // alone) and the results come in one list, each site's under its name. `front` is the site
    // whose current session "仅当前会话" means. Fewer than two: as bind() left it.
    void setSites(const QList<Workspace *> &sites, const QStringList &names, Workspace *front, int onlySite);
    // Ctrl+F: the field, its text selected.
    void focusField();
    // A conversation from its history, for reading, in a window of its own.
    void showEndedConversation(int sessionId, const QString &name, qint64 messageId, int site = 0);

signals:
    // A session the list shows was opened from the results; `messageId` is the hit's, 0 for a
    // session whose name matched.
    void sessionChosen(int sessionId, qint64 messageId, int site);

private:
    void onEdited(const QString &text);
    void runSearch();
    void onResults(int requestId, const QList<SearchHit> &hits);
    void onSiteResults(int site, int requestId, const QList<SearchHit> &hits);
    // The workspace of a row's site.
    Workspace *workspaceOf(int site) const;
    void openRow(const SearchRow &row);
    void onResultsMenu(const QPoint &pos);
    void leave();

    Desktop *m_desktop = nullptr;
    AgentProfileSource m_agent;
    QPointer<Workspace> m_ws;
    QList<QPointer<Workspace>> m_sites;
    QStringList m_siteNames;
    QPointer<Workspace> m_front;
    int m_onlySite = -1;
    // Each searched site's hits for the request in flight, until every one has answered.
    QMap<int, QList<SearchHit>> m_siteHits;
    QSet<int> m_sitesAsked;
    bool m_boundIndex = false;

    SearchField *m_field = nullptr;
    QWidget *m_filters = nullptr;
    QCheckBox *m_thisSession = nullptr;
    QCheckBox *m_visitorOnly = nullptr;
    QComboBox *m_period = nullptr;
    QWidget *m_dates = nullptr;
    QDateEdit *m_from = nullptr;
    QDateEdit *m_to = nullptr;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_sessionList = nullptr;
    SearchResultsView *m_results = nullptr;
    int m_request = 0;
    int m_schedule = 0;
    QString m_searchedText;
};

// "导出聊天记录" for a binding's conversation (sessionId 0: a period), once what the workspace
// still has on its way is in the files.
void runExportDialog(Desktop *desktop, Workspace *workspace, int sessionId, const QString &visitorName,
                     QWidget *parent);

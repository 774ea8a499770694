#pragma once
// The narrow column beside the conversation that tells who the visitor is: the page they are on,
// where they came from, their browser, language and local time, and their earlier conversations
// on this machine. It shows only for a session whose site reports the visitor; a site without the
// extension leaves the window as it always was.

#include "client/siteapi.h"
#include "visitor/visitorbook.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

class CsStore;
class Desktop;
class ElidedLabel;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

class VisitorPanel : public QWidget
{
    Q_OBJECT

public:
    // "对方正在输入…" stays this long after the last poll that said so, should no poll follow.
    static constexpr int kTypingLingerMs = 4000;

    // The clock, timers and opening addresses go to `desktop` (not owned).
    explicit VisitorPanel(Desktop *desktop, QWidget *parent = nullptr);

    // The binding's store, where the visitor ids of its conversations are kept; null: none.
    void setStore(CsStore *store);
    // A poll's sessions: their visitors, whether they type, and who came back.
    void takeSessions(const QList<SiteSession> &sessions);
    // The session the conversation shows; 0: none.
    void showSession(int sessionId);

    void setFolded(bool folded);
    bool isFolded() const { return m_folded; }

signals:
    void foldedChanged(bool folded);
    // Whether the visitor of the shown session types.
    void visitorTypingChanged(bool typing);
    // An earlier conversation of the same visitor, to be opened for reading.
    void earlierConversationRequested(int sessionId, const QString &visitorName);

private:
    struct Row
    {
        QWidget *box = nullptr;
        ElidedLabel *value = nullptr;
    };
    Row addRow(QVBoxLayout *layout, const QString &key, const QString &objectName);
    void showRow(const Row &row, const QString &text);
    void refresh();
    void refreshEarlier(int sessionId);
    void setTyping(int sessionId, bool typing);
    void announceTyping();
    QString localTimeOf(const QString &timeZone) const;

    Desktop *m_desktop;
    QPointer<CsStore> m_store;
    QMap<int, VisitorContext> m_contexts;
    QMap<int, VisitRecord> m_visits;
    // Sessions whose visitor types, with the call that ends the notice.
    QMap<int, int> m_typingEnds;
    int m_sessionId = 0;
    bool m_folded = false;
    bool m_announcedTyping = false;

    QLabel *m_title = nullptr;
    QToolButton *m_foldButton = nullptr;
    QWidget *m_body = nullptr;
    QWidget *m_pageBox = nullptr;
    ElidedLabel *m_pageTitle = nullptr;
    QPushButton *m_pageLink = nullptr;
    QPushButton *m_copyAddress = nullptr;
    Row m_referrer;
    Row m_device;
    Row m_screen;
    Row m_language;
    Row m_localTime;
    Row m_startedAt;
    QLabel *m_visitCount = nullptr;
    QWidget *m_earlierBox = nullptr;
    QVBoxLayout *m_earlierLayout = nullptr;
    QList<int> m_shownEarlier;
};

#pragma once

#include "chat/agentprofile.h"
#include "store/cannedreplies.h"

#include <QFrame>
#include <QList>
#include <QPointer>

class Desktop;
class QLabel;
class QListWidget;
class QTextEdit;

// The canned-reply list over the input box. "/" at the start of the input opens it, filtered by
// what follows as the agent types; the tool-row button opens it whole, for the mouse. Up and
// Down move, Enter or Tab (or a click) insert the entry, its variables filled, in place of the
// "/query" or at the cursor; Esc closes it and leaves the typed text.
//
// It lives inside the chat panel rather than in a window of its own, so the input box keeps the
// keyboard while it shows; it watches the input box's keys through an event filter.
class CannedPopup : public QFrame
{
    Q_OBJECT

public:
    // Drawn inside `host`, its bottom just above `anchor`, for the text of `input`.
    CannedPopup(QTextEdit *input, QWidget *anchor, QWidget *host, Desktop *desktop);

    void setLibrary(const CannedReplyLibrary *library);
    // What {访客} becomes; {客服} is the agent's shown name and {时间} the desktop's clock, both
    // read at each insertion.
    void setVisitorName(const QString &name) { m_visitorName = name; }
    void setAgentProfile(AgentProfileSource profile) { m_agentProfile = std::move(profile); }

    // The whole list, its entries going in at the cursor; closes it when it is already open that way.
    void toggleAll();
    void dismiss();
    bool isOpen() const { return m_mode != Mode::Closed; }

signals:
    // An entry went into the input box.
    void inserted();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Mode {
        Closed,
        Query,   // "/query" typed at the start of the input
        All,     // opened by the button
        NoMatch, // "/query" that no reply matches: only a note, the keys go to the input box
    };
    void onTextChanged();
    void followQuery();
    void showEntries(const QList<int> &indexes, Mode mode);
    void showNoMatch();
    void place();
    void moveCurrent(int step);
    void choose(int row);

    QTextEdit *m_input = nullptr;
    QWidget *m_anchor = nullptr;
    QListWidget *m_list = nullptr;
    QLabel *m_noMatch = nullptr;
    QPointer<const CannedReplyLibrary> m_library;
    Desktop *m_desktop = nullptr;
    QString m_visitorName;
    AgentProfileSource m_agentProfile;
    // Library indexes of the rows shown, top to bottom.
    QList<int> m_shown;
    Mode m_mode = Mode::Closed;
    // Esc on a "/query": it stays closed until the input no longer starts with one.
    bool m_queryDismissed = false;
    bool m_inserting = false;
};

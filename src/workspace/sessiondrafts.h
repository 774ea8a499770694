#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

// A text the agent typed for a visitor and has not sent, with the cursor where it was left.
struct SessionDraft
{
    QString text;
    int cursor = 0;

    bool operator==(const SessionDraft &other) const { return text == other.text && cursor == other.cursor; }
};

// drafts.json: {"<session id>": {"text": ..., "cursor": ...}}; an empty text is no draft.
QJsonObject draftsToJson(const QMap<int, SessionDraft> &drafts);
// Keys that are no session id and empty texts are skipped; the cursor is kept inside the text.
QMap<int, SessionDraft> draftsFromJson(const QJsonObject &object);

// Whether a session's row marks its draft: the shown session has its draft in the input box.
bool sessionRowShowsDraft(int sessionId, int shownSessionId, const QMap<int, SessionDraft> &drafts);

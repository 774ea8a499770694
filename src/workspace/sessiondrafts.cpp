#include "workspace/sessiondrafts.h"

QJsonObject draftsToJson(const QMap<int, SessionDraft> &drafts)
{
    QJsonObject object;
    for (auto it = drafts.cbegin(); it != drafts.cend(); ++it) {
        if (it->text.isEmpty())
            continue;
        object.insert(QString::number(it.key()),
                      QJsonObject{{QStringLiteral("text"), it->text}, {QStringLiteral("cursor"), it->cursor}});
    }
    return object;
}

QMap<int, SessionDraft> draftsFromJson(const QJsonObject &object)
{
    QMap<int, SessionDraft> drafts;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        bool ok = false;
        const int sessionId = it.key().toInt(&ok, 10);
        const QJsonObject value = it.value().toObject();
        SessionDraft draft;
        draft.text = value.value(QLatin1String("text")).toString();
        if (!ok || draft.text.isEmpty())
            continue;
        draft.cursor = qBound(0, value.value(QLatin1String("cursor")).toInt(draft.text.size()), int(draft.text.size()));
        drafts.insert(sessionId, draft);
    }
    return drafts;
}

bool sessionRowShowsDraft(int sessionId, int shownSessionId, const QMap<int, SessionDraft> &drafts)
{
    return sessionId != shownSessionId && !drafts.value(sessionId).text.isEmpty();
}

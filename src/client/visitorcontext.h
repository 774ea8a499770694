#pragma once
// Where a session's visitor is, as a site with the visitor extension reports it in each poll.
// The site is outside input too: every text is cleaned here, once, as the reply is read.

#include <QJsonObject>
#include <QString>
#include <QUrl>

struct VisitorContext
{
    // The site's id of the visitor's browser: the same id is the same visitor coming back.
    QString id;
    QString pageUrl;
    QString pageTitle;
    QString referrer;
    // "Chrome 120 · Windows 10"
    QString device;
    QString language;
    // "1920x1080"
    QString screen;
    // An IANA name, "Asia/Shanghai".
    QString timeZone;
    // "YYYY-MM-DD HH:MM:SS" as the site wrote it.
    QString startedAt;
    bool typing = false;

    bool operator==(const VisitorContext &o) const
    {
        return id == o.id && pageUrl == o.pageUrl && pageTitle == o.pageTitle && referrer == o.referrer &&
               device == o.device && language == o.language && screen == o.screen && timeZone == o.timeZone &&
               startedAt == o.startedAt && typing == o.typing;
    }
    bool operator!=(const VisitorContext &o) const { return !(*this == o); }
};

// The "visitor" object of a session; a member that is not a string reads as empty.
VisitorContext visitorContextFromJson(const QJsonObject &object);
// At most `maxChars` characters, without control characters or line breaks, trimmed.
QString cleanedVisitorText(const QString &text, int maxChars);
// The address as something to open: http and https only, else an empty QUrl.
QUrl openableVisitorAddress(const QString &address);

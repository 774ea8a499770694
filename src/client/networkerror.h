#pragma once

#include <QNetworkReply>
#include <QString>

// What the agent reads of a failed transfer: a short line in Chinese, and the technical text
// (Qt's own words and the error's name) for a tool tip.
struct ReadableError
{
    QString text;
    QString detail;
};

// httpStatus is the site's status code, 0 when it never answered. NoError gives empty texts.
ReadableError readableNetworkError(QNetworkReply::NetworkError error, int httpStatus, const QString &technical);

// Error texts handed to the client's completions carry the line the agent reads first and,
// after a line feed, the details. These take them apart again.
QString errorLine(const QString &err);
// The lines after the first; the whole text when there is only one.
QString errorDetail(const QString &err);
// The two parts as one error text.
QString joinedError(const ReadableError &error);

#pragma once

#include <QJsonValue>

// The one reader of ids, cursors and sizes, from a site reply or a stored file alike. The site
// sends them as numbers or as numeric strings; an integer written in the text keeps all 64 bits
// (Qt parses it into a qint64, which a double would round past 2^53). A fraction is truncated;
// anything else, and a number no qint64 holds, is 0.
qint64 jsonInt64(const QJsonValue &value);

// The same for the site's session ids, which are 32-bit on the wire: outside that range, 0.
int jsonInt32(const QJsonValue &value);

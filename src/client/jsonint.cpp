/*
 * Turns one JSON value into an integer and never reports a failure: jsonInt32 narrows what
 * jsonInt64 read, and a refused value comes back as 0.
 */
#include "client/jsonint.h"

#include <QString>
#include <QVariant>

#include <cmath>
#include <limits>

qint64 jsonInt64(const QJsonValue &value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? number : 0;
    }
    if (!value.isDouble())
        return 0;
    const QVariant exact = value.toVariant();
    if (exact.userType() == QMetaType::LongLong)
        return exact.toLongLong();
    const double number = std::trunc(value.toDouble());
    // The upper bound is exclusive because 2^63 has no qint64; written this way round, a NaN fails
    // too.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return 0;
    return static_cast<qint64>(number);
}

int jsonInt32(const QJsonValue &value)
{
    // 4294967297 gives 0 here, where a bare cast would give 1.
    const qint64 number = jsonInt64(value);
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return 0;
    return int(number);
}

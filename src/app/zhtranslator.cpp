#include "app/zhtranslator.h"

#include <QHash>

namespace {

const QHash<QString, QString> &table()
{
    // A function-local static is built once, also when the first lookups race.
    static const QHash<QString, QString> pairs = [] {
        QHash<QString, QString> h;
        h.reserve(13);
        h.insert(QStringLiteral("OK"), QStringLiteral("确定"));
        h.insert(QStringLiteral("Cancel"), QStringLiteral("取消"));
        h.insert(QStringLiteral("Close"), QStringLiteral("关闭"));
        h.insert(QStringLiteral("Yes"), QStringLiteral("是"));
        h.insert(QStringLiteral("No"), QStringLiteral("否"));
        h.insert(QStringLiteral("Help"), QStringLiteral("帮助"));
        h.insert(QStringLiteral("Apply"), QStringLiteral("应用"));
        h.insert(QStringLiteral("Reset"), QStringLiteral("重置"));
        h.insert(QStringLiteral("Save"), QStringLiteral("保存"));
        h.insert(QStringLiteral("Discard"), QStringLiteral("放弃"));
        h.insert(QStringLiteral("Abort"), QStringLiteral("中止"));
        h.insert(QStringLiteral("Retry"), QStringLiteral("重试"));
        h.insert(QStringLiteral("Ignore"), QStringLiteral("忽略"));
        return h;
    }();
    return pairs;
}

} // namespace

QString ZhTranslator::translate(const char *, const char *sourceText, const char *, int) const
{
    const QHash<QString, QString> &pairs = table();
    if (!sourceText)
        return QString();
    const auto it = pairs.constFind(QString::fromUtf8(sourceText));
    // No answer for the rest, so Qt's own translation of it, installed before this one, is asked next.
    return it != pairs.constEnd() ? it.value() : QString();
}

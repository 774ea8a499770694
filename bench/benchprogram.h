#pragma once
// The environment the benchmarks start the real program in: a home of its own below the
// benchmark's temporary folder, the start-up trace on, and no session bus, so that the credential
// store answers at once that it is not there.
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>

#include <optional>

inline QProcessEnvironment benchProgramEnvironment(const QString &home, const QString &platform,
                                                   const QString &display = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (platform == QLatin1String("xcb"))
        env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("CS_STARTUP_TRACE"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

// A field ("main", "monotonic" or "rows") of the trace's first line for the milestone `name`.
inline std::optional<double> benchMilestone(const QString &output, const char *name, const char *field)
{
    const QRegularExpression line(
        QStringLiteral("startup %1 main=(\\d+) monotonic=(\\d+) rows=(-?\\d+)").arg(QLatin1String(name)));
    const QRegularExpressionMatch match = line.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    const int group = qstrcmp(field, "main") == 0 ? 1 : qstrcmp(field, "monotonic") == 0 ? 2 : 3;
    return match.captured(group).toDouble();
}

#include "platform/autostart.h"

#include "platform/identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace {
#ifdef Q_OS_WIN
const QString kRunKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kRunValue = QStringLiteral("KorvanestiCS");
#else
// Desktop entries quote an argument with a space in double quotes, escaping " ` $ and \.
QString desktopExecArgument(const QString &argument)
{
    QString escaped;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// A plain string value: only the backslash and line ends need escaping.
QString desktopStringValue(const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    escaped.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return escaped;
}
#endif
} // namespace

namespace Autostart {

QString entryPath()
{
#ifdef Q_OS_WIN
    return QString();
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/korvanesti-cs.desktop");
#endif
}

bool isEnabled()
{
#ifdef Q_OS_WIN
    return QSettings(kRunKey, QSettings::NativeFormat).contains(kRunValue);
#else
    return QFile::exists(entryPath());
#endif
}

bool setEnabled(bool enabled)
{
    const QString program = QCoreApplication::applicationFilePath();
#ifdef Q_OS_WIN
    QSettings run(kRunKey, QSettings::NativeFormat);
    if (enabled)
        run.setValue(kRunValue,
                     QLatin1Char('"') + QDir::toNativeSeparators(program) + QStringLiteral("\" --minimized"));
    else
        run.remove(kRunValue);
    run.sync();
    return run.status() == QSettings::NoError;
#else
    const QString path = entryPath();
    if (!enabled)
        return !QFile::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // TryExec: once the program is removed the session passes the entry over instead of
    // failing to start it at every login.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Name[zh_CN]=%2\n"
                                         "TryExec=%3\n"
                                         "Exec=%4 --minimized\n"
                                         "Icon=%5\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(Identity::englishName(), Identity::displayName(), desktopStringValue(program),
                                   desktopExecArgument(program), Identity::desktopId());
    file.write(entry.toUtf8());
    return file.commit();
#endif
}

} // namespace Autostart

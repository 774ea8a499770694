#include "media/sounds.h"

#include "platform/desktop.h"
#include "system/privatedir.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

QList<QPair<QString, QString>> soundChoices()
{
    return {
        {QStringLiteral("ding.wav"), QStringLiteral("叮咚（清脆）")},
        {QStringLiteral("chime.wav"), QStringLiteral("和弦（柔和）")},
        {QStringLiteral("bell.wav"), QStringLiteral("铃声（双音）")},
        {QStringLiteral("triple.wav"), QStringLiteral("三连音（急促）")},
        {QStringLiteral("notify.wav"), QStringLiteral("经典提示音")},
    };
}

void playSound(Desktop &desktop, const QString &key)
{
    if (key.isEmpty() || key == QLatin1String("none"))
        return;
    // A key is a bare file name; anything with a separator could reach outside the copy folder.
    if (key.contains(QLatin1Char('/')) || key.contains(QLatin1Char('\\')))
        return;
    const QString resource = QStringLiteral(":/vesk/sounds/") + key;
    if (!QFileInfo(resource).isFile())
        return;

    // The players want a real file, so each sound is copied out once and the copy reused, also by
    // later runs. The folder has a fixed name in a folder that all users share, hence the checks.
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (temp.isEmpty())
        return;
    const QString folder = temp + QStringLiteral("/krvn_cs_sounds");
    if (!PrivateDir::ensure(folder))
        return;
    const QString copy = folder + QLatin1Char('/') + key;
    const QFileInfo info(copy);
    // A dangling link counts as present: writing to it would create its target.
    if (!info.exists() && !info.isSymLink()) {
        QFile in(resource);
        QFile out(copy);
        if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(in.readAll());
    }
    if (!PrivateDir::isOwnFile(copy))
        return;
    desktop.playSound(copy);
}

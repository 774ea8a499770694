#include "config/csconfig.h"

#include "system/credentialstore.h"
#include "system/datafolder.h"
#include "system/privatedir.h"

#include <QSettings>

namespace {
const QString kKeyEntry = QStringLiteral("cs/key");
const QString kDefaultCompany = QStringLiteral("Korvanesti");
const QString kDefaultAvatar = QStringLiteral("male/01.gif");
} // namespace

CsConfig *CsConfig::instance()
{
    // Never destroyed before the process ends, and never saves on its own.
    static CsConfig *config = new CsConfig;
    return config;
}

CsConfig::CsConfig()
{
    setDefaults();
    const QString folder = DataFolder::path();
    makeOwnerOnlyFolder(folder);
    m_settings = new QSettings(folder + QStringLiteral("/config.ini"), QSettings::IniFormat);
    load();
}

CsConfig::~CsConfig()
{
    delete m_settings;
}

void CsConfig::setDefaults()
{
    companyName = kDefaultCompany;
    sendMode = QStringLiteral("enter");
    hideTray = false;
    hideHotkey = QStringLiteral("Ctrl+Alt+M");
    soundEnabled = true;
    soundVolume = 80;
    sound = QStringLiteral("ding.wav");
    hiddenSessions.clear();
    pinnedSessions.clear();
    siteUrl.clear();
    agentKey.clear();
    agentName.clear();
    nickname.clear();
    avatar = kDefaultAvatar;
    bound = false;
    workStatus = 1;
    greeting.clear();
}

QString CsConfig::filePath() const
{
    return m_settings->fileName();
}

void CsConfig::load()
{
    QSettings &s = *m_settings;
    s.sync();
    companyName = s.value(QStringLiteral("general/companyName"), kDefaultCompany).toString();
    sendMode = s.value(QStringLiteral("chat/sendMode"), QStringLiteral("enter")).toString();
    hideTray = s.value(QStringLiteral("general/hideTray"), false).toBool();
    hideHotkey = s.value(QStringLiteral("general/hideHotkey"), QStringLiteral("Ctrl+Alt+M")).toString();
    soundEnabled = s.value(QStringLiteral("chat/soundEnabled"), true).toBool();
    soundVolume = s.value(QStringLiteral("chat/soundVolume"), 80).toInt();
    sound = s.value(QStringLiteral("cs/sound"), QStringLiteral("ding.wav")).toString();
    hiddenSessions = s.value(QStringLiteral("chat/hiddenSessions")).toStringList();
    pinnedSessions = s.value(QStringLiteral("chat/pinnedSessions")).toStringList();
    siteUrl = s.value(QStringLiteral("cs/siteUrl")).toString();
    agentName = s.value(QStringLiteral("cs/agentName")).toString();
    nickname = s.value(QStringLiteral("cs/nickname")).toString();
    avatar = s.value(QStringLiteral("cs/avatar"), kDefaultAvatar).toString();
    bound = s.value(QStringLiteral("cs/bound"), false).toBool();
    workStatus = s.value(QStringLiteral("cs/workStatus"), 1).toInt();
    greeting = s.value(QStringLiteral("cs/greeting")).toString();

    companyName = companyName.trimmed();
    if (companyName.isEmpty())
        companyName = kDefaultCompany;
    if (avatar.isEmpty())
        avatar = kDefaultAvatar;
    if (workStatus < 1 || workStatus > 3)
        workStatus = 1;

    QString stored;
    if (credentialStore()->read(kKeyEntry, &stored) == CredentialStore::ReadResult::Found)
        agentKey = stored;
    else
        agentKey = s.value(kKeyEntry).toString();
}

void CsConfig::save()
{
    QSettings &s = *m_settings;
    makeOwnerOnlyFile(s.fileName());
    s.setValue(QStringLiteral("general/companyName"), companyName);
    s.setValue(QStringLiteral("chat/sendMode"), sendMode);
    s.setValue(QStringLiteral("general/hideTray"), hideTray);
    s.setValue(QStringLiteral("general/hideHotkey"), hideHotkey);
    s.setValue(QStringLiteral("chat/soundEnabled"), soundEnabled);
    s.setValue(QStringLiteral("chat/soundVolume"), soundVolume);
    s.setValue(QStringLiteral("cs/sound"), sound);
    s.setValue(QStringLiteral("chat/hiddenSessions"), hiddenSessions);
    s.setValue(QStringLiteral("chat/pinnedSessions"), pinnedSessions);
    s.setValue(QStringLiteral("cs/siteUrl"), siteUrl);
    s.setValue(QStringLiteral("cs/agentName"), agentName);
    s.setValue(QStringLiteral("cs/nickname"), nickname);
    s.setValue(QStringLiteral("cs/avatar"), avatar);
    s.setValue(QStringLiteral("cs/bound"), bound);
    s.setValue(QStringLiteral("cs/workStatus"), workStatus);
    s.setValue(QStringLiteral("cs/greeting"), greeting);

    // The plain key leaves the file only once the credential store holds it, so a store that
    // cannot be reached loses nothing. A plain key is never written here.
    CredentialStore *store = credentialStore();
    const bool stored = agentKey.isEmpty() ? store->remove(kKeyEntry) : store->write(kKeyEntry, agentKey);
    if (stored || agentKey.isEmpty())
        s.remove(kKeyEntry);
    s.sync();
}

#include "config/csconfig.h"

#include "client/csclient.h"
#include "store/csstore.h"
#include "system/credentialstore.h"
#include "system/datafolder.h"
#include "system/privatedir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <cmath>

namespace {
// The plain key in config.ini.
const QString kKeyEntry = QStringLiteral("cs/key");
// The one store entry every profile of an older version wrote.
const QString kSharedKeyEntry = QStringLiteral("cs/key");
// Set once this profile has had its one look at the shared entry, or has an entry of its own.
const QString kSharedKeyRead = QStringLiteral("cs/sharedKeyRead");
// Set while a change of the key has not reached the store. The store's entry is then an older
// key, which must not come back at the next start.
const QString kKeyNotStored = QStringLiteral("cs/keyNotStored");
const QString kDefaultCompany = QStringLiteral("Korvanesti");
const QString kDefaultAvatar = QStringLiteral("male/01.gif");
} // namespace

QString keyEntryName(const QString &dataFolder, const QString &siteUrl, const QString &agentName)
{
    const QString folder = QDir::cleanPath(QDir(dataFolder).absolutePath());
    const QByteArray folderDigest =
        QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString agent = agentName.isEmpty() ? QString() : bindingAgentIdentity(agentName, QString());
    return QStringLiteral("cs/key/") + QString::fromLatin1(folderDigest) + QLatin1Char('/') +
           bindingFolderName(normalisedSiteBase(siteUrl), agent);
}

int soundVolumeFromSetting(const QVariant &value)
{
    bool ok = false;
    const double volume = value.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(volume))
        return 80;
    return int(std::lround(qBound(0.0, volume, 100.0)));
}

CsConfig *CsConfig::instance()
{
    // Never destroyed before the process ends, and never saves on its own.
    static CsConfig *config = new CsConfig;
    return config;
}

CsConfig::CsConfig()
{
    qRegisterMetaType<KeyStoreState>();
    setDefaults();
    m_dataFolder = DataFolder::path();
    QString file = m_dataFolder + QStringLiteral("/config.ini");
    if (DataFolder::problem().isEmpty()) {
        makeOwnerOnlyFolder(m_dataFolder);
    } else {
        // Another user's folder: the settings start from the defaults and go nowhere, as no
        // file can be made below a device.
        file = QStringLiteral("/dev/null/config.ini");
    }
    m_settings = new QSettings(file, QSettings::IniFormat);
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
    maxUpload = 0;
    nickname.clear();
    avatar = kDefaultAvatar;
    bound = false;
    workStatus = 1;
    greeting.clear();
    siteReportsGreeting = false;
    waitWarnMinutes = 1;
    waitUrgentMinutes = 3;
    sessionOrder = QStringLiteral("id");
    alertRepeat = false;
    alertRepeatSeconds = 30;
    autoAway = false;
    autoAwayMinutes = 10;
}

QString CsConfig::currentKeyEntry() const
{
    return keyEntryName(m_dataFolder, siteUrl, agentName);
}

QString CsConfig::filePath() const
{
    return m_settings->fileName();
}

void CsConfig::load()
{
    QSettings &s = *m_settings;
    // The key may be in it: one left readable to others by an older version is narrowed now,
    // not at the next save.
    narrowOwnFile(s.fileName());
    s.sync();
    if (s.status() == QSettings::FormatError) {
        // Moved out of the way rather than written over, with whatever still read carried into a
        // fresh file: the agent may want the rest of it back.
        const QString aside = freeBadName(s.fileName());
        if (QFile::rename(s.fileName(), aside)) {
            m_setAsideFile = aside;
            auto *fresh = new QSettings(s.fileName(), QSettings::IniFormat);
            for (const QString &key : s.allKeys())
                fresh->setValue(key, s.value(key));
            delete m_settings;
            m_settings = fresh;
        }
    }
    readFields(*m_settings);
}

QString CsConfig::takeSetAsideFile()
{
    QString aside;
    aside.swap(m_setAsideFile);
    return aside;
}

void CsConfig::readFields(QSettings &s)
{
    companyName = s.value(QStringLiteral("general/companyName"), kDefaultCompany).toString();
    sendMode = s.value(QStringLiteral("chat/sendMode"), QStringLiteral("enter")).toString();
    hideTray = s.value(QStringLiteral("general/hideTray"), false).toBool();
    hideHotkey = s.value(QStringLiteral("general/hideHotkey"), QStringLiteral("Ctrl+Alt+M")).toString();
    soundEnabled = s.value(QStringLiteral("chat/soundEnabled"), true).toBool();
    soundVolume = soundVolumeFromSetting(s.value(QStringLiteral("chat/soundVolume"), 80));
    sound = s.value(QStringLiteral("cs/sound"), QStringLiteral("ding.wav")).toString();
    hiddenSessions = s.value(QStringLiteral("chat/hiddenSessions")).toStringList();
    pinnedSessions = s.value(QStringLiteral("chat/pinnedSessions")).toStringList();
    siteUrl = s.value(QStringLiteral("cs/siteUrl")).toString();
    agentName = s.value(QStringLiteral("cs/agentName")).toString();
    maxUpload = qMax<qint64>(0, s.value(QStringLiteral("cs/maxUpload"), 0).toLongLong());
    nickname = s.value(QStringLiteral("cs/nickname")).toString();
    avatar = s.value(QStringLiteral("cs/avatar"), kDefaultAvatar).toString();
    bound = s.value(QStringLiteral("cs/bound"), false).toBool();
    workStatus = s.value(QStringLiteral("cs/workStatus"), 1).toInt();
    greeting = s.value(QStringLiteral("cs/greeting")).toString();
    siteReportsGreeting = s.value(QStringLiteral("cs/siteReportsGreeting"), false).toBool();
    waitWarnMinutes = s.value(QStringLiteral("chat/waitWarnMinutes"), 1).toInt();
    waitUrgentMinutes = s.value(QStringLiteral("chat/waitUrgentMinutes"), 3).toInt();
    sessionOrder = s.value(QStringLiteral("chat/sessionOrder"), QStringLiteral("id")).toString();
    alertRepeat = s.value(QStringLiteral("chat/alertRepeat"), false).toBool();
    alertRepeatSeconds = s.value(QStringLiteral("chat/alertRepeatSeconds"), 30).toInt();
    autoAway = s.value(QStringLiteral("cs/autoAway"), false).toBool();
    autoAwayMinutes = s.value(QStringLiteral("cs/autoAwayMinutes"), 10).toInt();

    companyName = companyName.trimmed();
    if (companyName.isEmpty())
        companyName = kDefaultCompany;
    if (avatar.isEmpty())
        avatar = kDefaultAvatar;
    if (workStatus < 1 || workStatus > 3)
        workStatus = 1;
    waitWarnMinutes = qMax(1, waitWarnMinutes);
    waitUrgentMinutes = qMax(waitWarnMinutes, waitUrgentMinutes);
    if (sessionOrder != QLatin1String("activity"))
        sessionOrder = QStringLiteral("id");
    alertRepeatSeconds = qBound(10, alertRepeatSeconds, 600);
    autoAwayMinutes = qBound(1, autoAwayMinutes, 240);

    // What the store was asked before belongs to the settings that were here then.
    ++m_generation;
    m_reading = false;
    m_entry = currentKeyEntry();
    m_storedKey.reset();
    m_leftEntry.clear();
    // Nothing to hand over while no key is in use.
    m_handedKey = QString();
    m_plainKey = s.value(kKeyEntry).toString();
    agentKey = m_plainKey;
    m_storeEntryStale = m_plainKey.isEmpty() && s.value(kKeyNotStored, false).toBool();
    setKeyStoreState(KeyStoreState::Idle);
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
    s.setValue(QStringLiteral("cs/maxUpload"), maxUpload);
    s.setValue(QStringLiteral("cs/nickname"), nickname);
    s.setValue(QStringLiteral("cs/avatar"), avatar);
    s.setValue(QStringLiteral("cs/bound"), bound);
    s.setValue(QStringLiteral("cs/workStatus"), workStatus);
    s.setValue(QStringLiteral("cs/greeting"), greeting);
    s.setValue(QStringLiteral("cs/siteReportsGreeting"), siteReportsGreeting);
    s.setValue(QStringLiteral("chat/waitWarnMinutes"), waitWarnMinutes);
    s.setValue(QStringLiteral("chat/waitUrgentMinutes"), waitUrgentMinutes);
    s.setValue(QStringLiteral("chat/sessionOrder"), sessionOrder);
    s.setValue(QStringLiteral("chat/alertRepeat"), alertRepeat);
    s.setValue(QStringLiteral("chat/alertRepeatSeconds"), alertRepeatSeconds);
    s.setValue(QStringLiteral("cs/autoAway"), autoAway);
    s.setValue(QStringLiteral("cs/autoAwayMinutes"), autoAwayMinutes);

    const QString entry = currentKeyEntry();
    if (entry != m_entry) {
        // Another binding: its entry is not known yet, and the old one goes once it is written.
        if (m_leftEntry.isEmpty())
            m_leftEntry = m_entry;
        m_entry = entry;
        m_storedKey.reset();
        m_handedKey.reset();
    }
    if (agentKey != m_handedKey)
        writeKey();
    keepUnconfirmedKeyInFile();
    s.sync();
}

void CsConfig::readKey()
{
    if (m_reading)
        return;
    m_reading = true;
    const int generation = m_generation;
    const int writesBefore = m_writes;
    credentialStore()->read(m_entry,
                            [this, generation, writesBefore](CredentialStore::ReadResult result, const QString &value) {
                                if (generation == m_generation)
                                    onKeyRead(writesBefore, result, value);
                            });
}

void CsConfig::onKeyRead(int writesBefore, CredentialStore::ReadResult result, const QString &value)
{
    using Result = CredentialStore::ReadResult;
    // A profile an older version bound kept its key in the entry all profiles shared. It is read
    // once, and only by a bound profile that never had an entry of its own; it stays for the
    // other profiles that still need their one read.
    if (result == Result::NotFound && writesBefore == m_writes && bound && agentKey.isEmpty() && !m_storeEntryStale &&
        !m_settings->value(kSharedKeyRead, false).toBool()) {
        const int generation = m_generation;
        credentialStore()->read(kSharedKeyEntry, [this, generation, writesBefore](Result shared, const QString &key) {
            if (generation != m_generation)
                return;
            if (shared != Result::Unreachable)
                m_settings->setValue(kSharedKeyRead, true);
            settleKeyRead(writesBefore, true, QString(), shared == Result::Found ? key : QString());
        });
        return;
    }
    settleKeyRead(writesBefore, result != Result::Unreachable, value, result == Result::Found ? value : QString());
}

void CsConfig::settleKeyRead(int writesBefore, bool known, const QString &stored, const QString &found)
{
    m_reading = false;
    // A key handed to the store after the read was asked for is newer than this answer.
    if (writesBefore == m_writes) {
        if (!found.isEmpty() && agentKey.isEmpty() && !m_storeEntryStale)
            agentKey = found;
        if (known) {
            m_storedKey = stored;
            m_handedKey = stored;
        }
        // The key in use is not in the store yet, or the store's is one to forget.
        const bool differs = known ? agentKey != stored && (!agentKey.isEmpty() || m_storeEntryStale)
                                   : !agentKey.isEmpty() && agentKey != m_handedKey;
        if (differs)
            writeKey();
        keepUnconfirmedKeyInFile();
        m_settings->sync();
    }
    emit keyRead();
}

void CsConfig::retryKeyStore()
{
    if (m_keyStoreState != KeyStoreState::Failed)
        return;
    writeKey();
    m_settings->sync();
}

// Leaves syncing the file to the caller.
void CsConfig::writeKey()
{
    const QString key = agentKey;
    m_handedKey = key;
    const int write = ++m_writes;
    const int generation = m_generation;
    m_settings->setValue(kKeyNotStored, true);
    setKeyStoreState(KeyStoreState::Writing);
    auto done = [this, generation, write, key](bool ok) {
        if (generation == m_generation)
            onKeyWritten(write, key, ok);
    };
    if (key.isEmpty())
        credentialStore()->remove(m_entry, done);
    else
        credentialStore()->write(m_entry, key, done);
}

void CsConfig::onKeyWritten(int write, const QString &key, bool ok)
{
    // A later key is on its way; its answer decides.
    if (write != m_writes)
        return;
    if (!ok) {
        setKeyStoreState(KeyStoreState::Failed);
        return;
    }
    m_storedKey = key;
    m_settings->remove(kKeyNotStored);
    m_settings->setValue(kSharedKeyRead, true);
    keepUnconfirmedKeyInFile();
    m_settings->sync();
    m_storeEntryStale = false;
    if (!m_leftEntry.isEmpty() && m_leftEntry != m_entry) {
        // No profile reads the old binding's entry again. Should this fail, it only stays behind.
        credentialStore()->remove(m_leftEntry, [](bool) {});
    }
    m_leftEntry.clear();
    setKeyStoreState(KeyStoreState::Idle);
}

// Never takes the key out of its only safe place: it leaves the file once the store has confirmed
// that it holds the same key, or once no key is in use. Leaves syncing the file to the caller.
void CsConfig::keepUnconfirmedKeyInFile()
{
    const bool confirmed = m_storedKey && *m_storedKey == agentKey;
    if (!agentKey.isEmpty() && !confirmed) {
        if (m_plainKey != agentKey) {
            makeOwnerOnlyFile(m_settings->fileName());
            m_settings->setValue(kKeyEntry, agentKey);
            m_plainKey = agentKey;
        }
    } else if (!m_plainKey.isEmpty()) {
        m_settings->remove(kKeyEntry);
        m_plainKey.clear();
    }
}

void CsConfig::setKeyStoreState(KeyStoreState state)
{
    if (state == m_keyStoreState)
        return;
    m_keyStoreState = state;
    emit keyStoreStateChanged(state);
}

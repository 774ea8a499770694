#include "config/csconfig.h"

#include "client/csclient.h"
#include "store/csstore.h"
#include "store/storewriter.h"
#include "system/credentialstore.h"
#include "system/datafolder.h"
#include "system/privatedir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryFile>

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

// QSettings writes a group named "general" as "[%General]" and reads it back as "General": the
// keys of ours in it take their own name again.
QString ownKey(const QString &key)
{
    return key.startsWith(QLatin1String("General/")) ? QLatin1Char('g') + key.mid(1) : key;
}

// What `bytes` read as, from a file of a new name: QSettings answers from what it last wrote
// or read while a file keeps its size and time.
std::optional<QStringList> iniKeys(const QByteArray &bytes)
{
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/config-XXXXXX.ini"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return std::nullopt;
    copy.close();
    return readSettingsFile(copy.fileName()).keys();
}

// config.ini's bytes for `values`, as QSettings writes an INI file. QSettings replaces a file
// itself with an unchecked commit, which a full disk can cut short; it writes a scratch file
// here instead, and only bytes that read back whole go on to the checked writer.
std::optional<QByteArray> iniBytes(const QVariantMap &values)
{
    // Created rw------- and removed with the object: the key may be in it.
    QTemporaryFile scratch(QDir::tempPath() + QStringLiteral("/config-XXXXXX.ini"));
    if (!scratch.open())
        return std::nullopt;
    scratch.close();
    {
        QSettings ini(scratch.fileName(), QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            ini.setValue(it.key(), it.value());
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return std::nullopt;
    }
    QFile file(scratch.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // A file cut short ends inside a line, or at the end of one with later keys missing.
    if (!values.isEmpty() && !bytes.endsWith('\n'))
        return std::nullopt;
    if (iniKeys(bytes) != values.keys())
        return std::nullopt;
    return bytes;
}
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

QVariantMap readSettingsFile(const QString &path, QSettings::Status *status)
{
    const QSettings ini(path, QSettings::IniFormat);
    QVariantMap values;
    for (const QString &key : ini.allKeys())
        values.insert(ownKey(key), ini.value(key));
    if (status)
        *status = ini.status();
    return values;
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
    m_file = m_dataFolder + QStringLiteral("/config.ini");
    if (DataFolder::problem().isEmpty()) {
        makeOwnerOnlyFolder(m_dataFolder);
    } else {
        // Another user's folder: the settings start from the defaults and go nowhere, as no
        // file can be made below a device.
        m_file = QStringLiteral("/dev/null/config.ini");
        m_writable = false;
    }
    load();
}

CsConfig::~CsConfig() = default;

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
    visitorPanelFolded = false;
    siteUrl.clear();
    siteShortName.clear();
    siteColour.clear();
    moreSites.clear();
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

QString CsConfig::siteKeyEntry(const BoundSite &site) const
{
    return keyEntryName(m_dataFolder, site.siteUrl, site.agentName);
}

QList<BoundSite> CsConfig::sites() const
{
    QList<BoundSite> all;
    if (bound)
        all.append({siteUrl, agentName, siteShortName, siteColour});
    return all + moreSites;
}

// Where a site's key waits in the owner-only file while no credential store takes it, as the
// first site's does: without it the site would be gone at the next start.
QString CsConfig::sitePlainKeySetting(const BoundSite &site) const
{
    const QByteArray digest = QCryptographicHash::hash(siteKeyEntry(site).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("cs/siteKey-") + QString::fromLatin1(digest.left(16));
}

void CsConfig::readSiteKey(const BoundSite &site, std::function<void(const QString &key)> done) const
{
    const QString plain = setting(sitePlainKeySetting(site)).toString();
    credentialStore()->read(siteKeyEntry(site),
                            [done, plain](CredentialStore::ReadResult result, const QString &value) {
                                done(result == CredentialStore::ReadResult::Found && !value.isEmpty() ? value : plain);
                            });
}

void CsConfig::writeSiteKey(const BoundSite &site, const QString &key, std::function<void(bool ok)> done)
{
    const QString plainSetting = sitePlainKeySetting(site);
    // Kept in the file until the store says it holds the key.
    setSetting(plainSetting, key);
    writeFile();
    credentialStore()->write(siteKeyEntry(site), key, [this, plainSetting, key, done](bool ok) {
        if (ok && setting(plainSetting).toString() == key) {
            removeSetting(plainSetting);
            writeFile();
        }
        if (done)
            done(ok);
    });
}

void CsConfig::removeSiteKey(const BoundSite &site)
{
    removeSetting(sitePlainKeySetting(site));
    writeFile();
    credentialStore()->remove(siteKeyEntry(site), [](bool) {});
}

QString CsConfig::filePath() const
{
    return m_file;
}

void CsConfig::load()
{
    // The key may be in it: one left readable to others by an older version is narrowed now,
    // not at the next save.
    narrowOwnFile(m_file);
    m_dirty = false;
    QSettings::Status status = QSettings::NoError;
    m_values = readSettingsFile(m_file, &status);
    // Moved out of the way rather than written over, with whatever still read carried into a
    // fresh file: the agent may want the rest of it back.
    if (status == QSettings::FormatError) {
        const QString aside = freeBadName(m_file);
        if (QFile::rename(m_file, aside)) {
            m_setAsideFile = aside;
            m_dirty = true;
        }
    }
    readFields();
}

QVariant CsConfig::setting(const QString &key, const QVariant &fallback) const
{
    return m_values.value(key, fallback);
}

void CsConfig::setSetting(const QString &key, const QVariant &value)
{
    auto it = m_values.find(key);
    if (it != m_values.end() && *it == value)
        return;
    m_values.insert(key, value);
    m_dirty = true;
}

void CsConfig::removeSetting(const QString &key)
{
    if (m_values.remove(key) > 0)
        m_dirty = true;
}

void CsConfig::writeFile()
{
    if (!m_writable || !m_dirty)
        return;
    const std::optional<QByteArray> bytes = iniBytes(m_values);
    const WriteResult result =
        bytes ? StoreWriter::writeWhole(m_file, *bytes)
              : WriteResult{WriteResult::Failure::Write, false, QStringLiteral("the settings could not be made")};
    const QString folder = QDir::toNativeSeparators(QFileInfo(m_file).absolutePath());
    if (!result) {
        // Everything stays in memory and goes with the next save.
        m_writeFailed = true;
        emit fileWriteFailed(folder, result.diskFull, result.detail);
        return;
    }
    m_dirty = false;
    if (m_writeFailed) {
        m_writeFailed = false;
        emit fileWritesRecovered();
    }
}

QString CsConfig::takeSetAsideFile()
{
    QString aside;
    aside.swap(m_setAsideFile);
    return aside;
}

void CsConfig::readFields()
{
    companyName = setting(QStringLiteral("general/companyName"), kDefaultCompany).toString();
    sendMode = setting(QStringLiteral("chat/sendMode"), QStringLiteral("enter")).toString();
    hideTray = setting(QStringLiteral("general/hideTray"), false).toBool();
    hideHotkey = setting(QStringLiteral("general/hideHotkey"), QStringLiteral("Ctrl+Alt+M")).toString();
    soundEnabled = setting(QStringLiteral("chat/soundEnabled"), true).toBool();
    soundVolume = soundVolumeFromSetting(setting(QStringLiteral("chat/soundVolume"), 80));
    sound = setting(QStringLiteral("cs/sound"), QStringLiteral("ding.wav")).toString();
    hiddenSessions = setting(QStringLiteral("chat/hiddenSessions")).toStringList();
    pinnedSessions = setting(QStringLiteral("chat/pinnedSessions")).toStringList();
    visitorPanelFolded = setting(QStringLiteral("chat/visitorPanelFolded"), false).toBool();
    siteUrl = setting(QStringLiteral("cs/siteUrl")).toString();
    agentName = setting(QStringLiteral("cs/agentName")).toString();
    siteShortName = setting(QStringLiteral("cs/siteShortName")).toString();
    siteColour = setting(QStringLiteral("cs/siteColour")).toString();
    moreSites = sitesFromFields({setting(QStringLiteral("sites/urls")).toStringList(),
                                 setting(QStringLiteral("sites/agentNames")).toStringList(),
                                 setting(QStringLiteral("sites/shortNames")).toStringList(),
                                 setting(QStringLiteral("sites/colours")).toStringList()});
    maxUpload = qMax<qint64>(0, setting(QStringLiteral("cs/maxUpload"), 0).toLongLong());
    nickname = setting(QStringLiteral("cs/nickname")).toString();
    avatar = setting(QStringLiteral("cs/avatar"), kDefaultAvatar).toString();
    bound = setting(QStringLiteral("cs/bound"), false).toBool();
    workStatus = setting(QStringLiteral("cs/workStatus"), 1).toInt();
    greeting = setting(QStringLiteral("cs/greeting")).toString();
    siteReportsGreeting = setting(QStringLiteral("cs/siteReportsGreeting"), false).toBool();
    waitWarnMinutes = setting(QStringLiteral("chat/waitWarnMinutes"), 1).toInt();
    waitUrgentMinutes = setting(QStringLiteral("chat/waitUrgentMinutes"), 3).toInt();
    sessionOrder = setting(QStringLiteral("chat/sessionOrder"), QStringLiteral("id")).toString();
    alertRepeat = setting(QStringLiteral("chat/alertRepeat"), false).toBool();
    alertRepeatSeconds = setting(QStringLiteral("chat/alertRepeatSeconds"), 30).toInt();
    autoAway = setting(QStringLiteral("cs/autoAway"), false).toBool();
    autoAwayMinutes = setting(QStringLiteral("cs/autoAwayMinutes"), 10).toInt();

    companyName = companyName.trimmed();
    if (companyName.isEmpty())
        companyName = kDefaultCompany;
    if (avatar.isEmpty())
        avatar = kDefaultAvatar;
    if (workStatus < 1 || workStatus > 3)
        workStatus = 1;
    waitWarnMinutes = qMax(1, waitWarnMinutes);
    waitUrgentMinutes = qMax(waitWarnMinutes, waitUrgentMinutes);
    if (sessionOrder != QLatin1String("activity") && sessionOrder != QLatin1String("waiting"))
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
    m_plainKey = setting(kKeyEntry).toString();
    agentKey = m_plainKey;
    m_storeEntryStale = m_plainKey.isEmpty() && setting(kKeyNotStored, false).toBool();
    setKeyStoreState(KeyStoreState::Idle);
}

void CsConfig::saveSites()
{
    // A workbench of one site keeps the file it always had.
    const auto keep = [this](const QString &key, const QVariant &value, bool used) {
        if (used)
            setSetting(key, value);
        else
            removeSetting(key);
    };
    keep(QStringLiteral("cs/siteShortName"), siteShortName, !siteShortName.isEmpty());
    keep(QStringLiteral("cs/siteColour"), siteColour, !siteColour.isEmpty());
    const SiteListFields fields = fieldsFromSites(moreSites);
    const bool more = !moreSites.isEmpty();
    keep(QStringLiteral("sites/urls"), fields.urls, more);
    keep(QStringLiteral("sites/agentNames"), fields.agentNames, more);
    keep(QStringLiteral("sites/shortNames"), fields.shortNames, more);
    keep(QStringLiteral("sites/colours"), fields.colours, more);
}

void CsConfig::save()
{
    setSetting(QStringLiteral("general/companyName"), companyName);
    setSetting(QStringLiteral("chat/sendMode"), sendMode);
    setSetting(QStringLiteral("general/hideTray"), hideTray);
    setSetting(QStringLiteral("general/hideHotkey"), hideHotkey);
    setSetting(QStringLiteral("chat/soundEnabled"), soundEnabled);
    setSetting(QStringLiteral("chat/soundVolume"), soundVolume);
    setSetting(QStringLiteral("cs/sound"), sound);
    setSetting(QStringLiteral("chat/hiddenSessions"), hiddenSessions);
    setSetting(QStringLiteral("chat/pinnedSessions"), pinnedSessions);
    setSetting(QStringLiteral("chat/visitorPanelFolded"), visitorPanelFolded);
    setSetting(QStringLiteral("cs/siteUrl"), siteUrl);
    setSetting(QStringLiteral("cs/agentName"), agentName);
    saveSites();
    setSetting(QStringLiteral("cs/maxUpload"), maxUpload);
    setSetting(QStringLiteral("cs/nickname"), nickname);
    setSetting(QStringLiteral("cs/avatar"), avatar);
    setSetting(QStringLiteral("cs/bound"), bound);
    setSetting(QStringLiteral("cs/workStatus"), workStatus);
    setSetting(QStringLiteral("cs/greeting"), greeting);
    setSetting(QStringLiteral("cs/siteReportsGreeting"), siteReportsGreeting);
    setSetting(QStringLiteral("chat/waitWarnMinutes"), waitWarnMinutes);
    setSetting(QStringLiteral("chat/waitUrgentMinutes"), waitUrgentMinutes);
    setSetting(QStringLiteral("chat/sessionOrder"), sessionOrder);
    setSetting(QStringLiteral("chat/alertRepeat"), alertRepeat);
    setSetting(QStringLiteral("chat/alertRepeatSeconds"), alertRepeatSeconds);
    setSetting(QStringLiteral("cs/autoAway"), autoAway);
    setSetting(QStringLiteral("cs/autoAwayMinutes"), autoAwayMinutes);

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
    writeFile();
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
        !setting(kSharedKeyRead, false).toBool()) {
        const int generation = m_generation;
        credentialStore()->read(kSharedKeyEntry, [this, generation, writesBefore](Result shared, const QString &key) {
            if (generation != m_generation)
                return;
            if (shared != Result::Unreachable)
                setSetting(kSharedKeyRead, true);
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
        writeFile();
    }
    emit keyRead();
}

void CsConfig::retryKeyStore()
{
    if (m_keyStoreState != KeyStoreState::Failed)
        return;
    writeKey();
    writeFile();
}

// Leaves writing the file to the caller.
void CsConfig::writeKey()
{
    const QString key = agentKey;
    m_handedKey = key;
    const int write = ++m_writes;
    const int generation = m_generation;
    setSetting(kKeyNotStored, true);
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
    removeSetting(kKeyNotStored);
    setSetting(kSharedKeyRead, true);
    keepUnconfirmedKeyInFile();
    writeFile();
    m_storeEntryStale = false;
    if (!m_leftEntry.isEmpty() && m_leftEntry != m_entry) {
        // No profile reads the old binding's entry again. Should this fail, it only stays behind.
        credentialStore()->remove(m_leftEntry, [](bool) {});
    }
    m_leftEntry.clear();
    setKeyStoreState(KeyStoreState::Idle);
}

// Never takes the key out of its only safe place: it leaves the file once the store has confirmed
// that it holds the same key, or once no key is in use. Leaves writing the file to the caller.
void CsConfig::keepUnconfirmedKeyInFile()
{
    const bool confirmed = m_storedKey && *m_storedKey == agentKey;
    if (!agentKey.isEmpty() && !confirmed) {
        if (m_plainKey != agentKey) {
            setSetting(kKeyEntry, agentKey);
            m_plainKey = agentKey;
        }
    } else if (!m_plainKey.isEmpty()) {
        removeSetting(kKeyEntry);
        m_plainKey.clear();
    }
}

void CsConfig::setKeyStoreState(KeyStoreState state)
{
    if (state == m_keyStoreState)
        return;
    // Stored before the signal, so a slot that asks keyStoreState() gets the new state. Repeated
    // writes while in Writing send no further signal.
    m_keyStoreState = state;
    emit keyStoreStateChanged(state);
}

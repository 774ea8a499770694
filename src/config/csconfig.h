#pragma once

#include "config/sitelist.h"
#include "system/credentialstore.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

// The credential store entry of a profile's binding: "cs/key/", a digest of the profile's data
// folder (made absolute and clean), "/" and a tag of the normalised site address and the agent's
// name (the site alone for a nameless agent). Never the key, and no path or address in clear.
QString keyEntryName(const QString &dataFolder, const QString &siteUrl, const QString &agentName);

// config.ini's values by key as the program reads them (the groups that QSettings renames on the
// way to the file under their own name); `status` tells a file that could not be read.
QVariantMap readSettingsFile(const QString &path, QSettings::Status *status = nullptr);

// The sound's volume as config.ini holds it, 0-100: a number out of range is brought into it,
// anything else (text, NaN, infinity) gives the default 80.
int soundVolumeFromSetting(const QVariant &value);

// The program's one settings object over config.ini. Fields are read and assigned directly;
// save() writes them back to the file at once. The agent key lives in the platform's credential
// store, which may answer late or never: the key is read and written in the background, and the
// signals tell when that is done.
class CsConfig : public QObject
{
    Q_OBJECT

public:
    // How the latest change of the key fared in the store.
    enum class KeyStoreState { Idle, Writing, Failed };
    Q_ENUM(KeyStoreState)

    static CsConfig *instance();

    // Reads the file at once. agentKey comes from the file when the store had not confirmed the
    // key in use when it was last saved; readKey() asks the store.
    void load();
    // Writes the file at once, whole or not at all: a failed write keeps the old file, tells with
    // fileWriteFailed and is tried again by the next save. The key goes to the store only when it differs from what was
    // last read from or handed to the store; the call never waits for it. Until the store confirms it holds the key in
    // use, that key is kept in the file.
    void save();

    // Asks the store for the key. When no key is in use yet, the store's becomes agentKey. A plain
    // key from the file stays in use and moves into the store. keyRead() follows the answer.
    void readKey();
    bool isReadingKey() const { return m_reading; }

    KeyStoreState keyStoreState() const { return m_keyStoreState; }
    // After a failure: hands the key in use to the store once more.
    void retryKeyStore();
    // The key in use sits in config.ini, as the store has not confirmed it.
    bool isKeyInFile() const { return !m_plainKey.isEmpty(); }
    // The store entry of the binding in the fields as last loaded or saved.
    QString keyEntry() const { return m_entry; }
    // The store entry of one of the sites after the first.
    QString siteKeyEntry(const BoundSite &site) const;
    QString sitePlainKeySetting(const BoundSite &site) const;
    // Every bound site, the first one first.
    QList<BoundSite> sites() const;
    // The key of a site after the first, from and to its store entry.
    void readSiteKey(const BoundSite &site, std::function<void(const QString &key)> done) const;
    // Without a store that takes it, the key stays in the owner-only config.ini (as the first
    // site's does) and is read from there.
    void writeSiteKey(const BoundSite &site, const QString &key, std::function<void(bool ok)> done);
    void removeSiteKey(const BoundSite &site);

    // Where config.ini lives; the folder is created with the object.
    QString filePath() const;
    // The name an unreadable config.ini was moved to by the last load, once: empty afterwards,
    // so that the agent is told one time.
    QString takeSetAsideFile();

    QString companyName;
    QString sendMode;
    bool hideTray = false;
    QString hideHotkey;
    bool soundEnabled = true;
    int soundVolume = 80;
    QString sound;
    QStringList hiddenSessions;
    QStringList pinnedSessions;
    // The agent folded the visitor's column away.
    bool visitorPanelFolded = false;
    QString siteUrl;
    // How the list marks the first site once there are more (see BoundSite).
    QString siteShortName;
    QString siteColour;
    // The sites after the first; each keeps its key in the store under its own entry.
    QList<BoundSite> moreSites;
    QString agentKey;
    QString agentName;
    QString nickname;
    QString avatar;
    bool bound = false;
    // The bound site's upload limit in bytes, as its bind check or last upload told it; 0 when
    // not known.
    qint64 maxUpload = 0;
    int workStatus = 1;
    QString greeting;
    // The site reports its greeting with every poll: reports then leave it to the site, so a
    // greeting changed in the shop's back office while the program was closed survives the start.
    bool siteReportsGreeting = false;
    // A visitor waiting this many minutes turns their row orange, then red.
    int waitWarnMinutes = 1;
    int waitUrgentMinutes = 3;
    // "id" (ascending session id), "activity" (latest message first) or "waiting" (longest wait first).
    QString sessionOrder;
    // While a visitor waits unanswered in a session not opened, the sound and the tray's blinking
    // come back every alertRepeatSeconds.
    bool alertRepeat = false;
    int alertRepeatSeconds = 30;
    // After autoAwayMinutes without input the work status becomes "离开" until the agent is back.
    bool autoAway = false;
    int autoAwayMinutes = 10;

signals:
    // config.ini could not be replaced (`diskFull`: for want of room) in `folder`; the settings
    // are kept in memory meanwhile.
    void fileWriteFailed(const QString &folder, bool diskFull, const QString &detail);
    // A write went through after one had failed.
    void fileWritesRecovered();
    void keyRead();
    void keyStoreStateChanged(CsConfig::KeyStoreState state);

private:
    CsConfig();
    ~CsConfig() override;
    void setDefaults();
    void readFields();
    QVariant setting(const QString &key, const QVariant &fallback = QVariant()) const;
    void setSetting(const QString &key, const QVariant &value);
    void removeSetting(const QString &key);
    // Replaces config.ini with the values when any changed since the last write that went through.
    void writeFile();
    void saveSites();
    void writeKey();
    QString currentKeyEntry() const;
    void onKeyRead(int writesBefore, CredentialStore::ReadResult result, const QString &value);
    // known: the store answered what the binding's entry holds (`stored`, empty when nothing).
    // `found` is a key it offers for a profile without one in use.
    void settleKeyRead(int writesBefore, bool known, const QString &stored, const QString &found);
    void onKeyWritten(int write, const QString &key, bool ok);
    void keepUnconfirmedKeyInFile();
    void setKeyStoreState(KeyStoreState state);

    QString m_file;
    // What config.ini holds, unknown keys included, as QSettings reads and writes it.
    QVariantMap m_values;
    bool m_dirty = false;
    bool m_writeFailed = false;
    // False for a folder that is not ours: nothing is written there.
    bool m_writable = true;
    QString m_setAsideFile;

    QString m_dataFolder;
    // The key in config.ini; kept there only while it is the key in use and the store has not
    // confirmed that it holds it.
    QString m_plainKey;
    // The store entry of the binding, and what it is confirmed to hold.
    QString m_entry;
    std::optional<QString> m_storedKey;
    // The previous binding's entry, removed once the new one is confirmed.
    QString m_leftEntry;
    // The key last read from the store or handed to it; none after a change of binding.
    std::optional<QString> m_handedKey;
    // The store's entry is older than the key that was last in use: never taken up again.
    bool m_storeEntryStale = false;
    bool m_reading = false;
    // Answers that arrive after load() belong to settings that are gone.
    int m_generation = 0;
    // Counts writes; only the latest one's answer decides the state.
    int m_writes = 0;
    KeyStoreState m_keyStoreState = KeyStoreState::Idle;
};

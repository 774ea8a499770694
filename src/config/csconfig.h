#pragma once

#include <QString>
#include <QStringList>

class QSettings;

// The program's one settings object over config.ini. Fields are read and assigned directly;
// save() writes them all back. The agent key lives in the platform's credential store.
class CsConfig
{
public:
    static CsConfig *instance();

    void load();
    void save();

    // Where config.ini lives; the folder is created with the object.
    QString filePath() const;

    QString companyName;
    QString sendMode;
    bool hideTray = false;
    QString hideHotkey;
    bool soundEnabled = true;
    int soundVolume = 80;
    QString sound;
    QStringList hiddenSessions;
    QStringList pinnedSessions;
    QString siteUrl;
    QString agentKey;
    QString agentName;
    QString nickname;
    QString avatar;
    bool bound = false;
    int workStatus = 1;
    QString greeting;

    CsConfig(const CsConfig &) = delete;
    CsConfig &operator=(const CsConfig &) = delete;

private:
    CsConfig();
    ~CsConfig();
    void setDefaults();

    QSettings *m_settings = nullptr;
};

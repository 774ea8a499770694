#pragma once

#include <QString>

class CsConfig;

// The part of the settings the agent edits in the settings dialog, as a plain value: the dialog
// is handed one and hands back the edited one; only its caller touches the settings object.
struct AgentSettings
{
    QString companyName;
    QString siteUrl;
    QString agentKey;
    // The account's name and picture key as the last good bind check told them.
    QString agentName;
    QString nickname;
    QString avatar;
    bool bound = false;
    qint64 maxUpload = 0;
    QString greeting;
    bool siteReportsGreeting = false;
    bool soundEnabled = true;
    QString sound;
    QString sessionOrder;
    int waitWarnMinutes = 1;
    int waitUrgentMinutes = 3;
    bool alertRepeat = false;
    int alertRepeatSeconds = 30;
    bool autoAway = false;
    int autoAwayMinutes = 10;
    QString sendMode;
    QString hideHotkey;
};

AgentSettings agentSettings(const CsConfig &config);
// Puts the edited fields into `config`; saving it stays with the caller.
void applyAgentSettings(const AgentSettings &settings, CsConfig &config);

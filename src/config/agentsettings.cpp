/*
 * Copies the settings dialog's fields out of CsConfig and back, one function for each direction.
 * The two lists have to match: a field missing from either one loses its edit without an error.
 * Values pass through unchecked, as CsConfig applies its ranges when it loads its file.
 */
#include "config/agentsettings.h"

#include "config/csconfig.h"

AgentSettings agentSettings(const CsConfig &config)
{
    // A snapshot: what changes in config afterwards is overwritten when this value is applied.
    AgentSettings s;
    s.companyName = config.companyName;
    s.siteUrl = config.siteUrl;
    s.agentKey = config.agentKey;
    s.agentName = config.agentName;
    s.nickname = config.nickname;
    s.avatar = config.avatar;
    s.bound = config.bound;
    s.maxUpload = config.maxUpload;
    s.greeting = config.greeting;
    s.siteReportsGreeting = config.siteReportsGreeting;
    s.soundEnabled = config.soundEnabled;
    s.sound = config.sound;
    s.sessionOrder = config.sessionOrder;
    s.waitWarnMinutes = config.waitWarnMinutes;
    s.waitUrgentMinutes = config.waitUrgentMinutes;
    s.alertRepeat = config.alertRepeat;
    s.alertRepeatSeconds = config.alertRepeatSeconds;
    s.autoAway = config.autoAway;
    s.autoAwayMinutes = config.autoAwayMinutes;
    s.sendMode = config.sendMode;
    s.hideHotkey = config.hideHotkey;
    return s;
}

void applyAgentSettings(const AgentSettings &s, CsConfig &config)
{
    config.companyName = s.companyName;
    // siteUrl and agentName go into the name of the key's store entry, so changing them can make
    // the next save move the key.
    config.siteUrl = s.siteUrl;
    // Only set in memory here; CsConfig::save hands it to the credential store.
    config.agentKey = s.agentKey;
    config.agentName = s.agentName;
    config.nickname = s.nickname;
    config.avatar = s.avatar;
    config.bound = s.bound;
    config.maxUpload = s.maxUpload;
    config.greeting = s.greeting;
    config.siteReportsGreeting = s.siteReportsGreeting;
    config.soundEnabled = s.soundEnabled;
    config.sound = s.sound;
    config.sessionOrder = s.sessionOrder;
    config.waitWarnMinutes = s.waitWarnMinutes;
    config.waitUrgentMinutes = s.waitUrgentMinutes;
    config.alertRepeat = s.alertRepeat;
    config.alertRepeatSeconds = s.alertRepeatSeconds;
    config.autoAway = s.autoAway;
    config.autoAwayMinutes = s.autoAwayMinutes;
    config.sendMode = s.sendMode;
    config.hideHotkey = s.hideHotkey;
}

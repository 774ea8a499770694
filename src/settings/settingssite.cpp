/*
 * Forwards bind checks and saved bindings to one client, pointing it at the given address before
 * the requests go out.
 */
#include "settings/settingssite.h"

#include "client/siteapi.h"
#include "config/agentsettings.h"

ClientSettingsSite::ClientSettingsSite(SiteApi *client, std::function<int()> workStatus)
    : m_client(client)
    , m_workStatus(std::move(workStatus))
{}

void ClientSettingsSite::checkBinding(const QString &siteUrl, const QString &key, BindCheckDone done)
{
    m_client->setSiteUrl(siteUrl);
    m_client->bindCheck(key, std::move(done));
}

void ClientSettingsSite::publishAgent(const AgentSettings &saved, const std::optional<QString> &greeting)
{
    // Set again here, since a check may have left the client at an address that was never saved.
    m_client->setSiteUrl(saved.siteUrl);
    m_client->setAgentStatus(saved.agentKey, m_workStatus(), greeting, [](bool, const QString &) {});
    m_client->saveAgentProfile(saved.agentKey, saved.nickname, saved.avatar, [](bool, const QString &) {});
}

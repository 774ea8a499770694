#pragma once

#include <QString>

#include <functional>
#include <optional>

struct AgentSettings;
struct BoundAgent;
class SiteApi;

// What the settings dialog asks of the site. The window hands it one over its client; a test
// can hand it one of its own.
class SettingsSite
{
public:
    using BindCheckDone = std::function<void(bool ok, const QString &error, const BoundAgent &agent)>;

    virtual ~SettingsSite() = default;

    // Whether `key` binds at `siteUrl`. `done` may be called after the dialog is gone.
    virtual void checkBinding(const QString &siteUrl, const QString &key, BindCheckDone done) = 0;
    // A saved binding reaches its site: the work status with the greeting (none: the site keeps
    // its own), then the agent's nickname and picture. Nobody waits for the answers.
    virtual void publishAgent(const AgentSettings &saved, const std::optional<QString> &greeting) = 0;
};

// The site behind the window's client.
class ClientSettingsSite : public SettingsSite
{
public:
    // `workStatus` is asked at each publication: the status may change while the dialog is open.
    ClientSettingsSite(SiteApi *client, std::function<int()> workStatus);

    void checkBinding(const QString &siteUrl, const QString &key, BindCheckDone done) override;
    void publishAgent(const AgentSettings &saved, const std::optional<QString> &greeting) override;

private:
    SiteApi *m_client = nullptr;
    std::function<int()> m_workStatus;
};

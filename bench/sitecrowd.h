#pragma once
// What the benchmarks of the real site share: where its program is, and a crowd of agents and
// visitors on it.
#include "support/sitefixture.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <string>
#include <vector>

// The site built beside the benchmarks.
inline QString builtSite()
{
    return QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../server/korvanesti-site"))
        .absoluteFilePath();
}

// Keys of `count` agents, each made online; empty when the site would not make one.
inline std::vector<std::string> onlineAgents(const SiteFixture &fixture, int count, const QString &greeting = {})
{
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        const QString key = fixture.addAgent(QStringLiteral("agent%1").arg(i));
        if (key.isEmpty())
            return {};
        fixture.goOnline(key, greeting);
        keys.push_back(key.toStdString());
    }
    return keys;
}

// Tokens of `count` visitors who have written once: an agent gets a session only then, and silent
// ones would fill the waiting places (--max-waiting). Empty when one could not start.
inline std::vector<std::string> writingVisitors(const SiteFixture &fixture, int count)
{
    std::vector<std::string> tokens;
    for (int i = 0; i < count; ++i) {
        const QString token = fixture.startChat(QStringLiteral("访客%1").arg(i)).token;
        if (token.isEmpty())
            return {};
        tokens.push_back(token.toStdString());
    }
    return tokens;
}

// Every agent and visitor of a benchmark as its Client (which has `agent` and `credential`),
// agents first; empty when setting up failed.
template <typename Client>
std::vector<Client> crowdOf(const SiteFixture &fixture, int agents, int visitors, const QString &greeting = {})
{
    const std::vector<std::string> keys = onlineAgents(fixture, agents, greeting);
    const std::vector<std::string> tokens = writingVisitors(fixture, visitors);
    if (keys.empty() || (visitors > 0 && tokens.empty()))
        return {};
    std::vector<Client> clients;
    for (const auto &key : keys) {
        Client c;
        c.agent = true;
        c.credential = key;
        clients.push_back(c);
    }
    for (const auto &token : tokens) {
        Client c;
        c.credential = token;
        clients.push_back(c);
    }
    return clients;
}

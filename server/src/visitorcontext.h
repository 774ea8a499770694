#pragma once
// Where a visitor is and what they browse with, as the chat page reports it: outside input, so
// every field is cleaned here before it reaches the database, and the agent's side only ever
// gets plain text back.
#include <cstdint>
#include <string>

namespace site {

class Connection;
class Fields;
class JsonWriter;

struct VisitorContext
{
    // A random id the page keeps in the browser, so that a returning visitor can be recognised.
    std::string visitorId;
    std::string pageUrl;
    std::string pageTitle;
    std::string referrer;
    // "Chrome 120 · Windows 10", made here from the user agent.
    std::string device;
    std::string language;
    std::string screen;
    std::string timeZone;
};

// Valid UTF-8 without control characters (line breaks and tabs included), cut to `maxChars`
// characters and trimmed.
std::string cleanVisitorText(const std::string &text, std::size_t maxChars);
// The address when it is http or https and short enough to be a real one, else empty.
std::string cleanVisitorAddress(const std::string &address);
// The browser and system of a user agent in a short form; empty when neither is recognised.
std::string shortDevice(const std::string &userAgent);
// The page's fields of a start or an update, with the device from the request's user agent.
VisitorContext visitorContextFrom(const Fields &fields, const std::string &userAgent);

// Adds the columns a session's context is kept in, where a database made before them lacks them.
void addVisitorColumns(Connection &db);

// The "visitor" member of a session object of agent_poll. Only fields with a value are written.
void writeVisitorObject(JsonWriter &w, const VisitorContext &context, bool typing, std::int64_t startedAt);

} // namespace site

#pragma once
// JSON written straight into a string, for the replies that grow with the data (polls and
// histories): building a tree of nlohmann values first costs several times the writing. Text
// comes out as nlohmann's dump writes it: UTF-8 kept, control characters escaped, and any byte
// that is not UTF-8 replaced by U+FFFD, so a reply never breaks.
#include <cstdint>
#include <string>
#include <vector>

namespace site {

class JsonWriter
{
public:
    JsonWriter &beginObject();
    JsonWriter &endObject();
    JsonWriter &beginArray();
    JsonWriter &endArray();
    // The name of the next member of the current object.
    JsonWriter &key(const char *name);

    JsonWriter &value(const std::string &text);
    JsonWriter &value(const char *text) { return value(std::string(text)); }
    JsonWriter &value(std::int64_t number);
    JsonWriter &value(int number) { return value(static_cast<std::int64_t>(number)); }
    JsonWriter &value(bool flag);

    const std::string &str() const { return m_out; }

    // `text` as a JSON string, quotes included, appended to `out`.
    static void appendString(std::string &out, const std::string &text);

private:
    void beforeValue();

    std::string m_out;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> m_hasMember;
    bool m_afterKey = false;
};

} // namespace site

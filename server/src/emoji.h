#pragma once
// The emoji set shared with the workbench: tokens such as [微笑] in message text name a picture.
#include <cstddef>

namespace site {

struct Emoji
{
    const char *name;
    const char *file;
};

extern const Emoji kEmoji[];
extern const std::size_t kEmojiCount;

} // namespace site

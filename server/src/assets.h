#pragma once
// Files compiled into the program: the visitor page under "page/", emoji pictures under "emoji/".
#include <cstddef>
#include <string>

namespace site {

struct Asset
{
    const char *name;
    const unsigned char *data;
    std::size_t size;
};

// Ends with an entry whose name is null.
extern const Asset kAssets[];

const Asset *findAsset(const std::string &name);

} // namespace site

/*
 * Finds a compiled-in file by exact name with a linear scan.
 */
#include "assets.h"

namespace site {

const Asset *findAsset(const std::string &name)
{
    for (const Asset *a = kAssets; a->name; ++a)
        if (name == a->name)
            return a;
    return nullptr;
}

} // namespace site

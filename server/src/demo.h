#pragma once
#include <string>

namespace site {

class SiteDb;

// Fills an empty database with a demo agent and a few visitor conversations, one with a
// picture, so that a fresh workbench has something to show. Returns the demo agent's key
// (`key` when given, else a new one). Throws when the database is not empty.
std::string fillDemo(SiteDb &db, const std::string &filesDir, const std::string &key);

// The demo picture: a small drawing of a pair of headphones.
std::string demoPicture();

} // namespace site

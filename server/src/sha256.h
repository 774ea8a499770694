#pragma once
#include <string>

namespace site {

// Lower-case hexadecimal SHA-256 digest of the bytes of `data`.
std::string sha256Hex(const std::string &data);

} // namespace site

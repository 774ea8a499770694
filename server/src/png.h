#pragma once
#include <string>
#include <vector>

namespace site {

// A PNG file of 8-bit RGB pixels, row by row. Deflate's stored blocks keep it free of zlib; the
// pictures it makes are small demo images, so their size does not matter.
std::string encodePng(int width, int height, const std::vector<unsigned char> &rgb);

} // namespace site

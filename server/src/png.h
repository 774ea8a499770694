#pragma once
#include <string>
#include <vector>

namespace site {

// A PNG file of 8-bit RGB pixels, row by row, compressed with zlib.
std::string encodePng(int width, int height, const std::vector<unsigned char> &rgb);

} // namespace site

/*
 * Builds a whole PNG in memory from raw RGB bytes. encodePng() puts a filter byte before each row,
 * compresses all rows into one zlib stream and frames it between header and end chunk. The helpers
 * append to the string they are given, so the order of calls is the order of bytes in the file.
 */
#include "png.h"

#include <cstdint>
#include <stdexcept>
#include <zlib.h>

namespace site {
namespace {

// Highest byte first, as PNG wants it: 258 becomes 00 00 01 02.
void put32(std::string &out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Length, type, data and the CRC of type and data.
void chunk(std::string &out, const char *type, const std::string &data)
{
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    // Taken after both appends, because growing the string can move its bytes.
    const auto *bytes = reinterpret_cast<const Bytef *>(out.data() + start);
    put32(out, static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(out.size() - start))));
}

} // namespace

std::string encodePng(int width, int height, const std::vector<unsigned char> &rgb)
{
    std::string raw;
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0'); // filter type none
        raw.append(reinterpret_cast<const char *>(rgb.data()) + y * stride, stride);
    }

    // The worst-case size; compress2() replaces it with the real one, to which the string is then
    // cut.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&packed[0]), &packedSize, reinterpret_cast<const Bytef *>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib could not compress the picture");
    packed.resize(packedSize);

    std::string ihdr;
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", std::string());
    return png;
}

} // namespace site

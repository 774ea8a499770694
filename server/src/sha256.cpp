/*
 * Hashes the bytes with one OpenSSL call and writes each digest byte as two digits, high half
 * first, so 0x3f gives "3f"; a failed digest throws.
 */
#include "sha256.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace site {

std::string sha256Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0xf]);
    }
    return hex;
}

} // namespace site

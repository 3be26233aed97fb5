/*
 * Inflates one raw deflate payload from a fresh state, collecting the output 256 bytes at a time.
 */
#include "tests/support/InflateAlone.hpp"

#include <zlib.h>

namespace fennock::test {

std::optional<std::string> inflateAlone(std::string_view payload, int windowBits) {
    z_stream zs{};
    // Negative window bits make zlib expect raw deflate data, without header or checksum.
    if (inflateInit2(&zs, -windowBits) != Z_OK) return std::nullopt;
    std::string input(payload);
    // The length is explicit because the tail starts with zero bytes.
    input.append("\x00\x00\xff\xff", 4);
    zs.next_in = reinterpret_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    std::string out;
    char chunk[256];
    int status = Z_OK;
    while (zs.avail_in > 0 && status == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        status = inflate(&zs, Z_SYNC_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    inflateEnd(&zs);
    if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
    return out;
}

}  // namespace fennock::test

#pragma once
// What a client does with one compressed WebSocket message: a fresh raw inflater (so nothing
// from an earlier message can help), the payload and the flush tail the sender removed. The
// output goes in small pieces, so that zlib must look back through its window alone and a
// reference beyond the granted window fails, as it does in a client that inflates into small
// buffers. nullopt when the payload does not inflate with that window.

#include <optional>
#include <string>
#include <string_view>

namespace fennock::test {

std::optional<std::string> inflateAlone(std::string_view payload, int windowBits);

}  // namespace fennock::test

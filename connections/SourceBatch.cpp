#include "connections/SourceBatch.hpp"

namespace fennock::connections {

std::exception_ptr SourceBatch::normalise(std::span<const std::string_view> lines,
                                          const Json& spec) {
    settings_.assign(spec);
    arena_.clear();
    texts_.clear();
    try {
        LogLineFormatter::formatLines(lines, settings_, arena_, texts_);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void SourceBatch::release() {
    arena_.release();
    std::vector<std::string_view>().swap(texts_);
}

}  // namespace fennock::connections

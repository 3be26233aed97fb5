#include "web/LineBatch.hpp"

#include <new>

namespace fennock::web {

LineBatch::LineBatch(const LineEventWriter& writer, std::span<const std::string_view> lines)
    : slots_(std::make_unique_for_overwrite<Slot[]>(lines.size())) {
    // Every text first, so that the buffer no longer moves when the messages view it.
    std::size_t estimate = 0;
    for (std::string_view line : lines) estimate += line.size() + line.size() / 8 + 128;
    texts_.reserve(estimate);
    std::vector<std::size_t> ends;
    ends.reserve(lines.size());
    for (std::string_view line : lines) {
        writer.appendEvent(texts_, line);
        ends.push_back(texts_.size());
    }
    messages_.reserve(lines.size());
    const std::string_view texts(texts_);
    std::size_t start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // OutgoingMessage cannot throw once its text is made, so no slot is left half-built.
        messages_.push_back(new (slots_[i].bytes) OutgoingMessage(
            OutgoingMessage::BorrowedText{}, texts.substr(start, ends[i] - start)));
        start = ends[i];
    }
}

LineBatch::~LineBatch() {
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) (*it)->~OutgoingMessage();
}

}  // namespace fennock::web

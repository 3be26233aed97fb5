#pragma once
// What a file or process source makes of one read before it hands it on: the lines normalised
// by the settings of the source's specification (`LogLineFormatter`) and the source's path.
// One per reading thread, kept from read to read, so a steady stream allocates nothing; only
// that thread uses it.

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "connections/LineArena.hpp"
#include "connections/LogConnection.hpp"
#include "connections/LogLineFormatter.hpp"

namespace fennock::connections {

class SourceBatch {
  public:
    // Normalises `lines` by `spec`; the views stay valid until the next call. The path is
    // worked out again (by `nameOf`, the source's name in a specification) only when the
    // specification changed. A line that fails keeps the lines before it: the failure is
    // returned, for the source to raise once those were delivered.
    template <class NameOf>
    std::exception_ptr prepare(std::span<const std::string_view> lines,
                               const std::shared_ptr<const Json>& spec, NameOf&& nameOf) {
        if (spec != pathSpec_) {
            path_ = Path{nameOf(*spec)};
            pathSpec_ = spec;
        }
        return normalise(lines, *spec);
    }

    std::span<const std::string_view> texts() const { return texts_; }
    const Path& path() const { return path_; }

    // Gives the texts' memory back (a thread about to wait a long time).
    void release();

  private:
    std::exception_ptr normalise(std::span<const std::string_view> lines, const Json& spec);

    LogLineFormatter::Settings settings_;
    LineArena arena_;
    std::vector<std::string_view> texts_;
    std::shared_ptr<const Json> pathSpec_;
    Path path_;
};

}  // namespace fennock::connections

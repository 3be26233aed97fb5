#pragma once
// The rules an HTTP request is judged by before anything is served: its path, the handler it
// goes to, and whether a WebSocket upgrade comes from an acceptable page. Pure functions; any
// thread.

#include <optional>
#include <string>
#include <string_view>

namespace fennock::web {

enum class Route {
    Api,     // "/fennock/api" and below: reserved
    Events,  // "/fennock" and everything else below "/fennock/": the event WebSocket
    Static,  // everything else: the interface's files
};

// The path of a request target, percent-decoded and without the query; an absolute-form
// target ("http://host/path") gives its path. nullopt for a target that is no path or holds a
// broken escape.
std::optional<std::string> requestPath(std::string_view target);

// The handler for a decoded path: the longest matching prefix wins.
Route routeFor(std::string_view path);

// An upgrade without an Origin header comes from a program (another instance) and is accepted;
// with one, its host and port must equal those of the Host header (letter case ignored, 80 and
// 443 standing for a missing port of http and https). Anything else, a page of another site
// reaching into this one, is refused.
bool originAllowed(std::optional<std::string_view> origin, std::string_view host);

}  // namespace fennock::web

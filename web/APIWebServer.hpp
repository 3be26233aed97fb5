#pragma once
// The embedded web server (placeholder until the server lands).

namespace fennock::web {
class APIWebServer {};
}  // namespace fennock::web

#pragma once
// The one JSON type of the program. Ordered, so that a configuration file rewritten by the
// program keeps the key order its author chose.

#include <nlohmann/json.hpp>

namespace fennock {
using Json = nlohmann::ordered_json;
}

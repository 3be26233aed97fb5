#pragma once
// Reading values out of configuration objects with the program's one set of rules:
// - "the text of a value": a JSON string as it is, any other non-null value as its compact
//   JSON text (the number 5 gives "5"), and for null or absence the caller's default;
// - typed reads that fail with a TypeError naming the key and the type expected.

#include <optional>
#include <string>
#include <string_view>

#include "base/Json.hpp"

namespace fennock {

// The text of a value that is present; null gives "null".
std::string valueText(const Json& value);

// The member, or nullptr when the object is not an object or lacks the key.
const Json* member(const Json& object, std::string_view key);
bool hasKey(const Json& object, std::string_view key);

// The text of object[key]; `fallback` when the key is absent or its value is null.
std::string textOr(const Json& object, std::string_view key, std::string_view fallback);
// The text of object[key]; nullopt when absent or null.
std::optional<std::string> textOf(const Json& object, std::string_view key);

// object[key] as a JSON string; a missing key or another type is a TypeError.
const std::string& requireString(const Json& object, std::string_view key);
// object[key] as an array or object; a missing key or another type is a TypeError.
const Json& requireArray(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);
// element `index` of an array (named `key` in messages) as an object or string.
const Json& requireObjectAt(const Json& array, std::string_view key, std::size_t index);
const std::string& requireStringAt(const Json& array, std::string_view key, std::size_t index);

// A boolean setting: true/false, or the text "true"/"false" in any letter case; anything
// else gives the default.
bool flagOr(const Json& object, std::string_view key, bool fallback);

// The JSON type name used in messages ("string", "array", ...).
std::string typeName(const Json& value);

// A message from a peer or a client: a JSON object nested at most 32 levels (every copy and
// print of a value recurses through it). A parse error as the JSON library raises it; an
// IllegalArgument for a deeper nesting; a TypeError for a value that is no object.
Json parseMessageObject(std::string_view text);

}  // namespace fennock

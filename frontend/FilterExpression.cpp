#include "frontend/FilterExpression.hpp"

namespace fennock::frontend {

bool isMatch(std::string_view, std::optional<std::string_view> expression) { return !expression; }

std::string generateBigAlphaKey(int) { return ""; }

}  // namespace fennock::frontend

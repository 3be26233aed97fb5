#include "connections/LogConnectionParser.hpp"

namespace fennock::connections::LogConnectionParser {

std::shared_ptr<LogConnectionContainer> parseInitial(const SpecPtr&) { return nullptr; }
std::shared_ptr<LogConnection> parse(const SpecPtr&) { return nullptr; }
Json cleanVariables(const Json&) { return Json::object(); }
Json mergeCleanVariables(const Json& child, const Json&) { return child; }
std::string replaceVariables(std::string text, const Json&) { return text; }

}  // namespace fennock::connections::LogConnectionParser

#include "connections/LogLineFormatter.hpp"

namespace fennock::connections::LogLineFormatter {

std::string format(const std::string& line, const Json&) { return line; }

}  // namespace fennock::connections::LogLineFormatter

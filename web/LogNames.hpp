#pragma once
// The log names offered to clients: every container's name and every source's names, depth
// first, each container before its children; a name met again keeps its first place. Walks
// snapshots of the child lists, so a per-line container rebuilding its children meanwhile is
// seen either before or after the rebuild. Any thread.

#include <string>
#include <vector>

#include "connections/LogConnection.hpp"

namespace fennock::web {

std::vector<std::string> getLogNames(connections::LogConnection& connection);

}  // namespace fennock::web

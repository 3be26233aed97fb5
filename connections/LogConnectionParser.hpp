#pragma once
// Builds the log connection tree from connection specifications.
//
// Keys that begin with "_" are settings; all others are variables, inherited by nested
// specifications (the child's own value wins) and written "$(" name ")" inside the few texts
// that substitute them.

#include <memory>
#include <string>

#include "connections/ConnectionSpec.hpp"
#include "connections/LogConnection.hpp"
#include "connections/LogConnectionContainer.hpp"

namespace fennock::connections::LogConnectionParser {

// The started root container, or nullptr when the root has neither "_remote" nor "_sources".
// Type errors in the specification are raised as TypeError.
std::shared_ptr<LogConnectionContainer> parseInitial(const SpecPtr& root);

// The node the specification describes, built but neither started nor connected; nullptr for
// an unknown "_type" or a specification with neither "_type" nor "_sources".
std::shared_ptr<LogConnection> parse(const SpecPtr& spec);

// A new object holding exactly the variables (keys without a leading "_").
Json cleanVariables(const Json& spec);

// A deep copy of `child` plus every variable of `parent` that the child lacks.
Json mergeCleanVariables(const Json& child, const Json& parent);

// `text` with every "$(" name ")" of the object's keys replaced by the value's text, one key
// after the other in the object's order; references to other names stay as they are.
std::string replaceVariables(std::string text, const Json& variables);

}  // namespace fennock::connections::LogConnectionParser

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
#include "connections/RemotePeerHooks.hpp"

namespace fennock::connections::LogConnectionParser {

// Containers nested deeper than this (the root counts as the first) are refused: each level
// holds a copy of everything below it.
inline constexpr int kMaxSourcesDepth = 100;

// The started root container, or nullptr when the root has neither "_remote" nor "_sources".
// Copies each container's "_filter" and "_select" into the elements of its "_sources" (in the
// given specification). A specification that is not an object, a "_type" that is not text, a
// "_sources" that is not an array or an element of it that is not an object is a TypeError
// naming the key or element; "_sources" nested deeper than kMaxSourcesDepth is an
// IllegalArgument; the sources' constructors raise their own errors. With the verbose flag
// the root is printed first, the values of "apiPassword" and "_remote_password" masked. In the
// root-remote form (a root with "_remote") the root holds one remote source on the root
// specification itself, which passes what its peer tells on through `hooks` (none: nothing is
// passed on); "_sources" is then not looked at.
std::shared_ptr<LogConnectionContainer> parseInitial(const SpecPtr& root,
                                                     std::shared_ptr<RemotePeerHooks> hooks = {});

// The node the specification describes, built but neither started nor connected; nullptr for
// an unknown "_type" or a specification with neither "_type" nor "_sources". Errors as above.
std::shared_ptr<LogConnection> parse(const SpecPtr& spec);

// A new object holding exactly the variables (keys without a leading "_").
Json cleanVariables(const Json& spec);

// A deep copy of `child` plus every variable of `parent` that the child lacks; a child that is
// not an object is a TypeError.
Json mergeCleanVariables(const Json& child, const Json& parent);

// `text` with every "$(" name ")" of the object's keys replaced by the value's text, one key
// after the other in the object's order; references to other names stay as they are.
std::string replaceVariables(std::string text, const Json& variables);

}  // namespace fennock::connections::LogConnectionParser

/*
 * Builds the tree of log nodes from a JSON specification. The root becomes a container around a
 * remote source or around its "_sources"; below it, parseContainer and parseAt call each other
 * level by level, and each child gets its own copy of its element. Settings go down in two ways:
 * "_filter" and "_select" are written into the elements before the copying, while variables are
 * merged in during it. Shape errors are thrown and end the parse, whereas a specification that
 * matches no known kind of node gives null.
 */
#include "connections/LogConnectionParser.hpp"

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/JsonText.hpp"
#include "base/Verbose.hpp"
#include "connections/ForEachLineContainer.hpp"
#include "connections/ProcessLogConnection.hpp"
#include "connections/RemoteLogConnection.hpp"
#include "connections/TailLogConnection.hpp"

namespace fennock::connections::LogConnectionParser {
namespace {

constexpr std::string_view kMask = "********";

// Keys with a leading underscore belong to the node itself and are not inherited. The empty key
// counts as a variable, and testing it first keeps front() defined.
bool isVariable(const std::string& key) { return key.empty() || key.front() != '_'; }

const Json& requireSpecObject(const Json& spec) {
    if (!spec.is_object()) {
        throw TypeError("a connection specification is " + typeName(spec) + ", not an object");
    }
    return spec;
}

// Passwords never reach the diagnostics: their values are masked wherever they sit.
void maskPasswords(Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "apiPassword" || it.key() == "_remote_password") {
                it.value() = kMask;
            } else {
                maskPasswords(it.value());
            }
        }
    } else if (value.is_array()) {
        for (Json& element : value) maskPasswords(element);
    }
}

void printParsing(const Json& root) {
    // Masking overwrites values, so it works on a copy. The replace handler lets text that is not
    // valid UTF-8 be printed instead of making dump throw.
    Json shown = root;
    maskPasswords(shown);
    Console::err("Parsing: \n" + shown.dump(2, ' ', false, Json::error_handler_t::replace));
}

// Copies the container's "_filter" and "_select" into every element of its "_sources", in the
// specification itself, so that the settings written back to the configuration file hold
// them. Checks the shape of "_sources" on the way; nothing is written when it is wrong.
void copyFilterAndSelect(const SpecPtr& spec) {
    {
        // Checked on the snapshot, and nothing copied when there is nothing to copy down.
        auto value = spec->snapshot();
        const Json& sources = requireArray(*value, "_sources");
        for (std::size_t i = 0; i < sources.size(); ++i) requireObjectAt(sources, "_sources", i);
        if (!hasKey(*value, "_filter") && !hasKey(*value, "_select")) return;
    }
    spec->update([](Json& value) {
        const Json* filter = member(value, "_filter");
        const Json* select = member(value, "_select");
        if (filter == nullptr && select == nullptr) return;
        if (!value["_sources"].is_array()) return;  // replaced meanwhile: left alone
        Json filterValue = filter != nullptr ? *filter : Json();
        Json selectValue = select != nullptr ? *select : Json();
        for (Json& element : value["_sources"]) {
            // Overwrites the element's own value: under a container with "_filter" "ERROR", an
            // element with "WARN" ends up with "ERROR". A key the container lacks leaves the
            // element's own one alone.
            if (filter != nullptr) element["_filter"] = filterValue;
            if (select != nullptr) element["_select"] = selectValue;
        }
    });
}

std::shared_ptr<LogConnection> parseAt(const SpecPtr& spec, int depth);

// A container at `depth` (the root's is 1).
std::shared_ptr<LogConnectionContainer> parseContainer(const SpecPtr& spec, int depth) {
    // Bounds the recursion: each level adds 1, so with a limit of 3 a fourth nested container
    // throws.
    if (depth > kMaxSourcesDepth) {
        throw IllegalArgument("\"_sources\" nested deeper than " +
                              std::to_string(kMaxSourcesDepth) + " levels");
    }
    copyFilterAndSelect(spec);
    // Taken after the copying down; an earlier snapshot would give the children elements without
    // the inherited "_filter" and "_select".
    auto value = spec->snapshot();
    auto container = std::make_shared<LogConnectionContainer>(spec);
    const Json& sources = requireArray(*value, "_sources");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Each child gets an independent copy with the inherited variables in its own spec.
        const Json& element = requireObjectAt(sources, "_sources", i);
        auto child = parseAt(ConnectionSpec::make(mergeCleanVariables(element, *value)), depth + 1);
        // An element that yields no node is skipped and its siblings are still built.
        if (child) container->addLogConnection(child);
    }
    return container;
}

std::shared_ptr<LogConnection> parseAt(const SpecPtr& spec, int depth) {
    if (!spec) throw IllegalArgument("no connection specification");
    auto value = spec->snapshot();
    requireSpecObject(*value);
    // "_type" decides before "_sources" is looked at, so an unknown type gives null even when
    // sources are present.
    if (hasKey(*value, "_type")) {
        const std::string& type = requireString(*value, "_type");
        if (type == "forEachLine") return std::make_shared<ForEachLineContainer>(spec);
        if (type == "process") return std::make_shared<ProcessLogConnection>(spec);
        if (type == "tail") return std::make_shared<TailLogConnection>(spec);
        if (type == "remote") return std::make_shared<RemoteLogConnection>(spec);
        return nullptr;
    }
    if (!hasKey(*value, "_sources")) return nullptr;
    return parseContainer(spec, depth);
}

}  // namespace

std::shared_ptr<LogConnectionContainer> parseInitial(const SpecPtr& root,
                                                     std::shared_ptr<RemotePeerHooks> hooks) {
    if (!root) throw IllegalArgument("no root connection specification");
    auto value = root->snapshot();
    requireSpecObject(*value);
    if (verbose()) printParsing(*value);

    std::shared_ptr<LogConnectionContainer> container;
    // "_remote" wins when the root has "_sources" as well; the root's "_type" is not consulted
    // here.
    if (hasKey(*value, "_remote")) {
        // The root-remote form: the root and its only source share the very same
        // specification, so a name the source learns from its peer names the root as well.
        container = std::make_shared<LogConnectionContainer>(root);
        container->addLogConnection(std::make_shared<RemoteLogConnection>(root, std::move(hooks)));
    } else if (hasKey(*value, "_sources")) {
        container = parseContainer(root, 1);
    } else {
        return nullptr;
    }
    // Runs once the tree is complete, because a container passes start() on to the children it has
    // at that moment.
    container->start();
    return container;
}

// Unlike parseInitial, hands the node back without starting it.
std::shared_ptr<LogConnection> parse(const SpecPtr& spec) { return parseAt(spec, 1); }

Json cleanVariables(const Json& spec) {
    Json variables = Json::object();
    if (!spec.is_object()) return variables;
    for (auto it = spec.begin(); it != spec.end(); ++it) {
        if (isVariable(it.key())) variables[it.key()] = it.value();
    }
    return variables;
}

// The child's own value wins: child {"host":"a"} and parent {"host":"b","port":1,"_name":"x"} give
// host "a" and port 1, without "_name". As the merged copy is the parent of the next level,
// variables reach every depth below.
Json mergeCleanVariables(const Json& child, const Json& parent) {
    Json merged = requireSpecObject(child);
    if (!parent.is_object()) return merged;
    for (auto it = parent.begin(); it != parent.end(); ++it) {
        if (isVariable(it.key()) && !merged.contains(it.key())) merged[it.key()] = it.value();
    }
    return merged;
}

// Replaces one variable after another, in the iteration order of the object. A replacement is not
// searched again for its own name, which keeps a self-reference from looping, but later variables
// do see it: with a = "x$(b)" visited before b = "1", "$(a)-$(c)" becomes "x$(b)-$(c)", then
// "x1-$(c)". Unknown names stay as written.
std::string replaceVariables(std::string text, const Json& variables) {
    if (!variables.is_object() || text.find("$(") == std::string::npos) return text;
    std::string needle;
    std::string result;
    for (auto it = variables.begin(); it != variables.end(); ++it) {
        needle.assign("$(").append(it.key()).append(")");
        std::size_t found = text.find(needle);
        if (found == std::string::npos) continue;
        const std::string replacement = valueText(it.value());
        result.clear();
        std::size_t from = 0;
        for (; found != std::string::npos; found = text.find(needle, from)) {
            result.append(text, from, found - from).append(replacement);
            from = found + needle.size();
        }
        result.append(text, from, std::string::npos);
        text.swap(result);
    }
    return text;
}

}  // namespace fennock::connections::LogConnectionParser

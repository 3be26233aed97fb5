#include <gtest/gtest.h>

#include "base/Errors.hpp"
#include "base/Verbose.hpp"
#include "connections/ForEachLineContainer.hpp"
#include "connections/LogConnectionParser.hpp"
#include "connections/ProcessLogConnection.hpp"
#include "connections/RemoteLogConnection.hpp"
#include "connections/TailLogConnection.hpp"
#include "tests/support/RecordingListener.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::connections {
namespace {

namespace parser = LogConnectionParser;

// Gives null both for a null node and for a node of another kind, so one null check covers either.
std::shared_ptr<LogConnectionContainer> asContainer(const std::shared_ptr<LogConnection>& node) {
    return std::dynamic_pointer_cast<LogConnectionContainer>(node);
}

// The specification a child container was built on.
Json childSpec(const std::shared_ptr<LogConnectionContainer>& parent, std::size_t index) {
    auto children = parent->connections();
    EXPECT_LT(index, children.size());
    // EXPECT_LT only records a failure and carries on, so this return is what keeps the index
    // below in range.
    if (index >= children.size()) return Json();
    auto child = asContainer(children[index]);
    EXPECT_NE(child, nullptr);
    return child ? child->specification()->copy() : Json();
}

// Switches the verbose flag on for one test and off again however the test ends.
struct VerboseOn {
    VerboseOn() { setVerbose(true); }
    ~VerboseOn() { setVerbose(false); }
};

// A root without "_sources" gives null even when its "_type" is "tail", whereas an empty array is
// enough for a container. In the last row five elements leave two nodes: "unknown" and "Tail"
// match no kind, {"v": 1} has neither key, and just the two elements with their own "_sources"
// remain.
TEST(LogConnectionParser, WhatTheRootBecomes) {
    struct Case {
        const char* name;
        Json root;
        bool container;
        std::size_t children;
    } cases[] = {
        {"nothing", Json::object(), false, 0},
        {"only a type", {{"_type", "tail"}, {"_file", "/tmp/x.log"}}, false, 0},
        {"empty sources", {{"_sources", Json::array()}}, true, 0},
        {"children that make no node are skipped",
         Json::parse(R"({"_sources": [{"_sources": []}, {"_type": "unknown"}, {"_type": "Tail"},
                                      {"v": 1}, {"_sources": []}]})"),
         true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = ConnectionSpec::make(c.root);
        auto root = parser::parseInitial(spec);
        // A mismatch ends the whole test here, so past the next line root is non-null and the case
        // did expect a container.
        ASSERT_EQ(root != nullptr, c.container);
        if (!root) continue;
        EXPECT_EQ(root->specification(), spec);  // the very same specification
        EXPECT_EQ(root->connections().size(), c.children);
        // Started: the first listener connects it.
        auto listener = std::make_shared<test::RecordingListener>();
        root->addLogConnectionListener(listener);
        EXPECT_TRUE(root->isConnected());
        root->disconnect();
    }
}

TEST(LogConnectionParser, RootRemoteFormSharesTheSpecificationAndIgnoresSources) {
    auto spec = ConnectionSpec::make(
        Json::parse(R"({"_remote": "127.0.0.1:1", "_sources": [{"_sources": []}]})"));
    auto root = parser::parseInitial(spec);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->specification(), spec);
    // Its only child is a remote source on the very same specification.
    auto children = root->connections();
    ASSERT_EQ(children.size(), 1u);
    auto remote = std::dynamic_pointer_cast<RemoteLogConnection>(children[0]);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->specification(), spec);
    EXPECT_EQ(remote->getName(), "127.0.0.1:1");
    // A name written into the shared specification names both.
    spec->update([](Json& j) { j["_name"] = "peer"; });
    EXPECT_EQ(root->getName(), "peer");
    EXPECT_EQ(remote->getName(), "peer");
}

TEST(LogConnectionParser, KindsChosenByType) {
    // A per-line container is built on the specification itself; its "_sources" are not read.
    auto spec = ConnectionSpec::make(
        Json::parse(R"({"_type": "forEachLine", "_sources": [{"_sources": []}]})"));
    auto node = parser::parse(spec);
    auto perLine = std::dynamic_pointer_cast<ForEachLineContainer>(node);
    ASSERT_NE(perLine, nullptr);
    EXPECT_EQ(perLine->specification(), spec);
    EXPECT_TRUE(perLine->connections().empty());

    // A type takes precedence over "_sources" even when it names no kind.
    EXPECT_EQ(parser::parse(ConnectionSpec::make(
                  Json::parse(R"({"_type": "container", "_sources": [{"_sources": []}]})"))),
              nullptr);
    EXPECT_EQ(parser::parse(ConnectionSpec::make({{"name", "x"}})), nullptr);

    auto remoteSpec = ConnectionSpec::make({{"_type", "remote"}, {"_remote", "peer:1"}});
    auto remote = std::dynamic_pointer_cast<RemoteLogConnection>(parser::parse(remoteSpec));
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->specification(), remoteSpec);
    EXPECT_FALSE(remote->isConnected());
}

TEST(LogConnectionParser, FileAndProcessSourcesAreBuiltOnTheirSpecification) {
    auto tailSpec = ConnectionSpec::make({{"_type", "tail"}, {"_file", "/nonexistent/app.log"}});
    auto processSpec = ConnectionSpec::make({{"_type", "process"}, {"_execute", {"true"}}});
    auto tail = std::dynamic_pointer_cast<TailLogConnection>(parser::parse(tailSpec));
    auto process = std::dynamic_pointer_cast<ProcessLogConnection>(parser::parse(processSpec));
    ASSERT_NE(tail, nullptr);
    ASSERT_NE(process, nullptr);
    // Built, not connected: nothing is opened or run yet.
    EXPECT_FALSE(tail->isConnected());
    EXPECT_FALSE(process->isConnected());
    EXPECT_EQ(tail->file(), "/nonexistent/app.log");
    EXPECT_EQ(process->arguments(), std::vector<std::string>{"true"});
}

TEST(LogConnectionParser, TypeErrorsNameTheKeyOrElement) {
    struct Case {
        const char* name;
        Json root;
        const char* message;
    } cases[] = {
        {"root not an object", Json::array({1}),
         "a connection specification is array, not an object"},
        {"type not text", Json::parse(R"({"_sources": [{"_type": 5}]})"),
         "\"_type\" is number, not a string"},
        {"sources not an array", Json::parse(R"({"_sources": {}})"),
         "\"_sources\" is object, not an array"},
        {"element not an object", Json::parse(R"({"_sources": [{}, 3]})"),
         "\"_sources\"[1] is number, not an object"},
        {"nested sources not an array",
         Json::parse(R"({"_sources": [{"_sources": [{"_sources": "x"}]}]})"),
         "\"_sources\" is string, not an array"},
        {"a remote root does not read its sources",
         Json::parse(R"({"_remote": "h", "_sources": 7})"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = ConnectionSpec::make(c.root);
        if (c.message == nullptr) {
            EXPECT_NE(parser::parseInitial(spec), nullptr);
            continue;
        }
        EXPECT_THROW_MSG(parser::parseInitial(spec), TypeError, c.message);
    }
    // parse refuses the same way, for a specification of any JSON type.
    EXPECT_THROW(parser::parse(ConnectionSpec::make(Json("text"))), TypeError);
    EXPECT_THROW(parser::parse(ConnectionSpec::make(Json())), TypeError);
}

// Each container's specification holds a copy of everything below it, so the depth of
// "_sources" is bounded (the root counts as the first level).
TEST(LogConnectionParser, SourcesNestedDeeperThanTheLimitAreRefused) {
    auto chain = [](int depth) {
        Json spec = Json{{"_sources", Json::array()}};
        for (int i = 1; i < depth; ++i) spec = Json{{"_sources", Json::array({spec})}};
        return spec;
    };
    auto root = parser::parseInitial(ConnectionSpec::make(chain(parser::kMaxSourcesDepth)));
    ASSERT_NE(root, nullptr);
    int depth = 1;
    for (auto node = root; !node->connections().empty(); ++depth) {
        node = asContainer(node->connections()[0]);
    }
    EXPECT_EQ(depth, parser::kMaxSourcesDepth);
    EXPECT_THROW_MSG(
        parser::parseInitial(ConnectionSpec::make(chain(parser::kMaxSourcesDepth + 1))),
        IllegalArgument, "\"_sources\" nested deeper than 100 levels");
}

// A container's "_filter" and "_select" replace whatever its elements hold, so "own" in the first
// element becomes "GET", and the second element gains both keys. The writes happen during parsing,
// which is why the specification is copied out only afterwards.
TEST(LogConnectionParser, FilterAndSelectAreCopiedIntoTheSettings) {
    auto spec = ConnectionSpec::make(Json::parse(R"({
        "_filter": "GET", "_select": "app",
        "_sources": [
            {"_filter": "own", "_sources": [{"_filter": "deeper", "_sources": []}]},
            {"_sources": []}
        ]})"));
    auto root = parser::parseInitial(spec);
    ASSERT_NE(root, nullptr);
    // The settings object itself now carries the copies in its children.
    Json settings = spec->copy();
    for (const Json& element : settings["_sources"]) {
        EXPECT_EQ(element["_filter"], "GET");
        EXPECT_EQ(element["_select"], "app");
    }
    // Each nested container copies into its own children.
    Json first = childSpec(root, 0);
    EXPECT_EQ(first["_filter"], "GET");
    // The nested container had already received "GET" in place of "own" when it passed its filter
    // on, so "deeper", two levels down, ends as "GET" too.
    EXPECT_EQ(first["_sources"][0]["_filter"], "GET");
    EXPECT_EQ(first["_sources"][0]["_select"], "app");

    // A null filter is copied as null; a child's own filter counts where its container has
    // none.
    auto nulls = ConnectionSpec::make(Json::parse(R"({
        "_filter": null,
        "_sources": [{"_sources": [{"_sources": []}]}, {"_filter": "x", "_sources": []}]})"));
    auto nullRoot = parser::parseInitial(nulls);
    Json copied = nulls->copy();
    // Indexing a non-const Json with a missing key inserts null, so the is_null check alone would
    // also pass if the key had never been copied.
    ASSERT_TRUE(copied["_sources"][1].contains("_filter"));
    EXPECT_TRUE(copied["_sources"][1]["_filter"].is_null());
    // Only keys the container really has are copied; an absent "_select" must not turn up as null.
    EXPECT_FALSE(copied["_sources"][0].contains("_select"));

    auto own = ConnectionSpec::make(Json::parse(R"({
        "_sources": [{"_filter": "mine", "_sources": [{"_sources": []}]}]})"));
    auto ownRoot = parser::parseInitial(own);
    EXPECT_FALSE(own->copy()["_sources"][0].contains("_select"));
    // The root has no "_filter" to impose, so "mine" survives on the child, which then hands it to
    // its own element.
    EXPECT_EQ(childSpec(ownRoot, 0)["_sources"][0]["_filter"], "mine");
}

// Keys without a leading underscore pass from a container to its children, while "_name" and
// "_presets" stay behind. A child's own value wins, as "/own" does over "/var/log".
TEST(LogConnectionParser, VariablesFlowDownTheTree) {
    auto spec = ConnectionSpec::make(Json::parse(R"({
        "dir": "/var/log", "apiPort": 8662, "_name": "root", "_presets": [],
        "_sources": [
            {"_sources": [{"_sources": []}]},
            {"dir": "/own", "_sources": []}
        ]})"));
    auto root = parser::parseInitial(spec);
    ASSERT_NE(root, nullptr);
    Json inherited = childSpec(root, 0);
    EXPECT_EQ(inherited["dir"], "/var/log");
    EXPECT_EQ(inherited["apiPort"], 8662);
    EXPECT_FALSE(inherited.contains("_name"));
    EXPECT_FALSE(inherited.contains("_presets"));
    EXPECT_EQ(childSpec(root, 1)["dir"], "/own");

    auto nested = asContainer(root->connections().at(0));
    ASSERT_NE(nested, nullptr);
    Json grandchild = childSpec(nested, 0);
    // Neither the grandchild nor its parent sets "dir" in the settings, so the value must have
    // come down two levels before the text can be expanded.
    EXPECT_EQ(parser::replaceVariables("$(dir)/app.log", grandchild), "/var/log/app.log");
    // The inherited values live in the children's own copies, not in the settings.
    EXPECT_FALSE(spec->copy()["_sources"][0].contains("dir"));
}

TEST(LogConnectionParser, CleanAndMergeVariables) {
    Json parent = {{"a", 1}, {"b", "parent"}, {"c", nullptr}, {"_filter", "f"}, {"_name", "p"}};
    EXPECT_EQ(parser::cleanVariables(parent), Json({{"a", 1}, {"b", "parent"}, {"c", nullptr}}));
    EXPECT_EQ(parser::cleanVariables(Json::array()), Json::object());

    Json child = {{"b", nullptr}, {"_type", "tail"}, {"nested", {{"k", "v"}}}};
    // Presence decides, not value: the child's null "b" stands against "parent", while "a" and the
    // null "c" are added because the child lacks them. The parent's underscore keys stay out, but
    // the child keeps its own "_type".
    Json merged = parser::mergeCleanVariables(child, parent);
    EXPECT_EQ(merged, Json({{"b", nullptr},
                            {"_type", "tail"},
                            {"nested", {{"k", "v"}}},
                            {"a", 1},
                            {"c", nullptr}}));
    // An independent copy, all the way down.
    merged["nested"]["k"] = "changed";
    EXPECT_EQ(child["nested"]["k"], "v");
    // Unlike cleanVariables, which turns an array into an empty object, the merge refuses a child
    // that is no object.
    EXPECT_THROW(parser::mergeCleanVariables(Json(3), parent), TypeError);
}

// Each variable gets one turn, in the order the object lists them, and replaces its $(name) in the
// text so far. With "a" before "b", "$(a)" becomes "$(b)" and then "x". With "b" first, its turn
// finds nothing, and the "$(b)" that "a" inserts afterwards stays. Both rows hold the same pairs,
// so Json has to keep insertion order.
TEST(LogConnectionParser, ReplaceVariables) {
    struct Case {
        const char* name;
        const char* text;
        Json variables;
        const char* expected;
    } cases[] = {
        {"unknown name stays", "$(nope)/x", {{"dir", "/d"}}, "$(nope)/x"},
        {"twice", "$(d)-$(d)", {{"d", "x"}}, "x-x"},
        {"number", "port $(p)", {{"p", 8662}}, "port 8662"},
        {"null", "$(n)", {{"n", nullptr}}, "null"},
        {"boolean and object", "$(b) $(o)", {{"b", true}, {"o", {{"k", 1}}}}, "true {\"k\":1}"},
        {"settings are keys too", "$(_file).1", {{"_file", "/a.log"}}, "/a.log.1"},
        {"values are literal", "$(v)", {{"v", "$1 \\0 \\\\"}}, "$1 \\0 \\\\"},
        {"case and blanks count", "$(D) $( d )", {{"d", "x"}}, "$(D) $( d )"},
        {"empty name", "$()", {{"", "e"}}, "e"},
        {"a value is searched by later variables", "$(a)", {{"a", "$(b)"}, {"b", "x"}}, "x"},
        {"but not by earlier ones", "$(a)", {{"b", "x"}, {"a", "$(b)"}}, "$(b)"},
        {"a self reference is inserted once", "$(a)", {{"a", "<$(a)>"}}, "<$(a)>"},
        {"no reference", "plain", {{"a", "x"}}, "plain"},
        {"not an object", "$(a)", Json::array({"x"}), "$(a)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that are no text go in as JSON text, such as 8662 or {"k":1}. Dollar signs and
        // backslashes in a value must arrive unchanged, so they may not be read as replacement
        // syntax.
        EXPECT_EQ(parser::replaceVariables(c.text, c.variables), c.expected);
    }
}

TEST(LogConnectionParser, VerbosePrintsTheRootWithoutPasswords) {
    auto spec = ConnectionSpec::make(Json::parse(R"({
        "apiPassword": "secret-one",
        "_sources": [{"_remote_password": "secret-two", "_sources": []}]})"));
    std::string err;
    {
        // The enclosing block ends verbose mode before the second parse below, which has to print
        // nothing.
        VerboseOn verbose;
        testing::internal::CaptureStderr();
        auto root = parser::parseInitial(spec);
        err = testing::internal::GetCapturedStderr();
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(err.rfind("Parsing: \n{\n  \"apiPassword\": ", 0), 0u) << err;
    EXPECT_NE(err.find("\n  \"_sources\": [\n    {\n      \"_remote_password\""), std::string::npos)
        << err;
    // Both sample passwords contain this word, so one search covers the top level and the nested
    // element.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    EXPECT_NE(err.find("Starting: Untitled Container\n"), std::string::npos) << err;
    // The settings themselves keep their passwords.
    EXPECT_EQ(spec->copy()["apiPassword"], "secret-one");

    testing::internal::CaptureStderr();
    parser::parseInitial(spec);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace fennock::connections

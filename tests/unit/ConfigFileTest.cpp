#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Errors.hpp"
#include "frontend/ConfigFile.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(ConfigFile, AnythingButAnObjectLoadsAsEmpty) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* content;
    } cases[] = {
        {"empty file", ""},        {"array", "[1, 2]"},     {"text", "\"x\""},
        {"truncated", "{\"a\": "}, {"two values", "{} {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "c.json", c.content);
        EXPECT_EQ(loadJSONObject(dir / "c.json"), Json::object());
    }
    EXPECT_EQ(loadJSONObject(dir / "missing.json"), Json::object());
}

TEST(ConfigFile, LoadsTextAsUtf8AndKeepsKeyOrder) {
    TempDir dir;
    writeFile(dir / "c.json", "{\"z\": \"caf\xC3\xA9\", \"a\": \"bad \xFF byte\"}");
    Json loaded = loadJSONObject(dir / "c.json");
    EXPECT_EQ(loaded.begin().key(), "z");
    EXPECT_EQ(loaded["z"], "caf\xC3\xA9");
    // The byte FF cannot occur in UTF-8; it becomes U+FFFD, encoded as EF BF BD, instead of
    // failing the load.
    EXPECT_EQ(loaded["a"], "bad \xEF\xBF\xBD byte");
}

// Every copy and print of a configuration recurses through it: nesting no real configuration
// has is refused with a message, before it can overflow a stack.
TEST(ConfigFile, ANestingDeeperThanTheLimitLoadsAsEmpty) {
    TempDir dir;
    auto nested = [](int depth) {
        std::string text = "{\"a\": ";
        for (int i = 1; i < depth; ++i) text += "[";
        text += "1";
        for (int i = 1; i < depth; ++i) text += "]";
        return text + "}";
    };
    struct Case {
        int depth;
        bool loads;
    } cases[] = {{kMaxConfigDepth, true}, {kMaxConfigDepth + 1, false}, {200000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        writeFile(dir / "c.json", nested(c.depth));
        testing::internal::CaptureStderr();
        Json loaded = loadJSONObject(dir / "c.json");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded.empty(), !c.loads);
        EXPECT_EQ(err, c.loads ? ""
                               : "Configuration nested deeper than 1000 levels, not used: " +
                                     (dir / "c.json").string() + "\n");
    }
}

TEST(ConfigFile, SaveReplacesTheFileWholeAndKeepsItsPermissions) {
    TempDir dir;
    fs::path file = dir / "c.json";
    writeFile(file, "{\"old\": true}");
    ::chmod(file.c_str(), 0600);
    Json config = Json::parse(R"({"b": 1, "a": "Ops \u00e9"})");
    saveJSONObject(file, config);
    EXPECT_EQ(readFile(file), "{\n  \"b\": 1,\n  \"a\": \"Ops \xC3\xA9\"\n}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(loadJSONObject(file), config);
    // Nothing else is left behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ConfigFile, SaveThroughALinkReplacesTheLinkedFile) {
    TempDir dir;
    writeFile(dir / "real.json", "{}");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    saveJSONObject(dir / "link.json", Json{{"a", 1}});
    // Renaming a new file over the link's own path would turn the link into a regular file, so the
    // link has to be resolved before the save.
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(loadJSONObject(dir / "real.json"), (Json{{"a", 1}}));
}

TEST(ConfigFile, ASaveThatFailsIsAnError) {
    TempDir dir;
    const auto file = dir / "no" / "such" / "c.json";
    EXPECT_THROW_MSG(saveJSONObject(file, Json{{"a", 1}}), IOError,
                     file.string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

}  // namespace
}  // namespace fennock::frontend

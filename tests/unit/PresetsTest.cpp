// The preset store: local presets saved into the configuration file, the peer's presets in
// memory, and how the two lists combine.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/Errors.hpp"
#include "frontend/ConfigFile.hpp"
#include "frontend/Presets.hpp"
#include "frontend/Settings.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

using test::readFile;

// Builds the exact object a save is expected to store, so comparing whole values also catches a
// stray or missing key.
Json preset(const std::string& name, const std::string& log, const std::string& filter) {
    return Json{{"name", name}, {"log", log}, {"filter", filter}};
}

// Names of a listing, in order.
std::vector<std::string> names(const Json& presets) {
    std::vector<std::string> result;
    // value needs an object and throws for any other element; the "?" stands in for a missing
    // name.
    for (const auto& p : presets) result.push_back(p.value("name", "?"));
    return result;
}

// Every test installs its own settings object through useSettings, and TearDown puts back an empty
// one with no file, so that nothing set here reaches a later test.
class PresetsTest : public ::testing::Test {
  protected:
    // Fresh settings for every test: the peer's list of an earlier test stops counting,
    // because its owner is no longer the settings object.
    connections::SpecPtr useSettings(Json value, bool withFile = true) {
        auto spec = connections::ConnectionSpec::make(value);
        setSettings(spec);
        if (withFile) {
            // The file is written before it is registered, so memory and disk start out with the
            // same value.
            saveJSONObject(file_, value);
            setSettingsFile(file_);
        } else {
            setSettingsFile(std::nullopt);
        }
        return spec;
    }
    Json fileContent() const { return Json::parse(readFile(file_)); }
    // The stored list alone, without the peer's presets that getPresets mixes in; null when there
    // is no "_presets" key.
    Json localList() const { return settings()->snapshot()->value("_presets", Json()); }

    void TearDown() override {
        setSettings(connections::ConnectionSpec::make());
        setSettingsFile(std::nullopt);
    }

    // Must stay declared before file_, whose initializer uses it: members are initialized in order
    // of declaration.
    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "config.json";
};

// A save trims the name but leaves log and filter untouched, while a delete takes its name
// literally. " Ops " is therefore stored as "Ops", yet deleting " Ops " finds nothing. Case counts
// as well, so "ops" becomes a second entry.
TEST_F(PresetsTest, SavedNamesAreTrimmedAndMatchedExactly) {
    useSettings(Json::object());

    EXPECT_TRUE(savePreset(" Ops ", "app", "ERROR"));
    EXPECT_EQ(getPresets(), Json::array({preset("Ops", "app", "ERROR")}));
    EXPECT_EQ(fileContent()["_presets"], getPresets());

    EXPECT_TRUE(savePreset("Ops", " web ", " WARN || x "));
    EXPECT_EQ(getPresets(), Json::array({preset("Ops", " web ", " WARN || x ")}));

    EXPECT_TRUE(savePreset("ops", "db", ""));
    EXPECT_TRUE(savePreset("A", std::nullopt, std::nullopt));
    EXPECT_EQ(names(getPresets()), (std::vector<std::string>{"Ops", "ops", "A"}));
    // A missing log or filter is stored as empty text, not as null.
    EXPECT_EQ(getPresets()[2], preset("A", "", ""));

    EXPECT_FALSE(deletePreset(" Ops "));
    EXPECT_TRUE(deletePreset("Ops"));
    EXPECT_FALSE(deletePreset("Ops"));
    EXPECT_FALSE(deletePreset(std::nullopt));
    EXPECT_EQ(names(getPresets()), (std::vector<std::string>{"ops", "A"}));
    EXPECT_EQ(fileContent()["_presets"], getPresets());
}

TEST_F(PresetsTest, BlankNamesSaveNothing) {
    useSettings(Json{{"_name", "root"}});
    const std::string before = readFile(file_);
    for (const std::optional<std::string>& name :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("   "), std::optional<std::string>("\t\r\n")}) {
        SCOPED_TRACE(name ? "'" + *name + "'" : "none");
        EXPECT_FALSE(savePreset(name, "app", "x"));
    }
    // Comparing the raw text shows that a refused save leaves the file's content alone, and the
    // next check shows that no empty "_presets" was created in memory either.
    EXPECT_EQ(readFile(file_), before);
    EXPECT_FALSE(settings()->snapshot()->contains("_presets"));
}

TEST_F(PresetsTest, LocalDuplicatesAreListedUpdatedFirstAndDeletedTogether) {
    useSettings(Json{{"_presets",
                      {preset("A", "one", ""), preset("B", "", ""),
                       Json{{"name", "A"}, {"log", "two"}, {"extra", 1}}}}});
    EXPECT_EQ(names(getPresets()), (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(getPresets()[2]["extra"], 1);

    // The save changes only the first "A", so the entry at index 2 keeps "two". The single delete
    // further down removes both.
    EXPECT_TRUE(savePreset("A", "new", "f"));
    EXPECT_EQ(localList()[0], preset("A", "new", "f"));
    EXPECT_EQ(localList()[2]["log"], "two");

    EXPECT_TRUE(deletePreset("A"));
    EXPECT_EQ(localList(), Json::array({preset("B", "", "")}));
    EXPECT_EQ(fileContent()["_presets"], localList());
}

TEST_F(PresetsTest, PeerPresetsFillInBehindLocalOnes) {
    auto spec = useSettings(Json{{"_presets", {preset("A", "local", "")}}});
    setRemotePresets(spec, Json::array({preset("A", "peerA", ""), preset("B", "peer1", ""),
                                        preset("B", "peer2", "")}));
    // Local presets come first. The local "A" hides the peer's, and of the peer's two "B" entries
    // only the first is listed.
    EXPECT_EQ(getPresets(), Json::array({preset("A", "local", ""), preset("B", "peer1", "")}));

    // A name only the peer holds is changed there, in memory only.
    std::string onDisk = readFile(file_);
    EXPECT_TRUE(savePreset("B", "changed", "x"));
    EXPECT_EQ(readFile(file_), onDisk);
    EXPECT_EQ(getPresets()[1], preset("B", "changed", "x"));
    EXPECT_EQ(localList().size(), 1u);

    // "A" exists in both lists and the local one takes the change; the peer's stays "peerA", as
    // the delete below reveals.
    EXPECT_TRUE(savePreset("A", "local2", ""));
    EXPECT_EQ(fileContent()["_presets"], Json::array({preset("A", "local2", "")}));

    // Deleting the local 'A' uncovers the peer's.
    EXPECT_TRUE(deletePreset("A"));
    // Deleting the last local preset leaves an empty array in the file, not a missing key.
    EXPECT_EQ(fileContent()["_presets"], Json::array());
    EXPECT_EQ(getPresets(), Json::array({preset("A", "peerA", ""), preset("B", "changed", "x")}));

    onDisk = readFile(file_);
    // A delete in the peer's list takes one entry at a time, unlike a local one. The first call
    // removes the changed "B" and uncovers "peer2", the second removes that, and the third finds
    // nothing.
    EXPECT_TRUE(deletePreset("B"));
    EXPECT_EQ(getPresets()[1], preset("B", "peer2", ""));
    EXPECT_TRUE(deletePreset("B"));
    EXPECT_FALSE(deletePreset("B"));
    EXPECT_EQ(names(getPresets()), (std::vector<std::string>{"A"}));
    EXPECT_EQ(readFile(file_), onDisk);
}

// The peer's list belongs to one settings object, compared by identity and not by content. A list
// set for any other object must leave the present one in force, while a new list for the same
// object replaces the old one entirely.
TEST_F(PresetsTest, PeerPresetsCountOnlyForTheSettingsObjectItself) {
    auto spec = useSettings(Json::object());
    setRemotePresets(spec, Json::array({preset("P", "", "")}));

    // An equal ConnectionSpec is not the settings object.
    auto other = connections::ConnectionSpec::make(spec->copy());
    setRemotePresets(other, Json::array({preset("Q", "", "")}));
    EXPECT_EQ(names(getPresets()), (std::vector<std::string>{"P"}));

    // The caller's array is copied.
    Json mine = Json::array({preset("R", "", "")});
    setRemotePresets(spec, mine);
    mine[0]["name"] = "changed";
    EXPECT_EQ(names(getPresets()), (std::vector<std::string>{"R"}));

    // Once the settings are another object, the old list no longer counts.
    useSettings(spec->copy());
    EXPECT_EQ(getPresets(), Json::array());
    EXPECT_FALSE(deletePreset("R"));
}

TEST_F(PresetsTest, WithoutASettingsFileChangesStayInMemory) {
    useSettings(Json::object(), false);
    EXPECT_TRUE(savePreset("A", "x", "y"));
    EXPECT_EQ(getPresets(), Json::array({preset("A", "x", "y")}));
    EXPECT_TRUE(deletePreset("A"));
    EXPECT_EQ(getPresets(), Json::array());
    // file_ is just a path in the temporary directory, so its absence proves that neither the save
    // nor the delete wrote there.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(PresetsTest, APresetsValueThatIsNoArrayIsReplacedByTheFirstSave) {
    // The inner braces hold a key and value pair, which makes "_presets" an object and not an
    // array with one preset. Its "A" is therefore neither listed nor deletable.
    useSettings(Json{{"_presets", {{"name", "A"}}}});
    EXPECT_EQ(getPresets(), Json::array());
    EXPECT_FALSE(deletePreset("A"));
    EXPECT_TRUE(savePreset("B", "l", "f"));
    EXPECT_EQ(localList(), Json::array({preset("B", "l", "f")}));
}

TEST_F(PresetsTest, ElementsThatAreNoObjects) {
    useSettings(Json{{"_presets", {preset("A", "", ""), "x", preset("B", "", "")}}});
    EXPECT_THROW(getPresets(), TypeError);
    // The bare text "x" does not count as a preset of that name, so the save appends a new entry
    // and leaves the text where it is.
    EXPECT_TRUE(savePreset("x", "l", ""));
    EXPECT_TRUE(deletePreset("A"));
    EXPECT_EQ(localList(), Json::array({"x", preset("B", "", ""), preset("x", "l", "")}));

    // The peer's list is checked as it is listed, and as a delete scans it.
    auto spec = useSettings(Json::object());
    setRemotePresets(spec, Json::array({preset("P", "", ""), 5, preset("Q", "", "")}));
    EXPECT_THROW(getPresets(), TypeError);
    // "P" is found before the scan gets to the 5. Looking for "Q" has to pass the 5 and throws.
    EXPECT_TRUE(deletePreset("P"));
    EXPECT_THROW(deletePreset("Q"), TypeError);
    setRemotePresets(spec, Json::array({Json{{"name", 7}}}));
    EXPECT_THROW(getPresets(), TypeError);
    // Matching reads a name that is no text as its JSON text.
    EXPECT_TRUE(deletePreset("7"));
}

// A save writes the settings as they are in memory, not a patch of the old file, so "hostname"
// reaches the disk although the file never held it.
TEST_F(PresetsTest, ASaveRewritesTheWholeConfigurationKeepingItsText) {
    Json config = Json::parse(R"({
        "_name": "Caf\u00e9 \u65e5\u672c",
        "_sources": [{"_type": "tail", "_file": "/var/log/x.log"}],
        "apiPort": 9000
    })");
    auto spec = useSettings(config);
    spec->update([](Json& value) { value["hostname"] = "box"; });  // added after loading

    ASSERT_TRUE(savePreset("Überblick", "Café", "ünïcödé && 日本"));
    const std::string raw = readFile(file_);
    EXPECT_NE(raw.find("\"Überblick\""), std::string::npos) << raw;
    EXPECT_NE(raw.find("日本"), std::string::npos) << raw;
    Json written = Json::parse(raw);
    EXPECT_EQ(written, *settings()->snapshot());
    EXPECT_EQ(written["hostname"], "box");
    EXPECT_EQ(written["_name"], config["_name"]);
    EXPECT_EQ(loadJSONObject(file_)["_presets"][0], preset("Überblick", "Café", "ünïcödé && 日本"));
}

// Where the file cannot be replaced by a rename it is written in place, and it keeps what
// makes it the user's: its group, its other links, its mount.
TEST_F(PresetsTest, ASaveLandsWhereTheFileCannotBeReplaced) {
    {
        SCOPED_TRACE("group and a second link");
        useSettings(Json::object());
        ASSERT_EQ(::chown(file_.c_str(), 0, 8765), 0);
        const auto other = dir_ / "other-name.json";
        std::filesystem::create_hard_link(file_, other);
        EXPECT_TRUE(savePreset("A", "l", "f"));
        struct stat st {};
        ASSERT_EQ(::stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 8765u);
        EXPECT_EQ(Json::parse(readFile(other))["_presets"], getPresets());
        std::filesystem::remove(other);
    }
    {
        SCOPED_TRACE("a folder the program may not write");
        useSettings(Json::object());
        test::ImmutableGuard locked(dir_.path());
        if (!locked.set()) GTEST_SKIP() << "no immutable attribute on this file system";
        EXPECT_TRUE(savePreset("B", "l", "f"));
        EXPECT_EQ(fileContent()["_presets"], getPresets());
    }
    {
        SCOPED_TRACE("a bind-mounted file");
        const auto source = dir_ / "outside.json";
        useSettings(Json::object());
        test::writeFile(source, "{}");
        auto status = test::inOwnMountNamespace([&] {
            if (::mount(source.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
            return savePreset("C", "l", "f") ? 0 : 1;
        });
        if (!status || *status == 77) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(Json::parse(readFile(source))["_presets"][0], preset("C", "l", "f"));
    }
}

// A change the file cannot take is refused: the browser is told, and memory keeps what the
// file holds.
TEST_F(PresetsTest, AChangeThatCannotBeWrittenIsReportedAndUndone) {
    useSettings(Json{{"_presets", Json::array({preset("A", "a", "")})}});
    setSettingsFile(dir_ / "no" / "such" / "folder.json");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(savePreset("B", "l", "f"));
    EXPECT_FALSE(savePreset("A", "changed", ""));
    EXPECT_FALSE(deletePreset("A"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(getPresets(), Json::array({preset("A", "a", "")}));
    EXPECT_EQ(err.rfind("Unable to save presets: IOError: " + (dir_ / "no").string(), 0), 0u)
        << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;

    // Without a "_presets" before the failed save, there is none after it.
    useSettings(Json::object());
    setSettingsFile(dir_ / "no" / "such" / "folder.json");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(savePreset("B", "l", "f"));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(settings()->snapshot()->contains("_presets"));
}

// Four threads save ten names each and read the list in between, so 4 * 10 = 40 presets must
// remain. If two saves started from the same old list, one entry would be lost and the count would
// fall short.
TEST_F(PresetsTest, ConcurrentSavesAllLand) {
    useSettings(Json::object());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                // Thread and loop number together make each name unique, so no save replaces
                // another.
                std::string name = "p" + std::to_string(t) + "-" + std::to_string(i);
                savePreset(name, "log", "filter");
                getPresets();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(getPresets().size(), 40u);
    // The file must also match the final list, which fails if an older state was written last.
    EXPECT_EQ(fileContent()["_presets"], getPresets());
}

}  // namespace
}  // namespace fennock::frontend

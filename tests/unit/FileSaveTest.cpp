// The one save routine: a file is replaced whole where it can be, written in place where it
// cannot, never left shorter than before, and a failure is an error.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Errors.hpp"
#include "base/FileSave.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

struct stat statOf(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st;
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FileSave, ReplacesTheFileWholeKeepingOwnerGroupAndMode) {
    TempDir dir;
    const auto file = dir / "c.json";
    writeFile(file, "the old text, longer than the new one");
    ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const auto before = statOf(file);

    saveFile(file, "new");
    const auto after = statOf(file);
    EXPECT_EQ(readFile(file), "new");
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name: never half written
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 8765u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(FileSave, WritesInPlaceWhereItCannotReplace) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string old, text;
    } cases[] = {{"longer text", "{}", "a longer text than before"},
                 {"shorter text", "a longer text than the new one", "short"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second name must keep seeing the file.
        const auto file = dir / "linked.json";
        const auto other = dir / "other-name.json";
        fs::remove(file);
        fs::remove(other);
        writeFile(file, c.old);
        fs::create_hard_link(file, other);
        saveFile(file, c.text);
        EXPECT_EQ(readFile(file), c.text);
        EXPECT_EQ(readFile(other), c.text);
    }
    {
        SCOPED_TRACE("a folder nobody may change");
        const auto folder = dir / "locked";
        fs::create_directory(folder);
        const auto file = folder / "c.json";
        writeFile(file, "a longer text than the new one");
        test::ImmutableGuard locked(folder);
        if (!locked.set()) GTEST_SKIP() << "no immutable attribute on this file system";
        saveFile(file, "short");
        EXPECT_EQ(readFile(file), "short");
        EXPECT_EQ(entries(folder), 1u);
    }
}

// The usual container set-up: the configuration file is bind-mounted, and a rename onto it
// fails with EBUSY.
TEST(FileSave, ABindMountedFileIsWrittenInPlace) {
    TempDir dir;
    const auto source = dir / "outside.json";
    const auto file = dir / "mounted.json";
    writeFile(source, "{\"old\": true}");
    writeFile(file, "");
    auto status = test::inOwnMountNamespace([&] {
        if (::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
        saveFile(file, "{\"new\": true}");
        return readFile(file) == "{\"new\": true}" ? 0 : 1;
    });
    if (!status || *status == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(readFile(source), "{\"new\": true}");
}

// A full disk (a small file system filled up, and a file size limit): the save fails, and
// the file keeps its old text whichever way it was to be written.
TEST(FileSave, AFullDiskLeavesTheFileAsItWas) {
    const std::string old(3000, 'o');
    const std::string text(6000, 'n');
    // 0 when the save failed, left the old text and no temporary file; the files it made are
    // removed again.
    auto check = [&](const fs::path& folder, bool inPlace) {
        const auto file = folder / "c.json";
        const auto other = folder / "other-name.json";
        const std::size_t before = entries(folder);
        writeFile(file, old);
        if (inPlace) fs::create_hard_link(file, other);
        int result = 1;
        try {
            saveFile(file, text);
        } catch (const IOError&) {
            result = readFile(file) == old ? 0 : 2;
        }
        if (entries(folder) != before + (inPlace ? 2 : 1)) result = 3;
        fs::remove(file);
        fs::remove(other);
        return result;
    };
    {
        SCOPED_TRACE("a small file system, filled up");
        TempDir dir;
        auto status = test::inOwnMountNamespace([&] {
            if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
            // Room for the old text's one page and nothing more.
            writeFile(dir / "filler", std::string(64 * 1024 - 4096, 'f'));
            int first = check(dir.path(), false);
            return first != 0 ? first : check(dir.path(), true);
        });
        if (!status || *status == 77) {
            GTEST_SKIP() << "no mount namespace or tmpfs here";
        }
        EXPECT_EQ(*status, 0);
    }
    {
        SCOPED_TRACE("a file size limit");
        TempDir dir;
        auto status = test::inOwnMountNamespace([&] {
            ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            rlimit limit{4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
            int first = check(dir.path(), false);
            return first != 0 ? first : check(dir.path(), true);
        });
        if (!status) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(*status, 0);
    }
}

TEST(FileSave, NewFilesModesAndLinks) {
    TempDir dir;
    {
        SCOPED_TRACE("a file that must be new");
        const auto file = dir / "new.json";
        saveFile(file, "first", {.createNew = true});
        EXPECT_EQ(readFile(file), "first");
        EXPECT_THROW_MSG(saveFile(file, "second", {.createNew = true}), IOError,
                         file.string() + ": File exists");
        EXPECT_EQ(readFile(file), "first");
    }
    {
        SCOPED_TRACE("a password's file is its owner's alone");
        const auto made = dir / "made.json";
        const auto existing = dir / "existing.json";
        writeFile(existing, "{}");
        ::chmod(existing.c_str(), 0644);
        for (const auto& file : {made, existing}) {
            saveFile(file, "{\"apiPassword\": \"x\"}", {.newMode = 0600, .forceMode = true});
            EXPECT_EQ(statOf(file).st_mode & 07777, 0600u) << file;
        }
    }
    {
        SCOPED_TRACE("links are followed");
        const auto real = dir / "real.json";
        writeFile(real, "{}");
        fs::create_symlink(real, dir / "link.json");
        saveFile(dir / "link.json", "through the link");
        EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
        EXPECT_EQ(readFile(real), "through the link");
        fs::create_symlink("not-yet.json", dir / "dangling.json");
        saveFile(dir / "dangling.json", "made where it points");
        EXPECT_EQ(readFile(dir / "not-yet.json"), "made where it points");
    }
    {
        SCOPED_TRACE("a folder that does not exist");
        const auto file = dir / "no" / "such" / "c.json";
        EXPECT_THROW_MSG(saveFile(file, "x"), IOError,
                         file.string() + ": No such file or directory");
    }
}

}  // namespace
}  // namespace fennock

#include "base/FileSave.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/Errors.hpp"
#include "base/FileDescriptor.hpp"

namespace fennock {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& file, int error) {
    throw IOError(file.string() + ": " + std::strerror(error));
}

// Best effort: the rename or the new name reaches the disk with its folder.
void syncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

fs::path folderOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// Writes the whole text at the start of an open file and syncs it; the errno of the first
// failure, or 0.
int writeWhole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The file does not exist: made new, so nothing can be lost; a failure removes it again.
// False when a file of that name appeared meanwhile.
bool saveNew(const fs::path& file, std::string_view text, const SaveOptions& options) {
    FileDescriptor fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.newMode));
    if (!fd.valid()) {
        if (errno == EEXIST) return false;
        fail(file, errno);
    }
    int error = options.forceMode && ::fchmod(fd.get(), options.newMode) != 0 ? errno : 0;
    if (error == 0) error = writeWhole(fd.get(), text);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (auto closed = fd.close(); error == 0 && closed) error = closed.value();
    if (error != 0) {
        ::unlink(file.c_str());
        fail(file, error);
    }
    syncFolder(folderOf(file));
    return true;
}

// Writes in place what cannot be replaced. Room for the new text is taken before anything is
// overwritten, and the file is cut to the text's length only once the text is in it.
void saveInPlace(const fs::path& file, std::string_view text, const struct stat& before,
                 const SaveOptions& options) {
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) fail(file, errno);
    if (options.forceMode && ::fchmod(fd.get(), options.newMode) != 0) fail(file, errno);
    const bool regular = S_ISREG(before.st_mode);
    const auto length = static_cast<off_t>(text.size());
    if (regular && length > before.st_size) {
        const int reserved = ::posix_fallocate(fd.get(), 0, length);
        // File systems without the call keep their old way: the write itself finds out.
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
            struct stat now {};
            if (::fstat(fd.get(), &now) == 0 && now.st_size != before.st_size) {
                (void)!::ftruncate(fd.get(), before.st_size);
            }
            fail(file, reserved);
        }
    }
    if (int error = writeWhole(fd.get(), text)) fail(file, error);
    if (regular) {
        if (::ftruncate(fd.get(), length) != 0) fail(file, errno);
        if (::fsync(fd.get()) != 0) fail(file, errno);
    }
    if (auto closed = fd.close()) fail(file, closed.value());
}

// Writes the text to a temporary file beside `file`, made like it, and renames it over `file`.
// False, with nothing changed, when that cannot be done.
bool saveByRename(const fs::path& file, std::string_view text, const struct stat& before,
                  const SaveOptions& options) {
    std::string temp = (folderOf(file) / ("." + file.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat made {};
    const mode_t mode = options.forceMode ? options.newMode : before.st_mode & 07777;
    // Owner and group first: changing them may clear the set-id bits of the mode.
    bool ok = ::fstat(fd.get(), &made) == 0;
    if (ok && (made.st_uid != before.st_uid || made.st_gid != before.st_gid)) {
        ok = ::fchown(fd.get(), before.st_uid, before.st_gid) == 0;
    }
    ok = ok && ::fchmod(fd.get(), mode) == 0;
    ok = ok && writeWhole(fd.get(), text) == 0;
    ok = ok && ::fsync(fd.get()) == 0;
    ok = !fd.close() && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    syncFolder(folderOf(file));
    return true;
}

// The file a name stands for: links are followed, also a last one that names nothing yet
// (the file is then made where it points).
fs::path target(const fs::path& given) {
    fs::path file = given;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(file, ec)) return file;
        fs::path next = fs::read_symlink(file, ec);
        if (ec) return file;
        file = next.is_absolute() ? next : folderOf(file) / next;
    }
    return file;  // a loop of links: the save fails on it with the system's reason
}

}  // namespace

void saveFile(const fs::path& given, std::string_view text, const SaveOptions& options) {
    const fs::path file = target(given);
    struct stat before {};
    if (::stat(file.c_str(), &before) != 0) {
        if (errno != ENOENT) fail(file, errno);
        if (saveNew(file, text, options)) return;
        // A file of that name appeared meanwhile.
        if (options.createNew) fail(file, EEXIST);
        if (::stat(file.c_str(), &before) != 0) fail(file, errno);
    } else if (options.createNew) {
        fail(file, EEXIST);
    }
    // A second link would keep the old text under its other name.
    if (S_ISREG(before.st_mode) && before.st_nlink == 1 &&
        saveByRename(file, text, before, options)) {
        return;
    }
    saveInPlace(file, text, before, options);
}

}  // namespace fennock

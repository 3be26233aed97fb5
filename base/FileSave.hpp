#pragma once
// Saving a whole file so that it is never lost: the one routine for every file the program
// writes (configurations, presets, launch scripts).
//
// Where it can, the text goes to a temporary file in the same folder, is synced, and replaces
// the file by a rename, so the file is at every moment either the old text or the new one. The
// temporary file gets the file's owner, group and mode. Where that cannot be done (a folder the
// program may not write, a file bind-mounted into place, a file with more than one link, a
// temporary file that could not be written, owner or group that cannot be given to a new
// file), the file is written in place: room for the new text is reserved first, then the text
// is written over the old and the file cut to its length and synced, so a full disk leaves it
// as it was and no failure leaves it shorter than before. A link is followed: the file it
// names is saved.
//
// Any thread; saves of the same file must be serialised by the caller.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace fennock {

struct SaveOptions {
    // Refuse to replace a file of that name (one that appeared since the caller looked).
    bool createNew = false;
    // The permission bits of a file made new (less the umask).
    mode_t newMode = 0666;
    // Give the file exactly `newMode`, also when it existed (a file that holds a password).
    bool forceMode = false;
};

// Saves `text` as the whole content of `file`. A failure is an IOError "<file>: <reason>"; the
// file then holds its old text (a file made new is removed again), except when the disk
// itself fails in the middle of a write in place, which leaves the file no shorter than it
// was.
void saveFile(const std::filesystem::path& file, std::string_view text,
              const SaveOptions& options = {});

}  // namespace fennock

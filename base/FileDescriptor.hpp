#pragma once
// Owning a POSIX file descriptor, and writing a whole buffer to one.
//
// A FileDescriptor closes its descriptor when it goes, so no path out of a function (an
// exception included) leaks one. It is a plain value owned by whoever holds it; one thread at
// a time uses it. writeAll may be called from any thread on any descriptor.

#include <string_view>
#include <system_error>

namespace fennock {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    // Takes ownership of `fd`; a negative value holds nothing.
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes the held descriptor (errors ignored) and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes the held descriptor now and answers what close reported: a writer learns here
    // whether its data reached the file. Holds nothing afterwards.
    std::error_code close() noexcept;

  private:
    int fd_ = -1;
};

// Writes all of `data`, going on after partial writes and interrupted calls; answers the first
// failure (nothing written is rolled back) or no error.
std::error_code writeAll(int fd, std::string_view data) noexcept;

}  // namespace fennock

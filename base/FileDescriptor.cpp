#include "base/FileDescriptor.hpp"

#include <unistd.h>

#include <cerrno>

namespace fennock {

int FileDescriptor::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::error_code FileDescriptor::close() noexcept {
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close fails, so it is never closed twice.
    int result = ::close(release());
    return result == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
}

std::error_code writeAll(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        // A write that takes nothing of a non-empty buffer would repeat for ever.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace fennock

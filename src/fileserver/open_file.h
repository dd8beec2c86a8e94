#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace fileserver {

// A descriptor that more than one reply may read at once; closed with its last holder.
struct SharedDescriptor {
    explicit SharedDescriptor(int fd_) : fd(fd_) {}
    ~SharedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    SharedDescriptor(const SharedDescriptor&) = delete;
    SharedDescriptor& operator=(const SharedDescriptor&) = delete;
    const int fd;
    // A small file's whole content, once one holder has read it in one piece (empty until
    // then): the others copy it from here instead of reading the file again. They share the
    // status read with the descriptor, so they see the file as it was at that moment in every
    // other respect too.
    std::string content;
};

// Files up to this size are kept in memory by a shared descriptor (see above).
inline constexpr std::int64_t kSharedContentLimit = 16 * 1024;

// An opened file or directory with the status read from it. Closed when it goes out of
// scope, that is once the reply that uses it has been written (a shared descriptor once its
// last holder is gone).
//
// A regular file is read at this object's own position with pread(2), never through the
// descriptor's offset: its descriptor may be shared by the replies of one event-loop turn.
// Anything else (a FIFO, a device) is read and positioned through the descriptor.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd_) : fd(fd_) {}
    OpenFile(std::shared_ptr<SharedDescriptor> shared_, const struct stat& status_)
        : status(status_), shared(std::move(shared_)), fd(shared->fd) {}
    OpenFile(OpenFile&& o) noexcept
        : status(o.status), shared(std::move(o.shared)), fd(std::exchange(o.fd, -1)), position(o.position) {}
    OpenFile& operator=(OpenFile&& o) noexcept {
        if (this != &o) {
            reset();
            status = o.status;
            shared = std::move(o.shared);
            fd = std::exchange(o.fd, -1);
            position = o.position;
        }
        return *this;
    }
    ~OpenFile() { reset(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int native() const { return fd; }
    bool isDirectory() const { return S_ISDIR(status.st_mode); }
    // Whether reads leave the descriptor's offset alone (see above).
    bool positional() const { return S_ISREG(status.st_mode); }

    // Up to `n` bytes from the current position, which moves past them.
    ssize_t read(char* buffer, std::size_t n) {
        if (!positional()) return ::read(fd, buffer, n);
        if (shared && !shared->content.empty()) {
            const std::string& content = shared->content;
            const std::size_t at = position < static_cast<std::int64_t>(content.size()) ? static_cast<std::size_t>(position)
                                                                                        : content.size();
            const std::size_t got = std::min(n, content.size() - at);
            if (got > 0) std::memcpy(buffer, content.data() + at, got);
            position += static_cast<std::int64_t>(got);
            return static_cast<ssize_t>(got);
        }
        const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(position));
        if (got > 0) {
            if (shared && position == 0 && got == status.st_size && got <= kSharedContentLimit) {
                shared->content.assign(buffer, static_cast<std::size_t>(got));
            }
            position += got;
        }
        return got;
    }
    // False when the file cannot be positioned there.
    bool seek(std::int64_t offset) {
        if (!positional()) return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == offset;
        if (offset < 0) return false;
        position = offset;
        return true;
    }

    // The descriptor as one that other holders may share from now on.
    std::shared_ptr<SharedDescriptor> share() {
        if (!shared && fd >= 0) shared = std::make_shared<SharedDescriptor>(fd);
        return shared;
    }

    void reset() {
        if (shared) {
            shared.reset();
        } else if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
        position = 0;
    }

    struct stat status {};

private:
    std::shared_ptr<SharedDescriptor> shared;
    int fd = -1;
    std::int64_t position = 0;
};

}  // namespace fileserver

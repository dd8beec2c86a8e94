#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace fileserver {

// An opened file or directory with the status read from it. Closed when it goes out of
// scope, that is once the reply that uses it has been written.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd_) : fd(fd_) {}
    OpenFile(OpenFile&& o) noexcept : status(o.status), fd(std::exchange(o.fd, -1)) {}
    OpenFile& operator=(OpenFile&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
            status = o.status;
        }
        return *this;
    }
    ~OpenFile() { reset(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int native() const { return fd; }
    bool isDirectory() const { return S_ISDIR(status.st_mode); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    struct stat status {};

private:
    int fd = -1;
};

}  // namespace fileserver

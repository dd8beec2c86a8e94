#pragma once

#include <sys/types.h>

#include "http/handler.h"

namespace fileserver {

// A file's identity: device and file number, the same under every name it can be opened by.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

// The static file handler: publishes the working directory, read-only. Every URL path names a
// file below it; directories are redirected to their slash form and listed unless they hold
// an index page; the file with identity `privateKey` is answered as if it did not exist.
class FileServer final : public http::Handler {
public:
    explicit FileServer(FileId privateKey_) : privateKey(privateKey_) {}
    asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

private:
    FileId privateKey;
};

}  // namespace fileserver

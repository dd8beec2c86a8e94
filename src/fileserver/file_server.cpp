#include "fileserver/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileserver/dir_listing.h"
#include "fileserver/file_reply.h"
#include "fileserver/open_file.h"
#include "fileserver/path.h"
#include "fileserver/preconditions.h"
#include "fileserver/turn_cache.h"
#include "http/error_reply.h"

namespace fileserver {
namespace {

constexpr std::string_view kIndexSuffix = "/index.html";

struct Failure {
    std::string_view message;
    int status;
};

constexpr Failure kNotFound{"404 page not found", 404};
constexpr Failure kForbidden{"403 Forbidden", 403};
constexpr Failure kInternal{"500 Internal Server Error", 500};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// stat(2) by name; a name holding a NUL byte cannot name a file.
int statByName(const std::string& name, struct stat& st) {
    if (name.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::stat(name.c_str(), &st);
}

// A failure to open that is neither "not found" nor "permission": walk the name's prefixes to
// tell a path through a regular file (404) from anything else (500).
Failure walkElements(const std::string& fsName) {
    std::size_t end = 0;
    while (end != std::string::npos) {
        end = fsName.find('/', end + 1);
        std::string prefix = fsName.substr(0, end);
        struct stat st {};
        if (statByName(prefix, st) != 0) return kInternal;
        if (!S_ISDIR(st.st_mode)) return kNotFound;
    }
    return kInternal;
}

Failure classifyOpenFailure(int errnum, const std::string& fsName) {
    if (errnum == ENOENT) return kNotFound;
    if (errnum == EACCES || errnum == EPERM) return kForbidden;
    return walkElements(fsName);
}

Failure classifyStatFailure(int errnum) {
    if (errnum == ENOENT) return kNotFound;
    if (errnum == EACCES || errnum == EPERM) return kForbidden;
    return kInternal;
}

// Opens a name below the working directory, following links, and reads its status from the
// opened file; a regular file this thread opened under the same name in this turn of its loop
// is shared instead. O_NONBLOCK keeps a FIFO from stalling the worker thread in open(2).
std::expected<OpenFile, Failure> openName(const std::string& fsName) {
    TurnFileCache& cache = TurnFileCache::thisThread();
    if (auto kept = cache.find(fsName)) return std::move(*kept);
    if (fsName.find('\0') != std::string::npos) return std::unexpected(classifyOpenFailure(EINVAL, fsName));
    int fd = ::open(fsName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(classifyOpenFailure(errno, fsName));
    OpenFile file(fd);
    if (::fstat(fd, &file.status) != 0) return std::unexpected(classifyStatFailure(errno));
    cache.keep(fsName, file);
    return file;
}

std::string fileSystemName(const std::string& cleaned) { return cleaned == "/" ? "." : cleaned.substr(1); }

asio::awaitable<void> redirect(http::ResponseWriter& w, const http::Request& r, const std::string& target) {
    std::string location = target;
    if (!r.url.rawQuery.empty()) location.append("?").append(r.url.rawQuery);
    w.header().set("Location", std::move(location));
    w.writeHeader(301);
    co_return;
}

}  // namespace

asio::awaitable<void> FileServer::serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = requestPath(r.url.path);
    if (endsWith(path, kIndexSuffix)) {
        const std::string target = "./";
        co_await redirect(w, r, target);
        co_return;
    }
    const std::string cleaned = cleanPath(path);
    auto opened = openName(fileSystemName(cleaned));
    if (!opened) {
        co_await http::plainError(w, opened.error().message, opened.error().status);
        co_return;
    }
    OpenFile file = std::move(*opened);
    auto isPrivateKey = [this](const OpenFile& f) {
        return f.status.st_dev == privateKey.device && f.status.st_ino == privateKey.inode;
    };
    if (isPrivateKey(file)) {
        co_await http::plainError(w, kNotFound.message, kNotFound.status);
        co_return;
    }

    const bool slash = !path.empty() && path.back() == '/';
    if (file.isDirectory() && !slash) {
        const std::string target = std::string(lastElement(path)) + "/";
        co_await redirect(w, r, target);
        co_return;
    }
    if (!file.isDirectory() && slash) {
        std::string_view trimmed = path;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        const std::string target = "../" + std::string(lastElement(trimmed));
        co_await redirect(w, r, target);
        co_return;
    }

    // The name of what is in hand: the content type comes from it, so an index page is typed
    // by its own name, not by its directory's.
    std::string served = cleaned;
    if (file.isDirectory()) {
        std::string index = (cleaned == "/" ? std::string() : cleaned) + std::string(kIndexSuffix);
        if (auto page = openName(fileSystemName(index)); page && !isPrivateKey(*page)) {
            file = std::move(*page);
            served = std::move(index);
        }
    }

    if (file.isDirectory()) {
        if (evalIfModifiedSince(r, file.status.st_mtim) == Condition::False) {
            sendNotModified(w);
            co_return;
        }
        setLastModified(w, file.status);
        co_await listDirectory(w, file);
        co_return;
    }
    const std::string baseName(lastElement(served));
    co_await serveFile(w, r, baseName, file);
}

}  // namespace fileserver

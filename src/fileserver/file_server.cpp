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

// What a request comes to, decided before anything is written: the decision holds its locals
// only while it runs, so the coroutine that carries it out keeps a small frame, one that
// Asio's per-thread frame cache can recycle from request to request.
struct Outcome {
    enum class Kind { Redirect, Failure, Listing, File };
    Kind kind = Kind::Failure;
    std::string text;   // the redirect's target, the failure's message or the file's base name
    int status = 0;
    OpenFile file;
};

Outcome failure(Failure f) { return {Outcome::Kind::Failure, std::string(f.message), f.status, OpenFile()}; }
Outcome redirection(std::string target) { return {Outcome::Kind::Redirect, std::move(target), 0, OpenFile()}; }

Outcome decide(const http::Request& r, const FileId& privateKey) {
    const std::string path = requestPath(r.url.path);
    if (endsWith(path, kIndexSuffix)) return redirection("./");
    const std::string cleaned = cleanPath(path);
    auto opened = openName(fileSystemName(cleaned));
    if (!opened) return failure(opened.error());
    OpenFile file = std::move(*opened);
    auto isPrivateKey = [&privateKey](const OpenFile& f) {
        return f.status.st_dev == privateKey.device && f.status.st_ino == privateKey.inode;
    };
    if (isPrivateKey(file)) return failure(kNotFound);

    const bool slash = !path.empty() && path.back() == '/';
    if (file.isDirectory() && !slash) return redirection(redirectTarget(std::string(lastElement(path)) + "/"));
    if (!file.isDirectory() && slash) {
        std::string_view trimmed = path;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        return redirection(redirectTarget("../" + std::string(lastElement(trimmed))));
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
    if (file.isDirectory()) return {Outcome::Kind::Listing, {}, 0, std::move(file)};
    return {Outcome::Kind::File, std::string(lastElement(served)), 0, std::move(file)};
}

}  // namespace

asio::awaitable<void> FileServer::serve(http::ResponseWriter& w, http::Request& r) {
    Outcome what = decide(r, privateKey);
    switch (what.kind) {
    case Outcome::Kind::Redirect:
        co_await redirect(w, r, what.text);
        break;
    case Outcome::Kind::Failure:
        co_await http::plainError(w, what.text, what.status);
        break;
    case Outcome::Kind::Listing:
        if (evalIfModifiedSince(r, what.file.status.st_mtim) == Condition::False) {
            sendNotModified(w);
            break;
        }
        setLastModified(w, what.file.status);
        co_await listDirectory(w, what.file);
        break;
    case Outcome::Kind::File:
        co_await serveFile(w, r, what.text, what.file);
        break;
    }
}

}  // namespace fileserver

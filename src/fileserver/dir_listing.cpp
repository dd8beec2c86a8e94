/*
 * Turns an open directory into an HTML page of links, one per entry. The whole directory is
 * collected by readEntries before anything is written, so a read failure can still become a 500
 * reply. The entries are then sorted and written one line at a time, each display name passing
 * through listingHref for the attribute and htmlEscape for the visible text. A write that reports
 * failure ends the page early.
 */
#include "fileserver/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "console.h"
#include "error.h"
#include "fileserver/path.h"
#include "http/error_reply.h"

namespace fileserver {
namespace {

struct Entry {
    std::string name;
    bool isDirectory = false;
};

bool unreserved(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
        return true;
    default:
        return false;
    }
}

// All entries but "." and "..", or the failure's description.
std::expected<std::vector<Entry>, std::string> readEntries(int fd) {
    // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
    // caller's stays open. Both share one read position, hence the rewind below: an earlier read
    // of the directory would otherwise hide entries.
    int copy = ::dup(fd);
    if (copy < 0) return std::unexpected("readdirent: " + systemMessage(errno));
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        int e = errno;
        ::close(copy);
        return std::unexpected("readdirent: " + systemMessage(e));
    }
    ::rewinddir(dir);
    std::vector<Entry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared before each
        // call tells them apart.
        errno = 0;
        dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0) {
                int e = errno;
                ::closedir(dir);
                return std::unexpected("readdirent: " + systemMessage(e));
            }
            break;
        }
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{std::string(name), false};
        if (d->d_type == DT_UNKNOWN) {
            // No type recorded: ask the entry itself, without following a link.
            struct stat st {};
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Saved first, because closedir may overwrite errno before the message is built.
                int e = errno;
                if (e == ENOENT) continue;   // vanished meanwhile
                ::closedir(dir);
                return std::unexpected("lstat " + entry.name + ": " + systemMessage(e));
            }
            entry.isDirectory = S_ISDIR(st.st_mode);
        } else {
            // A symbolic link counts as a non-directory even when it points to one, matching the
            // no-follow lookup above.
            entry.isDirectory = d->d_type == DT_DIR;
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

}  // namespace

std::string listingHref(std::string_view displayName) {
    if (displayName == "*") return "*";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(displayName.size());
    // Unsigned bytes keep the kHex index within 0 to 15 for non-ASCII names: 0xC3 gives "%C3",
    // where a negative char would index before the table.
    for (unsigned char c : displayName) {
        if (c == '&') {
            // A browser HTML-decodes the attribute before it resolves the URL: left bare, the
            // "&amp;" of a name would arrive as "&" and the link would name another file.
            out.append("&amp;");
        } else if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    // Without the prefix a browser would take the "a" of "a:b" for a URL scheme. The check works
    // on the encoded text because ":" and "/" pass through unencoded.
    if (readsAsScheme(out)) out.insert(0, "./");
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&#34;"); break;
        case '\'': out.append("&#39;"); break;
        default: out.push_back(c);
        }
    }
    return out;
}

asio::awaitable<void> listDirectory(http::ResponseWriter& w, const OpenFile& dir) {
    auto entries = readEntries(dir.native());
    if (!entries) {
        console::log("http: error reading directory: " + entries.error());
        co_await http::plainError(w, "Error reading directory", 500);
        co_return;
    }
    // readdir promises no order. Names compare bytewise and without the directory slash, so "B"
    // precedes "a", and directory "a" precedes "a.txt" although "a/" would follow it.
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    w.header().set("Content-Type", "text/html; charset=utf-8");
    // One write per line: the reply buffer's fill decides where chunks and frames end, as the
    // client sees them.
    if (!co_await w.write(std::string_view("<pre>\n"))) co_return;
    std::string line;
    for (const Entry& e : *entries) {
        std::string display = e.isDirectory ? e.name + "/" : e.name;
        line.assign("<a href=\"").append(listingHref(display)).append("\">").append(htmlEscape(display)).append("</a>\n");
        if (!co_await w.write(std::string_view(line))) co_return;
    }
    (void)co_await w.write(std::string_view("</pre>\n"));
}

}  // namespace fileserver

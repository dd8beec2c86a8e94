/*
 * Works on path text alone, without touching the file system: a request path is rooted and then
 * reduced to its kept elements, while redirect references are built separately and escaped on the
 * way out.
 */
#include "fileserver/path.h"

#include <vector>

namespace fileserver {

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t slash = path.find('/', i);
        // The last element may lack a slash; i then lands past the end and stops the loop.
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view element = path.substr(i, slash - i);
        i = slash + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(element);
    }
    std::string out;
    // The extra byte covers a path without a leading slash: "a/b" grows to "/a/b".
    out.reserve(path.size() + 1);
    for (std::string_view element : kept) out.append("/").append(element);
    if (out.empty()) out = "/";
    return out;
}

std::string requestPath(std::string_view urlPath) {
    if (urlPath.empty() || urlPath.front() != '/') return "/" + std::string(urlPath);
    return std::string(urlPath);
}

std::string_view lastElement(std::string_view path) {
    // A trailing slash yields an empty view, so callers strip it first when they need the name.
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool readsAsScheme(std::string_view reference) {
    const std::size_t colon = reference.find(':');
    // Without a slash, find gives npos, the largest value, so "a:b" counts but "a/b:c" does not.
    return colon != std::string_view::npos && colon < reference.find('/');
}

std::string redirectTarget(std::string_view relative) {
    std::string out = readsAsScheme(relative) ? "./" : "";
    out.reserve(out.size() + relative.size());
    for (char c : relative) {
        switch (c) {
        case '%': out.append("%25"); break;
        case '?': out.append("%3F"); break;
        case '#': out.append("%23"); break;
        case '\\': out.append("%5C"); break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace fileserver

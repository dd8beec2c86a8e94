#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "fileserver/open_file.h"
#include "http/response_writer.h"

namespace fileserver {

// Extension (with its leading dot) to media type, from the built-in entries and the platform's
// type-mapping files. Building reads the files once; the table never changes afterwards, so
// const lookups from many threads need no lock.
class ExtensionTable {
public:
    // Stores the built-in entries, then reads the first of `globFiles` (shared MIME-info
    // "globs2" format) that opens and stops there. Only when none opens, reads every one of
    // `typeFiles` (mime.types format) that opens, in order. Files that do not open are skipped
    // silently; lines that do not fit the format and entries whose media type does not parse
    // are dropped. Reading a file stops at a read failure or at a line of 64 KiB or more; the
    // entries stored before that stay.
    ExtensionTable(std::vector<std::string> globFiles, std::vector<std::string> typeFiles);

    // The media type for `ext` (".html"), or empty text when the extension is unknown. An exact
    // match wins; otherwise the lower-cased extension is tried against the lower-cased keys.
    // The view lives as long as the table.
    std::string_view typeForExtension(std::string_view ext) const;

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

    void readGlobFile(int fd);
    void readTypeFile(int fd);
    void store(std::string_view ext, std::string_view mediaType);

    Map exact;
    Map folded;
};

// Lookup in the process-wide table, which is built from the platform's files on the first call
// (concurrent first callers wait for that build) and read-only from then on.
std::string_view typeForExtension(std::string_view ext);

// The extension of a file name: from the last "." of its base name to the end (".gz" for
// "a.tar.gz", ".profile" for ".profile", "." for "a."), empty when there is no ".". The view
// points into `name`.
std::string_view extensionOf(std::string_view name);

// Chooses and sets the reply's Content-Type for the opened file `file`, which is at its start
// and named `baseName`. A Content-Type already in the header map, even one without a value, is
// kept and its first value returned. Otherwise the extension decides; when it is unknown, up to
// 512 bytes are read from the file and sniffed (a failed read only shortens them), and the
// file is put back at its start. A regular file is read at its own position, leaving the
// descriptor, which other replies may share, as it is. Returns the chosen type, or nullopt
// once it has sent a 500 plain-text error reply because the file could not be put back. `w`,
// `baseName`, `file` and `table` must outlive the returned task.
asio::awaitable<std::optional<std::string>> contentTypeStep(http::ResponseWriter& w,
                                                            std::string_view baseName, OpenFile& file,
                                                            const ExtensionTable& table);
// The same with the process-wide table, which is built only when an extension is looked up.
asio::awaitable<std::optional<std::string>> contentTypeStep(http::ResponseWriter& w,
                                                            std::string_view baseName, OpenFile& file);

}  // namespace fileserver

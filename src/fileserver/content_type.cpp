#include "fileserver/content_type.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "fileserver/open_file.h"
#include "http/body_sniff.h"
#include "http/error_reply.h"

namespace fileserver {
namespace {

constexpr std::pair<std::string_view, std::string_view> kBuiltInTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr std::string_view kGlobFiles[] = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
constexpr std::string_view kTypeFiles[] = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};

constexpr std::string_view kSeekFailed = "seeker can't seek";

// Lines of this length or more end the reading of their file; it also bounds the memory a
// file without line feeds (a device, a binary) can take.
constexpr std::size_t kMaxLine = 64 * 1024;

// O_NONBLOCK: a FIFO in place of a mapping file must not hang the first request that looks a
// type up; it reads as empty instead. Regular files ignore the flag.
OpenFile openMappingFile(const std::string& path) {
    return OpenFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// Calls onLine with each line of the file, without its LF and a CR just before that LF. A last
// line without LF counts too. Stops at a read failure or at a line of kMaxLine bytes or more.
template <typename OnLine>
void forEachLine(int fd, OnLine onLine) {
    std::string line;
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const std::size_t lf = rest.find('\n');
            line.append(rest.substr(0, lf));
            if (lf == std::string_view::npos) {
                // Even with a CR to drop, this line is already too long.
                if (line.size() > kMaxLine) return;
                break;
            }
            rest.remove_prefix(lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() >= kMaxLine) return;
            onLine(std::string_view(line));
            line.clear();
        }
    }
    if (!line.empty() && line.size() < kMaxLine) onLine(std::string_view(line));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !isSpace(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

char32_t lowerRune(char32_t c) {
    // The C library's Unicode case tables; without that locale only ASCII letters fold.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

// Decodes one UTF-8 sequence at the front of `s`; 0 when it is not valid UTF-8.
std::size_t decodeRune(std::string_view s, char32_t& rune) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t length = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        rune = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        rune = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        rune = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        rune = rune << 6 | (b & 0x3F);
    }
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return length;
}

void encodeRune(char32_t r, std::string& out) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | r >> 6));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | r >> 12));
        out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | r >> 18));
        out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

// Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8 are kept as they are.
std::string foldCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        char32_t rune = 0;
        const std::size_t length = static_cast<unsigned char>(s[0]) < 0x80 ? 0 : decodeRune(s, rune);
        if (length == 0) {
            out.push_back(asciiLower(s[0]));
            s.remove_prefix(1);
            continue;
        }
        encodeRune(lowerRune(rune), out);
        s.remove_prefix(length);
    }
    return out;
}

// RFC 2045 section 5.1: any printable ASCII character except the tspecials.
bool isMimeTokenChar(char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

struct MediaType {
    std::string_view type;
    std::string_view subtype;   // empty when the text has no "/"
    std::vector<std::pair<std::string, std::string>> parameters;   // names lower-cased
};

class MediaTypeParser {
public:
    explicit MediaTypeParser(std::string_view text_) : text(text_) {}

    // type ["/" subtype] *(";" name "=" value), with spaces and tabs allowed around each ";"
    // and at either end; a value is a token or a quoted string. Repeated parameter names fail.
    std::optional<MediaType> parse() {
        MediaType m;
        skipBlanks();
        m.type = token();
        if (m.type.empty()) return std::nullopt;
        if (consume('/')) {
            m.subtype = token();
            if (m.subtype.empty()) return std::nullopt;
        }
        skipBlanks();
        while (consume(';')) {
            skipBlanks();
            std::string name = asciiLower(token());
            if (name.empty() || !consume('=')) return std::nullopt;
            std::optional<std::string> value = parameterValue();
            if (!value) return std::nullopt;
            for (const auto& p : m.parameters) {
                if (p.first == name) return std::nullopt;
            }
            m.parameters.emplace_back(std::move(name), std::move(*value));
            skipBlanks();
        }
        if (at != text.size()) return std::nullopt;
        return m;
    }

private:
    void skipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    bool consume(char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    std::string_view token() {
        const std::size_t start = at;
        while (at < text.size() && isMimeTokenChar(text[at])) ++at;
        return text.substr(start, at - start);
    }
    std::optional<std::string> parameterValue() {
        if (!consume('"')) {
            std::string_view t = token();
            if (t.empty()) return std::nullopt;
            return std::string(t);
        }
        std::string value;
        while (at < text.size()) {
            char c = text[at++];
            if (c == '"') return value;
            if (c == '\\') {
                if (at >= text.size()) return std::nullopt;
                c = text[at++];
            } else if (c == '\r' || c == '\n') {
                return std::nullopt;
            }
            value.push_back(c);
        }
        return std::nullopt;   // no closing quote
    }

    std::string_view text;
    std::size_t at = 0;
};

void appendValue(std::string& out, std::string_view value) {
    const bool token = !value.empty() && std::all_of(value.begin(), value.end(), isMimeTokenChar);
    if (token) {
        out += value;
        return;
    }
    out.push_back('"');
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// A text type without a charset says UTF-8 explicitly, written in one canonical form.
std::string withUtf8Charset(MediaType m) {
    m.parameters.emplace_back("charset", "utf-8");
    std::sort(m.parameters.begin(), m.parameters.end());
    std::string out = asciiLower(m.type);
    if (!m.subtype.empty()) {
        out.push_back('/');
        out += asciiLower(m.subtype);
    }
    for (const auto& [name, value] : m.parameters) {
        out += "; ";
        out += name;
        out.push_back('=');
        appendValue(out, value);
    }
    return out;
}

std::string_view sniffFile(OpenFile& file) {
    std::array<char, http::kSniffLength> buffer;
    std::size_t filled = 0;
    // A read failure only shortens what is sniffed.
    while (filled < buffer.size()) {
        const ssize_t n = file.read(buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return http::sniffContentType(std::string_view(buffer.data(), filled));
}

const ExtensionTable& processTable() {
    static std::once_flag built;
    // Never destroyed: worker threads may still look types up while the process exits.
    static const ExtensionTable* table = nullptr;
    std::call_once(built, [] {
        table = new ExtensionTable(std::vector<std::string>(std::begin(kGlobFiles), std::end(kGlobFiles)),
                                   std::vector<std::string>(std::begin(kTypeFiles), std::end(kTypeFiles)));
    });
    return *table;
}

// `table` null means the process-wide one, so that it is built only when a lookup needs it.
asio::awaitable<std::optional<std::string>> chooseContentType(http::ResponseWriter& w,
                                                              std::string_view baseName, OpenFile& file,
                                                              const ExtensionTable* table) {
    if (const http::Header::Values* existing = w.header().values("Content-Type")) {
        co_return existing->empty() ? std::string() : existing->front();
    }
    const std::string_view ext = extensionOf(baseName);
    std::string type(table != nullptr ? table->typeForExtension(ext) : typeForExtension(ext));
    if (type.empty()) {
        type = sniffFile(file);
        if (!file.seek(0)) {
            co_await http::plainError(w, kSeekFailed, 500);
            co_return std::nullopt;
        }
    }
    w.header().set("Content-Type", type);
    co_return type;
}

}  // namespace

ExtensionTable::ExtensionTable(std::vector<std::string> globFiles, std::vector<std::string> typeFiles) {
    for (const auto& [ext, mediaType] : kBuiltInTypes) store(ext, mediaType);

    for (const std::string& path : globFiles) {
        OpenFile file = openMappingFile(path);
        if (file.native() < 0) continue;
        // The first glob file that opens is the whole platform mapping; nothing else is read.
        readGlobFile(file.native());
        return;
    }
    for (const std::string& path : typeFiles) {
        OpenFile file = openMappingFile(path);
        if (file.native() >= 0) readTypeFile(file.native());
    }
}

// Lines are weight:type:pattern[:flags...]. Only "*suffix" patterns map to extensions.
void ExtensionTable::readGlobFile(int fd) {
    forEachLine(fd, [this](std::string_view line) {
        const std::vector<std::string_view> parts = split(line, ':');
        if (parts.size() < 3 || parts[0].empty() || parts[0].front() == '#') return;
        const std::string_view pattern = parts[2];
        if (pattern.size() < 2 || pattern.front() != '*') return;
        const std::string_view ext = pattern.substr(1);
        // The file lists the heaviest glob first, and built-in entries are never replaced.
        if (exact.contains(ext)) return;
        store(ext, parts[1]);
    });
}

// Lines are "type ext ext ...", the extensions without their dot; "#" starts a comment.
void ExtensionTable::readTypeFile(int fd) {
    forEachLine(fd, [this](std::string_view line) {
        const std::vector<std::string_view> parts = fields(line);
        if (parts.size() < 2 || parts[0].front() == '#') return;
        for (std::size_t i = 1; i < parts.size() && parts[i].front() != '#'; ++i) {
            std::string ext = ".";
            ext += parts[i];
            store(ext, parts[0]);
        }
    });
}

void ExtensionTable::store(std::string_view ext, std::string_view mediaType) {
    std::optional<MediaType> parsed = MediaTypeParser(mediaType).parse();
    if (!parsed) return;
    const bool hasCharset = std::any_of(parsed->parameters.begin(), parsed->parameters.end(),
                                        [](const auto& p) { return p.first == "charset"; });
    std::string value = mediaType.starts_with("text/") && !hasCharset ? withUtf8Charset(std::move(*parsed))
                                                                      : std::string(mediaType);
    folded.insert_or_assign(foldCase(ext), value);
    exact.insert_or_assign(std::string(ext), std::move(value));
}

std::string_view ExtensionTable::typeForExtension(std::string_view ext) const {
    if (auto it = exact.find(ext); it != exact.end()) return it->second;
    if (auto it = folded.find(foldCase(ext)); it != folded.end()) return it->second;
    return {};
}

std::string_view typeForExtension(std::string_view ext) { return processTable().typeForExtension(ext); }

std::string_view extensionOf(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

asio::awaitable<std::optional<std::string>> contentTypeStep(http::ResponseWriter& w,
                                                            std::string_view baseName, OpenFile& file,
                                                            const ExtensionTable& table) {
    return chooseContentType(w, baseName, file, &table);
}

asio::awaitable<std::optional<std::string>> contentTypeStep(http::ResponseWriter& w,
                                                            std::string_view baseName, OpenFile& file) {
    return chooseContentType(w, baseName, file, nullptr);
}

}  // namespace fileserver

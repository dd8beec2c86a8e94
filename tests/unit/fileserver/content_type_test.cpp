/*
 * Checks how a file reply finds its Content-Type. The first tests build extension tables from
 * small glob and type files in a temporary directory and look extensions up in them. The later
 * ones run the coroutine step, which keeps a header that is already set, else uses the table's
 * type, else sniffs the file's first bytes, and a recording writer shows the header or error reply
 * that results. Pipes serve as files that can't seek and lose what is read from them, so content
 * found intact afterwards proves that nothing was read.
 */
#include "fileserver/content_type.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "recording_writer.h"

namespace {

using namespace std::string_literals;
using fileserver::ExtensionTable;
using fileserver::test::RecordingWriter;

// Owns a fresh directory for one test and removes it with its contents when the test's scope ends,
// also when an ASSERT returns early. Copying is deleted because two owners would both remove the
// same directory.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and
        // it names the real directory only after the call has succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "canopy-ctype-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
    }
    ~TempDir() {
        // With an error_code, remove_all reports a file system error there instead of throwing; an
        // exception leaving a destructor would normally end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `content` byte for byte to a new file and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string path = (root / name).string();
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Only joins the names and creates nothing, so tests also use it for files that must be
    // missing.
    std::string path(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

struct LookupCase {
    std::string_view name;
    std::string_view ext;
    std::string_view want;   // empty: unknown
};

// Uses EXPECT, so a wrong entry doesn't hide the ones after it; the trace names the case that
// failed.
void expectLookups(const ExtensionTable& table, const LookupCase* begin, const LookupCase* end) {
    for (const LookupCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(table.typeForExtension(c->ext), c->want);
    }
}

// A type-file line of exactly `length` bytes: `head`, a filler field, then `lastField`.
std::string lineOfLength(const std::string& head, const std::string& lastField, std::size_t length) {
    // The 2 counts the two spaces. For "application/x-crlf" (18 bytes), "crlfend" (7) and a length
    // of 65535, the filler is 65508 bytes. The filler reads as one more extension, so the line
    // stays well formed. `length` must be at least the two fields plus 2, or the unsigned
    // subtraction wraps.
    return head + " " + std::string(length - head.size() - lastField.size() - 2, 'p') + " " + lastField;
}

TEST(ExtensionTable, BuiltInEntriesWithoutPlatformFiles) {
    TempDir dir;
    // The first list names glob files and the second type files. Neither path exists in the fresh
    // directory, so the lookups see the built-in entries alone, whatever type files the host has.
    const ExtensionTable table({dir.path("globs2")}, {dir.path("mime.types")});
    const LookupCase cases[] = {
        {"html", ".html", "text/html; charset=utf-8"},
        {"htm", ".htm", "text/html; charset=utf-8"},
        {"upper case through the folded map", ".JPG", "image/jpeg"},
        {"mixed case", ".Svg", "image/svg+xml"},
        {"javascript module", ".mjs", "text/javascript; charset=utf-8"},
        {"wasm", ".wasm", "application/wasm"},
        {"unknown", ".foo", ""},
        {"without the dot", "html", ""},
        {"lone dot", ".", ""},
        {"empty", "", ""},
    };
    expectLookups(table, std::begin(cases), std::end(cases));
}

// Glob files are tried in order and the first that opens is the last one read; type files are read
// only when no glob file opened. Opening is what counts, not finding entries: the empty file still
// shuts out both the next glob file and the type files, which leaves the built-in entries.
TEST(ExtensionTable, FirstGlobFileThatOpensEndsBuilding) {
    TempDir dir;
    const std::string second = dir.write("second.globs2", "50:text/x-second:*.second\n");
    const std::string third = dir.write("third.globs2", "50:text/x-third:*.third\n");
    const std::string types = dir.write("mime.types", "text/x-typed typed\n");
    const std::string empty = dir.write("empty.globs2", "");

    {
        SCOPED_TRACE("a missing glob file lets the next one be tried");
        const ExtensionTable table({dir.path("missing"), second, third}, {types});
        const LookupCase cases[] = {
            {"read", ".second", "text/x-second; charset=utf-8"},
            {"later glob file", ".third", ""},
            {"type file", ".typed", ""},
        };
        expectLookups(table, std::begin(cases), std::end(cases));
    }
    {
        SCOPED_TRACE("an empty glob file still counts");
        const ExtensionTable table({empty, second}, {types});
        const LookupCase cases[] = {
            {"later glob file", ".second", ""},
            {"type file", ".typed", ""},
            {"built-in", ".png", "image/png"},
        };
        expectLookups(table, std::begin(cases), std::end(cases));
    }
    {
        SCOPED_TRACE("no glob file: the type files are read");
        const ExtensionTable table({dir.path("missing")}, {types});
        EXPECT_EQ(table.typeForExtension(".typed"), "text/x-typed; charset=utf-8");
    }
}

TEST(ExtensionTable, GlobFileLines) {
    TempDir dir;
    // A line is weight:type:pattern, and the key is what follows a leading star, so *.tar.zz is
    // stored as .tar.zz and *nodot as nodot. The first line for a key wins, and a built-in entry
    // wins over the file. The line with "text/plain extra" has no valid type and is dropped
    // without claiming .bad, so the line after it can.
    const std::string globs = dir.write("globs2",
                                        "# comment line\n"
                                        "50:text/x-weird:*.html\n"
                                        "#50:text/x-hidden:*.hidden\n"
                                        ":text/x-noweight:*.noweight\n"
                                        "50:text/x-short\n"
                                        "50:text/x-star:*\n"
                                        "50:text/x-make:Makefile\n"
                                        "50:text/x-mid:a*.mid\n"
                                        "\n"
                                        "80:application/x-first:*.dup\n"
                                        "50:application/x-second:*.dup\n"
                                        "50:application/x-flags:*.flags:cs:more\n"
                                        "50:image/x-upper:*.C\n"
                                        "40:image/x-lower:*.c\n"
                                        "50:image/x-up:*.Up\n"
                                        "50:application/x-multi:*.tar.zz\n"
                                        "50:application/x-nodot:*nodot\n"
                                        "50:text/x-cr:*.cr\r\n"
                                        "50:text/plain extra:*.bad\n"
                                        "50:application/x-later:*.bad\n"
                                        "50:text/plain:*.txt\n"
                                        "50:font/last:*.last");
    const ExtensionTable table({globs}, {});
    // An extension with an exact entry gets that entry, otherwise the one that matches with case
    // ignored: .UP was not stored, but it finds the type of .Up. That is why .C and .c can hold
    // different types at the same time.
    const LookupCase cases[] = {
        {"built-in never replaced", ".html", "text/html; charset=utf-8"},
        {"commented out", ".hidden", ""},
        {"empty weight", ".noweight", ""},
        {"pattern of one character", "", ""},
        {"pattern without star", "Makefile", ""},
        {"pattern without star, first byte cut", "akefile", ""},
        {"star not first", ".mid", ""},
        {"first line for an extension wins", ".dup", "application/x-first"},
        {"fields after the pattern", ".flags", "application/x-flags"},
        {"upper-case key", ".C", "image/x-upper"},
        {"lower-case key replaced the folded entry", ".c", "image/x-lower"},
        {"exact key as stored", ".Up", "image/x-up"},
        {"folded lower", ".up", "image/x-up"},
        {"folded upper", ".UP", "image/x-up"},
        {"whole suffix is the key", ".tar.zz", "application/x-multi"},
        {"suffix without dot", "nodot", "application/x-nodot"},
        {"cr before lf dropped", ".cr", "text/x-cr; charset=utf-8"},
        {"unparsable type dropped, next line stored", ".bad", "application/x-later"},
        {"text type gets a charset", ".txt", "text/plain; charset=utf-8"},
        {"last line without lf", ".last", "font/last"},
    };
    expectLookups(table, std::begin(cases), std::end(cases));
}

TEST(ExtensionTable, FoldsNonAsciiLetters) {
    // Created only to learn whether the host has the locale, then freed; the table below isn't
    // given it. Without the locale the test is skipped, not failed.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no C.UTF-8 locale on this host";
    ::freelocale(utf8);

    TempDir dir;
    // In UTF-8 the bytes C3 84 are the capital letter with the umlaut and C3 A4 the small one, so
    // the lookups that succeed differ from the stored key in case alone. In the last case C3 is
    // followed by a plain "p", which is not valid UTF-8, and nothing matches.
    const std::string globs = dir.write("globs2", "50:application/x-apple:*.\xC3\x84pfel\n");
    const ExtensionTable table({globs}, {});
    const LookupCase cases[] = {
        {"exact", ".\xC3\x84pfel", "application/x-apple"},
        {"lower-case umlaut", ".\xC3\xA4pfel", "application/x-apple"},
        {"upper-case ascii", ".\xC3\xA4PFEL", "application/x-apple"},
        {"invalid utf-8 kept", ".\xC3pfel", ""},
    };
    expectLookups(table, std::begin(cases), std::end(cases));
}

TEST(ExtensionTable, MediaTypeParsing) {
    struct Case {
        std::string_view name;
        std::string type;
        std::string_view want;   // empty: the entry is dropped
    };
    // A type that starts with lower-case "text/" and has no charset is rewritten: names go to
    // lower case, charset=utf-8 is added and the parameters are sorted by name, so "text/x-a;
    // z=1;B=2" becomes "text/x-a; b=2; charset=utf-8; z=1". Types with a charset and types outside
    // "text/" are kept as written, capitals included. From the empty type on, the cases are
    // malformed, and their entries are dropped.
    const Case cases[] = {
        {"plain type", "application/json", "application/json"},
        {"text type", "text/x-foo", "text/x-foo; charset=utf-8"},
        {"text type lower-cased", "text/X-Foo", "text/x-foo; charset=utf-8"},
        {"charset kept", "text/plain;charset=latin1", "text/plain;charset=latin1"},
        {"charset in any case", "text/plain; CHARSET=latin1", "text/plain; CHARSET=latin1"},
        {"parameters sorted and lower-cased", "text/x-a; z=1;B=2", "text/x-a; b=2; charset=utf-8; z=1"},
        {"quoted value stays quoted", "text/x-q; title=\"a b\"", "text/x-q; charset=utf-8; title=\"a b\""},
        {"quoted token unquoted", "text/x-q; v=\"tok\"", "text/x-q; charset=utf-8; v=tok"},
        {"empty quoted value", "text/x-q; v=\"\"", "text/x-q; charset=utf-8; v=\"\""},
        {"escaped quote", "text/x-q; v=\"a\\\"b\"", "text/x-q; charset=utf-8; v=\"a\\\"b\""},
        {"prefix is case-sensitive", "TEXT/Plain", "TEXT/Plain"},
        {"no subtype", "application", "application"},
        {"text without subtype", "text", "text"},
        {"parameters of other types kept as written", "image/svg+xml;A=b", "image/svg+xml;A=b"},
        {"braces are token characters", "application/x-{curly}", "application/x-{curly}"},
        {"empty", "", ""},
        {"empty subtype", "text/", ""},
        {"empty type", "/plain", ""},
        {"two slashes", "a/b/c", ""},
        {"space inside", "text/pl ain", ""},
        {"separator inside", "text/pl@in", ""},
        {"non-ascii", "text/pl\xC3\xA4in", ""},
        {"control character", "text/pl\x01in", ""},
        {"trailing semicolon", "text/plain;", ""},
        {"parameter without value", "text/plain; charset", ""},
        {"parameter without name", "text/plain; =x", ""},
        {"empty value", "text/plain; a=", ""},
        {"unclosed quote", "text/plain; a=\"open", ""},
        {"repeated parameter", "text/plain; a=1; A=2", ""},
        {"junk after value", "text/plain; a=b c", ""},
    };
    TempDir dir;
    std::string globs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case gets an extension of its own, .t0, .t1 and so on, so one glob file holds them
        // all and a dropped entry can't be hidden by another case's. A type in the table must not
        // contain a colon, which would end the field early.
        globs += "50:" + cases[i].type + ":*.t" + std::to_string(i) + "\n";
    }
    const ExtensionTable table({dir.write("globs2", globs)}, {});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(table.typeForExtension(".t" + std::to_string(i)), cases[i].want);
    }
}

TEST(ExtensionTable, TypeFilesReplaceEarlierEntries) {
    TempDir dir;
    // Here a later line replaces an earlier one, the reverse of glob files, and built-in entries
    // are replaced too. The extension "old" goes from x-old to x-new within this file and to
    // x-newer in the second. A field that begins with # ends its line, so b2 and b3 get no entry
    // while b1 does.
    const std::string first = dir.write("first.types",
                                        "# comment line\n"
                                        "text/x-foo foo\n"
                                        "application/xhtml+xml html\n"
                                        "application/x-many a1  a2\ta3   # trailing comment\n"
                                        "application/x-hash b1 #b2 b3\n"
                                        "application/x-alone\n"
                                        "#application/x-commented c1\n"
                                        "\n"
                                        "   \n"
                                        "application/x-old old\n"
                                        "application/x-new old\n"
                                        "image/x-ucase JPG\n"
                                        "bad@type bad\n"
                                        "font/x-final final");
    // The CR before the line feed must not become part of the last field, or the key would be
    // ".old" plus a CR and .old would keep the first file's type.
    const std::string second = dir.write("second.types", "application/x-newer old\r\n");
    // The missing type file between the two is passed over; unlike with glob files, one that opens
    // doesn't stop the rest from being read.
    const ExtensionTable table({dir.path("missing.globs2")}, {first, dir.path("missing.types"), second});
    // The JPG line adds the exact key .JPG and replaces the entry used when case is ignored. So
    // .Jpg, which has no exact entry, changes to image/x-ucase, while .jpg still finds its
    // built-in exact entry.
    const LookupCase cases[] = {
        {"text type gets a charset", ".foo", "text/x-foo; charset=utf-8"},
        {"built-in replaced", ".html", "application/xhtml+xml"},
        {"built-in replaced in the folded map too", ".HTML", "application/xhtml+xml"},
        {"several extensions", ".a1", "application/x-many"},
        {"tab separated", ".a3", "application/x-many"},
        {"before the comment", ".b1", "application/x-hash"},
        {"comment field ends the line", ".b2", ""},
        {"after the comment", ".b3", ""},
        {"commented-out line", ".c1", ""},
        {"later file replaces", ".old", "application/x-newer"},
        {"exact built-in entry stays", ".jpg", "image/jpeg"},
        {"new exact key", ".JPG", "image/x-ucase"},
        {"folded entry replaced", ".Jpg", "image/x-ucase"},
        {"unparsable type dropped", ".bad", ""},
        {"last line without lf", ".final", "font/x-final"},
    };
    expectLookups(table, std::begin(cases), std::end(cases));
}

TEST(ExtensionTable, LongLines) {
    TempDir dir;
    // 65,535 bytes is the longest line read whole, with or without a CR before its LF.
    const std::string fits = dir.write("fits.types",
                                       lineOfLength("application/x-crlf", "crlfend", 65535) + "\r\n" +
                                           lineOfLength("application/x-lf", "lfend", 65535) + "\n" +
                                           "application/x-next next\n");
    // The middle line is 65,536 bytes, one more than can be read whole. Reading of this file stops
    // there: the entry before it stays, and the one after it is never reached.
    const std::string tooLong = dir.write("long.types",
                                          "application/x-before before\n" +
                                              lineOfLength("application/x-long", "longend", 65536) + "\n" +
                                              "application/x-after after\n");
    const std::string later = dir.write("later.types", "application/x-later later\n");
    // With no line feed at all, the 200,000 bytes form one line that is too long, so the file
    // yields nothing.
    const std::string noLineFeed = dir.write("nolf.types", std::string(200000, 'x'));
    // The order matters: the good file comes last, after both files that are cut short, to show
    // that giving up on one file doesn't give up on the list.
    const ExtensionTable table({}, {fits, tooLong, noLineFeed, later});
    const LookupCase cases[] = {
        {"longest line with crlf", ".crlfend", "application/x-crlf"},
        {"longest line with lf", ".lfend", "application/x-lf"},
        {"line after the longest", ".next", "application/x-next"},
        {"line before a 64 KiB line", ".before", "application/x-before"},
        {"64 KiB line", ".longend", ""},
        {"rest of that file ignored", ".after", ""},
        {"later files still read", ".later", "application/x-later"},
    };
    expectLookups(table, std::begin(cases), std::end(cases));

    // The type alone exceeds the longest line, so the glob file is cut off at its second line. It
    // did open, though, so it still counts as the glob file, and the type files stay unread.
    const std::string longType = "text/x-" + std::string(65536, 'g');
    const std::string longGlob =
        dir.write("globs2", "50:text/x-one:*.one\n50:" + longType + ":*.two\n50:text/x-three:*.three\n");
    const ExtensionTable globTable({longGlob}, {later});
    const LookupCase globCases[] = {
        {"glob line before", ".one", "text/x-one; charset=utf-8"},
        {"glob line after", ".three", ""},
        {"type files stay unread", ".later", ""},
    };
    expectLookups(globTable, std::begin(globCases), std::end(globCases));
}

TEST(ProcessExtensionTable, ConcurrentFirstCallsSeeOneTable) {
    std::vector<std::string_view> results(8);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all the
        // threads, and the results are complete before the loop below reads them.
        std::vector<std::jthread> threads;
        // Each thread writes its own element of a vector that is no longer resized, so the
        // references stay valid and the writes need no lock.
        for (auto& r : results) threads.emplace_back([&r] { r = fileserver::typeForExtension(".html"); });
    }
    for (std::string_view r : results) {
        EXPECT_EQ(r, "text/html; charset=utf-8");
        // Equal data pointers mean that the calls returned views of one stored string; separate
        // tables would give equal text at different addresses.
        EXPECT_EQ(r.data(), results.front().data());
    }
}

TEST(ExtensionOf, LastDotOfTheBaseName) {
    struct Case {
        std::string_view name, want;
    };
    // The extension runs from the last dot after the last slash to the end, dot included. So
    // .profile is all extension, "a." gives a lone dot, and the dot in dir.d/file doesn't count
    // because it stands before the slash.
    const Case cases[] = {
        {"a.tar.gz", ".gz"}, {".profile", ".profile"}, {"a.", "."},       {"README", ""},
        {"", ""},            {"dir.d/file", ""},       {"dir/x.TXT", ".TXT"}, {"...", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileserver::extensionOf(c.name), c.want);
    }
}

// Runs one coroutine to its end on a loop of its own and returns its result, so tests can call a
// step like a plain function.
template <typename Task>
std::optional<std::string> run(Task task) {
    asio::io_context io;
    std::optional<std::string> result;
    // Tells a step that finished without a value from one whose handler was never called, since
    // `result` is empty in both cases.
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::optional<std::string> r) {
        // Thrown from inside the handler, the exception leaves io.run() and reaches the test, so a
        // step that throws fails it.
        if (e) std::rethrow_exception(e);
        result = std::move(r);
        done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    return result;
}

// An opened file as the file handler has it, with its status read from the descriptor.
fileserver::OpenFile opened(int fd) {
    fileserver::OpenFile file(fd);
    // A descriptor below zero, from a failed open, skips fstat and is passed on, so that the
    // test's own ASSERT_GE reports it.
    if (fd >= 0 && ::fstat(fd, &file.status) != 0) throw std::runtime_error("fstat failed");
    return file;
}

// A pipe holding `content`, write end closed: reading it consumes bytes, and it cannot seek.
fileserver::OpenFile pipeWith(const std::string& content) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    // Nobody reads yet, so the content has to fit into the pipe's buffer or this write would block
    // forever. The strings used here are a few bytes long.
    if (::write(ends[1], content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("write to pipe failed");
    }
    ::close(ends[1]);
    return opened(ends[0]);
}

std::string drain(int fd) {
    // Returns what is left to read, so bytes taken earlier would be missing from it. It stops at
    // end of file or on an error; a pipe's write end has to be closed by then, as pipeWith does,
    // or the last read would block.
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(ContentTypeStep, ChoosesByExtensionThenContent) {
    struct Case {
        std::string_view name;
        std::string fileName;
        std::string content;
        std::string_view want;
    };
    // The s suffix keeps zero bytes, at which a plain literal converted to std::string would stop.
    // Content decides only when the extension is unknown, and only its start is looked at: the
    // \x01 after 600 letters lies beyond the 512 bytes that are sniffed, so the file counts as
    // text, while 600 such bytes from the start count as binary.
    const Case cases[] = {
        {"known extension, content not consulted", "index.html", "\x00\x01\x02"s, "text/html; charset=utf-8"},
        {"folded extension", "PHOTO.JPG", "not a jpeg", "image/jpeg"},
        {"only the last extension counts", "archive.tar.gz", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"no extension", "README", "hello\n", "text/plain; charset=utf-8"},
        {"empty file", "empty.unknown", "", "text/plain; charset=utf-8"},
        {"html after white space", "page.unknown", "  <html>", "text/html; charset=utf-8"},
        {"tag followed by a letter", "page.unknown", "  <htmlx>", "text/plain; charset=utf-8"},
        {"bare byte-order mark", "two.unknown", "\xFE\xFF", "text/plain; charset=utf-8"},
        {"name ending in a dot", "doc.", "%PDF-1.4\n", "application/pdf"},
        {"binary byte past 512", "big.unknown", std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},
        {"binary", "blob.unknown", std::string(600, '\x01'), "application/octet-stream"},
    };
    TempDir dir;
    // .tar.gz is known and .gz is not: a lookup by the whole suffix would be a fault.
    const ExtensionTable table({dir.write("globs2", "50:application/x-tar-gz:*.tar.gz\n")}, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases share the name page.unknown. The second write truncates the file left by the
        // first, which has been checked by then.
        const std::string path = dir.write(c.fileName, c.content);
        fileserver::OpenFile file = opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(file.native(), 0);
        RecordingWriter w;
        // The type is handed over twice, as the return value and as a header field, and both must
        // agree.
        EXPECT_EQ(run(fileserver::contentTypeStep(w, c.fileName, file, table)), std::string(c.want));
        const std::string* sent = w.fields.get("Content-Type");
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(*sent, c.want);
        // The step only sets a field and doesn't begin the reply, so on success no status has been
        // recorded.
        EXPECT_EQ(w.status, 0);
        // Sniffed at the file's own position: the descriptor, which other replies may share,
        // has not moved, and the body is read from its first byte.
        EXPECT_EQ(::lseek(file.native(), 0, SEEK_CUR), 0);
        // One byte more than the content, so a read that returned too much would show as a
        // difference.
        std::string body(c.content.size() + 1, '\0');
        // A failed read returns -1, which would turn into a huge size; taken as 0, it shows up as
        // an empty body in the comparison below.
        body.resize(static_cast<std::size_t>(std::max<ssize_t>(0, file.read(body.data(), body.size()))));
        EXPECT_EQ(body, c.content);
    }
}

TEST(ContentTypeStep, KnownExtensionReadsNothing) {
    const ExtensionTable table({}, {});
    // The content starts with a zero byte and the pipe can't seek, so trying to sniff it would
    // either take bytes or end in an error reply. The status of 0 and the full content drained
    // below rule out both.
    fileserver::OpenFile pipe = pipeWith("\x00\x01 not html"s);
    RecordingWriter w;
    EXPECT_EQ(run(fileserver::contentTypeStep(w, "index.html", pipe, table)),
              "text/html; charset=utf-8");
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(drain(pipe.native()), "\x00\x01 not html"s);
}

TEST(ContentTypeStep, ExistingContentTypeIsKept) {
    const ExtensionTable table({}, {});
    {
        SCOPED_TRACE("with a value");
        fileserver::OpenFile pipe = pipeWith("<html>");
        RecordingWriter w;
        // With two values set, the step returns the first and must leave both in the header, in
        // order.
        w.fields.add("Content-Type", "application/x-custom");
        w.fields.add("Content-Type", "application/x-second");
        EXPECT_EQ(run(fileserver::contentTypeStep(w, "README", pipe, table)), "application/x-custom");
        const http::Header::Values* values = w.fields.values("Content-Type");
        ASSERT_NE(values, nullptr);
        EXPECT_EQ(*values, (http::Header::Values{"application/x-custom", "application/x-second"}));
        EXPECT_EQ(drain(pipe.native()), "<html>");
    }
    {
        SCOPED_TRACE("an entry without a value");
        fileserver::OpenFile pipe = pipeWith("<html>");
        RecordingWriter w;
        // The name is present without a value, as the checks below confirm, and presence is what
        // counts. The step returns an empty string, not the type that index.html would get from
        // the table. An empty string is also not the missing result that stands for a failed step.
        w.fields.raw("Content-Type");
        EXPECT_EQ(run(fileserver::contentTypeStep(w, "index.html", pipe, table)), "");
        const http::Header::Values* values = w.fields.values("Content-Type");
        ASSERT_NE(values, nullptr);
        EXPECT_TRUE(values->empty());
        EXPECT_EQ(drain(pipe.native()), "<html>");
    }
}

TEST(ContentTypeStep, FailedSeekSendsServerError) {
    const ExtensionTable table({}, {});
    // README has no extension, so the step has to sniff, and that needs a seek, which a pipe
    // refuses.
    fileserver::OpenFile pipe = pipeWith("%PDF-1.4\n");
    RecordingWriter w;
    // A missing result tells the caller that the error reply has already been made and that no
    // body should follow.
    EXPECT_FALSE(run(fileserver::contentTypeStep(w, "README", pipe, table)).has_value());
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "seeker can't seek\n");
    const std::string* sent = w.sent.get("Content-Type");
    ASSERT_NE(sent, nullptr);
    // This is the type of the error text; the pipe's content on its own would have been taken for
    // application/pdf.
    EXPECT_EQ(*sent, "text/plain; charset=utf-8");
}

TEST(ContentTypeStep, FailedReadSniffsWhatItGot) {
    TempDir dir;
    const std::string path = dir.write("blob", "\x00\x01\x02"s);
    // Opened for writing only, so reads fail while seeks still work. With no bytes to look at, the
    // step gives the same type as for an empty file, although the bytes on disk are binary, and it
    // doesn't turn the failed read into an error reply.
    fileserver::OpenFile file = opened(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(file.native(), 0);
    const ExtensionTable table({}, {});
    RecordingWriter w;
    EXPECT_EQ(run(fileserver::contentTypeStep(w, "blob", file, table)), "text/plain; charset=utf-8");
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(::lseek(file.native(), 0, SEEK_CUR), 0);
}

TEST(ContentTypeStep, ProcessWideTable) {
    fileserver::OpenFile pipe = pipeWith("\x00"s);
    RecordingWriter w;
    // No table is passed, so the step uses its default one. The zero byte still in the pipe shows
    // that the extension was enough.
    EXPECT_EQ(run(fileserver::contentTypeStep(w, "style.css", pipe)), "text/css; charset=utf-8");
    EXPECT_EQ(drain(pipe.native()), "\x00"s);
}

}  // namespace

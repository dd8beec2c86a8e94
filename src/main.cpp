// canopy: publishes the working directory over HTTPS.

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console.h"
#include "fileserver/file_server.h"
#include "http/handler.h"
#include "http/head_budget.h"
#include "transport/server/listener.h"
#include "transport/server/server.h"
#include "transport/tls/key_pair.h"
#include "transport/tls/record_blocks.h"
#include "transport/tls/tls_context.h"

namespace {

constexpr int kFirstPort = 8000;
constexpr int kPortAttempts = 10;

// Whether a listener cannot be opened on `port` right now, for any reason at all.
bool portIsInUse(int port) {
    auto listener = server::openListener(port);
    return !listener.has_value();   // an opened listener closes as it goes out of scope
}

// Logs every request's URL path, then hands the request on unchanged.
class LoggingHandler final : public http::Handler {
public:
    explicit LoggingHandler(http::Handler& handler_) : handler(handler_) {}
    asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
        console::log("Serving file: ", r.url.path);
        co_await handler.serve(w, r);
    }

private:
    http::Handler& handler;
};

// A standard descriptor that the process was started without would go to the first file the
// server opens (an event descriptor, the listener, a client's socket), and the console would
// write there. /dev/null takes its place, so that those writes go nowhere.
void keepStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as those below it are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd && opened >= 0) ::close(opened);
    }
}

// glibc keeps at most seven freed blocks of each small size per thread; the streams of an
// HTTP/2 connection allocate and free in bursts larger than that, and the rest went through
// the allocator's slower shared bins (a tenth of the CPU of small HTTP/2 requests). That
// limit can only be set in the environment a process starts with, so canopy starts itself
// once more with a larger one, unless the environment already names it (the user's own
// choice, or this second start).
void enlargeAllocatorCache(char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    constexpr std::string_view kName = "glibc.malloc.tcache_count";
    // A privileged start, for which glibc ignores the variable and would start over forever.
    if (::getauxval(AT_SECURE) != 0) return;
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::string before = current != nullptr ? current : "";
    if (before.find(kName) != std::string::npos) return;
    const std::string value = (before.empty() ? "" : before + ":") + std::string(kName) + "=128";
    if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
    // The same file again, whatever has become of its name; the second start names itself
    // after argv[0] (keepProgramName), or tools would show it by this path's "exe".
    ::execv("/proc/self/exe", argv);
    // Only without /proc: canopy runs on with glibc's default, in the environment it had.
    if (current != nullptr) ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
#else
    (void)argv;
#endif
}

// A process started through /proc/self/exe is named "exe" in ps, top and pgrep; its threads,
// made later, inherit the name set here.
void keepProgramName(const char* argv0) {
    if (argv0 == nullptr) return;
    const std::string_view path(argv0);
    const std::string name(path.substr(path.rfind('/') + 1).substr(0, 15));   // the kernel keeps 15
    if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace

int main(int, char** argv) {
    keepStandardDescriptors();
    enlargeAllocatorCache(argv);
    tls::record_blocks::installForOpenSsl();
    keepProgramName(argv[0]);
    server::raiseDescriptorLimit();
    http::HeadBudget::process();   // sized now, from the machine's memory
    console::println("Starting...");
    auto keyPair = tls::loadKeyPair("cert.pem", "key.pem");
    if (!keyPair) console::fatal("Failed to load certificate and key: " + keyPair.error().text);
    auto tlsContext = tls::TlsContext::create(*keyPair, {"h2", "http/1.1"});
    if (!tlsContext) console::fatal("Failed to load certificate and key: " + tlsContext.error().text);

    for (int port = kFirstPort; port < kFirstPort + kPortAttempts; ++port) {
        console::print("Trying port " + std::to_string(port));
        if (portIsInUse(port)) {
            console::println("...port in use!");
            continue;
        }
        const std::string address = server::listenAddress(port);
        console::log("\nServing ./ on " + address + " using HTTP/2...");
        fileserver::FileServer files(fileserver::FileId{keyPair->keyFile.device, keyPair->keyFile.inode});
        LoggingHandler chain(files);
        Error failure = server::serve(port, chain, **tlsContext);
        console::fatal("Server failed: " + failure.text);
    }
    console::fatal("Could not find an open port after " + std::to_string(kPortAttempts) + " attempts");
}

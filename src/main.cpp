// canopy: publishes the working directory over HTTPS.

#include <string>

#include "console.h"
#include "fileserver/file_server.h"
#include "http/handler.h"
#include "http/head_budget.h"
#include "transport/server/listener.h"
#include "transport/server/server.h"
#include "transport/tls/key_pair.h"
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
        console::log("Serving file: " + r.url.path);
        co_await handler.serve(w, r);
    }

private:
    http::Handler& handler;
};

}  // namespace

int main() {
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

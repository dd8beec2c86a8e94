#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "error.h"
#include "transport/tls/openssl_ptr.h"

namespace tls {

// Which file was read, so that the file server can refuse to hand out the key file under any
// name that opens it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The server's certificate chain and private key, loaded once at start and never changed.
struct KeyPair {
    std::vector<X509Ptr> chain;   // file order, the server's own certificate first
    EvpPkeyPtr key;               // RSA, ECDSA on P-224, P-256, P-384 or P-521, or Ed25519
    FileIdentity keyFile;         // device and inode of the key file as read (fstat of the open file)
};

// Reads both PEM files whole (certificate file first) and returns the chain of its CERTIFICATE
// blocks and the key of the key file's first "PRIVATE KEY" / "... PRIVATE KEY" block, the key
// checked to belong to the first certificate. Nothing else of the certificates is checked: not
// validity, usage, names, chain order or signatures.
//
// On failure, the Error text is what the fatal start-up line shows: "open <name>: <message>"
// or "read <name>: <message>" with the name as passed (and the errno in `cause`), a "tls: ..."
// text for missing or unusable PEM blocks, keys and mismatches, or an "x509: ..." text for a
// certificate that does not parse. Every certificate of the chain must parse, since OpenSSL can
// send only parsed ones; a later certificate that does not is reported only when the pair is
// otherwise good.
[[nodiscard]] std::expected<KeyPair, Error> loadKeyPair(const std::string& certFile,
                                                      const std::string& keyFile);

}  // namespace tls

// What the gateway needs to talk to a secured remote-write receiver: the TLS context that
// verifies it, and the credentials it presents, read from files at start.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "common/secret.h"
#include "gateway/options.h"

namespace boost::asio::ssl {
class context;
}

namespace halvern::gateway {

// A credential is a few dozen bytes; anything near this size is a wrong path.
inline constexpr std::size_t kMaxForwardCredentialBytes = 65536;

// The trimmed content of a credential file. It must be a regular file (symbolic links followed)
// of at most kMaxForwardCredentialBytes that neither its group nor others may read or write,
// and hold no control character. Errors name the file and the fault, never the content.
Result<Secret> readForwardCredential(const std::string& path);

// The Authorization header value the options ask for ("Bearer ..." or "Basic ..."), empty when
// neither credential file is given. Errors start with the option's name.
Result<Secret> forwardAuthorization(const GatewayOptions& options);

// A client context that verifies the receiver's chain against `caFile` (PEM), or against
// OpenSSL's default trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured) when it is empty.
Result<std::shared_ptr<boost::asio::ssl::context>> forwardTlsContext(const std::string& caFile);

}  // namespace halvern::gateway

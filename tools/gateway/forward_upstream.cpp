/*
 * Prepares what the gateway needs to forward to a secured receiver. Credential files are read with
 * a size limit and a permission check, then trimmed and screened for control characters. One of
 * them is turned into an Authorization header value, with the bearer file winning when both are
 * set. The client TLS context is built to verify the receiver, against a given PEM file or the
 * default trust store.
 */
#include "gateway/forward_upstream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>

#include "common/file_util.h"
#include "common/text.h"
#include "wire/base64.h"

namespace halvern::gateway {

namespace ssl = boost::asio::ssl;

namespace {

bool hasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Bytes below space, and DEL, count as control characters, which includes tab, CR and LF.
    // Trimming runs first, so only such bytes inside the value are caught, and they would
    // otherwise split the header line.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return true;
  }
  return false;
}

std::string lastOpenSslError() {
  const unsigned long code = ERR_get_error();
  // Only the oldest queued OpenSSL error is reported; the rest are cleared so a later call does
  // not pick up stale entries.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<Secret> readForwardCredential(const std::string& path) {
  Result<std::string> content =
      readCredentialFile(path, kMaxForwardCredentialBytes, [](uid_t, unsigned mode) -> std::string {
        // Any group or other permission bit refuses the file. The owner uid is not looked at, and
        // returning an empty string accepts the file.
        if ((mode & (S_IRWXG | S_IRWXO)) == 0) return {};
        return "mode " + octalMode(mode) + " lets other users read or change it; make it 0600";
      });
  if (!content) return content.error();
  std::string value(trimSpace(*content));
  if (hasControlCharacter(value)) {
    return Error::make(path + ": holds a line break or another control character");
  }
  return Secret(std::move(value));
}

Result<Secret> forwardAuthorization(const GatewayOptions& options) {
  if (!options.forwardBearerTokenFile.empty()) {
    auto token = readForwardCredential(options.forwardBearerTokenFile);
    if (!token) return Error::wrap("--forward-bearer-token-file", token.error());
    return Secret("Bearer " + token->reveal());
  }
  if (!options.forwardBasicAuthFile.empty()) {
    auto pair = readForwardCredential(options.forwardBasicAuthFile);
    if (!pair) return Error::wrap("--forward-basic-auth-file", pair.error());
    // Only a colon somewhere in the value is required; the text on either side may be empty.
    if (pair->reveal().find(':') == std::string::npos) {
      return Error::make("--forward-basic-auth-file: " + options.forwardBasicAuthFile +
                         ": want user:password");
    }
    std::string value = "Basic ";
    // The whole "user:password" text is Base64-encoded after the "Basic " prefix.
    wire::appendBase64(value, pair->reveal());
    return Secret(std::move(value));
  }
  // An empty Secret tells the caller to send no Authorization header.
  return Secret();
}

Result<std::shared_ptr<ssl::context>> forwardTlsContext(const std::string& caFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are all turned off, so the lowest version left is TLS 1.2.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(context->native_handle()) != 1) {
      return Error::make("the system's trust store: " + lastOpenSslError());
    }
    return context;
  }
  // The file is opened only to check that it is a regular file; the descriptor is dropped and
  // OpenSSL then reads the file by path.
  if (Result<FileDescriptor> fd = openRegularFile(caFile); !fd) {
    return Error::wrap("--forward-ca-file", fd.error());
  }
  if (SSL_CTX_load_verify_locations(context->native_handle(), caFile.c_str(), nullptr) != 1) {
    return Error::make("--forward-ca-file: " + caFile +
                       ": no PEM certificate could be read: " + lastOpenSslError());
  }
  return context;
}

}  // namespace halvern::gateway

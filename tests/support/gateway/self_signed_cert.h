// A throw-away TLS identity for the loopback gateway, generated at run time.
#pragma once

#include <string>
#include <vector>

namespace halvern::test {

struct SelfSignedCert {
  std::string certPem;  // also the trust anchor a client needs
  std::string keyPem;
};

// An EC P-256 certificate, valid from an hour ago for a day, signed by its own key, naming the
// given DNS names and IP addresses as subject alternative names. Aborts the test run on an
// OpenSSL failure (nothing to recover in a test fixture).
SelfSignedCert makeSelfSignedCert(const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ipAddresses);

}  // namespace halvern::test

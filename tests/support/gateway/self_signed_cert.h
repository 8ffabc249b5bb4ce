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

// What a certificate made by makeCert says about itself.
struct CertProfile {
  std::string commonName = "halvern test gateway";
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  long notBeforeSeconds = -3600;  // from now
  long notAfterSeconds = 24 * 3600;
  bool ca = false;  // a certificate authority, able to sign others
};

// An EC P-256 certificate for `profile`, signed by `issuer` (its own key when null), so a test can
// build a private CA with servers and clients under it. Aborts on an OpenSSL failure.
SelfSignedCert makeCert(const CertProfile& profile, const SelfSignedCert* issuer = nullptr);

}  // namespace halvern::test

/*
 * Generates EC P-256 keys and X.509 certificates with OpenSSL and returns each pair as PEM text.
 * makeSelfSignedCert always signs with the new key. makeCert can instead parse an issuer's PEM
 * pair and sign with that key, so one call's output can issue the next call's certificate. Both
 * share the subjectAltName formatting and the PEM export, and abort the process on any OpenSSL
 * failure.
 */
#include "support/gateway/self_signed_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace halvern::test {

namespace {

// Aborting instead of throwing stops the whole run and names the failing call on stderr.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "self-signed certificate: %s failed\n", what);
  std::abort();
}

// Makes unique_ptr release OpenSSL objects through their own free function. The function is passed
// as a template argument, so the deleter carries no state.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The certificate is both issuer and subject in the context, which a self-signed certificate's key
// identifier extensions need. The extension is freed once added, because X509_add_ext keeps its
// own copy.
void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("X509V3_EXT_conf_nid");
  if (X509_add_ext(cert, ext, -1) != 1) die("X509_add_ext");
  X509_EXTENSION_free(ext);
}

// A memory BIO's buffer is not null-terminated, so the string is built from the exact length
// BIO_get_mem_data reports.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// "DNS:a,DNS:b,IP:1.2.3.4": the subjectAltName extension's value; empty for no names.
std::string subjectAltNames(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses) {
  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  return san;
}

SelfSignedCert pemOf(X509* cert, EVP_PKEY* key) {
  SelfSignedCert out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certBio.get(), cert) != 1) die("PEM_write_bio_X509");
  out.certPem = bioText(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // With no cipher and no password callback the key is written unencrypted, so a TLS context can
  // load it without a passphrase.
  if (PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("PEM_write_bio_PrivateKey");
  }
  out.keyPem = bioText(keyBio.get());
  return out;
}

}  // namespace

SelfSignedCert makeSelfSignedCert(const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ipAddresses) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) die("EVP_EC_gen");
  CertPtr cert(X509_new());
  if (!cert) die("X509_new");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity runs from an hour before now until a day after, so a peer whose clock is a little
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("halvern test gateway"), -1, -1,
                             0);
  // The issuer name is copied from the subject, which makes the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);

  const std::string san = subjectAltNames(dnsNames, ipAddresses);
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  // When no names are given, the subjectAltName extension is left out.
  if (!san.empty()) addExtension(cert.get(), NID_subject_alt_name, san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) die("X509_sign");

  return pemOf(cert.get(), key.get());
}

SelfSignedCert makeCert(const CertProfile& profile, const SelfSignedCert* issuer) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) die("EVP_EC_gen");
  CertPtr issuerCert;
  KeyPtr issuerKey;
  // The issuer's PEM pair is parsed back into OpenSSL objects, and both must parse or the run
  // aborts.
  if (issuer != nullptr) {
    BioPtr certIn(
        BIO_new_mem_buf(issuer->certPem.data(), static_cast<int>(issuer->certPem.size())));
    issuerCert.reset(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
    BioPtr keyIn(BIO_new_mem_buf(issuer->keyPem.data(), static_cast<int>(issuer->keyPem.size())));
    issuerKey.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    if (!issuerCert || !issuerKey) die("reading the issuer");
  }
  // One counter serves every call in the process, so the first certificate gets serial 101, the
  // next 102, and so on.
  static long serial = 100;
  CertPtr cert(X509_new());
  if (!cert) die("X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfterSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1,
                             -1, 0);
  // With an issuer, its subject becomes this certificate's issuer name. Without one, the
  // certificate names itself.
  X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert.get()) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context's issuer is the issuer certificate when there is one, which is where the authority
  // key identifier takes its key id from.
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) die("X509V3_EXT_conf_nid");
    if (X509_add_ext(cert.get(), ext, -1) != 1) die("X509_add_ext");
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_subject_key_identifier, "hash");
  if (issuerCert) add(NID_authority_key_identifier, "keyid:always");
  if (profile.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  const std::string san = subjectAltNames(profile.dnsNames, profile.ipAddresses);
  if (!san.empty()) add(NID_subject_alt_name, san);
  // The signature uses the issuer's key when there is one, yet the key returned below is always
  // the new certificate's own key.
  if (X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) == 0) {
    die("X509_sign");
  }

  return pemOf(cert.get(), key.get());
}

}  // namespace halvern::test

/*
 * Reads extra CA certificates from a PEM file once and adds them to the trust store of each TLS
 * context libcurl sets up. load() fills the list or records an error, and apply() only registers a
 * callback, which libcurl runs later, during the transfer.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "extra_certificates.hpp"

namespace velmor {
namespace {

// libcurl has loaded the system's CA store into the context; the extra certificates join it.
CURLcode add_extra_certificates(CURL*, void* ssl_ctx, void* user) {
  const auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  for (X509* cert : *certs) {
    // The store takes its own reference, so State still owns and frees each certificate.
    if (X509_STORE_add_cert(store, cert) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

struct ExtraCertificates::State {
  std::vector<X509*> certs;
  ~State() {
    for (X509* cert : certs) X509_free(cert);
  }
};

ExtraCertificates::ExtraCertificates() : state_(std::make_unique<State>()) {}
ExtraCertificates::~ExtraCertificates() = default;

void ExtraCertificates::load(const std::string& path) {
  if (path.empty()) return;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    error_ = "could not open the extra CA file";
    return;
  }
  // Each call reads on from where the last one stopped and hands over ownership of the
  // certificate; null ends the loop.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    state_->certs.push_back(cert);
  }
  BIO_free(bio);
  if (state_->certs.empty()) error_ = "the extra CA file holds no certificate";
}

bool ExtraCertificates::empty() const {
  return state_->certs.empty();
}

void ExtraCertificates::apply(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_certificates);
  // libcurl keeps this raw pointer, so the object must outlive the transfer.
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state_->certs);
}

}  // namespace velmor

#pragma once
// The one more trusted CA bundle of an HTTP client (HttpClientOptions::extra_ca_file), read once
// and handed to each TLS transfer in the form the system's TLS library takes.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace velmor {

class ExtraCertificates {
 public:
  ExtraCertificates();
  ~ExtraCertificates();
  ExtraCertificates(const ExtraCertificates&) = delete;
  ExtraCertificates& operator=(const ExtraCertificates&) = delete;

  // Empty `path`: none. A file without any certificate counts as unreadable.
  void load(const std::string& path);

  bool empty() const;
  const std::string& error() const { return error_; }

  // Makes the transfer trust the certificates.
  void apply(CURL* easy) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
};

}  // namespace velmor

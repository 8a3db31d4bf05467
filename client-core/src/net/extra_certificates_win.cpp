#include <fstream>
#include <iterator>

#include "extra_certificates.hpp"

// Schannel takes a CA bundle only as a file, in place of the system's store rather than beside
// it: a client given an extra CA file trusts that file's certificates alone, never more than it
// asked for.
namespace velmor {

struct ExtraCertificates::State {
  std::string path;
};

ExtraCertificates::ExtraCertificates() : state_(std::make_unique<State>()) {}
ExtraCertificates::~ExtraCertificates() = default;

void ExtraCertificates::load(const std::string& path) {
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error_ = "could not open the extra CA file";
    return;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    error_ = "the extra CA file holds no certificate";
    return;
  }
  state_->path = path;
}

bool ExtraCertificates::empty() const {
  return state_->path.empty();
}

void ExtraCertificates::apply(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_CAINFO, state_->path.c_str());
}

}  // namespace velmor

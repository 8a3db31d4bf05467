#pragma once
// The enumerated error of the cryptographic helpers that seal passphrases. Each kind has its own
// display text; callers only ever display it (fmt_core_error), never branch on the text.

#include <cstdint>
#include <string>
#include <utility>

namespace velmor {

enum class CoreErrorKind : unsigned char {
  Configuration,
  Crypto,
  Database,
  Storage,
  Authentication,
  Authorization,
  AccountSuspended,
  ColdWorkerPassphraseRequired,
  PassphraseIncorrect,
  VaultFormatTooNew,
  VaultOpenElsewhere,
  VaultIntegrity,
  VaultTooLarge,
  RateLimited,
  Validation,
  NotFound,
  Conflict,
  Internal,
  ExternalService,
  ServiceUnavailable,
  Vault,
  Serialization,
  Queued,
};

// A plain value that owns its texts. Which payload fields a kind uses is fixed by its named
// constructor below; the others stay empty or zero.
class CoreError {
 public:
  // Kinds whose payload is one text.
  static CoreError with_text(CoreErrorKind kind, std::string text) {
    CoreError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  static CoreError configuration(std::string text) {
    return with_text(CoreErrorKind::Configuration, std::move(text));
  }
  static CoreError crypto(std::string text) {
    return with_text(CoreErrorKind::Crypto, std::move(text));
  }
  static CoreError authentication(std::string text) {
    return with_text(CoreErrorKind::Authentication, std::move(text));
  }
  static CoreError validation(std::string text) {
    return with_text(CoreErrorKind::Validation, std::move(text));
  }
  // Kinds without a payload: AccountSuspended, ColdWorkerPassphraseRequired,
  // PassphraseIncorrect, VaultOpenElsewhere.
  static CoreError plain(CoreErrorKind kind) { return CoreError(kind); }
  static CoreError vault_format_too_new(std::uint32_t found, std::uint32_t supported) {
    CoreError e(CoreErrorKind::VaultFormatTooNew);
    e.first_ = found;
    e.second_ = supported;
    return e;
  }
  static CoreError vault_too_large(std::uint64_t byte_limit) {
    CoreError e(CoreErrorKind::VaultTooLarge);
    e.first_ = byte_limit;
    return e;
  }
  static CoreError rate_limited(std::uint64_t seconds) {
    CoreError e(CoreErrorKind::RateLimited);
    e.first_ = seconds;
    return e;
  }
  static CoreError external_service(std::string service, std::string message) {
    CoreError e(CoreErrorKind::ExternalService);
    e.text_ = std::move(service);
    e.second_text_ = std::move(message);
    return e;
  }
  static CoreError queued(std::uint64_t position, std::uint64_t active, std::int64_t cap) {
    CoreError e(CoreErrorKind::Queued);
    e.first_ = position;
    e.second_ = active;
    e.cap_ = cap;
    return e;
  }

  CoreErrorKind kind() const { return kind_; }
  // The text payload (the service text for ExternalService).
  const std::string& text() const { return text_; }
  const std::string& second_text() const { return second_text_; }
  std::uint64_t first_number() const { return first_; }
  std::uint64_t second_number() const { return second_; }
  std::int64_t cap() const { return cap_; }

 private:
  explicit CoreError(CoreErrorKind kind) : kind_(kind) {}

  CoreErrorKind kind_;
  std::string text_;
  std::string second_text_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::int64_t cap_ = 0;
};

// Appends the kind's display text ("validation error: invalid vault passphrase length", ...).
void fmt_core_error(const CoreError& error, std::string& sink);
// The display text as a new string.
std::string core_error_text(const CoreError& error);

}  // namespace velmor

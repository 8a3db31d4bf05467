// Display texts of the core error kinds, and which session failures keep the sign-in.
#include "velmor/core/session/core_error.hpp"

#include <gtest/gtest.h>

#include "velmor/core/bridge/forward_error.hpp"

namespace velmor {
namespace {

// Pins the exact display text of core errors, and the choice a failed session renewal leads to:
// sign in again, or keep the sign-in and try later. The first test compares core_error_text with a
// table of built errors and then checks the form that writes into an existing string. The other
// two hand ClientError values to is_recoverable_without_sign_in, first bare texts, then errors
// wrapped in further context. AuthenticationRequired is the answer that gives the sign-in up,
// ServiceUnavailable the one that keeps it.
TEST(CoreError, DisplayTexts) {
  const std::pair<CoreError, const char*> cases[] = {
      {CoreError::configuration("c"), "configuration error: c"},
      {CoreError::crypto("x"), "crypto error: x"},
      {CoreError::with_text(CoreErrorKind::Database, "d"), "database error: d"},
      {CoreError::with_text(CoreErrorKind::Storage, "s"), "storage error: s"},
      {CoreError::authentication("a"), "authentication error: a"},
      {CoreError::with_text(CoreErrorKind::Authorization, "z"), "authorization error: z"},
      {CoreError::plain(CoreErrorKind::AccountSuspended), "account suspended"},
      {CoreError::plain(CoreErrorKind::ColdWorkerPassphraseRequired),
       "vault passphrase is required to open the cold worker"},
      {CoreError::plain(CoreErrorKind::PassphraseIncorrect), "vault passphrase is incorrect"},
      {CoreError::vault_format_too_new(3, 2),
       "vault format version 3 is newer than this build supports (max 2)"},
      {CoreError::plain(CoreErrorKind::VaultOpenElsewhere),
       "vault is already open in another session"},
      {CoreError::with_text(CoreErrorKind::VaultIntegrity, "i"), "vault integrity error: i"},
      {CoreError::vault_too_large(18446744073709551615u),
       "vault exceeds the configured 18446744073709551615 byte limit"},
      {CoreError::rate_limited(30), "rate limited: retry after 30s"},
      {CoreError::validation("v"), "validation error: v"},
      {CoreError::with_text(CoreErrorKind::NotFound, "n"), "not found: n"},
      {CoreError::with_text(CoreErrorKind::Conflict, "k"), "conflict: k"},
      {CoreError::with_text(CoreErrorKind::Internal, "t"), "internal error: t"},
      {CoreError::external_service("billing", "down"), "external service error: billing: down"},
      {CoreError::with_text(CoreErrorKind::ServiceUnavailable, "u"), "service unavailable: u"},
      {CoreError::with_text(CoreErrorKind::Vault, "w"), "vault error: w"},
      {CoreError::with_text(CoreErrorKind::Serialization, "j"), "serialization error: j"},
      {CoreError::queued(4, 10, 10), "queued: position 4 of 10 active (cap 10)"},
      {CoreError::queued(1, 2, -1), "queued: position 1 of 2 active (cap -1)"},
  };
  // The whole text is compared, so a change of wording, punctuation or number format fails here.
  // The table includes the largest 64-bit unsigned value, 18446744073709551615, which must not
  // print as -1, and a queue cap of -1, which must keep its sign.
  for (const auto& [error, text] : cases) EXPECT_EQ(core_error_text(error), text);

  // fmt_core_error appends to the string it is given, so the text already there has to survive.
  std::string sink = "prefix: ";
  fmt_core_error(CoreError::validation("v"), sink);
  EXPECT_EQ(sink, "prefix: validation error: v");
}

TEST(ForwardError, RecoverableWithoutSignIn) {
  using K = ForwardErrorKind;
  // Only the text tells these errors apart, and upper or lower case makes no difference. The
  // spelling does: "SIGN IN" with a blank names a sign-in problem, while "retry or sign-in again"
  // with a hyphen does not. A text that names no such problem, the empty one included, keeps the
  // sign-in.
  const std::pair<const char*, K> texts[] = {
      {"session expired and no refresh token is stored; sign in again", K::AuthenticationRequired},
      {"session could not be renewed; sign in again", K::AuthenticationRequired},
      {"local session has been cleared", K::AuthenticationRequired},
      {"installation key has been cleared", K::AuthenticationRequired},
      {"installation key lock is unavailable", K::AuthenticationRequired},
      {"Please SIGN IN again", K::AuthenticationRequired},
      {"NO REFRESH TOKEN", K::AuthenticationRequired},
      {"session renewal could not reach Velmor", K::ServiceUnavailable},
      {"Velmor could not renew the session right now; retry or sign-in again",
       K::ServiceUnavailable},
      {"Velmor asked this client to slow down session renewal [retry_after: 5]",
       K::ServiceUnavailable},
      {"session renewal is still in progress; retry shortly", K::ServiceUnavailable},
      {"", K::ServiceUnavailable},
  };
  for (const auto& [text, kind] : texts) {
    EXPECT_EQ(is_recoverable_without_sign_in(ClientError(text)), kind) << text;
  }
}

TEST(ForwardError, OnlyTheOutermostTextCountsButATransportFailureAnywhereWins) {
  using K = ForwardErrorKind;
  // A transport failure beneath a text that names a sign-in problem keeps the sign-in.
  ClientError http(ErrorSource::http, 7, "connect failed");
  // The http source of the cause outweighs the outer text, which alone would give
  // AuthenticationRequired. The error is moved into its wrapper, so it must not be used after
  // this.
  EXPECT_EQ(is_recoverable_without_sign_in(std::move(http).context("sign in again")),
            K::ServiceUnavailable);
  // Here the cause lies two layers down and its own text names a sign-in problem. Neither the
  // depth nor that text changes the answer.
  EXPECT_EQ(is_recoverable_without_sign_in(
                ClientError(ErrorSource::http, 1, "installation key").context("x").context("y")),
            K::ServiceUnavailable);
  // A cause that names a sign-in problem is not displayed, so it does not count.
  EXPECT_EQ(is_recoverable_without_sign_in(
                ClientError("session has been cleared").context("renewal failed")),
            K::ServiceUnavailable);
  // An io cause is not a transport failure, so the outermost text decides as it would for a bare
  // error.
  EXPECT_EQ(is_recoverable_without_sign_in(
                ClientError::io("read session", 5).context("sign in to continue")),
            K::AuthenticationRequired);
}

}  // namespace
}  // namespace velmor

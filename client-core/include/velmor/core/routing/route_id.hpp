#pragma once
// Route ids: the name under which an assistant application reaches the bridge. A provider's
// route id is `route_` and 64 lower-case hex digits of an HMAC under the switchboard secret over
// the route label and an account-scoped form of the application's name, so it differs per
// installation, per account and per application.

#include <array>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/routing/switchboard_secret_source.hpp"

namespace velmor {

// The assistant applications whose route ids may register, in the order they are tried.
inline constexpr std::array<std::string_view, 9> kKnownAssistantApps = {
    "claude", "claudecode", "opencode", "codex", "cursor", "vscode", "gemini", "hermes", "grok"};

// Accepts 16 to 96 ASCII letters, digits, `-` and `_` beginning `route_`. Refuses the legacy
// route id with "legacy MCP config is not authoritative; copy a fresh config from Velmorix" and
// every other form with "invalid MCP route id".
Status<> check_route_id(std::string_view route_id);

// The name trimmed and lower-cased: 1 to 48 of a-z, 0-9, `-`, `_`, else "invalid MCP provider id".
Result<std::string> normalize_provider_name(std::string_view name);

// The route id of an already normalised name for the account named by its identity digest.
std::string derive_route_id(const SecretBytes& switchboard_secret, std::string_view account_digest,
                            std::string_view normalized_name);

// The route id of `app_name` for the signed-in account on this installation. Fails with
// "Sign in first" without a stored sign-in, with the loader's, token reader's or digest's text,
// with the secret loader's error, or with "invalid MCP provider id".
Result<std::string> provider_route_id(std::string_view app_name,
                                      const SwitchboardSecretSource& secret_source);

}  // namespace velmor

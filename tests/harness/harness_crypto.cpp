// velmor-harness subcommands for the client core's cryptography:
//   proof --method M --path P --family F     body on stdin; signs with the stored session's key
//   envelope --account A --vault V --install I --label L   secret on stdin (exact bytes)
//   digest --gateway URL --sub SUB
//   state seal|open --secret-b64 S --label L stdin to stdout
// Results are JSON on stdout (the state verbs write the raw bytes); failures print their text on
// stderr and exit 1.

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "harness_command.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/crypto/local_state_envelope.hpp"
#include "velmor/core/crypto/passphrase_envelope.hpp"
#include "velmor/core/net/account_identity.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::harness {
namespace {

// Signs the method, path, body and family exactly as given, with the key of the stored session,
// and prints the resulting headers as one JSON object. The options are read before the body, so a
// missing one ends the command without waiting on stdin.
int proof(const Args& args) {
  const std::string method = args.require("method");
  const std::string path = args.require("path");
  const std::string family = args.require("family");
  const std::string body = read_stdin();

  auto loaded = load_stored_credentials();
  if (!loaded) return fail(loaded.error().message());
  // Two layers are checked: the outer result is a load that failed, the inner one a load that
  // worked but found no sign-in.
  if (!*loaded) return fail("no stored session");
  const StoredCredentials& session = **loaded;
  // The key is loaded from the id and the private key together, so a session lacking either one
  // cannot sign.
  if (session.install_id.empty() || session.install_private_key.empty()) {
    return fail("this session predates installation proof; sign in again");
  }
  auto key = load_installation_key(session.install_id.view(), session.install_private_key.view());
  if (!key) return fail(key.error().message());
  auto signed_proof = sign_installation_proof(**key, method, path, body, family);
  if (!signed_proof) return fail(signed_proof.error().message());

  // Starting from an object makes an empty header list print as {} and not null; the ordered type
  // keeps the order in which headers() yields them.
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : signed_proof->headers()) {
    headers[std::string(name)] = std::string(value);
  }
  return print_json_line(headers);
}

// Seals the secret from stdin to the pinned public key, together with the account, vault, install,
// label and current time. A newline at the end of the input counts as part of the secret.
int envelope(const Args& args) {
  const std::string account = args.require("account");
  const std::string vault = args.require("vault");
  const std::string install = args.require("install");
  const std::string label = args.require("label");
  const SecretString secret(read_stdin());

  auto pinned = pinned_passphrase_public_key();
  if (!pinned) return fail(pinned.error().message());
  // Whole seconds since the Unix epoch. A clock set before 1970 gives a negative count, which is
  // clamped to 0 below; cast directly, -1 would become 18446744073709551615.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const PassphraseEnvelopeContext context{account, vault, install, label,
                                          static_cast<std::uint64_t>(now < 0 ? 0 : now)};
  auto sealed = seal_passphrase_envelope(secret.bytes(), *pinned, context);
  if (!sealed) return fail(core_error_text(sealed.error()));
  return print_json_line({{"envelope", *sealed}});
}

int digest(const Args& args) {
  auto result = account_identity_digest(args.require("gateway"), args.require("sub"));
  if (!result) return fail(result.error().message());
  return print_json_line({{"digest", *result}});
}

// Raw bytes go in and out, so the output of seal can be piped into open. A wrong verb returns 2
// before any option or input is read; later failures in this function return 1.
int state(const Args& args) {
  const std::string verb = args.positional.empty() ? "" : args.positional[0];
  if (verb != "seal" && verb != "open") {
    std::fprintf(stderr, "usage: velmor-harness state seal|open --secret-b64 S --label L\n");
    return 2;
  }
  const std::string secret_text = args.require("secret-b64");
  const std::string label = args.require("label");
  // The padded form is tried only when the unpadded one is refused. A 32-byte secret is 43
  // characters without padding and 44 with its single equals sign.
  auto secret = base64_decode_secret(Base64Form::standard_no_padding, secret_text);
  if (!secret) secret = base64_decode_secret(Base64Form::standard, secret_text);
  if (!secret || secret->size() != 32) return fail("switchboard secret must be 32 bytes of base64");
  // The fixed-size span needs the length check above. It borrows the bytes, so the decoded secret
  // must live until the seal or open call is done.
  const std::span<const std::uint8_t, 32> key(secret->data(), 32);
  const std::string input = read_stdin();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()),
                                            input.size());

  if (verb == "seal") {
    auto sealed = seal_local_state(key, bytes, label);
    if (!sealed) return fail(sealed.error().message());
    // Written by length, since sealed bytes may include zeros, and with no newline added, which
    // would change the data.
    std::fwrite(sealed->data(), 1, sealed->size(), stdout);
    return 0;
  }
  // A failed open returns before anything reaches stdout, so a reader never gets partial plain
  // text.
  auto opened = open_local_state(key, bytes, label);
  if (!opened) return fail(opened.error().message());
  std::fwrite(opened->data(), 1, opened->size(), stdout);
  return 0;
}

const HarnessCommand kProof("proof", "proof --method M --path P --family F  (body on stdin)",
                            proof);
const HarnessCommand kEnvelope(
    "envelope", "envelope --account A --vault V --install I --label L  (secret on stdin)",
    envelope);
const HarnessCommand kDigest("digest", "digest --gateway URL --sub SUB", digest);
const HarnessCommand kState("state", "state seal|open --secret-b64 S --label L  (stdin to stdout)",
                            state);

}  // namespace
}  // namespace velmor::harness

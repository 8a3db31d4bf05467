// velmor-harness subcommands for the encrypted records of $HOME/.velmor:
//   credentials save [--repeat N] | credentials load
//   remembered save | remembered load
//   vault-state save|load --gateway URL --sub SUB
//   receipt save | receipt load
//   signout
// `save` reads the record's JSON from stdin; `load` prints it compactly, members in record
// order (`null` when there is none).

#include <cstdio>
#include <string>

#include "harness_command.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/deletion_receipt.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::harness {
namespace {

// Writes by length straight from the secret's own buffer, so no plain string copy of the record is
// made for printing.
int print(const SecretString& json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// The one success line shared by the saving subcommands and signout.
int print_ok() {
  std::puts("{\"ok\":true}");
  return 0;
}

// Has three outcomes: a failed load exits with 1, an absent record prints `null` and still exits
// with 0, and a present one goes through `encode`. A test can therefore tell "nothing stored" from
// "could not be read".
template <class T>
int print_loaded(Result<std::optional<T>> loaded, Result<SecretString> (*encode)(const T&)) {
  if (!loaded) return fail(loaded.error().message());
  if (!*loaded) {
    std::puts("null");
    return 0;
  }
  auto json = encode(**loaded);
  if (!json) return fail(json.error().message());
  return print(*json);
}

// Runs in two stages, strict JSON parsing and then the record's own reader, and an error from
// either comes back as the Result for the caller to print.
template <class T>
Result<T> read_stdin_record(Result<T> (*reader)(const SecretJson&)) {
  const SecretString input(read_stdin());
  auto json = parse_strict_secret_json(input.view(), "read record from stdin");
  if (!json) return err(std::move(json).error());
  return reader(*json);
}

// No positional gives an empty string, which matches neither verb, so the callers end in their
// usage error.
std::string verb(const Args& args) {
  return args.positional.empty() ? "" : args.positional[0];
}

// Exits with 2, which keeps a mistyped command apart from an operation that failed with 1.
int usage_error(const char* usage) {
  std::fprintf(stderr, "usage: velmor-harness %s\n", usage);
  return 2;
}

constexpr const char* kCredentialsUsage = "credentials save [--repeat N] | credentials load";
// The record is read once, before the loop, because stdin cannot be read again for later saves.
const HarnessCommand credentials("credentials", kCredentialsUsage, [](const Args& args) {
  if (verb(args) == "load")
    return print_loaded(load_stored_credentials(), &encode_stored_credentials);
  if (verb(args) != "save") return usage_error(kCredentialsUsage);
  auto record = read_stdin_record(&read_stored_credentials);
  if (!record) return fail(record.error().message());
  // Repeated saves give a test a writer that can be killed in the middle of a write.
  const long repeat = std::stol(args.get("repeat").value_or("1"));
  // The first failed save ends the run, so the ok line after `--repeat 3` means that three saves
  // succeeded.
  for (long i = 0; i < repeat; ++i) {
    auto saved = save_stored_credentials(*record);
    if (!saved) return fail(saved.error().message());
  }
  return print_ok();
});

constexpr const char* kRememberedUsage = "remembered save|load";
const HarnessCommand remembered("remembered", kRememberedUsage, [](const Args& args) {
  if (verb(args) == "load")
    return print_loaded(load_remembered_account(), &encode_remembered_account);
  if (verb(args) != "save") return usage_error(kRememberedUsage);
  // Decoding comes before saving, so input that is refused never reaches the save call.
  auto record = read_stdin_record(&read_remembered_account);
  if (!record) return fail(record.error().message());
  auto saved = save_remembered_account(*record);
  if (!saved) return fail(saved.error().message());
  return print_ok();
});

constexpr const char* kVaultStateUsage = "vault-state save|load --gateway URL --sub SUB";
const HarnessCommand vault_state("vault-state", kVaultStateUsage, [](const Args& args) {
  const std::string v = verb(args);
  // The verb is checked ahead of the required options, since `require` ends the process by itself
  // and would hide the usage text.
  if (v != "load" && v != "save") return usage_error(kVaultStateUsage);
  // The gateway and subject together choose the record's location, so a load has to name the same
  // pair as the save it wants to read.
  auto location = account_vault_state_location_for(args.require("gateway"), args.require("sub"));
  if (!location) return fail(location.error().message());
  if (v == "load") {
    return print_loaded(load_account_vault_state(*location), &encode_account_vault_state);
  }
  auto record = read_stdin_record(&read_account_vault_state);
  if (!record) return fail(record.error().message());
  auto saved = save_account_vault_state_record(*location, *record);
  if (!saved) return fail(saved.error().message());
  return print_ok();
});

constexpr const char* kReceiptUsage = "receipt save|load";
const HarnessCommand receipt("receipt", kReceiptUsage, [](const Args& args) {
  if (verb(args) == "load") return print_loaded(load_deletion_receipt(), &encode_deletion_receipt);
  if (verb(args) != "save") return usage_error(kReceiptUsage);
  auto record = read_stdin_record(&read_deletion_receipt);
  if (!record) return fail(record.error().message());
  auto saved = save_deletion_receipt(*record);
  if (!saved) return fail(saved.error().message());
  return print_ok();
});

// Takes no verb and reads nothing from stdin; the stored state alone is changed.
const HarnessCommand signout("signout", "signout", [](const Args&) {
  auto done = mark_signed_out();
  if (!done) return fail(done.error().message());
  return print_ok();
});

}  // namespace
}  // namespace velmor::harness

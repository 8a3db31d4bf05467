// libsodium must be initialised before its first use on any thread: a record opened before
// another thread's first random draw used to start its Poly1305 state with the portable code and
// finish it with the SSE2 code that sodium_init() picked meanwhile, and the program crashed. Each
// case runs in a fresh process (a re-executed test binary), where nothing has initialised the
// library yet, and asks libsodium afterwards whether the entry point initialised it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/local_state_envelope.hpp"
#include "velmor/core/records/encrypted_record.hpp"

namespace velmor {
namespace {

struct EntryPoint {
  std::string name;
  std::function<void()> use;
};

// sodium_init() answers 1 when the library was already initialised.
[[noreturn]] void exit_with_library_state() {
  std::_Exit(sodium_init() == 1 ? 0 : 1);
}

TEST(SodiumReady, EveryEntryPointInitialisesTheLibraryFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::array<std::uint8_t, 32> key{};
  const std::vector<std::uint8_t> garbage(64, 0x5a);
  const std::vector<EntryPoint> entry_points = {
      {"open_record", [&] { (void)open_record(garbage, key); }},
      {"seal_record", [&] { (void)seal_record(garbage, key); }},
      {"open_local_state", [&] { (void)open_local_state(key, garbage); }},
      {"make_installation_key", [] { (void)make_installation_key(SecretBytes(32)); }},
  };
  for (const auto& entry : entry_points) {
    EXPECT_EXIT(
        {
          entry.use();
          exit_with_library_state();
        },
        ::testing::ExitedWithCode(0), "")
        << entry.name << " used libsodium before initialising it";
  }
}

// The cases above mean something only if a fresh process starts with the library uninitialised.
TEST(SodiumReady, AFreshTestProcessStartsWithTheLibraryUninitialised) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_library_state(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velmor

// Feeds untrusted stored texts to the recovery journal's strict reading. A journal that reads
// is checked against the rules, and one that passes them must write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/app/updater/update_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journal = parse_update_journal(text);
  if (!journal) return 0;
  if (!check_update_journal(*journal)) return 0;
  auto written = encode_update_journal(*journal);
  if (!written) __builtin_trap();
  auto again = parse_update_journal(*written);
  if (!again || *again != *journal) __builtin_trap();
  return 0;
}

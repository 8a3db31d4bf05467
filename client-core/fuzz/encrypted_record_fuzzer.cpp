// Feeds an untrusted record file to the envelope reader and the record open, as a load does,
// under a fixed key. The first byte picks the input: even, the file text; odd, the rest as
// sealed bytes. Whatever is sealed under the key must open to the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "velmor/base/base64.hpp"
#include "velmor/core/records/encrypted_record.hpp"

namespace {

constexpr std::array<std::uint8_t, 32> kKey = {1, 2,  3,  4,  5,  6,  7,  8,
                                               9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  if ((data[0] & 1) == 1) {
    auto opened = open_record(body, kKey);
    (void)opened;
    auto sealed = seal_record(body, kKey);
    if (!sealed) __builtin_trap();
    auto round = open_record(*sealed, kKey);
    if (!round || !round->equals(body)) __builtin_trap();
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto envelope = read_encrypted_record(text);
  if (!envelope) return 0;
  auto reread = read_encrypted_record(encode_encrypted_record(*envelope));
  if (!reread || reread->version != envelope->version ||
      reread->ciphertext_b64 != envelope->ciphertext_b64) {
    __builtin_trap();
  }
  auto sealed = base64_decode_vec(Base64Form::standard, envelope->ciphertext_b64);
  if (!sealed) return 0;
  auto opened = open_record(*sealed, kKey);
  (void)opened;
  return 0;
}

#include <sodium.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "charset_converter.hpp"

// Windows has no iconv: ICU's converters, which the program carries anyway, with the same
// replacement rule (one U+FFFD a byte that cannot be decoded, one for a sequence cut off at the
// end).
namespace velmor {
namespace {

void replace_each_byte(const void*, UConverterToUnicodeArgs* args, const char*, int32_t length,
                       UConverterCallbackReason reason, UErrorCode* error) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  const int32_t count = *error == U_TRUNCATED_CHAR_FOUND ? 1 : length;
  *error = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  for (int32_t i = 0; i < count && U_SUCCESS(*error); ++i) {
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
  }
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The UTF-16 text between the two conversions, wiped when done.
struct WipedUtf16 {
  std::vector<UChar> text;
  ~WipedUtf16() { sodium_memzero(text.data(), text.size() * sizeof(UChar)); }
};

}  // namespace

std::optional<SecretString> convert_to_utf8(const std::string& charset, std::string_view body) {
  if (charset.empty()) return std::nullopt;  // ICU would open the system's default converter
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(charset.c_str(), &error));
  if (U_FAILURE(error) || converter == nullptr) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), &replace_each_byte, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;

  // A byte gives at most two UTF-16 units (a supplementary character, or a replacement).
  WipedUtf16 utf16;
  utf16.text.resize(body.size() * 2 + 16);
  const int32_t units =
      ucnv_toUChars(converter.get(), utf16.text.data(), static_cast<int32_t>(utf16.text.size()),
                    body.data(), static_cast<int32_t>(body.size()), &error);
  if (U_FAILURE(error)) return std::nullopt;

  SecretString out;
  out.resize(static_cast<std::size_t>(units) * 3 + 1);
  int32_t written = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, utf16.text.data(),
                     units, 0xFFFD, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace velmor

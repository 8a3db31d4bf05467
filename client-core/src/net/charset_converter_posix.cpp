#include <iconv.h>

#include <cerrno>

#include "charset_converter.hpp"

namespace velmor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A conversion descriptor into UTF-8, closed on every way out.
class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

SecretString convert(iconv_t cd, std::string_view body) {
  SecretString out;
  out.resize(body.size() * 3 + 16);
  std::size_t used = 0;
  char* in = const_cast<char*>(body.data());  // iconv's signature; the input is not written
  std::size_t in_left = body.size();
  auto append = [&](std::string_view text) {
    if (out.size() - used < text.size()) out.resize(out.size() * 2 + text.size());
    for (char c : text) out.data()[used++] = c;
  };
  for (;;) {
    char* to = out.data() + used;
    std::size_t to_left = out.size() - used;
    // A null input flushes the shift state of stateful encodings at the end.
    const std::size_t done = in_left > 0 ? iconv(cd, &in, &in_left, &to, &to_left)
                                         : iconv(cd, nullptr, nullptr, &to, &to_left);
    used = static_cast<std::size_t>(to - out.data());
    if (done != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ && in_left > 0) {
      append(kReplacement);  // one replacement per byte that cannot be decoded
      ++in;
      --in_left;
    } else if (errno == EINVAL && in_left > 0) {
      append(kReplacement);  // a sequence cut off by the end of the body
      in_left = 0;
    } else {
      break;
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

std::optional<SecretString> convert_to_utf8(const std::string& charset, std::string_view body) {
  Converter converter(charset);
  if (!converter.valid()) return std::nullopt;
  return convert(converter.get(), body);
}

}  // namespace velmor

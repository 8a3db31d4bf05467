#include "velmor/core/net/reply_text.hpp"

#include <iconv.h>

#include <cerrno>

#include "velmor/base/utf8.hpp"

namespace velmor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool names_utf8(std::string_view charset) {
  std::string lowered;
  for (char c : charset) lowered.push_back(ascii_lower(c));
  return lowered == "utf-8" || lowered == "utf8";
}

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

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::string_view rest = content_type.substr(start + 1);
    const std::size_t end = rest.find(';');
    std::string_view param = trim(rest.substr(0, end));
    start = end == std::string_view::npos ? end : start + 1 + end;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : trim(param.substr(0, eq))) name.push_back(ascii_lower(c));
    if (name != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

SecretString decode_reply_text(std::optional<std::string_view> content_type,
                               std::string_view body) {
  std::optional<std::string> charset;
  if (content_type) charset = content_type_charset(*content_type);
  if (!charset || charset->empty() || names_utf8(*charset)) {
    if (is_valid_utf8(body)) return SecretString(body);
    charset = "UTF-8";
  }
  Converter named(*charset);
  if (named.valid()) return convert(named.get(), body);
  if (is_valid_utf8(body)) return SecretString(body);
  Converter utf8("UTF-8");
  if (!utf8.valid()) return SecretString(body);  // no converter at all: pass it on as it came
  return convert(utf8.get(), body);
}

}  // namespace velmor

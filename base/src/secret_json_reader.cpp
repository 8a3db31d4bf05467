// The strict reader for JSON that may hold secrets. Every byte it copies goes straight into the
// wiped tree: strings are sized first and decoded in place, numbers are read from the input
// itself, and no token buffer of a general-purpose lexer ever holds a copy.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "velmor/base/json_depth.hpp"
#include "velmor/base/json_member_texts.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor {
namespace {

constexpr std::size_t kMaxDepth = kMaxJsonDepth;

class SecretJsonReader {
 public:
  explicit SecretJsonReader(std::string_view text) : text_(text) {}

  // A member name given twice in an object keeps its last value instead of failing.
  void keep_last_of_repeated_members() { tolerate_duplicates_ = true; }

  // The document, or false with `failure()` telling why and `position()` where (1-based).
  bool read_document(SecretJson& out) {
    skip_space();
    if (!read_value(out, 0)) return false;
    skip_space();
    if (at_ != text_.size()) return fail("invalid JSON");
    return true;
  }

  // The members of the object the text holds, each with the exact text of its value. A member
  // name given twice is listed twice; a repeat inside a value is left for that value's reader.
  bool read_member_texts(std::vector<JsonMemberText>& out) {
    tolerate_duplicates_ = true;
    skip_space();
    if (!more() || peek() != '{') return fail("invalid JSON");
    auto member = [&](SecretStdString name) {
      const std::size_t start = at_;
      SecretJson value;
      if (!read_value(value, 1)) return false;
      out.push_back({std::string(name.data(), name.size()), text_.substr(start, at_ - start)});
      return true;
    };
    if (!read_members(member)) return false;
    skip_space();
    if (at_ != text_.size()) return fail("invalid JSON");
    return true;
  }

  const char* failure() const { return failure_; }
  std::size_t position() const { return failed_at_ + 1; }
  bool duplicate() const { return duplicate_; }

 private:
  bool fail(const char* why) {
    failure_ = why;
    failed_at_ = at_;
    return false;
  }
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool read_value(SecretJson& out, std::size_t depth) {
    if (!more()) return fail("invalid JSON");
    switch (peek()) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        SecretStdString s;
        if (!read_string(s)) return false;
        out = SecretJson(std::move(s));
        return true;
      }
      case 't':
        return read_literal("true", out, SecretJson(true));
      case 'f':
        return read_literal("false", out, SecretJson(false));
      case 'n':
        return read_literal("null", out, SecretJson(nullptr));
      default:
        return read_number(out);
    }
  }

  bool read_literal(std::string_view word, SecretJson& out, SecretJson value) {
    for (char expected : word) {
      if (!more() || peek() != expected) return fail("invalid JSON");
      ++at_;
    }
    out = std::move(value);
    return true;
  }

  bool read_object(SecretJson& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("JSON nested too deeply");
    out = SecretJson::object();
    auto& members = out.get_ref<SecretJson::object_t&>();
    return read_members([&](SecretStdString name) {
      if (members.find(name) != members.end() && !tolerate_duplicates_) {
        duplicate_ = true;
        return fail("duplicate member in JSON object");
      }
      return read_value(members[std::move(name)], depth);
    });
  }

  // An object's members from its '{' to its '}': `member(name)` reads each value, which starts
  // at the current position.
  template <class Member>
  bool read_members(Member&& member) {
    ++at_;  // '{'
    skip_space();
    if (more() && peek() == '}') {
      ++at_;
      return true;
    }
    while (true) {
      skip_space();
      if (!more() || peek() != '"') return fail("invalid JSON");
      SecretStdString name;
      if (!read_string(name)) return false;
      skip_space();
      if (!more() || peek() != ':') return fail("invalid JSON");
      ++at_;
      skip_space();
      if (!member(std::move(name))) return false;
      skip_space();
      if (!more()) return fail("invalid JSON");
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != '}') return fail("invalid JSON");
      ++at_;
      return true;
    }
  }

  bool read_array(SecretJson& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("JSON nested too deeply");
    ++at_;  // '['
    out = SecretJson::array();
    auto& items = out.get_ref<SecretJson::array_t&>();
    skip_space();
    if (more() && peek() == ']') {
      ++at_;
      return true;
    }
    while (true) {
      skip_space();
      items.emplace_back();
      if (!read_value(items.back(), depth)) return false;
      skip_space();
      if (!more()) return fail("invalid JSON");
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != ']') return fail("invalid JSON");
      ++at_;
      return true;
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at `at_` (after "\u"), or -1.
  long read_hex4() {
    if (text_.size() - at_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_value(text_[at_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    at_ += 4;
    return v;
  }

  // One escape after the backslash; appends its UTF-8 to `out` when given. Returns the number of
  // bytes it stands for, or 0 on error.
  std::size_t read_escape(SecretStdString* out) {
    if (!more()) return 0;
    const char c = peek();
    ++at_;
    char simple = 0;
    switch (c) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return 0;
    }
    if (simple != 0) {
      if (out != nullptr) out->push_back(simple);
      return 1;
    }
    long cp = read_hex4();
    if (cp < 0) return 0;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;  // a low surrogate on its own
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u') return 0;
      at_ += 2;
      const long low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    char bytes[4];
    std::size_t n = 0;
    if (cp < 0x80) {
      bytes[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
      bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    if (out != nullptr) out->append(bytes, n);
    return n;
  }

  // Walks the string that starts at the quote at `at_`, decoding into `out` when given, and
  // leaves `at_` after the closing quote. Returns the decoded length, or false via `ok`.
  std::size_t walk_string(SecretStdString* out, bool& ok) {
    ok = false;
    ++at_;  // opening quote
    std::size_t length = 0;
    while (true) {
      if (!more()) {
        fail("invalid JSON");
        return 0;
      }
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        ok = true;
        return length;
      }
      if (c == '\\') {
        ++at_;
        const std::size_t n = read_escape(out);
        if (n == 0) {
          fail("invalid JSON");
          return 0;
        }
        length += n;
        continue;
      }
      if (c < 0x20) {
        fail("invalid JSON");
        return 0;
      }
      const Utf8Sequence seq = utf8_sequence_at(text_, at_);
      if (!seq.valid) {
        fail("invalid JSON");
        return 0;
      }
      if (out != nullptr) out->append(text_.data() + at_, seq.length);
      at_ += seq.length;
      length += seq.length;
    }
  }

  // Sized first, so that the text is written once into a buffer of its final size.
  bool read_string(SecretStdString& out) {
    const std::size_t start = at_;
    bool ok = false;
    const std::size_t length = walk_string(nullptr, ok);
    if (!ok) return false;
    at_ = start;
    out.reserve(length);
    walk_string(&out, ok);
    return ok;
  }

  // True when a well-formed number that a double cannot hold is below 1 in magnitude (it
  // underflows rather than overflows): the decimal position of its first significant digit plus
  // its exponent is negative.
  static bool underflows(std::string_view n) {
    std::size_t i = n.empty() || n[0] != '-' ? 0 : 1;
    auto is_digit = [&n](std::size_t at) { return at < n.size() && n[at] >= '0' && n[at] <= '9'; };
    const std::size_t int_start = i;
    while (is_digit(i)) ++i;
    long long position = 0;
    if (n.substr(int_start, i - int_start) != "0") {
      position = static_cast<long long>(i - int_start);
    } else if (i < n.size() && n[i] == '.') {
      ++i;
      while (i < n.size() && n[i] == '0') ++i, --position;
    }
    while (is_digit(i) || (i < n.size() && n[i] == '.')) ++i;
    long long exponent = 0;
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
      ++i;
      const bool minus = i < n.size() && n[i] == '-';
      if (i < n.size() && (n[i] == '-' || n[i] == '+')) ++i;
      constexpr long long kSaturated = 1LL << 40;
      while (is_digit(i)) {
        exponent = std::min(kSaturated, exponent * 10 + (n[i] - '0'));
        ++i;
      }
      if (minus) exponent = -exponent;
    }
    return position + exponent < 0;
  }

  bool read_number(SecretJson& out) {
    const std::size_t start = at_;
    bool negative = false;
    if (more() && peek() == '-') {
      negative = true;
      ++at_;
    }
    auto digit = [this] { return more() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) return fail("invalid JSON");
    if (peek() == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    bool integral = true;
    if (more() && peek() == '.') {
      integral = false;
      ++at_;
      if (!digit()) return fail("invalid JSON");
      while (digit()) ++at_;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digit()) return fail("invalid JSON");
      while (digit()) ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integral) {
      // Like the general JSON library: non-negative integers are unsigned, negative ones
      // signed, and an integer beyond 64 bits becomes a floating-point number.
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = SecretJson(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = SecretJson(v);
          return true;
        }
      }
    }
    double d = 0;
    const auto parsed = std::from_chars(first, last, d);
    if (parsed.ec == std::errc::result_out_of_range && underflows(std::string_view(first, last))) {
      // Too small for a double: zero, as the general library reads it.
      out = SecretJson(negative ? -0.0 : 0.0);
      return true;
    }
    if (parsed.ec != std::errc() || !std::isfinite(d)) {
      at_ = start;
      return fail("invalid JSON");
    }
    out = SecretJson(d);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t failed_at_ = 0;
  const char* failure_ = "invalid JSON";
  bool duplicate_ = false;
  bool tolerate_duplicates_ = false;
};

ClientError reader_error(const SecretJsonReader& reader, std::string_view step) {
  std::string message(step);
  message += ": ";
  message += reader.failure();
  if (!reader.duplicate()) {
    message += " at byte ";
    message += std::to_string(reader.position());
  }
  return ClientError(ErrorSource::json, 0, std::move(message));
}

}  // namespace

Result<SecretJson> parse_strict_secret_json(std::string_view text, std::string_view step) {
  SecretJson root;
  SecretJsonReader reader(text);
  if (reader.read_document(root)) return root;
  return err(reader_error(reader, step));
}

Result<SecretJson> parse_secret_json(std::string_view text, std::string_view step) {
  SecretJson root;
  SecretJsonReader reader(text);
  reader.keep_last_of_repeated_members();
  if (reader.read_document(root)) return root;
  return err(reader_error(reader, step));
}

Result<std::vector<JsonMemberText>> json_object_member_texts(std::string_view text,
                                                             std::string_view step) {
  std::vector<JsonMemberText> members;
  SecretJsonReader reader(text);
  if (reader.read_member_texts(members)) return members;
  return err(reader_error(reader, step));
}

}  // namespace velmor

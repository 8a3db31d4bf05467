/*
 * Parses URL text by the WHATWG rules into a record of escaped components, and writes such a
 * record back as text, as an origin or as single parts. Input is decoded from UTF-8, trimmed and
 * fed to a state machine that reads one code point at a time and may step back so that the next
 * state sees the same one. Hosts are collected whole and handed to the IPv6, opaque or domain
 * parser. The accessors join the stored parts without escaping them again, so they rely on the
 * parser having done it.
 */
#include "velmor/core/net/whatwg_url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>

#include "velmor/base/utf8.hpp"

namespace velmor {
namespace {

// Lies beyond U+10FFFF, the last Unicode code point, so no input character can equal it. The ASCII
// tests below are false for it, which ends digit and letter loops at the end of the input.
constexpr char32_t kEof = 0xFFFFFFFF;
// The value p_ wraps to when a state steps back from index 0. Unsigned wraparound is defined, and
// the next increment gives 0 again.
constexpr std::size_t kBeforeStart = static_cast<std::size_t>(-1);

// --- Code points ---------------------------------------------------------------------------

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
char32_t ascii_lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
// Needs a hex digit, so callers test with is_ascii_hex first. Lower-casing lets one subtraction
// serve both cases: 'B' becomes 'b', and 'b' - 'a' + 10 is 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// --- Percent-encode sets ---------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Tells whether c must be escaped in the given part of a URL. The sets nest by recursion: userinfo
// contains path, and path contains query. The fragment set stands apart, as it escapes the
// backtick but not '#'.
bool in_set(EncodeSet set, char32_t c) {
  // Shared by all sets, so the cases below deal with printable ASCII only. The percent sign is in
  // none of them, which lets escapes already in the input pass through without being escaped
  // twice.
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(EncodeSet::query, c) || c == '\'';
    case EncodeSet::path:
      return in_set(EncodeSet::query, c) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(EncodeSet::path, c) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Appends c as itself or as one %XX group for each of its UTF-8 bytes. U+00E9 is the bytes C3 A9
// and comes out as %C3%A9.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(set, c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

// Percent-decodes a text of code points into bytes (a `%` without two hex digits stays).
std::string percent_decode(const std::u32string& in) {
  // The text is turned into bytes first because an escape stands for a byte, not a character:
  // %C3%A9 has to join into one U+00E9. The result need not be valid UTF-8.
  std::string bytes;
  for (char32_t c : in) append_utf8(bytes, c);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Both digits must lie inside the text, so a '%' among the last two bytes is copied as it is.
    // There is a single pass: %2541 gives %41, not A.
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex(bytes[i + 1]) &&
        is_ascii_hex(bytes[i + 2])) {
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

// --- Hosts -----------------------------------------------------------------------------------

bool forbidden_host_code_point(char32_t c) {
  // The percent sign is missing from this list because an opaque host keeps its escapes as text.
  // Domains add it in the function below.
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains are percent-decoded before this test, so a '%' found here was malformed or was itself
// escaped.
bool forbidden_domain_code_point(char32_t c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Keeps empty parts, so the result has at least one entry: "" gives one empty part, and "1." gives
// "1" and "". The callers below use back() without a check because of this.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The standard's IPv4 number parser; values are saturated well above 2^32 so that overlong
// numbers still compare as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: 0x1F is 31, 010 is 8, and 08 is refused because 8 is no octal
  // digit. A lone 0 is too short for a prefix and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Reached when nothing follows the prefix: 0x counts as zero, while a part that was empty from
  // the start is no number.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  for (char ch : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = hex_value(ch);
    } else if (radix == 10 && is_ascii_digit(ch)) {
      digit = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    // Before the clamp the value is at most 2^40 * 16 + 15, well within 64 bits, so no run of
    // digits can overflow it.
    value = value * radix + digit;
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Decides whether a domain must be read as IPv4. The last label alone counts, after one trailing
// dot is dropped: a.b.1 qualifies, 1.2.3.com does not. A yes is final, as parse_host then returns
// the result of parse_ipv4, error included, and does not fall back to a name.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string& last = parts.back();
  if (!last.empty()) {
    // Digits are tested before the number parser is asked, because that one reads 09 as octal and
    // refuses it. A host ending in 09 thus fails as an address and does not pass as a name.
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && is_ascii_digit(ch);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err(ClientError("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (const auto& part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return err(ClientError("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err(ClientError("invalid IPv4 address"));
  }
  // With n parts the last one spans 5 - n bytes: the limit is 2^32 for one part, 2^24 for two and
  // 256 for four. There are one to four numbers here, so the shift stays between 8 and 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err(ClientError("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // The first part is shifted by 24, the second by 16, the third by 8. The range checks above
    // keep the parts from overlapping.
    address += numbers[i] << (8 * (3 - i));
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned((address >> 24) & 0xFF),
                unsigned((address >> 16) & 0xFF), unsigned((address >> 8) & 0xFF),
                unsigned(address & 0xFF));
  return std::string(text);
}

// Takes the text between the brackets and returns a normalised, lower-case address with the
// brackets put back. The text first fills eight 16-bit pieces, which are then written out:
// 2001:DB8:0:0:0:0:0:1 becomes [2001:db8::1].
Result<std::string> parse_ipv6(const std::u32string& in) {
  auto fail = [] { return err(ClientError("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after the "::", or -1 while none has been seen. It also serves to
  // refuse a second one.
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) { return at < in.size() ? in[at] : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return fail();
    p += 2;
    // The gap is counted as one piece, since it stands for at least one zero piece.
    compress = ++piece_index;
  }
  while (c(p) != kEof) {
    // Guards the array: whatever follows would write to address[8].
    if (piece_index == 8) return fail();
    // The colon that ended the previous piece was already consumed, so another one here completes
    // a "::".
    if (c(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return fail();
      // These digits were read as hex but belong to a decimal number, so they are read again. The
      // embedded IPv4 address takes two pieces, which is why at most six may come before it.
      p -= length;
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_ascii_digit(c(p))) return fail();
        while (is_ascii_digit(c(p))) {
          const int number = static_cast<int>(c(p) - '0');
          // Here -1 means that no digit was read yet. A further digit after a 0 would make it a
          // leading zero, which is refused.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        // Two numbers share one piece: 192 and then 168 give 192 * 256 + 168, which is 0xC0A8. The
        // index moves on after the second and the fourth number.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon needs a piece after it, so "1:" fails. In "1::" the second colon is still
      // there and the next round takes it.
      if (c(p) == kEof) return fail();
    } else if (c(p) != kEof) {
      return fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end and leaves zeros in between. For 1::2, compress
    // is 2 and piece_index 3, so one swap takes the 2 from index 2 to index 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without a "::" all eight pieces must be written out.
    return fail();
  }

  // Serialise: compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Elsewhere than at the start, the piece before the run has already written the first of the
      // two colons.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", unsigned(address[i]));
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The host of a non-special scheme stays text: it is not lower-cased, percent-decoded or read as a
// number. Empty input gives an empty host, not an error.
Result<std::string> parse_opaque_host(const std::u32string& in) {
  std::string out;
  for (char32_t c : in) {
    if (forbidden_host_code_point(c)) return err(ClientError("invalid domain character"));
    percent_encode(out, c, EncodeSet::c0_control);
  }
  return out;
}

// The UTS #46 processing that the URL Standard's "domain to ASCII" asks for: nontransitional,
// CheckBidi and CheckJoiners on, CheckHyphens, STD3 rules and the DNS length check off. ICU has
// no switch for the last two of those, so their errors are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Opened once, on first use, and then shared; initialising a function's static is thread-safe. A
// failure is remembered too, so later calls return null without another attempt.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// An ASCII domain is only lower-cased, whatever UTS #46 would say of its `xn--` labels (the web
// relies on such hosts parsing); anything else is mapped.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii_only = true;
  for (char ch : domain) ascii_only = ascii_only && static_cast<unsigned char>(ch) < 0x80;
  if (ascii_only) {
    std::string lowered;
    lowered.reserve(domain.size());
    for (char ch : domain)
      lowered.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(ch))));
    return lowered;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return err(ClientError("international domain names cannot be mapped"));
  // A first guess at the size. If it is too small, ICU reports the length it needs and the second
  // attempt uses exactly that.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Fresh for each attempt, because ICU functions return at once when status already holds a
    // failure.
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // Problems with the name itself appear in info.errors while status still reports success, so
    // both are tested.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) break;
    out.resize(static_cast<std::size_t>(n));
    // Characters that the mapping ignores, such as soft hyphens, can leave nothing behind.
    if (out.empty()) return err(ClientError("empty host"));
    return out;
  }
  return err(ClientError("invalid international domain name"));
}

// Takes a whole host without its port and picks the parser. A leading '[' means IPv6 under any
// scheme; otherwise special chooses between a domain and opaque text.
Result<std::string> parse_host(const std::u32string& in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return err(ClientError("invalid IPv6 address"));
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) return parse_opaque_host(in);

  // Decoding comes first so that escapes are mapped and checked like plain text: %41.com becomes
  // a.com, and %2F is refused as a slash.
  const std::string domain = percent_decode(in);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return err(std::move(ascii).error());
  if (ascii->empty()) return err(ClientError("empty host"));
  // Checked after the mapping, which can itself produce forbidden characters: the full-width slash
  // U+FF0F turns into a plain one.
  for (char ch : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return err(ClientError("invalid domain character"));
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return std::move(*ascii);
}

// --- The state machine ----------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(const std::u32string& s, bool normalized_only) {
  return s.size() == 2 && is_ascii_alpha(s[0]) &&
         (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The code points from `at` on start with a drive letter ("c:" or "c|") that ends there or is
// followed by a separator, a query or a fragment.
bool starts_with_windows_drive_letter(const std::u32string& s, std::size_t at) {
  if (at + 2 > s.size()) return false;
  if (!is_windows_drive_letter(s.substr(at, 2), false)) return false;
  if (at + 2 == s.size()) return true;
  const char32_t next = s[at + 2];
  return next == '/' || next == '\\' || next == '?' || next == '#';
}

// Tests for the colon alone, because the parser rewrites "c|" to "c:" before it stores the
// segment.
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool is_single_dot(const std::string& s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Segments still hold their escapes here, so the escaped spellings are compared as well:
// a/%2e%2e/b has to climb just as a/../b does.
bool is_double_dot(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Serves for one parse, since run() moves the result out. The base is borrowed, read but not
// changed, and must live until run() returns.
class Parser {
 public:
  Parser(std::u32string input, const WhatwgUrl* base) : in_(std::move(input)), base_(base) {}

  // Each round hands the code point at p_ to the current state and then advances by one. The end
  // of the input gets a round of its own as kEof, in which states finish what they have buffered.
  // An error returns at once, without a partial result.
  Result<WhatwgUrl> run() {
    State state = State::scheme_start;
    std::u32string buffer;
    // The first and last flag span several '@' rounds of the authority. The middle one keeps the
    // colons of an IPv6 address from being taken for the start of a port.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::string query_buffer;  // the query's code points, encoded when the query ends

    for (p_ = 0;;) {
      const char32_t c = at(p_);
      switch (state) {
        case State::scheme_start:
          if (is_ascii_alpha(c)) {
            buffer.push_back(ascii_lower(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p_;
          }
          break;

        case State::scheme:
          if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(ascii_lower(c));
          } else if (c == ':') {
            url_.scheme = ascii(buffer);
            buffer.clear();
            if (url_.scheme == "file") {
              // Tested before special(), which is true for file as well, because file URLs have
              // states of their own for drive letters and local hosts.
              state = State::file;
            } else if (url_.special() && base_ != nullptr && base_->scheme == url_.scheme) {
              state = State::special_relative_or_authority;
            } else if (url_.special()) {
              state = State::special_authority_slashes;
            } else if (at(p_ + 1) == '/') {
              state = State::path_or_authority;
              ++p_;
            } else {
              url_.opaque_path = true;
              // An opaque path lives whole in path[0], and the entry must exist before the
              // opaque_path state appends to it.
              url_.path.assign(1, std::string());
              state = State::opaque_path;
            }
          } else {
            // No scheme after all: start over and read the input as relative to the base.
            buffer.clear();
            state = State::no_scheme;
            // The continue skips the increment below, so no_scheme begins at the first code point.
            // "a/b" comes this way, as it looks like a scheme up to the slash.
            p_ = 0;
            continue;
          }
          break;

        case State::no_scheme:
          // An opaque base has no segments to resolve against, so a fragment is all that can be
          // applied to it.
          if (base_ == nullptr || (base_->opaque_path && c != '#')) return relative();
          if (base_->opaque_path) {
            url_.scheme = base_->scheme;
            url_.opaque_path = true;
            url_.path = base_->path;
            url_.query = base_->query;
            url_.fragment = std::string();
            state = State::fragment;
          } else if (base_->scheme != "file") {
            state = State::relative;
            --p_;
          } else {
            state = State::file;
            --p_;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::relative;
            --p_;
          }
          break;

        case State::relative:
          // Set before anything else, since the next test and the later states ask url_.special().
          url_.scheme = base_->scheme;
          if (c == '/' || (url_.special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            // What the input leaves out comes from the base: "?x" keeps the path, "#x" keeps path
            // and query, and empty input keeps both and has no fragment.
            copy_authority_from_base();
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
              url_.query = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment = std::string();
              state = State::fragment;
            } else if (c != kEof) {
              url_.query.reset();
              // The new path replaces the last segment of the base: "c" against /a/b gives /a/c.
              shorten_path();
              state = State::path;
              --p_;
            }
          }
          break;

        case State::relative_slash:
          if (url_.special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            // After a single slash the authority is kept, but the path starts empty and is not
            // copied.
            copy_authority_from_base();
            state = State::path;
            --p_;
          }
          break;

        case State::special_authority_slashes:
          if (c == '/' && at(p_ + 1) == '/') {
            ++p_;
          } else {
            // Missing slashes are tolerated for special schemes: http:a and http:/a both reach the
            // authority state at the "a".
            --p_;
          }
          state = State::special_authority_ignore_slashes;
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p_;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::authority:
          if (c == '@') {
            // A further '@' shows that the one before belonged to the credentials, so it is put
            // back in escaped form: a@b@c gives the user name a%40b and the host c.
            if (at_sign_seen) buffer.insert(0, U"%40");
            at_sign_seen = true;
            for (char32_t b : buffer) {
              // The first colon separates name and password and is dropped. Later ones are stored
              // in the password as %3A.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url_.password : url_.username, b,
                             EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                     (url_.special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return err(ClientError("empty host"));
            // Returns to just after the last '@', the extra 1 being undone by the increment below.
            // The text was buffered only to learn whether an '@' would follow; the host state now
            // reads it again.
            p_ -= buffer.size() + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer.push_back(c);
          }
          break;

        case State::host:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return err(ClientError("empty host"));
            auto host = parse_host(buffer, url_.special());
            if (!host) return err(std::move(host).error());
            url_.host = std::move(*host);
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                     (url_.special() && c == '\\')) {
            --p_;
            if (url_.special() && buffer.empty()) return err(ClientError("empty host"));
            auto host = parse_host(buffer, url_.special());
            if (!host) return err(std::move(host).error());
            url_.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(c);
          }
          break;

        case State::port:
          if (is_ascii_digit(c)) {
            buffer.push_back(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                     (url_.special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer) {
                port = port * 10 + (d - '0');
                // Tested after each digit, so the sum cannot overflow however long the text is.
                // Leading zeros do not matter: 00080 is 80.
                if (port > 65535) return err(ClientError("invalid port number"));
              }
              if (default_port(url_.scheme) != port) {
                url_.port = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::path_start;
            --p_;
          } else {
            return err(ClientError("invalid port number"));
          }
          break;

        case State::file:
          url_.scheme = "file";
          url_.host = std::string();
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
              url_.query = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment = std::string();
              state = State::fragment;
            } else if (c != kEof) {
              url_.query.reset();
              // A drive letter in the input replaces the whole base path; otherwise just the last
              // segment gives way.
              if (!starts_with_windows_drive_letter(in_, p_)) {
                shorten_path();
              } else {
                url_.path.clear();
              }
              state = State::path;
              --p_;
            }
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base_ != nullptr && base_->scheme == "file") {
              url_.host = base_->host;
              if (!starts_with_windows_drive_letter(in_, p_) && !base_->path.empty() &&
                  is_normalized_drive_letter(base_->path[0])) {
                url_.path.push_back(base_->path[0]);
              }
            }
            state = State::path;
            --p_;
          }
          break;

        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (is_windows_drive_letter(buffer, false)) {
              // A drive letter, not a host: the buffer is re-read as the path.
              state = State::path;
            } else if (buffer.empty()) {
              url_.host = std::string();
              state = State::path_start;
            } else {
              auto host = parse_host(buffer, true);
              if (!host) return err(std::move(host).error());
              url_.host = *host == "localhost" ? std::string() : std::move(*host);
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::path_start:
          if (url_.special()) {
            state = State::path;
            if (c != '/' && c != '\\') --p_;
          } else if (c == '?') {
            url_.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            state = State::path;
            if (c != '/') --p_;
          }
          break;

        case State::path: {
          const bool separator = c == '/' || (url_.special() && c == '\\');
          if (c == kEof || separator || c == '?' || c == '#') {
            std::string segment = ascii_or_encoded(buffer);
            if (is_double_dot(segment)) {
              shorten_path();
              // When the path ends here, the empty segment keeps the trailing slash: /a/b/.. gives
              // /a/. After a separator the next segment follows anyway.
              if (!separator) url_.path.emplace_back();
            } else if (is_single_dot(segment) && !separator) {
              url_.path.emplace_back();
            } else if (!is_single_dot(segment)) {
              // A first segment "c|" is stored as "c:", the form that shorten_path() and later
              // parses against this URL look for.
              if (url_.scheme == "file" && url_.path.empty() &&
                  is_windows_drive_letter(buffer, false)) {
                segment[1] = ':';
              }
              url_.path.push_back(std::move(segment));
            }
            buffer.clear();
            if (c == '?') {
              url_.query = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment = std::string();
              state = State::fragment;
            }
          } else {
            // Kept as code points until the segment ends; encoded then (path set).
            buffer.push_back(c);
          }
          break;
        }

        case State::opaque_path:
          if (c == '?') {
            url_.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::fragment;
          } else if (c == ' ') {
            // A space just before the query or fragment would be lost when the text is read
            // again, so that one is encoded.
            const char32_t next = at(p_ + 1);
            url_.path[0] += (next == '?' || next == '#') ? "%20" : " ";
          } else if (c != kEof) {
            percent_encode(url_.path[0], c, EncodeSet::c0_control);
          }
          break;

        case State::query:
          if (c == '#' || c == kEof) {
            // The states that lead here set query to an empty string first, so it has a value and
            // nothing of the base's query remains.
            url_.query->append(query_buffer);
            query_buffer.clear();
            if (c == '#') {
              url_.fragment = std::string();
              state = State::fragment;
            }
          } else {
            percent_encode(query_buffer, c,
                           url_.special() ? EncodeSet::special_query : EncodeSet::query);
          }
          break;

        case State::fragment:
          // The states that lead here have set fragment. A further '#' is kept as it is, so a#b#c
          // has the fragment b#c.
          if (c != kEof) percent_encode(*url_.fragment, c, EncodeSet::fragment);
          break;
      }
      // A state that stepped back re-reads the current code point (the end included); a step
      // back from the first code point wraps to "before the start" and comes back to it here.
      if (p_ != kBeforeStart && p_ >= in_.size()) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  char32_t at(std::size_t i) const { return i < in_.size() ? in_[i] : kEof; }

  // Builds the failure for input that has neither a scheme nor a usable base; nothing is resolved
  // here.
  static Result<WhatwgUrl> relative() { return err(ClientError("relative URL without a base")); }

  // The cast loses nothing, because the scheme states buffer ASCII only.
  static std::string ascii(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) out.push_back(static_cast<char>(c));
    return out;
  }

  static std::string ascii_or_encoded(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) percent_encode(out, c, EncodeSet::path);
    return out;
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 &&
        is_normalized_drive_letter(url_.path[0])) {
      return;
    }
    if (!url_.path.empty()) url_.path.pop_back();
  }

  std::u32string in_;
  std::size_t p_ = 0;
  // Null if there is no base. The relative states read it without a test, as they are entered only
  // after one.
  const WhatwgUrl* base_;
  WhatwgUrl url_;
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go from anywhere.
std::u32string preprocess(std::u32string s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && s[begin] <= 0x20) ++begin;
  while (end > begin && s[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] != 0x09 && s[i] != 0x0A && s[i] != 0x0D) out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool WhatwgUrl::special() const {
  return is_special_scheme(scheme);
}

// A query or fragment that is present but empty still writes its mark, so "?" at the end survives
// a round trip, unlike in search().
std::string WhatwgUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path[0];
  } else {
    // Without this, the segments "" and "a" would be written as //a and read back as a host.
    // Parsing drops the "." again.
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Credentials, path and query do not count. URLs without such an origin give the word null, not an
// empty string.
std::string WhatwgUrl::origin() const {
  if (scheme == "blob") {
    // A blob URL's path names the URL whose document made it; only a web origin carries over.
    auto inner = parse_whatwg_url(pathname());
    // The call goes one level deep, since an http or https URL does not enter the blob branch.
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  const bool tuple_origin =
      scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (!tuple_origin || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string WhatwgUrl::protocol() const {
  return scheme + ":";
}

std::string WhatwgUrl::host_and_port() const {
  if (!host) return std::string();
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string WhatwgUrl::hostname() const {
  return host.value_or(std::string());
}

std::string WhatwgUrl::port_text() const {
  return port ? std::to_string(*port) : std::string();
}

// Leaves out the "/." that serialize() may add, so a path with an empty first segment can begin
// with two slashes here.
std::string WhatwgUrl::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

// A missing and an empty query both give empty text; the query member tells them apart.
std::string WhatwgUrl::search() const {
  return query && !query->empty() ? "?" + *query : std::string();
}

std::string WhatwgUrl::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

// For absolute input: without a base, text that has no scheme is an error.
Result<WhatwgUrl> parse_whatwg_url(std::string_view input) {
  auto code_points = decode_utf8(input);
  if (!code_points) return err(ClientError("URL is not valid UTF-8"));
  return Parser(preprocess(std::move(*code_points)), nullptr).run();
}

Result<WhatwgUrl> parse_whatwg_url(std::string_view input, const WhatwgUrl& base) {
  auto code_points = decode_utf8(input);
  if (!code_points) return err(ClientError("URL is not valid UTF-8"));
  return Parser(preprocess(std::move(*code_points)), &base).run();
}

}  // namespace velmor

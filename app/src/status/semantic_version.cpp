/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the back: build
 * identifiers after '+', then pre-release identifiers after '-', then exactly three numbers.
 * Ordering goes the other way, from the numbers to the pre-release and last to the build.
 * Identifiers stay strings, so their numbers have no size limit and printing gives them back
 * unchanged.
 */
#include "velmor/app/status/semantic_version.hpp"

#include <algorithm>
#include <charconv>

namespace velmor::app {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Refuses leading zeros ("0" passes, "01" does not) and values beyond 64 bits:
// 18446744073709551616 makes from_chars report out of range and gives none.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at dots and fails as a whole if one identifier is bad. With numeric_rules, "01" is
// refused but "0" and "01a" pass.
std::optional<std::vector<std::string>> read_identifiers(std::string_view s, bool numeric_rules) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // The empty test also catches a trailing dot: after "rc." the remainder is empty and the next
    // round stops here.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (numeric_rules && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Compares two identifiers: numeric ones numerically (and rank below alphanumeric ones),
// alphanumeric ones by their ASCII bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Without leading zeros a longer number is larger; build identifiers may carry leading
    // zeros, which then order by length as the last tie-break.
    const auto a_trim = a.find_first_not_of('0');
    // Working on the digits as text avoids overflow for long numbers. "10" beats "9" by length;
    // "007" and "7" are equal once stripped, and then the longer "007" ranks higher.
    const auto b_trim = b.find_first_not_of('0');
    const std::string_view av =
        a_trim == std::string::npos ? "" : std::string_view(a).substr(a_trim);
    const std::string_view bv =
        b_trim == std::string::npos ? "" : std::string_view(b).substr(b_trim);
    if (av.size() != bv.size()) return av.size() <=> bv.size();
    // At equal length, the text order of digits is their numeric order.
    if (auto c = av <=> bv; c != 0) return c;
    return a.size() <=> b.size();
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // Uppercase letters sort before lowercase ones, so "Beta" is less than "alpha".
  return a <=> b;
}

// The first differing pair decides. If one list is the start of the other, the shorter is less:
// alpha comes before alpha.1.
std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

// "1.2.3-rc.1+5" gives build {5}, then pre-release {rc, 1}, then 1, 2 and 3. A leading 'v' or
// outer whitespace is not accepted, so callers must strip it.
std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  // The '+' must be handled before the '-', because build identifiers may contain hyphens: in
  // "1.0.0+a-b" there is no pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = read_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = read_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = read_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The lead character goes before the first identifier and dots before the others; an empty list
  // adds nothing, not even the lead.
  auto append_list = [&out](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  append_list('-', pre_release);
  append_list('+', build);
  return out;
}

// Accepts text only if parsing and printing give it back byte for byte.
bool is_canonical_version(std::string_view text) {
  const auto parsed = SemanticVersion::parse(text);
  return parsed && parsed->to_string() == text;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // With equal numbers, a version without a pre-release ranks higher: 1.0.0 is greater than
  // 1.0.0-rc.1.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifier_lists(pre_release, other.pre_release); c != 0) return c;
  // Semantic Versioning leaves build metadata out of precedence, but here it breaks the tie:
  // 1.0.0+2 is greater than 1.0.0+1, and both are greater than 1.0.0. Equal therefore means that
  // all parts match.
  return compare_identifier_lists(build, other.build);
}

}  // namespace velmor::app

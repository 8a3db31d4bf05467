// The streaming reader of the switchboard's messages, at both ends. It walks the untrusted body in
// place, decides every value from its marker byte and never builds a generic object tree: a body
// of 16 MiB of integers would otherwise cost hundreds of megabytes.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/utf8.hpp"
#include "velmor/ipc/message_codec.hpp"

namespace velmor::ipc {
namespace {

// Containers may nest at most 1023 deep, because enter() refuses the step that would bring the
// depth to 1024. The message's own map or array uses up one of those levels.
constexpr int kDepthBudget = 1024;
// A forged element count must not reserve memory before the elements arrive.
constexpr std::size_t kMaxPayloadReserve = 1048576;

// These texts complete the expected part of an error message. Both the Decoder methods and the
// per-field tables further down draw on them.
constexpr std::string_view kExpectU8 = "u8";
constexpr std::string_view kExpectU16 = "u16";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectBytes32 = "an array of length 32";
constexpr std::string_view kExpectUuid = "a 16 byte array";
constexpr std::string_view kExpectVariant = "variant identifier";
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectField = "field identifier";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectOptionalString = "option";

bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s), n));
}

// This and the following predicates split the marker byte into disjoint ranges. Together they
// cover every value except 0xc0 (nil) and 0xc1 (reserved), which callers have to test for
// themselves.
bool is_fixmap(std::uint8_t m) {
  return m >= 0x80 && m <= 0x8f;
}
bool is_fixarray(std::uint8_t m) {
  return m >= 0x90 && m <= 0x9f;
}
bool is_fixstr(std::uint8_t m) {
  return m >= 0xa0 && m <= 0xbf;
}
bool is_map(std::uint8_t m) {
  return is_fixmap(m) || m == 0xde || m == 0xdf;
}
bool is_array(std::uint8_t m) {
  return is_fixarray(m) || m == 0xdc || m == 0xdd;
}
bool is_str(std::uint8_t m) {
  return is_fixstr(m) || (m >= 0xd9 && m <= 0xdb);
}
bool is_bin(std::uint8_t m) {
  return m >= 0xc4 && m <= 0xc6;
}
// Covers both ext families: 0xc7 to 0xc9 carry an explicit length, while 0xd4 to 0xd8 imply 1, 2,
// 4, 8 or 16 data bytes.
bool is_ext(std::uint8_t m) {
  return (m >= 0xc7 && m <= 0xc9) || (m >= 0xd4 && m <= 0xd8);
}
bool is_float(std::uint8_t m) {
  return m == 0xca || m == 0xcb;
}
bool is_bool(std::uint8_t m) {
  return m == 0xc2 || m == 0xc3;
}
// The name refers to the encoding, not to the value: a writer may send 5 as an int16, which
// is_signed_int() matches instead. Code that wants any number has to ask is_int().
bool is_unsigned_int(std::uint8_t m) {
  return m <= 0x7f || (m >= 0xcc && m <= 0xcf);
}
bool is_signed_int(std::uint8_t m) {
  return m >= 0xe0 || (m >= 0xd0 && m <= 0xd3);
}
bool is_int(std::uint8_t m) {
  return is_unsigned_int(m) || is_signed_int(m);
}

// Holds the whole range of both encodings, which no single 64-bit type can. Only one of the two
// numbers is meaningful, so negative must be read before either of them.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // the value when not negative
  std::int64_t value = 0;       // the value when negative

  std::string describe() const {
    return "integer `" + (negative ? std::to_string(value) : std::to_string(magnitude)) + "`";
  }
};

std::string hex_marker(std::uint8_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", m);
  return buf;
}

ClientError fail(std::string text) {
  return ClientError(std::move(text));
}
ClientError invalid_type(const std::string& found, std::string_view expected) {
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}
ClientError invalid_value(const std::string& found, std::string_view expected) {
  return fail("invalid value: " + found + ", expected " + std::string(expected));
}
// Used when too few elements or bytes arrived, and names the length found. Its counterpart
// incorrect_length() names only the expected count and is used for surplus array elements.
ClientError invalid_length(std::uint64_t n, std::string_view expected) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
ClientError incorrect_length(std::uint64_t expected) {
  return fail("array had incorrect length, expected " + std::to_string(expected));
}
ClientError wrong_marker(std::uint8_t m) {
  return fail("wrong msgpack marker " + hex_marker(m));
}
ClientError invalid_utf8() {
  return fail("string found to be invalid utf8: malformed sequence");
}

// A short, printable rendering of untrusted text for an error message.
std::string quoted_excerpt(const std::uint8_t* s, std::size_t n) {
  // At most 32 input bytes are shown, however long the text is. The backtick is escaped along with
  // control and non-ASCII bytes because the error message uses it as the closing quote.
  std::string out;
  for (std::size_t i = 0; i < n && i < 32; ++i) {
    const std::uint8_t c = s[i];
    if (c >= 0x20 && c < 0x7f && c != '`') {
      out.push_back(static_cast<char>(c));
    } else {
      // hex_marker() yields text such as 0x0a, so dropping its first two characters leaves the
      // digits and a newline is shown as \x0a.
      out += "\\x" + hex_marker(c).substr(2);
    }
  }
  if (n > 32) out += "...";
  return out;
}

// A forward-only cursor over a body that it borrows, so the bytes must outlive it. The position
// never passes the size, which keeps left() from wrapping around. After an error the position and
// depth are not restored, so a decoder is meant to be dropped once a read has failed.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> body) : data_(body.data()), size_(body.size()) {}

  std::size_t left() const { return size_ - pos_; }

  Result<std::uint8_t> marker() {
    if (pos_ >= size_) return err(fail("IO error while reading marker: unexpected end of data"));
    return data_[pos_++];
  }

  // The length is compared as a 64-bit number before anything narrows it to size_t, and against
  // what is left instead of by adding it to the position, so a huge announced length cannot
  // overflow the test.
  Status<> need(std::uint64_t n) {
    if (n > left()) return err(fail("IO error while reading data: unexpected end of data"));
    return {};
  }

  // Does no bounds check of its own: need() must have succeeded for the same length first. The
  // returned pointer refers to the body, not to a copy.
  const std::uint8_t* take(std::size_t n) {
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  Result<std::uint64_t> big_endian(std::size_t width) {
    VELMOR_RETURN_IF_ERROR(need(width));
    std::uint64_t v = 0;
    // The first byte ends up highest, whatever the byte order of the machine: 0x01 0x2c gives (1
    // << 8) | 0x2c = 300.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return v;
  }

  // The length that follows a str, bin, array or map marker (the count for containers).
  Result<std::uint64_t> length_of(std::uint8_t m) {
    // The short forms keep the length in the marker's low bits, four for maps and arrays and five
    // for strings: 0x83 is a map of 3 pairs and 0xa7 a string of 7 bytes.
    if (is_fixmap(m)) return std::uint64_t{m & 0x0fu};
    if (is_fixarray(m)) return std::uint64_t{m & 0x0fu};
    if (is_fixstr(m)) return std::uint64_t{m & 0x1fu};
    switch (m) {
      case 0xc4:
      case 0xd9:
        return big_endian(1);
      case 0xc5:
      case 0xda:
      case 0xdc:
      case 0xde:
        return big_endian(2);
      // Any other marker would land here too and be read as having a four-byte length, so callers
      // first make sure that it is a str, bin, array or map. Ext lengths are worked out in
      // skip_value().
      default:  // 0xc6, 0xdb, 0xdd, 0xdf
        return big_endian(4);
    }
  }

  // Expects a marker for which is_int() holds. The result depends on the value and not on its
  // encoding, so a non-negative number sent in a signed form is stored as a magnitude, just like
  // an unsigned one.
  Result<Integer> integer(std::uint8_t m) {
    Integer out;
    if (m <= 0x7f) {
      out.magnitude = m;
      return out;
    }
    if (m >= 0xe0) {
      out.negative = true;
      // The marker is itself the two's complement value: 0xff is -1 and 0xe0 is -32.
      out.value = static_cast<std::int8_t>(m);
      return out;
    }
    if (m >= 0xcc && m <= 0xcf) {
      // The low bits of the marker give the width as a power of two: 0xcc reads 1 byte, 0xcd 2,
      // 0xce 4 and 0xcf 8. The signed markers from 0xd0 follow the same pattern.
      auto v = big_endian(std::size_t{1} << (m - 0xcc));
      if (!v) return err(std::move(v).error());
      out.magnitude = *v;
      return out;
    }
    const std::size_t width = std::size_t{1} << (m - 0xd0);
    auto v = big_endian(width);
    if (!v) return err(std::move(v).error());
    std::int64_t s;
    // big_endian() fills the upper bits with zeros, so the value has to pass through the signed
    // type of its own width to regain its sign. The bytes 0xff 0xfe arrive as 65534 and become -2
    // as an int16; a direct cast to 64 bits would keep 65534.
    switch (width) {
      case 1:
        s = static_cast<std::int8_t>(*v);
        break;
      case 2:
        s = static_cast<std::int16_t>(*v);
        break;
      case 4:
        s = static_cast<std::int32_t>(*v);
        break;
      default:
        s = static_cast<std::int64_t>(*v);
        break;
    }
    if (s < 0) {
      out.negative = true;
      out.value = s;
    } else {
      out.magnitude = static_cast<std::uint64_t>(s);
    }
    return out;
  }

  // How a value that is of the wrong type is named in an error. May read the value's data.
  std::string describe(std::uint8_t m) {
    if (m == 0xc0) return "unit value";
    if (is_bool(m)) return m == 0xc3 ? "boolean `true`" : "boolean `false`";
    if (is_int(m)) {
      auto v = integer(m);
      // A number cut off by the end of the body is still named by its type, so the caller reports
      // the type mismatch and not the truncation. The floating point cases below do the same.
      return v ? v->describe() : std::string("integer");
    }
    if (m == 0xca) {
      auto bits = big_endian(4);
      if (!bits) return "floating point";
      const auto b32 = static_cast<std::uint32_t>(*bits);
      float f;
      // Copying the bits reinterprets them as a float without breaking the aliasing rules. A cast
      // would convert the integer's numeric value instead.
      std::memcpy(&f, &b32, 4);
      return "floating point `" + std::to_string(f) + "`";
    }
    if (m == 0xcb) {
      auto bits = big_endian(8);
      if (!bits) return "floating point";
      double d;
      const std::uint64_t b64 = *bits;
      std::memcpy(&d, &b64, 8);
      return "floating point `" + std::to_string(d) + "`";
    }
    if (is_str(m)) return "string";
    if (is_bin(m)) return "byte array";
    if (is_ext(m)) return "newtype struct";
    if (is_array(m)) return "sequence";
    if (is_map(m)) return "map";
    // Only 0xc1 gets this far, since the tests above cover all other marker bytes.
    return "reserved marker";
  }

  // Counts one more open container, or fails without changing the depth. Call it after the
  // container's count is read and before its elements, and pair it with leave() once they have all
  // been read.
  Status<> enter() {
    if (depth_ + 1 >= kDepthBudget) return err(fail("depth limit exceeded"));
    ++depth_;
    return {};
  }
  void leave() { --depth_; }

  // An unsigned integer of at most `max`, in any integer encoding.
  Result<std::uint64_t> unsigned_value(std::uint64_t max, std::string_view expected) {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    return unsigned_after(*m, max, expected);
  }

  // Takes over after the marker has been consumed. Range and type errors are kept apart: with a
  // maximum of 65535, the number 70000 is an invalid value, true is an invalid type, and a string
  // or container is reported by its marker byte.
  Result<std::uint64_t> unsigned_after(std::uint8_t m, std::uint64_t max,
                                       std::string_view expected) {
    if (is_int(m)) {
      auto v = integer(m);
      if (!v) return err(std::move(v).error());
      if (v->negative || v->magnitude > max) return err(invalid_value(v->describe(), expected));
      return v->magnitude;
    }
    if (m == 0xc0 || is_bool(m) || is_float(m)) return err(invalid_type(describe(m), expected));
    return err(wrong_marker(m));
  }

  // Accepts an array of 32 small integers, which is the form the encoder writes, or a bin. On
  // failure the output may already hold some of the elements, so it must not be used.
  Status<> bytes32(Bytes32& out) {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    if (is_array(*m)) {
      auto count = length_of(*m);
      if (!count) return err(std::move(count).error());
      VELMOR_RETURN_IF_ERROR(enter());
      // Elements are read before the count is judged, so a bad element among the first 32 is
      // reported ahead of a wrong count. The cap keeps the writes inside the output: with a count
      // of 40, 32 elements are read and then the length error is returned.
      const std::uint64_t n = std::min<std::uint64_t>(*count, 32);
      for (std::uint64_t i = 0; i < n; ++i) {
        auto b = unsigned_value(255, kExpectU8);
        if (!b) return err(std::move(b).error());
        out[i] = static_cast<std::uint8_t>(*b);
      }
      if (*count < 32) return err(invalid_length(*count, kExpectBytes32));
      if (*count > 32) return err(incorrect_length(32));
      leave();
      return {};
    }
    if (is_bin(*m)) {
      auto len = length_of(*m);
      if (!len) return err(std::move(len).error());
      // Comes before the length test so that a truncated body is reported as such, even when the
      // announced length is wrong as well.
      VELMOR_RETURN_IF_ERROR(need(*len));
      if (*len < 32) return err(invalid_length(*len, kExpectBytes32));
      std::memcpy(out.data(), take(*len), 32);
      return {};
    }
    if (is_str(*m)) return str_in_place_of_bytes(*m, kExpectBytes32);
    if (*m == 0xc1) return err(wrong_marker(*m));
    return err(invalid_type(describe(*m), kExpectBytes32));
  }

  Status<> uuid(RequestId& out) {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    if (is_bin(*m) || is_str(*m)) {
      auto len = length_of(*m);
      if (!len) return err(std::move(len).error());
      VELMOR_RETURN_IF_ERROR(need(*len));
      const std::uint8_t* p = take(*len);
      // Readable text is refused as a string, so the usual textual spelling of a UUID is not
      // accepted. A str that is not UTF-8 goes on to the length test and counts as raw bytes if it
      // has exactly 16 of them.
      if (is_str(*m) && valid_utf8(p, *len)) {
        return err(invalid_type("string", kExpectUuid));
      }
      if (*len != 16) {
        if (is_str(*m)) return err(invalid_utf8());
        return err(fail("UUID parsing failed: invalid length " + std::to_string(*len) +
                        ", expected 16 bytes"));
      }
      std::memcpy(out.data(), p, 16);
      return {};
    }
    if (*m == 0xc1) return err(wrong_marker(*m));
    return err(invalid_type(describe(*m), kExpectUuid));
  }

  // Reads either a bare identifier, by name or by index, or a map with one entry whose value is
  // nil. The bytes 0x81 0xa7, the seven letters of Request and then 0xc0 mean the same as the name
  // alone.
  Result<FrameKind> kind() {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    if (is_map(*m)) {
      // The externally tagged form of a unit variant: {"Request": nil}.
      auto count = length_of(*m);
      if (!count) return err(std::move(count).error());
      if (*count != 1) return err(incorrect_length(*count));
      auto key = marker();
      if (!key) return err(std::move(key).error());
      auto variant = kind_identifier(*key);
      if (!variant) return err(std::move(variant).error());
      auto value = marker();
      if (!value) return err(std::move(value).error());
      // The variants carry no data, so anything but nil here is an error. Consuming the nil also
      // leaves the position at the next field.
      if (*value != 0xc0) return err(wrong_marker(*value));
      return *variant;
    }
    return kind_identifier(*m);
  }

  Result<std::string> text() {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    if (is_str(*m) || is_bin(*m)) {
      auto len = length_of(*m);
      if (!len) return err(std::move(len).error());
      VELMOR_RETURN_IF_ERROR(need(*len));
      const std::uint8_t* p = take(*len);
      // Bin data counts as text if it is valid UTF-8. The same malformed bytes give different
      // errors: bad encoding for a str, but the wrong kind of value for a bin.
      if (!valid_utf8(p, *len)) {
        if (is_str(*m)) return err(invalid_utf8());
        return err(invalid_value("byte array", kExpectString));
      }
      return std::string(reinterpret_cast<const char*>(p), *len);
    }
    if (*m == 0xc1) return err(wrong_marker(*m));
    return err(invalid_type(describe(*m), kExpectString));
  }

  Result<bool> boolean() {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    if (is_bool(*m)) return *m == 0xc3;
    if (*m == 0xc1) return err(wrong_marker(*m));
    return err(invalid_type(describe(*m), kExpectBool));
  }

  // A text, or nil for none.
  Result<std::optional<std::string>> optional_text() {
    // Peeks at the marker without consuming it, because text() has to read the marker itself. At
    // the end of the body the peek is skipped and text() reports the missing data.
    if (pos_ < size_ && data_[pos_] == 0xc0) {
      ++pos_;
      return std::optional<std::string>();
    }
    auto t = text();
    if (!t) return err(std::move(t).error());
    return std::optional<std::string>(std::move(*t));
  }

  // Both forms replace what the vector held before. A bin is copied in one step, while an array,
  // which the encoder writes, has each byte encoded as an integer and goes through
  // byte_elements().
  Status<> payload(std::vector<std::uint8_t>& out) {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    if (is_bin(*m)) {
      auto len = length_of(*m);
      if (!len) return err(std::move(len).error());
      VELMOR_RETURN_IF_ERROR(need(*len));
      const std::uint8_t* p = take(*len);
      out.assign(p, p + *len);
      return {};
    }
    if (is_array(*m)) {
      auto count = length_of(*m);
      if (!count) return err(std::move(count).error());
      VELMOR_RETURN_IF_ERROR(enter());
      VELMOR_RETURN_IF_ERROR(byte_elements(*count, out));
      leave();
      return {};
    }
    if (is_str(*m)) return str_in_place_of_bytes(*m, kExpectSequence);
    if (*m == 0xc1) return err(wrong_marker(*m));
    return err(invalid_type(describe(*m), kExpectSequence));
  }

  // A map key: the field's index, or -1 for a key that names no field.
  Result<int> field_key(std::span<const std::string_view> names) {
    auto m = marker();
    if (!m) return err(std::move(m).error());
    if (is_str(*m) || is_bin(*m)) {
      auto len = length_of(*m);
      if (!len) return err(std::move(len).error());
      VELMOR_RETURN_IF_ERROR(need(*len));
      const std::uint8_t* p = take(*len);
      // A str that is not UTF-8 can never equal an (ASCII) field name, so bytes are compared.
      const std::string_view key(reinterpret_cast<const char*>(p), *len);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) return static_cast<int>(i);
      }
      return -1;
    }
    if (is_unsigned_int(*m)) {
      auto v = integer(*m);
      if (!v) return err(std::move(v).error());
      // A field may also be named by its position in the declaration, so the order of the name
      // tables is part of the format. Comparing before the cast keeps a large 64-bit key from
      // being narrowed into a valid index.
      if (v->magnitude < names.size()) return static_cast<int>(v->magnitude);
      return -1;
    }
    if (*m == 0xc1) return err(wrong_marker(*m));
    return err(invalid_type(describe(*m), kExpectField));
  }

  // Skips one value of any type, with its contents, within the nesting budget. Iterative so
  // that a deeply nested value cannot exhaust the stack.
  Status<> skip_value() {
    // For [1, [2, 3]] the outer array sets remaining to 2 and the inner one pushes 0 and sets it
    // to 2 again. After the 3, both containers are closed in one go.
    std::vector<std::uint64_t> open;  // values still to skip in each enclosing container
    std::uint64_t remaining = 1;
    const int base = depth_;
    while (true) {
      // A loop and not a single test, because one value can complete several enclosing containers
      // at once, and an empty container is complete as soon as it is opened.
      while (remaining == 0) {
        if (open.empty()) {
          depth_ = base;
          return {};
        }
        remaining = open.back();
        open.pop_back();
        --depth_;
      }
      // Counted before the value is read, so what gets pushed for a container is the number of its
      // siblings still to come, without the container itself.
      --remaining;
      auto m = marker();
      if (!m) return err(std::move(m).error());
      const std::uint8_t k = *m;
      if (k <= 0x7f || k >= 0xe0 || k == 0xc0 || is_bool(k)) continue;
      if (k == 0xc1) return err(wrong_marker(k));
      if (is_array(k) || is_map(k)) {
        auto count = length_of(k);
        if (!count) return err(std::move(count).error());
        VELMOR_RETURN_IF_ERROR(enter());
        open.push_back(remaining);
        // Each map entry is a key and a value, both skipped as ordinary values. The count has at
        // most 32 bits, so doubling it cannot overflow the 64-bit counter.
        remaining = is_map(k) ? *count * 2 : *count;
        continue;
      }
      if (is_str(k) || is_bin(k)) {
        auto len = length_of(k);
        if (!len) return err(std::move(len).error());
        VELMOR_RETURN_IF_ERROR(need(*len));
        take(*len);
        continue;
      }
      if (is_ext(k)) {
        std::uint64_t len;
        if (k >= 0xd4) {
          len = std::uint64_t{1} << (k - 0xd4);
        } else {
          auto l = big_endian(std::size_t{1} << (k - 0xc7));
          if (!l) return err(std::move(l).error());
          len = *l;
        }
        // An ext value holds no nested values but still takes up a level for the moment, so one
        // that sits at the depth limit is refused.
        VELMOR_RETURN_IF_ERROR(enter());
        leave();
        VELMOR_RETURN_IF_ERROR(need(len + 1));  // the type byte, then the data
        take(len + 1);
        continue;
      }
      // Fixed-width numbers: uint8-64, int8-64, float32/64.
      std::size_t width;
      if (k == 0xca) {
        width = 4;
      } else if (k == 0xcb) {
        width = 8;
      } else if (k >= 0xcc && k <= 0xcf) {
        width = std::size_t{1} << (k - 0xcc);
      } else {
        // Only 0xd0 to 0xd3 remain at this point, which gives widths of 1, 2, 4 and 8.
        width = std::size_t{1} << (k - 0xd0);
      }
      VELMOR_RETURN_IF_ERROR(need(width));
      take(width);
    }
  }

  // A bin read as the message itself: each byte becomes the next field's value.
  std::uint8_t next_raw() { return data_[pos_++]; }

 private:
  // Always returns an error. It consumes the string first so that truncation and bad UTF-8 are
  // reported ahead of the type mismatch.
  Status<> str_in_place_of_bytes(std::uint8_t m, std::string_view expected) {
    auto len = length_of(m);
    if (!len) return err(std::move(len).error());
    VELMOR_RETURN_IF_ERROR(need(*len));
    const std::uint8_t* p = take(*len);
    if (!valid_utf8(p, *len)) return err(invalid_utf8());
    return err(invalid_type("string", expected));
  }

  Result<FrameKind> kind_identifier(std::uint8_t m) {
    if (is_str(m) || is_bin(m)) {
      auto len = length_of(m);
      if (!len) return err(std::move(len).error());
      VELMOR_RETURN_IF_ERROR(need(*len));
      const std::uint8_t* p = take(*len);
      // Only a str has to be UTF-8. A bin is compared as it is, and if it matches no name its
      // bytes are escaped by quoted_excerpt() before they reach the message.
      if (is_str(m) && !valid_utf8(p, *len)) return err(invalid_utf8());
      const std::string_view name(reinterpret_cast<const char*>(p), *len);
      if (name == "Request") return FrameKind::Request;
      if (name == "Response") return FrameKind::Response;
      if (name == "Error") return FrameKind::Error;
      return err(fail("unknown variant `" + quoted_excerpt(p, *len) +
                      "`, expected one of `Request`, `Response`, `Error`"));
    }
    if (is_unsigned_int(m)) {
      auto v = integer(m);
      if (!v) return err(std::move(v).error());
      if (v->magnitude > 2) return err(invalid_value(v->describe(), "variant index 0 <= i < 3"));
      // The index is cast directly, so the numeric values of FrameKind are part of the format and
      // reordering the enumerators would change how existing messages are read.
      return static_cast<FrameKind>(v->magnitude);
    }
    if (m == 0xc1) return err(wrong_marker(m));
    return err(invalid_type(describe(m), kExpectVariant));
  }

  Status<> byte_elements(std::uint64_t count, std::vector<std::uint8_t>& out) {
    out.clear();
    // The first reservation is limited by the bytes that are left as well, since each element
    // takes at least one. An announced count of four billion with ten bytes left reserves ten.
    out.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>({count, left(), kMaxPayloadReserve})));
    // Stays equal to out.size() throughout; grow() depends on this to keep its request within the
    // count.
    std::uint64_t i = 0;
    while (i < count) {
      // Runs of positive fixints (ASCII text) are copied whole.
      const std::size_t avail =
          static_cast<std::size_t>(std::min<std::uint64_t>(count - i, left()));
      const std::uint8_t* p = data_ + pos_;
      std::size_t run = 0;
      while (run + 8 <= avail) {
        std::uint64_t word;
        std::memcpy(&word, p + run, 8);
        // Tests the top bit of eight bytes at once, which works in any byte order. The byte loop
        // after it finds where within the word the run ends.
        if ((word & 0x8080808080808080ull) != 0) break;
        run += 8;
      }
      while (run < avail && p[run] < 0x80) ++run;
      if (run != 0) {
        grow(out, count, run);
        out.insert(out.end(), p, p + run);
        pos_ += run;
        i += run;
        continue;
      }
      grow(out, count, 1);
      // The two-byte form for values from 128 is handled here without a call. Other encodings take
      // the general path, so 0xcd 0x00 0x41 still gives 65, and so does a missing byte, for which
      // unsigned_value() produces the error.
      if (avail != 0 && p[0] == 0xcc && left() >= 2) {
        out.push_back(p[1]);
        pos_ += 2;
      } else {
        auto b = unsigned_value(255, kExpectU8);
        if (!b) return err(std::move(b).error());
        out.push_back(static_cast<std::uint8_t>(*b));
      }
      ++i;
    }
    return {};
  }

  // Doubles the buffer as bytes arrive, never beyond the announced count.
  static void grow(std::vector<std::uint8_t>& out, std::uint64_t count, std::size_t more) {
    const std::size_t needed = out.size() + more;
    if (needed <= out.capacity()) return;
    // Doubling keeps the number of copies low and the cap avoids overshooting. With a capacity of
    // 1048576 and a count of 1500000, one more byte asks for 1500000 and not for 2097152.
    const std::size_t doubled = std::max(needed, out.capacity() * 2);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(doubled, count)));
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// What a message decoder needs to know about its fields.
struct MessageShape {
  // All members are views, so whatever they refer to must outlive the shape. The three spans run
  // in parallel: index i means the same field in each of them and in the read_field callback.
  std::string_view name;                    // "ClientHello"
  std::span<const std::string_view> names;  // field names in declaration order
  // For a bin read as the message: whether field i takes an integer (and so accepts a byte).
  std::span<const bool> integer_field;
  std::span<const std::string_view> expected;  // the expected text of each field
};

// Reads the message value with its map, array or bin form; `read_field(i)` reads field i's value
// at the current position and `set_byte(i, b)` stores a byte in integer field i.
template <class ReadField, class SetByte>
Status<> decode_message(std::span<const std::uint8_t> body, const MessageShape& shape, Decoder& d,
                        ReadField read_field, SetByte set_byte) {
  const std::size_t fields = shape.names.size();
  // Built only for an error message.
  const auto whole = [&] { return "struct " + std::string(shape.name); };
  const auto with_count = [&] { return whole() + " with " + std::to_string(fields) + " elements"; };
  (void)body;
  auto m = d.marker();
  if (!m) return err(std::move(m).error());
  if (is_map(*m)) {
    auto count = d.length_of(*m);
    if (!count) return err(std::move(count).error());
    VELMOR_RETURN_IF_ERROR(d.enter());
    std::vector<bool> seen(fields, false);
    for (std::uint64_t e = 0; e < *count; ++e) {
      auto key = d.field_key(shape.names);
      if (!key) return err(std::move(key).error());
      // Unknown keys are tolerated, but their value must be skipped or it would be taken for the
      // next key. Repeated unknown keys are not an error.
      if (*key < 0) {
        VELMOR_RETURN_IF_ERROR(d.skip_value());
        continue;
      }
      const auto idx = static_cast<std::size_t>(*key);
      // Checked before the value is read, so the first value is not overwritten. A field counts as
      // repeated even if it is named once by text and once by index, as both give the same number.
      if (seen[idx]) {
        return err(fail("duplicate field `" + std::string(shape.names[idx]) + "`"));
      }
      seen[idx] = true;
      VELMOR_RETURN_IF_ERROR(read_field(idx));
    }
    // Runs once all entries are read, because they may come in any order. Of several missing
    // fields, the first in declaration order is named.
    for (std::size_t i = 0; i < fields; ++i) {
      if (!seen[i]) return err(fail("missing field `" + std::string(shape.names[i]) + "`"));
    }
    d.leave();
    return {};
  }
  if (is_array(*m)) {
    auto count = d.length_of(*m);
    if (!count) return err(std::move(count).error());
    VELMOR_RETURN_IF_ERROR(d.enter());
    // Present fields are read before the count is judged, so an error inside a field comes first.
    // Two valid elements for ClientHello end in invalid length 2, expected struct ClientHello with
    // 3 elements.
    const std::uint64_t present = std::min<std::uint64_t>(*count, fields);
    for (std::size_t i = 0; i < present; ++i) VELMOR_RETURN_IF_ERROR(read_field(i));
    if (*count < fields) return err(invalid_length(*count, with_count()));
    if (*count > fields) return err(incorrect_length(fields));
    d.leave();
    return {};
  }
  if (is_bin(*m)) {
    auto len = d.length_of(*m);
    if (!len) return err(std::move(len).error());
    VELMOR_RETURN_IF_ERROR(d.need(*len));
    for (std::size_t i = 0; i < fields; ++i) {
      // Must come before next_raw(), which would otherwise read beyond the bin. An empty bin fails
      // here at once with length 0.
      if (i >= *len) return err(invalid_length(*len, with_count()));
      const std::uint8_t b = d.next_raw();
      // Every shape in these tables has a field that takes no integer, so a bin body ends in an
      // error in the end. For ClientHello the bytes 5 and 7 store version 5, then fail because 7
      // is not an array of length 32.
      if (!shape.integer_field[i]) {
        return err(invalid_type("integer `" + std::to_string(b) + "`", shape.expected[i]));
      }
      set_byte(i, b);
    }
    return {};
  }
  if (*m == 0xc1) return err(wrong_marker(*m));
  return err(invalid_type(d.describe(*m), whole()));
}

// The position of a name is the index that read_field switches on, so a new or moved field needs
// the same change in the flags, the expected texts and the switch.
constexpr std::string_view kHelloNames[] = {"version", "client_nonce", "proof"};
constexpr bool kHelloIntegers[] = {true, false, false};
constexpr std::string_view kHelloExpected[] = {kExpectU16, kExpectBytes32, kExpectBytes32};

// Moves a decoded value into its field, or passes the decoding error on.
template <class T, class Field>
Status<> store(Result<T> decoded, Field& field) {
  if (!decoded) return err(std::move(decoded).error());
  // The cast may narrow, so the range has to be checked beforehand, as the maximum of 0xffff does
  // for version. If decoding failed, the field keeps its earlier value.
  field = static_cast<Field>(std::move(*decoded));
  return {};
}

constexpr std::string_view kFrameNames[] = {"version",  "sequence", "request_id", "kind",
                                            "route_id", "payload",  "proof"};
constexpr bool kFrameIntegers[] = {true, true, false, false, false, false, false};
constexpr std::string_view kFrameExpected[] = {kExpectU16,     kExpectU64,    kExpectUuid,
                                               kExpectVariant, kExpectString, kExpectSequence,
                                               kExpectBytes32};

constexpr std::string_view kServerHelloNames[] = {"version", "server_nonce"};
constexpr std::string_view kServerAuthNames[] = {"version", "proof"};
// One table for both server messages, which is possible because they have the same layout: an
// integer version followed by a 32-byte value.
constexpr bool kServerIntegers[] = {true, false};
constexpr std::string_view kServerExpected[] = {kExpectU16, kExpectBytes32};

constexpr std::string_view kErrorNames[] = {"code", "message", "retryable", "action",
                                            "correlation_id"};
constexpr bool kErrorIntegers[] = {false, false, false, false, false};
constexpr std::string_view kErrorExpected[] = {kExpectString, kExpectString, kExpectBool,
                                               kExpectOptionalString, kExpectString};

// The two server messages: a version and one 32-byte value.
template <class Message>
Result<Message> decode_version_and_bytes32(std::span<const std::uint8_t> body,
                                           std::string_view name,
                                           std::span<const std::string_view> names,
                                           Bytes32 Message::*value) {
  const MessageShape shape{name, names, kServerIntegers, kServerExpected};
  Decoder d(body);
  Message message;
  auto read_field = [&](std::size_t i) -> Status<> {
    if (i == 0) return store(d.unsigned_value(0xffff, kExpectU16), message.version);
    // The member pointer decides which field receives the 32 bytes, so ServerHello and ServerAuth
    // share this code and differ only in the names and the pointer passed in.
    return d.bytes32(message.*value);
  };
  // The index can be ignored because version is the only field flagged as an integer.
  auto set_byte = [&](std::size_t, std::uint8_t b) { message.version = b; };
  VELMOR_RETURN_IF_ERROR(decode_message(body, shape, d, read_field, set_byte));
  return message;
}

}  // namespace

Result<ClientHello> decode_client_hello(std::span<const std::uint8_t> body) {
  const MessageShape shape{"ClientHello", kHelloNames, kHelloIntegers, kHelloExpected};
  Decoder d(body);
  ClientHello hello;
  auto read_field = [&](std::size_t i) -> Status<> {
    switch (i) {
      case 0:
        return store(d.unsigned_value(0xffff, kExpectU16), hello.version);
      case 1:
        return d.bytes32(hello.client_nonce);
      default:
        return d.bytes32(hello.proof);
    }
  };
  auto set_byte = [&](std::size_t, std::uint8_t b) { hello.version = b; };
  VELMOR_RETURN_IF_ERROR(decode_message(body, shape, d, read_field, set_byte));
  return hello;
}

Result<AuthenticatedFrame> decode_authenticated_frame(std::span<const std::uint8_t> body) {
  const MessageShape shape{"AuthenticatedFrame", kFrameNames, kFrameIntegers, kFrameExpected};
  Decoder d(body);
  AuthenticatedFrame frame;
  auto read_field = [&](std::size_t i) -> Status<> {
    switch (i) {
      case 0:
        return store(d.unsigned_value(0xffff, kExpectU16), frame.version);
      case 1:
        // The maximum has all 64 bits set, so only negative numbers are out of range.
        return store(d.unsigned_value(~std::uint64_t{0}, kExpectU64), frame.sequence);
      case 2:
        return d.uuid(frame.request_id);
      case 3:
        return store(d.kind(), frame.kind);
      case 4:
        return store(d.text(), frame.route_id);
      case 5:
        return d.payload(frame.payload);
      default:
        return d.bytes32(frame.proof);
    }
  };
  // Called only for fields flagged in kFrameIntegers, which are 0 and 1, so the else branch is
  // always the sequence.
  auto set_byte = [&](std::size_t i, std::uint8_t b) {
    if (i == 0) {
      frame.version = b;
    } else {
      frame.sequence = b;
    }
  };
  VELMOR_RETURN_IF_ERROR(decode_message(body, shape, d, read_field, set_byte));
  return frame;
}

}  // namespace velmor::ipc

namespace velmor::ipc {

Result<ServerHello> decode_server_hello(std::span<const std::uint8_t> body) {
  return decode_version_and_bytes32<ServerHello>(body, "ServerHello", kServerHelloNames,
                                                 &ServerHello::server_nonce);
}

Result<ServerAuth> decode_server_auth(std::span<const std::uint8_t> body) {
  return decode_version_and_bytes32<ServerAuth>(body, "ServerAuth", kServerAuthNames,
                                                &ServerAuth::proof);
}

Result<PublicIpcError> decode_public_ipc_error(std::span<const std::uint8_t> body) {
  const MessageShape shape{"PublicIpcError", kErrorNames, kErrorIntegers, kErrorExpected};
  Decoder d(body);
  PublicIpcError error;
  auto read_field = [&](std::size_t i) -> Status<> {
    switch (i) {
      case 0: {
        // The code travels as a name and not as a number. A name that the lookup does not know
        // fails the whole message, so both ends must know a new code before it is sent.
        auto name = d.text();
        if (!name) return err(std::move(name).error());
        auto code = public_ipc_error_code_from_name(*name);
        if (!code) return err(ClientError("unknown public error code"));
        error.code = *code;
        return {};
      }
      case 1:
        return store(d.text(), error.message);
      case 2:
        return store(d.boolean(), error.retryable);
      case 3:
        return store(d.optional_text(), error.action);
      default:
        return store(d.text(), error.correlation_id);
    }
  };
  // Never called, because kErrorIntegers flags no field as an integer; decode_message() still
  // requires the argument.
  auto set_byte = [](std::size_t, std::uint8_t) {};
  VELMOR_RETURN_IF_ERROR(decode_message(body, shape, d, read_field, set_byte));
  return error;
}

}  // namespace velmor::ipc

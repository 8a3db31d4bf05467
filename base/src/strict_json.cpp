/*
 * Parses a whole JSON text into a tree with rules stricter than the general library's own.
 * parse_with checks for a byte order mark, then lets the library drive StrictDomBuilder, which
 * fills the root that parse_with owns. A handler that returns false stops the parse, and the flags
 * it leaves in the builder choose the error text. On failure the partly built root is discarded.
 */
#include "velmor/base/strict_json.hpp"

#include <set>

#include "velmor/base/json_depth.hpp"

namespace velmor {
namespace {

// Builds the tree from SAX events and refuses a member name that its object already has.
template <class Json>
class StrictDomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit StrictDomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  template <class S>
  bool number_float(number_float_t v, const S&) {
    return put(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values, so such an event ends the parse.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    // The frames are the containers still open, so their count is the nesting depth before this
    // one is added.
    if (frames_.size() >= kMaxJsonDepth) return refuse_depth();
    Json* obj = put_container(Json::value_t::object);
    frames_.push_back({obj, {}, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    // The set takes its own copy before `k` is moved from below; in the other order the check
    // would see a moved-from name.
    if (!f.keys.insert(k).second) {
      duplicate_ = true;
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (frames_.size() >= kMaxJsonDepth) return refuse_depth();
    Json* arr = put_container(Json::value_t::array);
    frames_.push_back({arr, {}, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_position_ = position;
    // The library's own message quotes the input, so only its category is kept.
    reason_ = e.id == 101 ? "invalid JSON" : "malformed JSON";
    return false;
  }

  bool duplicate() const { return duplicate_; }
  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }
  const char* reason() const { return reason_; }

 private:
  // One open container. `pending_key` is the member name whose value comes next, and `keys` holds
  // the names seen so far; an array leaves both empty.
  struct Frame {
    Json* node;
    string_t pending_key;
    std::set<string_t> keys;
  };

  bool refuse_depth() {
    too_deep_ = true;
    return false;
  }

  // Stores a finished value where the innermost open container expects it, or as the root when
  // none is open.
  bool put(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
    } else {
      (*f.node)[f.pending_key] = std::move(v);
    }
    return true;
  }
  // Places an empty container and returns its address for the new frame. The address stays valid
  // while that frame is open, because the parent gains no further element until the child has
  // ended.
  Json* put_container(typename Json::value_t type) {
    if (frames_.empty()) {
      root_ = Json(type);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      f.node->push_back(Json(type));
      return &f.node->back();
    }
    Json& slot = (*f.node)[f.pending_key];
    slot = Json(type);
    return &slot;
  }

  Json& root_;
  std::vector<Frame> frames_;
  bool duplicate_ = false;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  const char* reason_ = "malformed JSON";
};

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

template <class Json>
Result<Json> parse_with(std::string_view text, std::string_view step) {
  // The general parser skips a leading byte order mark; a strict document has none.
  if (text.starts_with(kUtf8ByteOrderMark)) {
    return err(ClientError(ErrorSource::json, 0, std::string(step) + ": invalid JSON at byte 1"));
  }
  Json root;
  StrictDomBuilder<Json> builder(root);
  // The last argument makes the library refuse bytes after the value.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::json::input_format_t::json, true);
  // The library's lexer takes a NUL byte for the end of the input, so a document followed by a
  // NUL and anything at all would pass; a NUL is never part of a JSON text.
  const auto nul = text.find('\0');
  // For "{}" followed by a NUL and more bytes, the parse succeeds but `nul` is 2, so the text is
  // refused at byte 3.
  if (ok && nul == std::string_view::npos) return root;
  std::string message(step);
  if (ok) {
    message += ": invalid JSON at byte ";
    message += std::to_string(nul + 1);
  } else if (builder.duplicate()) {
    message += ": duplicate member in JSON object";
  } else if (builder.too_deep()) {
    message += ": JSON nested too deeply";
  } else {
    message += ": ";
    message += builder.reason();
    message += " at byte ";
    message += std::to_string(builder.error_position());
  }
  return err(ClientError(ErrorSource::json, 0, std::move(message)));
}

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text, std::string_view step) {
  return parse_with<nlohmann::json>(text, step);
}

}  // namespace velmor

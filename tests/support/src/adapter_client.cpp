/*
 * Plays the adapter's side of the switchboard protocol: MessagePack maps in frames with a length
 * prefix, each request and answer proven by an HMAC. A connected client first runs handshake(),
 * which trades nonces and proofs and derives the session key; until that has succeeded request()
 * returns no answer. Outgoing maps are built with MsgWriter and sent by send_frame(). Incoming
 * bytes gather in one inbox, from which take_frame() cuts a body for StrictReader to parse. That
 * reader accepts a single encoding of each value, so a test also notices when the switchboard's
 * output changes form.
 */
#include "velmor/testing/adapter_client.hpp"

#include <algorithm>
#include <cstring>

#include "adapter_channel.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/hkdf.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor::testing {
namespace {

// Most significant byte first, as MessagePack writes its lengths and integers: 300 in width 2
// gives 01 2c. The frame prefix and the MAC input use put_le() instead, which gives 2c 01.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// How many bytes from the start of `b` are below 0x80, eight at a time while it can.
std::size_t ascii_run(const std::uint8_t* b, std::size_t n) {
  std::size_t run = 0;
  while (run + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, b + run, 8);
    // A set top bit in any of the eight bytes ends the fast loop, whatever the machine's byte
    // order; the loop below then finds the exact place within the word. memcpy allows the read at
    // an unaligned address.
    if ((word & 0x8080808080808080ull) != 0) break;
    run += 8;
  }
  while (run < n && b[run] <= 0x7f) ++run;
  return run;
}

Key32 to_key(const Sha256Digest& d) {
  Key32 k;
  std::memcpy(k.data(), d.data(), 32);
  return k;
}

// Reads exactly the form the switchboard writes and nothing else.
class StrictReader {
 public:
  explicit StrictReader(std::span<const std::uint8_t> b) : b_(b) {}
  bool byte(std::uint8_t expected) {
    // Nothing is consumed on a mismatch, so a caller may try one marker and then another, as
    // parse_error_object() does. The reads that take a marker with pos_++ have moved on even when
    // they fail, so parsing has to stop there.
    if (pos_ >= b_.size() || b_[pos_] != expected) return false;
    ++pos_;
    return true;
  }
  // A key in its shortest str form, compared in place.
  bool key(std::string_view name) {
    const std::size_t n = name.size();
    // The bound check on pos_ comes before the subtraction, which would wrap around at the end of
    // the input. Names of 32 bytes or more don't fit the one-byte header and are refused.
    if (n >= 32 || pos_ >= b_.size() || b_[pos_] != (0xa0 | n) || b_.size() - pos_ - 1 < n) {
      return false;
    }
    if (std::memcmp(b_.data() + pos_ + 1, name.data(), n) != 0) return false;
    pos_ += 1 + n;
    return true;
  }
  // A str in its shortest form.
  std::optional<std::string> str_any() {
    if (pos_ >= b_.size()) return std::nullopt;
    const std::uint8_t m = b_[pos_++];
    std::size_t n;
    if (m >= 0xa0 && m <= 0xbf) {
      n = m & 0x1f;
    } else if (m == 0xd9) {
      // Each longer header is refused when a shorter one could hold the length: d9 1f is rejected,
      // since 31 fits into the marker itself as bf.
      if (!be(1, n) || n < 32) return std::nullopt;
    } else if (m == 0xda) {
      if (!be(2, n) || n < 256) return std::nullopt;
    } else if (m == 0xdb) {
      if (!be(4, n) || n < 65536) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (b_.size() - pos_ < n) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  // The shortest unsigned form only.
  std::optional<std::uint64_t> uint() {
    if (pos_ >= b_.size()) return std::nullopt;
    const std::uint8_t m = b_[pos_++];
    std::size_t v;
    if (m <= 0x7f) return m;
    // The lower bounds enforce the shortest form. 200 has to come as cc c8; cd 00 c8 has the same
    // value and is refused.
    if (m == 0xcc) return be(1, v) && v >= 0x80 ? std::optional<std::uint64_t>(v) : std::nullopt;
    if (m == 0xcd) return be(2, v) && v > 0xff ? std::optional<std::uint64_t>(v) : std::nullopt;
    if (m == 0xce) return be(4, v) && v > 0xffff ? std::optional<std::uint64_t>(v) : std::nullopt;
    if (m == 0xcf) {
      return be(8, v) && v > 0xffffffffu ? std::optional<std::uint64_t>(v) : std::nullopt;
    }
    return std::nullopt;
  }
  bool byte_elements(std::size_t n, std::vector<std::uint8_t>& out) {
    out.clear();
    // Checked before reserve(), so that a large count in a short message can't cause a large
    // allocation.
    if (n > b_.size() - pos_) return false;  // each element takes a byte at least
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // A run of the one-byte form (text) is taken whole.
      const std::size_t run = ascii_run(b_.data() + pos_, std::min(n - i, b_.size() - pos_));
      if (run != 0) {
        out.insert(out.end(), b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   b_.begin() + static_cast<std::ptrdiff_t>(pos_ + run));
        pos_ += run;
        // The loop's own ++i accounts for the last byte of the run, hence one less here.
        i += run - 1;
        continue;
      }
      auto v = uint();
      if (!v || *v > 255) return false;
      out.push_back(static_cast<std::uint8_t>(*v));
    }
    return true;
  }
  bool bytes32(Key32& out) {
    // The header of an array of 32 elements, each an unsigned integer, not a bin value. A byte
    // below 0x80 takes one byte on the wire and a higher one two, so the encoded key is between 35
    // and 67 bytes long.
    if (!byte(0xdc) || !byte(0x00) || !byte(0x20)) return false;
    for (std::uint8_t& b : out) {
      auto v = uint();
      if (!v || *v > 255) return false;
      b = static_cast<std::uint8_t>(*v);
    }
    return true;
  }
  bool byte_array(std::vector<std::uint8_t>& out) {
    if (pos_ >= b_.size()) return false;
    const std::uint8_t m = b_[pos_++];
    std::size_t n;
    if (m >= 0x90 && m <= 0x9f) {
      n = m & 0x0f;
    } else if (m == 0xdc) {
      // 16 is the first count that no longer fits the one-byte header 90 to 9f, and 65536 the
      // first that needs the four-byte length.
      if (!be(2, n) || n < 16) return false;
    } else if (m == 0xdd) {
      if (!be(4, n) || n < 65536) return false;
    } else {
      return false;
    }
    return byte_elements(n, out);
  }
  bool bin16(Uuid16& out) {
    if (!byte(0xc4) || !byte(0x10) || b_.size() - pos_ < 16) return false;
    std::memcpy(out.data(), b_.data() + pos_, 16);
    pos_ += 16;
    return true;
  }
  bool done() const { return pos_ == b_.size(); }
  bool peek(std::uint8_t m) const { return pos_ < b_.size() && b_[pos_] == m; }

 private:
  bool be(int width, std::size_t& v) {
    // The length is checked before anything is consumed, and v keeps its old value when too few
    // bytes are left.
    if (b_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b_[pos_++];
    return true;
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

MsgWriter& MsgWriter::raw(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}
MsgWriter& MsgWriter::byte(std::uint8_t b) {
  out_.push_back(b);
  return *this;
}
// Writes the header alone; the caller has to follow it with exactly n keys and values, which
// nothing here counts. The same holds for array() and its elements.
MsgWriter& MsgWriter::map(std::uint32_t n) {
  if (n < 16) return byte(static_cast<std::uint8_t>(0x80 | n));
  if (n < 65536) {
    byte(0xde);
    put_be(out_, n, 2);
  } else {
    byte(0xdf);
    put_be(out_, n, 4);
  }
  return *this;
}
MsgWriter& MsgWriter::array(std::uint32_t n) {
  if (n < 16) return byte(static_cast<std::uint8_t>(0x90 | n));
  if (n < 65536) {
    byte(0xdc);
    put_be(out_, n, 2);
  } else {
    byte(0xdd);
    put_be(out_, n, 4);
  }
  return *this;
}
MsgWriter& MsgWriter::str(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n < 256) {
    byte(0xd9);
    put_be(out_, n, 1);
  } else if (n < 65536) {
    byte(0xda);
    put_be(out_, n, 2);
  } else {
    byte(0xdb);
    put_be(out_, n, 4);
  }
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}
MsgWriter& MsgWriter::bin(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 256) {
    byte(0xc4);
    put_be(out_, n, 1);
  } else if (n < 65536) {
    byte(0xc5);
    put_be(out_, n, 2);
  } else {
    byte(0xc6);
    put_be(out_, n, 4);
  }
  return raw(bytes);
}
MsgWriter& MsgWriter::uint(std::uint64_t v) {
  if (v <= 0x7f) return byte(static_cast<std::uint8_t>(v));
  if (v <= 0xff) {
    byte(0xcc);
    put_be(out_, v, 1);
  } else if (v <= 0xffff) {
    byte(0xcd);
    put_be(out_, v, 2);
  } else if (v <= 0xffffffffu) {
    byte(0xce);
    put_be(out_, v, 4);
  } else {
    byte(0xcf);
    put_be(out_, v, 8);
  }
  return *this;
}
MsgWriter& MsgWriter::byte_array(std::span<const std::uint8_t> bytes) {
  array(static_cast<std::uint32_t>(bytes.size()));
  // Room for the worst case, in which every byte is 0x80 or above and takes a marker as well.
  out_.reserve(out_.size() + 2 * bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A run of the one-byte form (text) goes in whole.
    std::size_t run = i + ascii_run(bytes.data() + i, bytes.size() - i);
    out_.insert(out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                bytes.begin() + static_cast<std::ptrdiff_t>(run));
    // The byte that ended the run needs the two-byte form. For 41 42 c8 43 the run copies 41 42,
    // this writes cc c8, and the next round starts at 43.
    if (run < bytes.size()) uint(bytes[run++]);
    i = run;
  }
  return *this;
}

Key32 adapter_handshake_proof(const Key32& secret, std::string_view label,
                              const Key32& server_nonce, const Key32& client_nonce) {
  // Both proofs of a handshake cover the same nonces in the same order, the server's first, so the
  // label is what tells the client's from the server's.
  std::vector<std::uint8_t> msg(label.begin(), label.end());
  msg.push_back(0x01);
  msg.push_back(0x00);
  msg.insert(msg.end(), server_nonce.begin(), server_nonce.end());
  msg.insert(msg.end(), client_nonce.begin(), client_nonce.end());
  return to_key(hmac_sha256(secret, msg));
}

Key32 adapter_session_key(const Key32& secret, const Key32& server_nonce,
                          const Key32& client_nonce) {
  const auto label = constants::kHandshakeSessionKeyLabel;
  std::vector<std::uint8_t> info(label.begin(), label.end());
  // The client's nonce goes in through the info and the server's as an argument of its own, so the
  // key depends on both and a new handshake gives a new one.
  info.insert(info.end(), client_nonce.begin(), client_nonce.end());
  const SecretBytes okm = hkdf_sha256(secret, server_nonce, info, 32);
  Key32 k;
  std::memcpy(k.data(), okm.data(), 32);
  return k;
}

namespace {

Key32 frame_mac(HmacSha256& mac, std::uint8_t direction, std::uint16_t version,
                std::uint64_t sequence, const Uuid16& request_id, std::string_view kind,
                std::string_view route_id, std::span<const std::uint8_t> payload) {
  // The fixed part comes to 32 bytes: direction 1, version 2, sequence 8, request id 16, kind 1
  // and route length 4. The lengths of route and payload are covered too, so bytes can't move from
  // one to the other under the same proof. Both sides must keep this order and the little-endian
  // integers, or no proof matches.
  std::vector<std::uint8_t> head;
  head.push_back(direction);
  put_le(head, version, 2);
  put_le(head, sequence, 8);
  head.insert(head.end(), request_id.begin(), request_id.end());
  head.push_back(kind == "Request" ? 1 : kind == "Response" ? 2 : 3);
  put_le(head, route_id.size(), 4);
  std::vector<std::uint8_t> payload_len;
  put_le(payload_len, payload.size(), 4);
  // restart() comes first because the client uses one keyed HMAC for all frames of its session, in
  // both directions.
  mac.restart().update(constants::kFrameProofLabel).update(head).update(route_id);
  mac.update(payload_len).update(payload);
  return to_key(mac.finish());
}

}  // namespace

Key32 adapter_frame_proof(const Key32& session_key, std::uint8_t direction, const RequestSpec& f) {
  // Keys a new HMAC on each call, so it needs no client; request() uses the one kept since the
  // handshake.
  HmacSha256 mac(session_key);
  return frame_mac(mac, direction, f.version, f.sequence, f.request_id, f.kind, f.route_id,
                   f.payload);
}

std::vector<std::uint8_t> encode_request_map(const RequestSpec& f, const Key32& proof) {
  // The payload is counted twice because a byte from 0x80 up takes two on the wire.
  MsgWriter w(128 + f.route_id.size() + 2 * f.payload.size());
  w.map(7).str("version").uint(f.version).str("sequence").uint(f.sequence);
  w.str("request_id").bin(f.request_id).str("kind").str(f.kind);
  w.str("route_id").str(f.route_id).str("payload").byte_array(f.payload);
  // The same header that array(32) would write, followed by the proof's bytes as integers.
  w.str("proof").byte(0xdc).byte(0x00).byte(0x20);
  for (std::uint8_t b : proof) w.uint(b);
  return w.take();
}

std::vector<std::uint8_t> encode_client_hello_map(std::uint16_t version, const Key32& nonce,
                                                  const Key32& proof) {
  MsgWriter w;
  w.map(3).str("version").uint(version).str("client_nonce").byte_array(nonce);
  w.str("proof").byte_array(proof);
  return w.take();
}

std::optional<AnswerFrame> parse_answer_frame(std::span<const std::uint8_t> body) {
  StrictReader r(body);
  AnswerFrame a;
  // A map of seven entries, whose keys must come in just this order. Only the form is checked
  // here; request() compares the proof and the sequence. done() at the end refuses trailing bytes.
  if (!r.byte(0x87) || !r.key("version")) return std::nullopt;
  auto version = r.uint();
  if (!version || !r.key("sequence")) return std::nullopt;
  auto sequence = r.uint();
  if (!sequence || !r.key("request_id") || !r.bin16(a.request_id) || !r.key("kind")) {
    return std::nullopt;
  }
  auto kind = r.str_any();
  if (!kind || !r.key("route_id")) return std::nullopt;
  auto route = r.str_any();
  if (!route || !r.key("payload") || !r.byte_array(a.payload) || !r.key("proof") ||
      !r.bytes32(a.proof) || !r.done()) {
    return std::nullopt;
  }
  a.version = static_cast<std::uint16_t>(*version);
  a.sequence = *sequence;
  a.kind = *kind;
  a.route_id = *route;
  return a;
}

std::optional<ErrorObject> parse_error_object(std::span<const std::uint8_t> body) {
  StrictReader r(body);
  ErrorObject e;
  if (!r.byte(0x85) || !r.key("code")) return std::nullopt;
  auto code = r.str_any();
  if (!code || !r.key("message")) return std::nullopt;
  auto message = r.str_any();
  if (!message || !r.key("retryable")) return std::nullopt;
  // c3 is true and c2 false. The first test leaves the position alone when it fails, so the second
  // sees the same byte.
  if (r.byte(0xc3)) {
    e.retryable = true;
  } else if (!r.byte(0xc2)) {
    return std::nullopt;
  }
  if (!r.key("action")) return std::nullopt;
  // c0 is nil: the error names no action, and e.action keeps its initial value.
  if (!r.byte(0xc0)) {
    auto action = r.str_any();
    if (!action) return std::nullopt;
    e.action = *action;
  }
  if (!r.key("correlation_id")) return std::nullopt;
  auto cid = r.str_any();
  if (!cid || !r.done()) return std::nullopt;
  e.code = *code;
  e.message = *message;
  e.correlation_id = *cid;
  return e;
}

// Only opens the channel. The handshake is a separate step, so a test can send bytes of its own
// before it or in its place.
std::optional<AdapterClient> AdapterClient::connect(const std::filesystem::path& socket_path) {
  auto channel = open_adapter_channel(socket_path);
  if (!channel) return std::nullopt;
  return AdapterClient(std::move(channel));
}

AdapterClient::AdapterClient(std::unique_ptr<AdapterChannel, AdapterChannelDeleter> channel)
    : channel_(std::move(channel)) {}

// The members are moved by hand, so a field added to the class has to be added here too. The
// source is left without a channel, and its destructor closes nothing.
AdapterClient::AdapterClient(AdapterClient&& o) noexcept
    : channel_(std::move(o.channel_)),
      inbox_(std::move(o.inbox_)),
      inbox_size_(o.inbox_size_),
      inbox_begin_(o.inbox_begin_),
      inbox_end_(o.inbox_end_),
      frame_mac_(std::move(o.frame_mac_)),
      request_id_base_(o.request_id_base_),
      server_nonce_(o.server_nonce_),
      client_nonce_(o.client_nonce_),
      session_key_(o.session_key_),
      next_sequence_(o.next_sequence_),
      next_answer_(o.next_answer_) {}

AdapterClient::~AdapterClient() {
  close();
}

// Afterwards sends return false, and reads report closed once the bytes already in the inbox no
// longer suffice.
void AdapterClient::close() {
  channel_.reset();
}

void AdapterClient::shutdown_write() {
  if (channel_) shutdown_channel_write(*channel_);
}

bool AdapterClient::send_raw(std::span<const std::uint8_t> bytes) {
  return channel_ && channel_send(*channel_, bytes);
}

bool AdapterClient::send_frame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> prefix;
  // The length covers the body without the prefix itself: 300 bytes are announced as 2c 01 00 00.
  put_le(prefix, body.size(), 4);
  return channel_ && channel_send(*channel_, prefix, body);
}

bool AdapterClient::fill(std::size_t n, std::chrono::milliseconds timeout, ReadStatus& status) {
  constexpr std::size_t kChunk = 64 * 1024;
  // Makes at least n unread bytes available from inbox_begin_ on, without consuming them. Bytes
  // that are already there are served even after close(), and status is set only on failure.
  if (inbox_end_ - inbox_begin_ >= n) return true;
  if (!channel_) {
    status = ReadStatus::closed;
    return false;
  }
  // The channel's limit holds for each wait, and the deadline below for the whole.
  const bool limited = timeout != kNoTimeLimit;
  const auto until = limited ? std::chrono::steady_clock::now() + timeout
                             : std::chrono::steady_clock::time_point::max();
  // Unread bytes move to the front so that n counts from the start of the buffer. This overwrites
  // the place a span from take_frame() points to, so such a span must be used up before the next
  // read.
  if (inbox_begin_ > 0) {
    std::memmove(inbox_.get(), inbox_.get() + inbox_begin_, inbox_end_ - inbox_begin_);
    inbox_end_ -= inbox_begin_;
    inbox_begin_ = 0;
  }
  // The buffer holds at least n bytes, which keeps the room passed to channel_receive() above zero
  // in the loop. A receive of size 0 would return 0 and look like a closed connection.
  if (inbox_size_ < std::max(n, kChunk)) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(n, kChunk));
    if (inbox_end_ > 0) std::memcpy(bigger.get(), inbox_.get(), inbox_end_);
    inbox_ = std::move(bigger);
    inbox_size_ = std::max(n, kChunk);
  }
  while (inbox_end_ < n) {
    const long r =
        channel_receive(*channel_, inbox_.get() + inbox_end_, inbox_size_ - inbox_end_, timeout);
    if (r < 0) {
      status = ReadStatus::timeout;
      return false;
    }
    if (r == 0) {
      status = ReadStatus::closed;
      return false;
    }
    // A receive may bring more than was asked for, such as the start of the next frame; the
    // surplus stays for later calls. After a time-out the partial bytes stay as well, so a later
    // call carries on with them.
    inbox_end_ += static_cast<std::size_t>(r);
    if (limited && inbox_end_ < n && std::chrono::steady_clock::now() >= until) {
      status = ReadStatus::timeout;
      return false;
    }
  }
  return true;
}

std::optional<std::span<const std::uint8_t>> AdapterClient::take_frame(
    std::chrono::milliseconds timeout, ReadStatus& status) {
  if (!fill(4, timeout, status)) return std::nullopt;
  const std::uint8_t* prefix = inbox_.get() + inbox_begin_;
  // The top byte is widened first because shifting it as an int could reach the sign bit.
  const std::uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                          (static_cast<std::uint32_t>(prefix[3]) << 24);
  if (!fill(4 + std::size_t{n}, timeout, status)) return std::nullopt;
  // The address is taken anew because the second fill() may have moved or replaced the buffer.
  // inbox_begin_ advances only once the whole frame is there, so a time-out in the middle of it
  // loses nothing.
  const std::span<const std::uint8_t> body(inbox_.get() + inbox_begin_ + 4, n);
  inbox_begin_ += 4 + std::size_t{n};
  status = ReadStatus::frame;
  return body;
}

AdapterClient::Read AdapterClient::read_frame(std::chrono::milliseconds timeout) {
  Read result;
  // Copied out of the inbox, so the result outlives later reads.
  if (auto body = take_frame(timeout, result.status))
    result.body.assign(body->begin(), body->end());
  return result;
}

bool AdapterClient::closed_without_bytes(std::chrono::milliseconds timeout) {
  ReadStatus status = ReadStatus::frame;
  // fill() doesn't consume the byte, which stays readable as part of the next frame. A time-out
  // also gives false, since the connection is then still open.
  if (fill(1, timeout, status)) return false;  // a byte arrived, or had arrived already
  return status == ReadStatus::closed;
}

std::optional<Key32> AdapterClient::read_server_hello(std::chrono::milliseconds timeout) {
  ReadStatus status = ReadStatus::timeout;
  const auto body = take_frame(timeout, status);
  if (!body) return std::nullopt;
  StrictReader s(*body);
  Key32 nonce;
  if (!s.byte(0x82) || !s.key("version") || !s.byte(0x01) || !s.key("server_nonce") ||
      !s.bytes32(nonce) || !s.done()) {
    return std::nullopt;
  }
  // Stored only after the whole message has parsed; handshake() takes it from here for both proofs
  // and the session key.
  server_nonce_ = nonce;
  return nonce;
}

bool AdapterClient::handshake(const Key32& secret, std::chrono::milliseconds timeout) {
  if (!read_server_hello(timeout)) return false;
  fill_random(client_nonce_);
  const Key32 proof = adapter_handshake_proof(secret, constants::kHandshakeClientProofLabel,
                                              server_nonce_, client_nonce_);
  if (!send_frame(encode_client_hello_map(1, client_nonce_, proof))) return false;
  ReadStatus status = ReadStatus::timeout;
  const auto body = take_frame(timeout, status);
  if (!body) return false;
  StrictReader s(*body);
  Key32 server_proof;
  if (!s.byte(0x82) || !s.key("version") || !s.byte(0x01) || !s.key("proof") ||
      !s.bytes32(server_proof) || !s.done()) {
    return false;
  }
  // The server shows that it knows the secret by proving the same two nonces under its own label.
  // Only then is the session key derived, so a failed first handshake leaves frame_mac_ unset.
  if (server_proof != adapter_handshake_proof(secret, constants::kHandshakeServerProofLabel,
                                              server_nonce_, client_nonce_)) {
    return false;
  }
  session_key_ = adapter_session_key(secret, server_nonce_, client_nonce_);
  frame_mac_ = std::make_unique<HmacSha256>(session_key_);
  std::memcpy(request_id_base_.data(), client_nonce_.data(), request_id_base_.size());
  next_sequence_ = 1;
  next_answer_ = 1;
  return true;
}

std::vector<std::uint8_t> AdapterClient::proven_request(const RequestSpec& spec) const {
  // Without a handshake the proof is made with session_key_ as it stands, so a request can still
  // be built. Direction 1 marks frames to the switchboard and 2 its answers, which keeps a
  // request's proof from fitting an answer.
  if (!frame_mac_) return encode_request_map(spec, adapter_frame_proof(session_key_, 1, spec));
  return encode_request_map(
      spec, frame_mac(*frame_mac_, 1, spec.version, spec.sequence, spec.request_id, spec.kind,
                      spec.route_id, spec.payload));
}

std::optional<AnswerFrame> AdapterClient::request(std::string_view payload,
                                                  std::string_view route_id,
                                                  std::chrono::milliseconds timeout) {
  RequestSpec spec;
  spec.sequence = next_sequence_;
  // Unique within the session: the start of the random client nonce with the sequence folded
  // into its end (a system call per request for fresh randomness would weigh on every measured
  // exchange).
  spec.request_id = request_id_base_;
  for (int i = 0; i < 8; ++i) {
    // The lowest byte of the sequence goes into the last byte of the id: for 258 (0x0102), byte 15
    // is XORed with 02 and byte 14 with 01. Different sequences thus give different ids over the
    // same base.
    spec.request_id[15 - i] ^= static_cast<std::uint8_t>(next_sequence_ >> (8 * i));
  }
  spec.route_id = std::string(route_id);
  spec.payload.assign(payload.begin(), payload.end());
  if (!send_frame(proven_request(spec))) return std::nullopt;
  // Counted only once the frame has been sent, so a failed send doesn't use up a number.
  ++next_sequence_;
  ReadStatus status = ReadStatus::timeout;
  const auto body = take_frame(timeout, status);
  if (!body) return std::nullopt;
  // An error object is a map of five entries and fails here, so the caller gets no answer for it.
  auto answer = parse_answer_frame(*body);
  if (!answer || !frame_mac_) return std::nullopt;
  // Computed from the parsed fields, with direction 2. The proof is compared before the sequence,
  // request id and route are looked at.
  const Key32 expected =
      frame_mac(*frame_mac_, 2, answer->version, answer->sequence, answer->request_id, answer->kind,
                answer->route_id, answer->payload);
  if (expected != answer->proof) return std::nullopt;
  // Answers have a count of their own, which moves on only when one is accepted. The id and the
  // route tie the answer to this very request.
  if (answer->sequence != next_answer_ || answer->request_id != spec.request_id ||
      answer->route_id != spec.route_id) {
    return std::nullopt;
  }
  ++next_answer_;
  return answer;
}

}  // namespace velmor::testing

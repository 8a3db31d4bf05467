#include "velmor/testing/adapter_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/hkdf.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor::testing {
namespace {

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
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
    if (pos_ >= b_.size() || b_[pos_] != expected) return false;
    ++pos_;
    return true;
  }
  bool key(std::string_view name) { return str_value(name.size()) == name; }
  // A str in its shortest form, whose length must be `expect_len` when given.
  std::optional<std::string> str_any() {
    if (pos_ >= b_.size()) return std::nullopt;
    const std::uint8_t m = b_[pos_++];
    std::size_t n;
    if (m >= 0xa0 && m <= 0xbf) {
      n = m & 0x1f;
    } else if (m == 0xd9) {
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
  std::string str_value(std::size_t) {
    auto s = str_any();
    return s ? *s : std::string("\x01invalid");
  }
  // The shortest unsigned form only.
  std::optional<std::uint64_t> uint() {
    if (pos_ >= b_.size()) return std::nullopt;
    const std::uint8_t m = b_[pos_++];
    std::size_t v;
    if (m <= 0x7f) return m;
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
    for (std::size_t i = 0; i < n; ++i) {
      auto v = uint();
      if (!v || *v > 255) return false;
      out.push_back(static_cast<std::uint8_t>(*v));
    }
    return true;
  }
  bool bytes32(Key32& out) {
    if (!byte(0xdc) || !byte(0x00) || !byte(0x20)) return false;
    std::vector<std::uint8_t> v;
    if (!byte_elements(32, v)) return false;
    std::memcpy(out.data(), v.data(), 32);
    return true;
  }
  bool byte_array(std::vector<std::uint8_t>& out) {
    if (pos_ >= b_.size()) return false;
    const std::uint8_t m = b_[pos_++];
    std::size_t n;
    if (m >= 0x90 && m <= 0x9f) {
      n = m & 0x0f;
    } else if (m == 0xdc) {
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
  for (std::uint8_t b : bytes) uint(b);
  return *this;
}

Key32 adapter_handshake_proof(const Key32& secret, std::string_view label,
                              const Key32& server_nonce, const Key32& client_nonce) {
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
  info.insert(info.end(), client_nonce.begin(), client_nonce.end());
  const SecretBytes okm = hkdf_sha256(secret, server_nonce, info, 32);
  Key32 k;
  std::memcpy(k.data(), okm.data(), 32);
  return k;
}

Key32 adapter_frame_proof(const Key32& session_key, std::uint8_t direction, const RequestSpec& f) {
  const auto label = constants::kFrameProofLabel;
  std::vector<std::uint8_t> msg(label.begin(), label.end());
  msg.push_back(direction);
  put_le(msg, f.version, 2);
  put_le(msg, f.sequence, 8);
  msg.insert(msg.end(), f.request_id.begin(), f.request_id.end());
  msg.push_back(f.kind == "Request" ? 1 : f.kind == "Response" ? 2 : 3);
  put_le(msg, f.route_id.size(), 4);
  msg.insert(msg.end(), f.route_id.begin(), f.route_id.end());
  put_le(msg, f.payload.size(), 4);
  msg.insert(msg.end(), f.payload.begin(), f.payload.end());
  return to_key(hmac_sha256(session_key, msg));
}

std::vector<std::uint8_t> encode_request_map(const RequestSpec& f, const Key32& proof) {
  MsgWriter w;
  w.map(7).str("version").uint(f.version).str("sequence").uint(f.sequence);
  w.str("request_id").bin(f.request_id).str("kind").str(f.kind);
  w.str("route_id").str(f.route_id).str("payload").byte_array(f.payload);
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
  if (r.byte(0xc3)) {
    e.retryable = true;
  } else if (!r.byte(0xc2)) {
    return std::nullopt;
  }
  if (!r.key("action")) return std::nullopt;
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

std::optional<AdapterClient> AdapterClient::connect(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return AdapterClient(fd);
}

AdapterClient::AdapterClient(AdapterClient&& o) noexcept
    : fd_(o.fd_),
      server_nonce_(o.server_nonce_),
      client_nonce_(o.client_nonce_),
      session_key_(o.session_key_),
      next_sequence_(o.next_sequence_),
      next_answer_(o.next_answer_) {
  o.fd_ = -1;
}

AdapterClient::~AdapterClient() {
  close();
}

void AdapterClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AdapterClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool AdapterClient::send_raw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool AdapterClient::send_frame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> framed;
  put_le(framed, body.size(), 4);
  framed.insert(framed.end(), body.begin(), body.end());
  return send_raw(framed);
}

bool AdapterClient::read_exact(std::uint8_t* out, std::size_t n,
                               std::chrono::steady_clock::time_point until, ReadStatus& status) {
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      status = ReadStatus::timeout;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      status = ReadStatus::timeout;
      return false;
    }
    const ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      status = ReadStatus::closed;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

AdapterClient::Read AdapterClient::read_frame(std::chrono::milliseconds timeout) {
  Read result;
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::uint8_t prefix[4];
  if (!read_exact(prefix, 4, until, result.status)) return result;
  const std::uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                          (static_cast<std::uint32_t>(prefix[3]) << 24);
  result.body.resize(n);
  if (!read_exact(result.body.data(), n, until, result.status)) return result;
  result.status = ReadStatus::frame;
  return result;
}

bool AdapterClient::closed_without_bytes(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::uint8_t one;
  ReadStatus status = ReadStatus::frame;
  if (read_exact(&one, 1, until, status)) return false;  // a byte arrived
  return status == ReadStatus::closed;
}

std::optional<Key32> AdapterClient::read_server_hello() {
  auto r = read_frame();
  if (r.status != ReadStatus::frame) return std::nullopt;
  StrictReader s(r.body);
  Key32 nonce;
  if (!s.byte(0x82) || !s.key("version") || !s.byte(0x01) || !s.key("server_nonce") ||
      !s.bytes32(nonce) || !s.done()) {
    return std::nullopt;
  }
  server_nonce_ = nonce;
  return nonce;
}

bool AdapterClient::handshake(const Key32& secret) {
  if (!read_server_hello()) return false;
  fill_random(client_nonce_);
  const Key32 proof = adapter_handshake_proof(secret, constants::kHandshakeClientProofLabel,
                                              server_nonce_, client_nonce_);
  if (!send_frame(encode_client_hello_map(1, client_nonce_, proof))) return false;
  auto r = read_frame();
  if (r.status != ReadStatus::frame) return false;
  StrictReader s(r.body);
  Key32 server_proof;
  if (!s.byte(0x82) || !s.key("version") || !s.byte(0x01) || !s.key("proof") ||
      !s.bytes32(server_proof) || !s.done()) {
    return false;
  }
  if (server_proof != adapter_handshake_proof(secret, constants::kHandshakeServerProofLabel,
                                              server_nonce_, client_nonce_)) {
    return false;
  }
  session_key_ = adapter_session_key(secret, server_nonce_, client_nonce_);
  next_sequence_ = 1;
  next_answer_ = 1;
  return true;
}

std::vector<std::uint8_t> AdapterClient::proven_request(const RequestSpec& spec) const {
  return encode_request_map(spec, adapter_frame_proof(session_key_, 1, spec));
}

std::optional<AnswerFrame> AdapterClient::request(std::string_view payload,
                                                  std::string_view route_id) {
  RequestSpec spec;
  spec.sequence = next_sequence_;
  fill_random(spec.request_id);
  spec.route_id = std::string(route_id);
  spec.payload.assign(payload.begin(), payload.end());
  if (!send_frame(proven_request(spec))) return std::nullopt;
  ++next_sequence_;
  auto r = read_frame(std::chrono::seconds(30));
  if (r.status != ReadStatus::frame) return std::nullopt;
  auto answer = parse_answer_frame(r.body);
  if (!answer) return std::nullopt;
  RequestSpec as_sent;
  as_sent.version = answer->version;
  as_sent.sequence = answer->sequence;
  as_sent.request_id = answer->request_id;
  as_sent.kind = answer->kind;
  as_sent.route_id = answer->route_id;
  as_sent.payload = answer->payload;
  if (adapter_frame_proof(session_key_, 2, as_sent) != answer->proof) return std::nullopt;
  if (answer->sequence != next_answer_ || answer->request_id != spec.request_id ||
      answer->route_id != spec.route_id) {
    return std::nullopt;
  }
  ++next_answer_;
  return answer;
}

}  // namespace velmor::testing

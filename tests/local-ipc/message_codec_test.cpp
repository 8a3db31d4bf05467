// The switchboard's writer against the exact bytes adapters expect, and its reader against every
// form an adapter's MessagePack library may legitimately produce, and the forms it must refuse.

#include "velmor/ipc/message_codec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmor/base/text_bytes.hpp"
#include "velmor/testing/adapter_client.hpp"

namespace velmor::ipc {
namespace {

using testing::MsgWriter;
using Bytes = std::vector<std::uint8_t>;

// Takes ints so that character literals and values above 0x7f can stand in one list without
// narrowing errors; each is cut to a byte.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// One repeated byte makes encoded lengths predictable: up to 0x7f an array element takes one byte,
// from 0x80 on it takes two, 0xcc and the value.
Bytes32 filled(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// The encoded form of the `sequence` value inside an encoded frame.
Bytes sequence_bytes(std::uint64_t sequence) {
  AuthenticatedFrame f;
  f.sequence = sequence;
  const Bytes body = encode_authenticated_frame(f);
  // 87, a7 "version", 01, a8 "sequence" = 1 + 8 + 1 + 9 bytes, then the value up to aa.
  const std::size_t start = 19;
  // 0xaa is the header of the ten-character key "request_id", which follows the value. The scan
  // stops at the first such byte, so callers must pick sequences whose own encoding holds no 0xaa;
  // 170, encoded as cc aa, would be cut after cc.
  std::size_t end = start;
  while (body[end] != 0xaa) ++end;
  return Bytes(body.begin() + start, body.begin() + end);
}

TEST(MessageEncoding, HelloAndAuthHaveTheirFixedPrefixesAndLengths) {
  ServerHello low;
  low.server_nonce = filled(0x7f);
  const Bytes low_body = encode_server_hello(low);
  const Bytes prefix =
      bytes_of({0x82, 0xa7, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0xac, 's',  'e',
                'r',  'v',  'e', 'r', '_', 'n', 'o', 'n', 'c', 'e',  0xdc, 0x00, 0x20});
  // The prefix is 1 + 8 + 1 + 13 + 3 = 26 bytes: map header, "version" key, its value,
  // "server_nonce" key and array header. The 32 elements at one byte each make 58.
  ASSERT_EQ(low_body.size(), 58u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), low_body.begin()));

  ServerHello high;
  high.server_nonce = filled(0x80);
  const Bytes high_body = encode_server_hello(high);
  // The same 26 bytes, then 32 elements of two bytes each: 26 + 64 = 90. Offset 26 is where the
  // first element starts.
  ASSERT_EQ(high_body.size(), 90u);
  EXPECT_EQ(high_body[26], 0xcc);
  EXPECT_EQ(high_body[27], 0x80);

  ServerAuth auth;
  auth.proof = filled(0x01);
  const Bytes auth_body = encode_server_auth(auth);
  const Bytes auth_prefix = bytes_of({0x82, 0xa7, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0xa5,
                                      'p', 'r', 'o', 'o', 'f', 0xdc, 0x00, 0x20});
  // The shorter key "proof" takes 6 bytes, so the prefix is 1 + 8 + 1 + 6 + 3 = 19, and 32
  // one-byte elements bring it to 51.
  EXPECT_EQ(auth_body.size(), 51u);
  EXPECT_TRUE(std::equal(auth_prefix.begin(), auth_prefix.end(), auth_body.begin()));
}

TEST(MessageEncoding, SequenceTakesTheShortestUnsignedForm) {
  // 127 is the last value that fits the single-byte form. 128, 256, 65536 and 4294967296 are the
  // first that need one, two, four and eight bytes after a marker, most significant byte first.
  const std::vector<std::pair<std::uint64_t, Bytes>> cases = {
      {1, bytes_of({0x01})},
      {127, bytes_of({0x7f})},
      {128, bytes_of({0xcc, 0x80})},
      {256, bytes_of({0xcd, 0x01, 0x00})},
      {65536, bytes_of({0xce, 0x00, 0x01, 0x00, 0x00})},
      {4294967296ull, bytes_of({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(sequence_bytes(value), expected) << value;
  }
}

TEST(MessageEncoding, FrameMatchesTheWireLayoutByteForByte) {
  AuthenticatedFrame f;
  f.sequence = 3;
  for (int i = 0; i < 16; ++i) f.request_id[i] = static_cast<std::uint8_t>(i);
  f.kind = FrameKind::Response;
  f.route_id = "route_legacy";
  f.payload = bytes_of({0x01, 0xff});
  f.proof = filled(0x02);

  // The expected frame is put together by the test writer, in wire order. The request id is a bin,
  // while payload and proof are arrays of integers; the payload 01 ff therefore becomes 92 01 cc
  // ff, with a marker before the element above 0x7f.
  MsgWriter w;
  w.byte(0x87).str("version").byte(0x01).str("sequence").byte(0x03);
  w.str("request_id").bin(f.request_id).str("kind").str("Response");
  w.str("route_id").str("route_legacy").str("payload").raw(bytes_of({0x92, 0x01, 0xcc, 0xff}));
  w.str("proof").raw(bytes_of({0xdc, 0x00, 0x20}));
  for (int i = 0; i < 32; ++i) w.byte(0x02);
  EXPECT_EQ(encode_authenticated_frame(f), w.bytes());
}

TEST(MessageEncoding, PayloadAndRouteHeadersChangeAtTheirBoundaries) {
  // The payload header sits just after a7 "payload"; the route id just after a8 "route_id".
  const auto header_after = [](const Bytes& body, std::string_view key) {
    const Bytes needle(key.begin(), key.end());
    auto it = std::search(body.begin(), body.end(), needle.begin(), needle.end());
    // Five bytes hold the longest header, a marker and a four-byte length. Reading that far stays
    // inside the frame even for an empty payload, because the proof field follows it.
    return Bytes(it + static_cast<long>(key.size()), it + static_cast<long>(key.size()) + 5);
  };
  // An array header holds its count in one byte up to 15, in a marker and two bytes from 16, and
  // in a marker and four bytes from 65536.
  const std::vector<std::pair<std::size_t, Bytes>> payloads = {
      {0, bytes_of({0x90})},
      {15, bytes_of({0x9f})},
      {16, bytes_of({0xdc, 0x00, 0x10})},
      {65536, bytes_of({0xdd, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const auto& [n, header] : payloads) {
    AuthenticatedFrame f;
    f.payload.assign(n, 'a');
    const Bytes got = header_after(encode_authenticated_frame(f), "payload");
    // Only as many bytes as the expected header has are compared, since for a short header the
    // rest of the five are already elements.
    EXPECT_TRUE(std::equal(header.begin(), header.end(), got.begin())) << n;
  }
  AuthenticatedFrame r31;
  r31.route_id = std::string(31, 'r');
  // 31 is the longest string whose length fits in the marker: 0xa0 plus 31 is 0xbf. One character
  // more needs 0xd9 and a separate length byte, here 0x20.
  EXPECT_EQ(header_after(encode_authenticated_frame(r31), "route_id")[0], 0xbf);
  AuthenticatedFrame r32;
  r32.route_id = std::string(32, 'r');
  const Bytes h32 = header_after(encode_authenticated_frame(r32), "route_id");
  EXPECT_EQ(h32[0], 0xd9);
  EXPECT_EQ(h32[1], 0x20);
}

TEST(MessageEncoding, PublicErrorWritesNilForAMissingAction) {
  PublicIpcError e = new_public_ipc_error(PublicIpcErrorCode::LOCAL_BUSY);
  auto parsed = testing::parse_error_object(encode_public_ipc_error(e));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, "LOCAL_BUSY");
  EXPECT_TRUE(parsed->retryable);
  EXPECT_EQ(parsed->action, "Try again in a moment.");
  EXPECT_EQ(parsed->correlation_id, e.correlation_id);

  e.action.reset();
  const Bytes body = encode_public_ipc_error(e);
  // The key "action", nil (0xc0), then 0xae, the header of the 14-character key "correlation_id".
  // Finding them side by side shows that the entry is kept with a nil value and not left out of
  // the map.
  const Bytes needle = bytes_of({0xa6, 'a', 'c', 't', 'i', 'o', 'n', 0xc0, 0xae});
  EXPECT_NE(std::search(body.begin(), body.end(), needle.begin(), needle.end()), body.end());
}

TEST(MessageEncoding, FrameRoundTripsThroughTheReader) {
  AuthenticatedFrame f;
  // Wider than 32 bits, so the reader has to take the eight-byte integer form.
  f.sequence = 0xfffffffffull;
  f.request_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  f.kind = FrameKind::Error;
  f.route_id = "route_abcdefghij";
  // More than 65535 elements force the four-byte array length. Because 7 and 256 share no factor,
  // the values pass through all 256 bytes, and one-byte and two-byte elements are mixed.
  for (int i = 0; i < 70000; ++i) f.payload.push_back(static_cast<std::uint8_t>(i * 7));
  f.proof = filled(0xab);
  auto back = decode_authenticated_frame(encode_authenticated_frame(f));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->sequence, f.sequence);
  EXPECT_EQ(back->request_id, f.request_id);
  EXPECT_EQ(back->kind, FrameKind::Error);
  EXPECT_EQ(back->route_id, f.route_id);
  EXPECT_EQ(back->payload, f.payload);
  EXPECT_EQ(back->proof, f.proof);
}

// ---- decoding ----

const Bytes32 kNonce = [] {
  Bytes32 n;
  // Multiples of 9 cut to a byte: 32 different values, with 126 at index 14 still encoded in one
  // byte and 135 at index 15 in two. A misplaced element is thus visible after decoding.
  for (int i = 0; i < 32; ++i) n[i] = static_cast<std::uint8_t>(i * 9);
  return n;
}();
// Every element is above 0x7f and so takes two bytes in array form.
const Bytes32 kProof = filled(0xee);

// A body that must decode to version 1, kNonce and kProof, whatever its encoding; the name
// identifies the case when a check fails.
struct HelloCase {
  const char* name;
  Bytes body;
};

TEST(MessageDecoding, ClientHelloAcceptsEveryAlternativeForm) {
  // Writes the 32 bytes as an array of integers, as opposed to the bin form used in other cases,
  // and returns the same writer so calls can be chained.
  const auto as_array = [](MsgWriter& w, const Bytes32& v) -> MsgWriter& {
    return w.byte_array(v);
  };
  std::vector<HelloCase> cases;
  {
    MsgWriter w;
    w.map(3).str("version").uint(1).str("client_nonce");
    as_array(w, kNonce).str("proof");
    as_array(w, kProof);
    cases.push_back({"map with names", w.take()});
  }
  {
    MsgWriter w;
    // Without keys the elements are taken in field order: version, client_nonce, proof.
    w.array(3).uint(1);
    as_array(w, kNonce);
    as_array(w, kProof);
    cases.push_back({"array form", w.take()});
  }
  {
    MsgWriter w;
    // Integer keys stand for field positions: 0 is version, 1 client_nonce and 2 proof. Here they
    // arrive as 2, 0, 1.
    w.map(3).uint(2);
    as_array(w, kProof).uint(0).uint(1).uint(1);
    as_array(w, kNonce);
    cases.push_back({"positional keys in any order", w.take()});
  }
  {
    const std::string_view v = "version", n = "client_nonce", p = "proof";
    MsgWriter w;
    // Field names are matched by their bytes, so a key sent as bin counts like one sent as str.
    w.map(3).bin(text_bytes(v)).uint(1);
    w.bin(text_bytes(n)).bin(kNonce);
    w.bin(text_bytes(p)).bin(kProof);
    cases.push_back({"bin keys and bin values", w.take()});
  }
  {
    Bytes long_nonce(kNonce.begin(), kNonce.end());
    // A bin longer than 32 bytes is accepted and its first 32 are used, so the extra 0x55 must not
    // show in the nonce. An array of 33 elements is refused, as the rejection test checks.
    long_nonce.push_back(0x55);
    MsgWriter w;
    // 0xd0 0x01 is the number 1 as a signed 8-bit integer, allowed for the version value.
    w.map(3).str("version").raw(bytes_of({0xd0, 0x01})).str("client_nonce").bin(long_nonce);
    w.str("proof");
    as_array(w, kProof);
    cases.push_back({"int8 version and a bin of 33 bytes", w.take()});
  }
  {
    MsgWriter w;
    // The unknown key holds a map whose value is an array of an empty array and an extension value
    // (d4, type 1, one data byte). The reader must skip exactly this much; a byte too few or too
    // many and it would take the next key from the wrong place.
    w.map(4).str("extra").map(1).str("x").array(2).array(0).raw(bytes_of({0xd4, 0x01, 0x02}));
    // 0xcf carries the number 1 in eight bytes. The width of the encoding does not matter as long
    // as the value fits the field.
    w.str("version").raw(bytes_of({0xcf, 0, 0, 0, 0, 0, 0, 0, 1})).str("client_nonce");
    as_array(w, kNonce).str("proof");
    as_array(w, kProof);
    w.raw(bytes_of({0xc1, 0xc1}));  // trailing bytes are ignored
    cases.push_back({"unknown key with a nested value, trailing bytes", w.take()});
  }
  for (const auto& c : cases) {
    auto hello = decode_client_hello(c.body);
    ASSERT_TRUE(hello) << c.name << ": " << hello.error().message();
    EXPECT_EQ(hello->version, 1) << c.name;
    EXPECT_EQ(hello->client_nonce, kNonce) << c.name;
    EXPECT_EQ(hello->proof, kProof) << c.name;
  }
}

// A body that must be refused, with the part of the error text that shows it was refused for the
// intended reason.
struct RejectCase {
  const char* name;
  Bytes body;
  std::string expected_text;  // a part of the error text
};

// Announces three entries but writes two. The caller has to add the proof key and a value; each
// use below makes that value the only thing wrong.
MsgWriter hello_prefix_without_proof() {
  MsgWriter w;
  w.map(3).str("version").uint(1).str("client_nonce").byte_array(kNonce);
  return w;
}

TEST(MessageDecoding, ClientHelloRejectsMalformedForms) {
  std::vector<RejectCase> cases;
  {
    MsgWriter w;
    w.map(2).str("version").uint(1).str("client_nonce").byte_array(kNonce);
    cases.push_back({"missing proof", w.take(), "missing field `proof`"});
  }
  {
    MsgWriter w;
    // Position 0 and the name "version" mean the same field, so mixing the two key forms still
    // counts as a duplicate.
    w.map(3).str("version").uint(1).uint(0).uint(1).str("client_nonce").byte_array(kNonce);
    cases.push_back({"version twice", w.take(), "duplicate field `version`"});
  }
  {
    MsgWriter w;
    w.array(2).uint(1).byte_array(kNonce);
    cases.push_back({"array of two", w.take(),
                     "invalid length 2, expected struct ClientHello with 3 elements"});
  }
  {
    MsgWriter w;
    // Too many elements are refused too, but with another text than too few: the struct is
    // complete after three, and the fourth is left over.
    w.array(4).uint(1).byte_array(kNonce).byte_array(kProof).uint(0);
    cases.push_back({"array of four", w.take(), "array had incorrect length, expected 3"});
  }
  {
    MsgWriter w;
    // One entry is enough here, because the bad value is met before the reader can look for
    // missing fields. The other cases with a map of one rely on the same order.
    w.map(1).str("version").str("1");
    cases.push_back({"version as str", w.take(), "wrong msgpack marker"});
  }
  {
    MsgWriter w;
    // The value is 65536, one more than 16 bits can hold.
    w.map(1).str("version").raw(bytes_of({0xce, 0x00, 0x01, 0x00, 0x00}));
    cases.push_back({"version above u16", w.take(), "invalid value"});
  }
  {
    MsgWriter w = hello_prefix_without_proof();
    // One byte short. A bin may be longer than 32 bytes but not shorter.
    w.str("proof").bin(Bytes(31, 1));
    cases.push_back({"bin of 31", w.take(), "invalid length 31, expected an array of length 32"});
  }
  {
    MsgWriter w = hello_prefix_without_proof();
    w.str("proof").byte_array(Bytes(33, 1));
    cases.push_back({"array of 33", w.take(), "array had incorrect length, expected 32"});
  }
  {
    MsgWriter w = hello_prefix_without_proof();
    w.str("proof").array(32);
    // 31 valid elements come first, so the failure is down to the last one, cd 01 00, which is
    // 256.
    for (int i = 0; i < 31; ++i) w.uint(1);
    w.raw(bytes_of({0xcd, 0x01, 0x00}));
    cases.push_back({"element above 255", w.take(), "invalid value: integer `256`"});
  }
  {
    MsgWriter w = hello_prefix_without_proof();
    w.str("proof").array(32).str("a");
    cases.push_back({"element that is a str", w.take(), "wrong msgpack marker"});
  }
  {
    MsgWriter w;
    // 0xff is the one-byte form of -1, which cannot be a field position.
    w.map(1).byte(0xff).uint(1);
    cases.push_back({"negative fixint key", w.take(), "expected field identifier"});
  }
  {
    MsgWriter w;
    // The value is 0, a valid position, but in signed 8-bit form. Keys are stricter than the
    // version value, where that form is accepted.
    w.map(1).raw(bytes_of({0xd0, 0x00})).uint(1);
    cases.push_back({"int8 key", w.take(), "invalid type"});
  }
  cases.push_back({"str as message", MsgWriter().str("hello").take(), "invalid type"});
  cases.push_back({"nil as message", bytes_of({0xc0}), "invalid type: unit value"});
  cases.push_back({"reserved byte", bytes_of({0xc1}), "wrong msgpack marker"});
  // The header announces three entries and nothing follows, so reading the next marker fails. In
  // the next case a7 announces seven characters and two follow, so reading the data fails instead.
  cases.push_back({"empty map header only", bytes_of({0x83}), "IO error while reading marker"});
  cases.push_back(
      {"cut inside a value", bytes_of({0x83, 0xa7, 'v', 'e'}), "IO error while reading data"});
  // The bytes of a bin are taken as the struct's elements. With two bytes, 1 serves as the version
  // and 5 then has the wrong type for a nonce; with a single byte the elements run out after the
  // version, which gives the length error of the next case.
  cases.push_back({"bin as message", bytes_of({0xc4, 0x02, 0x01, 0x05}), "invalid type"});
  cases.push_back({"short bin as message", bytes_of({0xc4, 0x01, 0x01}),
                   "invalid length 1, expected struct ClientHello with 3 elements"});
  for (const auto& c : cases) {
    auto hello = decode_client_hello(c.body);
    ASSERT_FALSE(hello) << c.name;
    // Searches for a part of the message, so the wording around it may change without breaking the
    // test.
    EXPECT_NE(hello.error().message().find(c.expected_text), std::string::npos)
        << c.name << ": " << hello.error().message();
  }
}

// A frame in map form with the given encodings of request_id, kind, route_id and payload.
Bytes frame_with(const Bytes& request_id, const Bytes& kind, const Bytes& route_id,
                 const Bytes& payload) {
  // The four arguments are already encoded and go in unchanged, which lets a case replace one
  // field with any type or broken bytes. Version, sequence and proof are fixed valid values.
  MsgWriter w;
  w.map(7).str("version").uint(1).str("sequence").uint(1);
  w.str("request_id").raw(request_id).str("kind").raw(kind);
  w.str("route_id").raw(route_id).str("payload").raw(payload).str("proof").byte_array(kProof);
  return w.take();
}

// Valid encodings for the four fields that frame_with takes. Cases swap out one or two of them and
// keep the rest, so the result can be traced to the field that was replaced.
const Bytes kUuidBin = MsgWriter().bin(Bytes(16, 0x42)).take();
const Bytes kRequestKind = MsgWriter().str("Request").take();
const Bytes kRoute = MsgWriter().str("route_legacy").take();
const Bytes kPayload = MsgWriter().byte_array(bytes_of({1, 2, 3})).take();

TEST(MessageDecoding, FrameFieldsAcceptTheirAlternatives) {
  struct Case {
    const char* name;
    Bytes body;
    FrameKind kind;
  };
  const Bytes route_bin =
      MsgWriter()
          .bin(bytes_of({'r', 'o', 'u', 't', 'e', '_', 'l', 'e', 'g', 'a', 'c', 'y'}))
          .take();
  const Bytes payload_bin = MsgWriter().bin(bytes_of({1, 2, 3})).take();
  // A kind may be given by name, by index (0 Request, 1 Response, 2 Error) or as a one-entry map
  // from the name to nil. The request id needs 16 bytes and not text: in the last case 0xb0 is a
  // string header for 16 bytes and 0xff is not valid UTF-8, yet it is accepted.
  const std::vector<Case> cases = {
      {"all canonical", frame_with(kUuidBin, kRequestKind, kRoute, kPayload), FrameKind::Request},
      {"kind as fixint 0", frame_with(kUuidBin, bytes_of({0x00}), kRoute, kPayload),
       FrameKind::Request},
      {"kind as uint64 1",
       frame_with(kUuidBin, bytes_of({0xcf, 0, 0, 0, 0, 0, 0, 0, 1}), kRoute, kPayload),
       FrameKind::Response},
      {"kind as one-entry map",
       frame_with(kUuidBin, MsgWriter().map(1).str("Error").nil().take(), kRoute, kPayload),
       FrameKind::Error},
      {"kind as bin",
       frame_with(kUuidBin, MsgWriter().bin(bytes_of({'E', 'r', 'r', 'o', 'r'})).take(), kRoute,
                  kPayload),
       FrameKind::Error},
      {"route and payload as bin", frame_with(kUuidBin, kRequestKind, route_bin, payload_bin),
       FrameKind::Request},
      {"request id as a non-UTF-8 str of 16",
       frame_with(bytes_of({0xb0, 0xff, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                            0x42, 0x42, 0x42, 0x42, 0x42}),
                  kRequestKind, kRoute, kPayload),
       FrameKind::Request},
  };
  for (const auto& c : cases) {
    auto frame = decode_authenticated_frame(c.body);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    EXPECT_EQ(frame->kind, c.kind) << c.name;
    EXPECT_EQ(frame->route_id, "route_legacy") << c.name;
    EXPECT_EQ(frame->payload, bytes_of({1, 2, 3})) << c.name;
  }
  // An unknown positional key (9) is skipped with its value.
  MsgWriter w;
  // Eight entries: the unknown one with the array [7] as its value, then the seven fields under
  // positions 0 to 6.
  w.map(8).uint(9).array(1).uint(7);
  w.uint(0).uint(1).uint(1).uint(1).uint(2).raw(kUuidBin).uint(3).raw(kRequestKind);
  w.uint(4).raw(kRoute).uint(5).raw(kPayload).uint(6).byte_array(kProof);
  EXPECT_TRUE(decode_authenticated_frame(w.bytes()));
}

TEST(MessageDecoding, FrameFieldsRejectWhatIsNotAllowed) {
  // Several refusals border on accepted forms: index 0 as a plain integer is a valid kind, but as
  // d0 00 it is not; a map to nil is valid, a map to 1 is not. The oversized payload header claims
  // 4294967295 elements and holds one, so the reader has to fail at the missing second element
  // rather than reserve room for the claimed count.
  const std::vector<RejectCase> cases = {
      {"uuid as text",
       frame_with(MsgWriter().str("00112233-4455-6677-8899-aabbccddeeff").take(), kRequestKind,
                  kRoute, kPayload),
       "invalid type"},
      {"uuid bin of 15",
       frame_with(MsgWriter().bin(Bytes(15, 1)).take(), kRequestKind, kRoute, kPayload),
       "UUID parsing failed"},
      {"kind lower case", frame_with(kUuidBin, MsgWriter().str("request").take(), kRoute, kPayload),
       "unknown variant"},
      {"kind index 3", frame_with(kUuidBin, bytes_of({0x03}), kRoute, kPayload),
       "variant index 0 <= i < 3"},
      {"kind as int8 0", frame_with(kUuidBin, bytes_of({0xd0, 0x00}), kRoute, kPayload),
       "invalid type"},
      {"kind map of two",
       frame_with(kUuidBin, MsgWriter().map(2).str("Request").nil().str("Error").nil().take(),
                  kRoute, kPayload),
       "array had incorrect length, expected 2"},
      {"kind map with a value",
       frame_with(kUuidBin, MsgWriter().map(1).str("Request").uint(1).take(), kRoute, kPayload),
       "wrong msgpack marker"},
      {"route as non-UTF-8 bin",
       frame_with(kUuidBin, kRequestKind, MsgWriter().bin(bytes_of({0xff})).take(), kPayload),
       "invalid value"},
      {"route as non-UTF-8 str",
       frame_with(kUuidBin, kRequestKind, bytes_of({0xa1, 0xff}), kPayload),
       "string found to be invalid utf8"},
      {"route as number", frame_with(kUuidBin, kRequestKind, bytes_of({0x05}), kPayload),
       "invalid type: integer `5`, expected a string"},
      {"payload as str", frame_with(kUuidBin, kRequestKind, kRoute, MsgWriter().str("abc").take()),
       "invalid type"},
      {"payload element is nil", frame_with(kUuidBin, kRequestKind, kRoute, bytes_of({0x91, 0xc0})),
       "invalid type: unit value, expected u8"},
      {"payload announces more than it holds",
       MsgWriter().map(1).str("payload").raw(bytes_of({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01})).take(),
       "IO error while reading marker"},
      {"a bare map header", bytes_of({0x87}), "IO error while reading marker"},
  };
  for (const auto& c : cases) {
    auto frame = decode_authenticated_frame(c.body);
    // Stops here if a frame was accepted, because there is then no error to read below.
    ASSERT_FALSE(frame) << c.name;
    EXPECT_NE(frame.error().message().find(c.expected_text), std::string::npos)
        << c.name << ": " << frame.error().message();
  }
}

// A ClientHello whose first entry is an unknown key holding `levels` nested arrays.
Bytes hello_with_nesting(int levels) {
  MsgWriter w;
  w.map(4).str("skip");
  // Each array holds one element, the next array, and the innermost is empty, so the nesting is
  // complete without closing bytes. Three levels give 91 91 90.
  for (int i = 0; i < levels; ++i) w.array(i + 1 == levels ? 0 : 1);
  w.str("version").uint(1).str("client_nonce").byte_array(kNonce).str("proof").byte_array(kProof);
  return w.take();
}

TEST(MessageDecoding, NestingStopsAtTheBudget) {
  // The message's map is level 1, so 1022 nested arrays put the deepest at level 1023.
  EXPECT_TRUE(decode_client_hello(hello_with_nesting(1022)));
  // One array more puts the deepest at level 1024, the first that is refused. The error has to be
  // the depth text itself and not a failure of some later field.
  auto too_deep = decode_client_hello(hello_with_nesting(1023));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "depth limit exceeded");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(decode_client_hello(hello_with_nesting(200000)));
}

}  // namespace
}  // namespace velmor::ipc

namespace velmor::ipc {
namespace {

// The fuzzer's seeds must stay valid messages, or fuzzing starts from nothing.
TEST(MessageDecoding, FuzzSeedsAreValidMessages) {
  const std::filesystem::path dir =
      std::filesystem::path(VELMOR_SOURCE_DIR) / "local-ipc/fuzz/corpus/ipc_message";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads the raw bytes of the whole seed; the binary mode above keeps them unchanged on every
    // platform.
    const Bytes data((std::istreambuf_iterator<char>(in)), {});
    // Must come before the span below: with no data, size() - 1 would wrap round to a huge length.
    ASSERT_FALSE(data.empty()) << entry.path();
    // The first byte of a seed is a selector and not part of the message. Its lowest bit chooses
    // the decoder: even for a client hello, odd for an authenticated frame. A new seed needs this
    // byte in front.
    const std::span<const std::uint8_t> body(data.data() + 1, data.size() - 1);
    if ((data[0] & 1) == 0) {
      EXPECT_TRUE(decode_client_hello(body)) << entry.path();
    } else {
      EXPECT_TRUE(decode_authenticated_frame(body)) << entry.path();
    }
    ++seeds;
  }
  // An empty directory would run no checks at all and pass, so at least one seed is required.
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace velmor::ipc

// The adapter's half of the codec and checks: its hello byte for byte as the independent test
// writer builds it, the server's messages and the public error read back from the switchboard's
// own writer, and the checks of an answer frame in their order.

#include <gtest/gtest.h>

#include "velmor/ipc/frame_checks.hpp"
#include "velmor/ipc/message_codec.hpp"
#include "velmor/testing/adapter_client.hpp"

namespace velmor::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills element i with start + i * 7, cut to a byte. Since 7 is odd, the 32 values are all
// different, so a swapped, shifted or dropped element changes the result. From 0x70 the values run
// 112, 119, 126, 133 and so on, which crosses 0x7f at the fourth element and later wraps past 255.
Bytes32 counting(std::uint8_t start) {
  Bytes32 out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(start + i * 7);
  return out;
}

TEST(AdapterSideCodec, ClientHelloIsTheFormTheSwitchboardReads) {
  ClientHello hello;
  // Set before encoding, because the expected bytes below are built from these same three fields.
  hello.version = kProtocolVersion;
  hello.client_nonce = counting(0x70);  // elements above 0x7f take two bytes each
  hello.proof = counting(3);
  const Bytes encoded = encode_client_hello(hello);
  // The expected bytes come from the test writer and not from the codec, so a mistake shared by
  // the codec's encoder and decoder would still show here. The decode that follows covers the
  // other direction.
  EXPECT_EQ(encoded,
            testing::encode_client_hello_map(hello.version, hello.client_nonce, hello.proof));
  auto back = decode_client_hello(encoded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->client_nonce, hello.client_nonce);
  EXPECT_EQ(back->proof, hello.proof);
}

TEST(AdapterSideCodec, ServerMessagesAndErrorsReadBackFromTheSwitchboardsWriter) {
  // The version is left at its default, so the check on the decoded version also pins that default
  // to kProtocolVersion.
  ServerHello hello;
  hello.server_nonce = counting(0x90);
  auto hello_back = decode_server_hello(encode_server_hello(hello));
  ASSERT_TRUE(hello_back) << hello_back.error().message();
  EXPECT_EQ(hello_back->version, kProtocolVersion);
  EXPECT_EQ(hello_back->server_nonce, hello.server_nonce);

  ServerAuth auth;
  auth.proof = counting(1);
  auto auth_back = decode_server_auth(encode_server_auth(auth));
  ASSERT_TRUE(auth_back) << auth_back.error().message();
  EXPECT_EQ(auth_back->proof, auth.proof);
  // A hello is not a proof: the field names differ.
  EXPECT_FALSE(decode_server_auth(encode_server_hello(hello)));

  // The optional action is sent once present and once absent. Comparing the optionals at the end
  // tells an absent action from an empty one.
  for (bool with_action : {true, false}) {
    PublicIpcError error = new_public_ipc_error(PublicIpcErrorCode::LOCAL_BUSY);
    // The text holds characters of two and three bytes in UTF-8, so a string header that counted
    // characters instead of bytes would cut it short.
    error.message = "Zu viele Anfragen — später";
    if (!with_action) error.action.reset();
    auto back = decode_public_ipc_error(encode_public_ipc_error(error));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->code, PublicIpcErrorCode::LOCAL_BUSY);
    EXPECT_EQ(back->message, error.message);
    EXPECT_EQ(back->retryable, true);
    EXPECT_EQ(back->action, error.action);
    EXPECT_EQ(back->correlation_id, error.correlation_id);
  }

  // Builds a five-field error map by hand. The retryable value is written by a callback rather
  // than passed as a bool, which lets a case put a value of the wrong type in that place while the
  // other fields stay valid.
  const auto map_of = [](std::string_view code, auto retryable) {
    testing::MsgWriter w;
    w.map(5).str("code").str(code).str("message").str("m").str("retryable");
    retryable(w);
    w.str("action").nil().str("correlation_id").str("c");
    return w.take();
  };
  // 0xc3 is the MessagePack marker for true.
  const auto yes = [](testing::MsgWriter& w) { w.byte(0xc3); };
  // The control case: the handmade map decodes when nothing is wrong with it, so the refusals
  // below come from the one thing each case changes.
  ASSERT_TRUE(decode_public_ipc_error(map_of("INTERNAL", yes)));
  struct Refused {
    const char* name;
    Bytes body;
  };
  Bytes truncated = encode_public_ipc_error(new_public_ipc_error(PublicIpcErrorCode::INTERNAL));
  // The map header still announces every field, but the bytes end three short, so the reader has
  // to notice the end of input itself.
  truncated.resize(truncated.size() - 3);
  testing::MsgWriter missing;
  missing.map(1).str("code").str("INTERNAL");
  const std::vector<Refused> refused = {
      {"unknown code", map_of("SOMETHING_ELSE", yes)},
      {"retryable as an integer", map_of("INTERNAL", [](testing::MsgWriter& w) { w.uint(1); })},
      {"truncated", truncated},
      {"missing fields", missing.take()},
      {"not a map", Bytes{0xc0}},
  };
  for (const auto& r : refused) EXPECT_FALSE(decode_public_ipc_error(r.body)) << r.name;
}

TEST(AdapterSideCodec, AnswerFrameChecksRunInTheirOrder) {
  const Bytes32 key = counting(9);
  // Takes the frame by value and computes the proof last, after the caller has set the other
  // fields. The direction goes into the proof as well, so the same frame has a different proof
  // each way.
  const auto proven = [&](AuthenticatedFrame f, FrameDirection d) {
    f.proof = frame_proof(key, d, f);
    return f;
  };
  AuthenticatedFrame good;
  good.sequence = 3;
  good.kind = FrameKind::Response;
  good.route_id = "route_legacy";
  good.payload = {'{', '}'};
  AuthenticatedFrame error = good;
  error.kind = FrameKind::Error;
  // Response and Error both count as answers. Each frame gets its own FrameProver, so no case
  // depends on what an earlier one left in it.
  for (const auto& ok : {good, error}) {
    FrameProver prover(key);
    EXPECT_TRUE(check_answer_frame(proven(ok, FrameDirection::client_to_adapter), prover, 3));
  }

  // Version, payload size and kind are changed before proven() runs in the table below. Their
  // proofs therefore match, and authentication cannot be the reason these frames are refused.
  AuthenticatedFrame v2 = good;
  v2.version = 2;
  AuthenticatedFrame big = good;
  // One byte over the limit, the smallest payload that has to be refused.
  big.payload.assign(kMaxPayloadLen + 1, 'a');
  AuthenticatedFrame request = good;
  request.kind = FrameKind::Request;
  // Here the order is reversed: the proof is made first and the payload changed afterwards, '{'
  // (0x7b) becoming 0x7a, so the proof no longer fits.
  AuthenticatedFrame flipped = proven(good, FrameDirection::client_to_adapter);
  flipped.payload[0] ^= 1;
  struct Case {
    const char* name;
    AuthenticatedFrame frame;
    std::uint64_t expected_sequence;
    const char* text;
  };
  // The text tells which check refused the frame. The wrong direction and the changed payload both
  // end in the authentication text. The request and the replayed answer carry valid proofs and get
  // past that check; they share one text, the replay being sequence 3 where 4 is expected.
  const std::vector<Case> cases = {
      {"version", proven(v2, FrameDirection::client_to_adapter), 3, "protocol version mismatch"},
      {"payload", proven(big, FrameDirection::client_to_adapter), 3,
       "payload exceeds local IPC limit"},
      {"the adapter's own direction", proven(good, FrameDirection::adapter_to_client), 3,
       "frame authentication failed"},
      {"a changed payload", flipped, 3, "frame authentication failed"},
      {"a request", proven(request, FrameDirection::client_to_adapter), 3,
       "local IPC response replay or sequence violation"},
      {"a replayed answer", proven(good, FrameDirection::client_to_adapter), 4,
       "local IPC response replay or sequence violation"},
  };
  for (const auto& c : cases) {
    FrameProver prover(key);
    auto r = check_answer_frame(c.frame, prover, c.expected_sequence);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace velmor::ipc

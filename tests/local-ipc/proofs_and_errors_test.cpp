// Handshake proofs, the session key, frame proofs and the order of the frame checks, each against
// the adapter-side implementation in the test support; and the public error object's texts.

#include <gtest/gtest.h>

#include <set>

#include "velmor/core/constants.hpp"
#include "velmor/ipc/frame_checks.hpp"
#include "velmor/ipc/handshake.hpp"
#include "velmor/ipc/public_ipc_error.hpp"
#include "velmor/testing/adapter_client.hpp"

namespace velmor::ipc {
namespace {

// Byte i is seed + 3 * i cut to eight bits, so pattern(1) runs 1, 4, 7 up to 94. The steps total
// at most 93, so no byte value repeats within one pattern and a misplaced byte changes the result.
Bytes32 pattern(std::uint8_t seed) {
  Bytes32 out;
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3);
  return out;
}

// The range comes from the digest, so b must hold at least as many bytes as a.
bool same(const Sha256Digest& a, const testing::Key32& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

TEST(HandshakeProofs, MatchTheAdapterAndDifferOnlyThroughTheirInputs) {
  const Bytes32 secret = pattern(1), server = pattern(50), client = pattern(90);
  const auto client_proof =
      handshake_proof(secret, constants::kHandshakeClientProofLabel, server, client);
  const auto server_proof =
      handshake_proof(secret, constants::kHandshakeServerProofLabel, server, client);
  EXPECT_TRUE(
      same(client_proof, testing::adapter_handshake_proof(
                             secret, constants::kHandshakeClientProofLabel, server, client)));
  EXPECT_TRUE(
      same(server_proof, testing::adapter_handshake_proof(
                             secret, constants::kHandshakeServerProofLabel, server, client)));
  // Secret and nonces are equal here, so the label alone has to separate the two proofs.
  EXPECT_NE(client_proof, server_proof);
  // The same two nonces in exchanged places: their order is part of what is proven.
  EXPECT_NE(client_proof,
            handshake_proof(secret, constants::kHandshakeClientProofLabel, client, server));
  EXPECT_NE(client_proof,
            handshake_proof(pattern(2), constants::kHandshakeClientProofLabel, server, client));

  const SecretBytes key = derive_session_key(secret, server, client);
  const testing::Key32 expected = testing::adapter_session_key(secret, server, client);
  // An assertion rather than an expectation, because the comparison below reads 32 bytes from
  // key.data().
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), key.data()));
  // Same client nonce, another server nonce: another key.
  EXPECT_FALSE(derive_session_key(secret, pattern(51), client).equals(key.span()));
}

TEST(HandshakeProofs, ConstantTimeComparisonFindsADifferenceAnywhere) {
  const Bytes32 a = pattern(7);
  EXPECT_TRUE(constant_time_eq32(a, a));
  // Flipping the lowest bit of one byte at a time catches a comparison that stops early or skips a
  // position; the streamed index names the byte.
  for (int i = 0; i < 32; ++i) {
    Bytes32 b = a;
    b[i] ^= 0x01;
    EXPECT_FALSE(constant_time_eq32(a, b)) << i;
  }
}

TEST(FrameProof, CoversEveryFieldAndTheDirection) {
  const Bytes32 key = pattern(3);
  AuthenticatedFrame f;
  // Eight different bytes, so a wrong byte order or a cut to fewer bytes shows against the
  // adapter's proof.
  f.sequence = 0x0102030405060708ull;
  f.request_id = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  f.route_id = "route_0123456789";
  f.payload = {1, 2, 3, 200};
  testing::RequestSpec spec;
  spec.sequence = f.sequence;
  spec.request_id = f.request_id;
  spec.route_id = f.route_id;
  spec.payload = f.payload;
  const auto proof = frame_proof(key, FrameDirection::adapter_to_client, f);
  // The adapter side takes the direction as a number, and 1 has to agree with adapter_to_client.
  // Version and kind are set on neither side, so their defaults must agree as well.
  EXPECT_TRUE(same(proof, testing::adapter_frame_proof(key, 1, spec)));
  EXPECT_NE(proof, frame_proof(key, FrameDirection::client_to_adapter, f));

  // Each copy gets exactly one change below, so an equal proof points at the single field that was
  // left out.
  std::vector<AuthenticatedFrame> variants(6, f);
  variants[0].version = 2;
  variants[1].sequence += 1;
  variants[2].request_id[15] ^= 1;
  variants[3].kind = FrameKind::Response;
  variants[4].route_id += "x";
  variants[5].payload.push_back(0);
  for (const auto& v : variants) {
    EXPECT_NE(proof, frame_proof(key, FrameDirection::adapter_to_client, v));
  }
  // Moving a byte from the route id to the payload changes the proof (lengths are bound).
  AuthenticatedFrame moved = f;
  // The two fields joined would give the same bytes before and after: the final '9' of the route
  // id becomes the first payload byte. Only their bound lengths tell the frames apart.
  moved.route_id.pop_back();
  moved.payload.insert(moved.payload.begin(), '9');
  EXPECT_NE(proof, frame_proof(key, FrameDirection::adapter_to_client, moved));
}

TEST(FrameChecks, RouteIdRule) {
  // Lengths from 16 to 96 pass, while "route_legacy" passes with only 12 characters. The last row
  // has 17 bytes, so its length is fine and the two non-ASCII bytes are what refuse it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"route_legacy", true},
      {"route_abcdefghij", true},                // 16
      {"route_abcdefghi", false},                // 15
      {"route_" + std::string(90, 'a'), true},   // 96
      {"route_" + std::string(91, 'a'), false},  // 97
      {"route_abc.defghij", false},
      {"Route_abcdefghij", false},
      {"route_ABC-def_123", true},
      {"rout_abcdefghijkl", false},
      {"route_abcdefghi\xc3\xa9", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_route_id(id), ok) << id;
}

TEST(FrameChecks, RunInTheirOrder) {
  const Bytes32 key = pattern(4);
  // Takes the frame by value and proves the field values it has at that moment, so it must be
  // called after the last edit. The caller's frame stays unproven.
  const auto proven = [&](AuthenticatedFrame f) {
    f.proof = frame_proof(key, FrameDirection::adapter_to_client, f);
    return f;
  };
  AuthenticatedFrame good;
  good.sequence = 5;
  good.route_id = "route_legacy";
  good.payload = {'x'};
  // The unchanged frame has to pass first; otherwise the refusals below could come from the base
  // frame and not from the one change.
  ASSERT_TRUE(check_request_frame(proven(good), key, 5));

  struct Case {
    const char* name;
    AuthenticatedFrame frame;
    std::uint64_t expected_sequence;
    const char* text;
  };
  AuthenticatedFrame v2 = good;
  v2.version = 2;  // wrong version and, unproven, a wrong proof too
  AuthenticatedFrame bad_route = good;
  bad_route.route_id = "route.bad";  // checked before the (wrong) proof
  AuthenticatedFrame big = good;
  // One byte over the limit. The table proves this frame, so its proof cannot be the reason for
  // the refusal.
  big.payload.assign(kMaxPayloadLen + 1, 'a');
  AuthenticatedFrame at_limit = good;
  at_limit.payload.assign(kMaxPayloadLen, 'a');
  AuthenticatedFrame wrong_direction = good;
  // A correct proof of the same frame, but for the opposite direction.
  wrong_direction.proof = frame_proof(key, FrameDirection::client_to_adapter, good);
  AuthenticatedFrame response = good;
  response.kind = FrameKind::Response;
  // All proven frames here carry sequence 5, so expecting 6 makes the frame late and expecting 4
  // makes it early. A wrong kind and a wrong sequence share one text.
  const std::vector<Case> cases = {
      {"version", v2, 5, "protocol version mismatch"},
      {"payload", proven(big), 5, "payload exceeds local IPC limit"},
      {"route before proof", bad_route, 5, "invalid route id"},
      {"direction 2 proof", wrong_direction, 5, "frame authentication failed"},
      {"response kind", proven(response), 5, "local IPC request replay or sequence violation"},
      {"sequence behind", proven(good), 6, "local IPC request replay or sequence violation"},
      {"sequence ahead", proven(good), 4, "local IPC request replay or sequence violation"},
  };
  for (const auto& c : cases) {
    auto r = check_request_frame(c.frame, key, c.expected_sequence);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // Exactly kMaxPayloadLen bytes still pass, which fixes the limit as inclusive.
  EXPECT_TRUE(check_request_frame(proven(at_limit), key, 5));

  AuthenticatedFrame last = good;
  // The largest 64-bit value. It equals the expected sequence, so the refusal is not a mismatch:
  // one more would wrap to 0 and leave no next number.
  last.sequence = ~std::uint64_t{0};
  auto exhausted = check_request_frame(proven(last), key, ~std::uint64_t{0});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "local IPC request sequence exhausted");
}

TEST(PublicIpcErrors, CarryFixedTextsAndFreshCorrelationIds) {
  const std::set<PublicIpcErrorCode> retryable = {PublicIpcErrorCode::SERVER_UNREACHABLE,
                                                  PublicIpcErrorCode::LOCAL_BUSY,
                                                  PublicIpcErrorCode::REQUEST_TIMEOUT};
  // Walks the codes as consecutive numbers from 1 to INTERNAL, so INTERNAL has to stay the last
  // one for a new code to be covered.
  for (int c = 1; c <= static_cast<int>(PublicIpcErrorCode::INTERNAL); ++c) {
    const auto code = static_cast<PublicIpcErrorCode>(c);
    const PublicIpcError a = new_public_ipc_error(code);
    const PublicIpcError b = new_public_ipc_error(code);
    EXPECT_EQ(a.code, code);
    EXPECT_EQ(a.retryable, retryable.count(code) == 1) << c;
    EXPECT_FALSE(a.message.empty());
    ASSERT_TRUE(a.action);
    EXPECT_EQ(a.message, b.message);
    EXPECT_NE(a.correlation_id, b.correlation_id);
    const std::string& id = a.correlation_id;
    // Checked before the indexing below. The shape is a random UUID: dashes at 8, 13, 18 and 23,
    // the version digit 4 at 14, and the variant digit 8, 9, a or b at 19.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    // Name and code must convert both ways, since the other side of the connection sees only the
    // name.
    EXPECT_EQ(public_ipc_error_code_from_name(public_ipc_error_code_name(code)), code);
  }
  const PublicIpcError unknown = new_public_ipc_error(PublicIpcErrorCode::OUTCOME_UNKNOWN);
  EXPECT_EQ(unknown.message, "Velmor lost confirmation after this request may have completed.");
  EXPECT_EQ(unknown.action,
            "Do not repeat a write automatically. Check the vault in Velmorix first.");
  EXPECT_EQ(new_public_ipc_error(PublicIpcErrorCode::LOCAL_BUSY).message,
            "Velmor is handling too many local requests right now.");
}

}  // namespace
}  // namespace velmor::ipc

// The page reads the status record by exact key order and value form, so these tests pin the
// whole JSON text byte for byte.
#include <gtest/gtest.h>

#include "velmor/app/status/client_status.hpp"

namespace velmor::app {
namespace {

// Supplies the record whose JSON is spelled out in the next test, so a value changed here must be
// changed there as well. The vault, message and route entries are filled by position, which ties
// them to the member order of their structs.
ClientStatus fully_populated() {
  ClientStatus s;
  s.logged_in = true;
  s.gateway_url = "https://gw.example";
  s.email = "a@example.com";
  s.username = "alice";
  s.remembered_email = "r@example.com";
  s.can_sign_in_remembered = true;
  s.vault_id = "vlt_1";
  s.vault_limit = 255;
  s.vault_count = 2;
  s.can_rename_vault = true;
  s.can_delete_vault = false;
  s.vault_management_password = true;
  // The unsigned 64-bit maximum shows a detour through a signed integer or a double, since neither
  // can hold it exactly.
  s.max_write_payload_bytes = 18446744073709551615ull;
  s.read_only = false;
  s.deletion_effective_at = "2030-01-01T00:00:00Z";
  s.has_passcode = true;
  s.primary_vault_setup_required = false;
  // These four queue values equal the defaults, so this record cannot show that real queue numbers
  // are written. The next test covers that with a queued record.
  s.queued = false;
  s.queue_position = 0;
  s.queue_active = 0;
  s.queue_cap = -1;
  s.passphrase_saved = true;
  s.security_id = "ins_ab";
  s.server_ok = false;
  s.server_error = "say \"hi\"\\\n\t\x01 é";
  s.mcp_binary_ready = true;
  s.mcp_binary_error = "";
  s.mcp_binary_path = "/opt/velmor/velmor-client";
  s.mcp_route_ids = {{"claude", "route_aa"}, {"codex", "route_bb"}};
  // The two vaults have opposite values for active, locked and has_capsule, so a flag written as a
  // constant would show up in one of them.
  s.vaults = {{"vlt_1", "primary", "Main", true, "ready", false, "", true},
              {"vlt_2", "work", "Work", false, "ready", true, "over limit", false}};
  // The first message has no thread and must give "thread_id":null, not a missing key; the second
  // carries a real id.
  s.messages = {{"m1", std::nullopt, "T", "B", "info", "svc", true, false, true, false, "2024"},
                {"m2", "t9", "T2", "B2", "warn", "ops", false, true, false, true, "2025"}};
  s.open_vault_ids = {"vlt_1"};
  s.max_open_vaults = 10;
  // The values 1, 2 and 3 differ so that a swap of the first-seen time, last-seen time and request
  // count changes the text.
  s.app_routes = {{"route_aa", "Claude", "claude", "1.0", "vlt_1", 1, 2, 3, "tools/call", true}};
  s.pending_multi_vault_api = false;
  s.update_available = true;
  s.update_required = true;
  s.update_is_rollback = false;
  s.update_error = "";
  s.latest_version = "v1.3.0";
  s.release_notes = "notes";
  return s;
}

// The raw string pieces join with nothing between them, so each comma has to be inside a piece.
// The closing app_version is not set by fully_populated(); the serializer adds it, and the
// expected 1.2.6 must follow when that value changes.
TEST(ClientStatusJson, FullyPopulatedRecordIsByteExact) {
  const std::string expected =
      R"({"logged_in":true,"gateway_url":"https://gw.example","email":"a@example.com",)"
      R"("username":"alice","remembered_email":"r@example.com","can_sign_in_remembered":true,)"
      R"("vault_id":"vlt_1","vault_limit":255,"vault_count":2,"can_rename_vault":true,)"
      R"("can_delete_vault":false,"vault_management_password":true,)"
      R"("max_write_payload_bytes":18446744073709551615,"read_only":false,)"
      R"("deletion_effective_at":"2030-01-01T00:00:00Z","has_passcode":true,)"
      R"("primary_vault_setup_required":false,"queued":false,"queue_position":0,)"
      R"("queue_active":0,"queue_cap":-1,"passphrase_saved":true,"security_id":"ins_ab",)"
      R"("server_ok":false,"server_error":"say \"hi\"\\\n\t\u0001 é","mcp_binary_ready":true,)"
      R"("mcp_binary_error":"","mcp_binary_path":"/opt/velmor/velmor-client",)"
      R"("mcp_route_ids":{"claude":"route_aa","codex":"route_bb"},)"
      R"("vaults":[{"id":"vlt_1","user_vault_id":"primary","name":"Main","active":true,)"
      R"("status":"ready","locked":false,"locked_reason":"","has_capsule":true},)"
      R"({"id":"vlt_2","user_vault_id":"work","name":"Work","active":false,"status":"ready",)"
      R"("locked":true,"locked_reason":"over limit","has_capsule":false}],)"
      R"("messages":[{"id":"m1","thread_id":null,"title":"T","body":"B","severity":"info",)"
      R"("sender":"svc","popup":true,"require_ack":false,"acked":true,"read":false,)"
      R"("created_at":"2024"},{"id":"m2","thread_id":"t9","title":"T2","body":"B2",)"
      R"("severity":"warn","sender":"ops","popup":false,"require_ack":true,"acked":false,)"
      R"("read":true,"created_at":"2025"}],"open_vault_ids":["vlt_1"],"max_open_vaults":10,)"
      R"("app_routes":[{"app_id":"route_aa","display_name":"Claude","client_name":"claude",)"
      R"("client_version":"1.0","assigned_vault_id":"vlt_1","first_seen_unix":1,)"
      R"("last_seen_unix":2,"request_count":3,"last_method":"tools/call","pinned":true}],)"
      R"("pending_multi_vault_api":false,"update_available":true,"update_required":true,)"
      R"("update_is_rollback":false,"update_error":"","latest_version":"v1.3.0",)"
      R"("release_notes":"notes","app_version":"1.2.6"})";
  auto json = serialize_client_status(fully_populated());
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(*json, expected);
}

// GCC 12 reports a false maybe-uninitialized for an optional<string> filled in place at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Uses two records: one queued with extreme numbers, and one left untouched to pin the defaults.
// Only fragments are searched for, but fragments spanning several keys still fix the order of
// those neighbours.
TEST(ClientStatusJson, EmptyRecordWritesEmptyContainersNullsAndUnqueuedDefaults) {
  ClientStatus s;
  s.queued = true;  // a queued admission shows its own numbers
  s.queue_position = -3;
  s.queue_active = 9223372036854775807;
  // The lowest signed 64-bit value is written as a subtraction because 9223372036854775808 does
  // not fit a signed literal, even with a minus sign in front.
  s.queue_cap = -9223372036854775807 - 1;
  // Makes the optional hold an empty string, which must be written as "" and stay distinct from
  // the null of an optional that holds nothing.
  s.deletion_effective_at.emplace();
  auto json = serialize_client_status(s);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("deletion_effective_at":"")"), std::string::npos);
  EXPECT_NE(json->find(R"("queue_position":-3,"queue_active":9223372036854775807,)"
                       R"("queue_cap":-9223372036854775808)"),
            std::string::npos);
  EXPECT_NE(json->find(R"("mcp_route_ids":{},"vaults":[],"messages":[],"open_vault_ids":[],)"
                       R"("max_open_vaults":0,"app_routes":[],)"),
            std::string::npos);

  // The untouched record shows what is written before anything is known: a queue_cap of -1 and a
  // write limit of 8192, not zeros.
  const ClientStatus untouched;
  auto defaults = serialize_client_status(untouched);
  ASSERT_TRUE(defaults.ok());
  EXPECT_NE(defaults->find(R"("deletion_effective_at":null)"), std::string::npos);
  EXPECT_NE(defaults->find(R"("queued":false,"queue_position":0,"queue_active":0,"queue_cap":-1)"),
            std::string::npos);
  EXPECT_NE(defaults->find(R"("max_write_payload_bytes":8192)"), std::string::npos);
  // None of the default texts contains a space, so a space could come only from formatting. This
  // pins the compact form.
  EXPECT_EQ(defaults->find(' '), std::string::npos);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The byte 0xff can never occur in UTF-8. The serializer has to answer with an error result; an
// escaping exception or a silently replaced character would both fail this test. The message does
// not say which field was at fault.
TEST(ClientStatusJson, TextThatIsNotUtf8FailsInsteadOfWritingBrokenJson) {
  ClientStatus s;
  s.mcp_binary_path = "/opt/\xff/velmor-client";
  auto json = serialize_client_status(s);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message(), "serialize client status: a text is not valid UTF-8");
}

}  // namespace
}  // namespace velmor::app

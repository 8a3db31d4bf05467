// The switchboard pipe's instances as the system reads them back: the security descriptor, the
// pipe's settings, the open modes asked for, the owner check of the adapter's side, and bytes
// across two processes. Wine enforces neither the DACL nor FILE_FLAG_FIRST_PIPE_INSTANCE, so
// those are checked as the code asked for them.

#include <windows.h>
// After <windows.h>:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "own_child.hpp"
#include "velmor/platform/named_pipe.hpp"
#include "velmor/platform/switchboard_endpoint.hpp"

namespace {

using velmor::platform::create_pipe_instance;
using velmor::platform::NativeHandle;
using velmor::platform::open_pipe_client;
using velmor::platform::owner_is_current_user;
using velmor::testing::child_argument;
using velmor::testing::OwnChild;
using velmor::testing::unique_pipe_name;

// Asks the token twice: the first call only fills in the needed size, so its result isn't checked,
// and the second fills the buffer. SID pointers in the result point into this same buffer, so a
// caller must keep it alive while using them.
std::vector<std::uint64_t> token_info(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  // Eight-byte elements keep the token structures and their pointers aligned. The division rounds
  // down, so one more is added: 44 bytes give 44 / 8 + 1 = 6 elements, or 48 bytes.
  std::vector<std::uint64_t> buffer(size / 8 + 1);
  EXPECT_TRUE(::GetTokenInformation(token, kind, buffer.data(), size, &size));
  ::CloseHandle(token);
  return buffer;
}

std::wstring sid_string(PSID sid) {
  LPWSTR text = nullptr;
  // The text is allocated by the system and must be freed with LocalFree, hence the copy into a
  // string first.
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

std::wstring logon_sid_string() {
  const auto buffer = token_info(TokenGroups);
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    // SE_GROUP_LOGON_ID is more than one bit, so the masked value is compared with the whole
    // constant rather than with zero.
    if ((groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
      return sid_string(groups->Groups[i].Sid);
    }
  }
  // Empty when the token has no logon group; the caller asserts against that before it builds the
  // expected descriptor.
  return L"";
}

std::wstring user_sid_string() {
  const auto buffer = token_info(TokenUser);
  return sid_string(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

TEST(SwitchboardPipe, DescriptorReadBackGrantsOnlyTheLogonSessionAndNamesTheUserOwner) {
  const std::wstring logon = logon_sid_string();
  ASSERT_FALSE(logon.empty());
  auto sddl = velmor::platform::switchboard_pipe_sddl();
  ASSERT_TRUE(sddl) << sddl.error().message();
  // Reads as: owner is the user, the DACL is protected (P), and its one entry allows generic-all
  // (GA) to the logon SID.
  EXPECT_EQ(*sddl, L"O:" + user_sid_string() + L"D:P(A;;GA;;;" + logon + L")");

  auto pipe = create_pipe_instance(unique_pipe_name(L"sd"), true);
  ASSERT_TRUE(pipe) << pipe.error().message();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // owner and dacl point into sd, so sd is freed only after the last check that reads them.
  ASSERT_EQ(::GetSecurityInfo(pipe->get(), SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(sid_string(owner), user_sid_string());
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL inherits nothing";
  // A null DACL would grant everyone full access, and the entry checks below need a real one.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* raw_ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &raw_ace));
  const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw_ace);
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // The SID is stored inside the entry, beginning at SidStart, so the address of that field is the
  // SID itself.
  EXPECT_EQ(sid_string(const_cast<DWORD*>(&ace->SidStart)), logon);
  // Generic-all, or what the pipe's type maps it to.
  EXPECT_TRUE(ace->Mask == GENERIC_ALL || (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
      << std::hex << ace->Mask;
  ::LocalFree(sd);
  // Not inheritable.
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(pipe->get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(SwitchboardPipe, InstancesAreBytePipesOfThirtyTwoWithSixtyFourKilobyteBuffers) {
  auto pipe = create_pipe_instance(unique_pipe_name(L"info"), true);
  ASSERT_TRUE(pipe) << pipe.error().message();
  DWORD type = 0, out_size = 0, in_size = 0, max_instances = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(pipe->get(), &type, &out_size, &in_size, &max_instances));
  // PIPE_TYPE_BYTE is zero, so only the exact comparison shows that the message-type bit is
  // absent.
  EXPECT_EQ(type, static_cast<DWORD>(PIPE_SERVER_END | PIPE_TYPE_BYTE));
  EXPECT_EQ(out_size, 65536u);
  EXPECT_EQ(in_size, 65536u);
  EXPECT_EQ(max_instances, 32u);
  DWORD state = 0;
  ASSERT_TRUE(
      ::GetNamedPipeHandleStateW(pipe->get(), &state, nullptr, nullptr, nullptr, nullptr, 0));
  // PIPE_WAIT is zero as well, so wait mode shows as the PIPE_NOWAIT bit being clear.
  EXPECT_EQ(state & PIPE_NOWAIT, 0u) << "wait mode";
}

TEST(SwitchboardPipe, OnlyTheFirstInstanceAsksToBeFirstAndEveryOneRefusesRemoteClients) {
  const std::uint32_t first = velmor::platform::switchboard_pipe_open_mode(true);
  const std::uint32_t next = velmor::platform::switchboard_pipe_open_mode(false);
  // With the first-instance flag, creation fails if the name already exists. The first instance
  // needs that to claim the name; a later one asking for it would be refused.
  EXPECT_EQ(first, static_cast<std::uint32_t>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                              FILE_FLAG_FIRST_PIPE_INSTANCE));
  EXPECT_EQ(next, static_cast<std::uint32_t>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED));
  EXPECT_EQ(velmor::platform::switchboard_pipe_mode(),
            static_cast<std::uint32_t>(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS));

  // A further instance of a claimed name is made, and a client reaches each of them.
  const std::wstring name = unique_pipe_name(L"second");
  // The tick count makes the claimed name differ from run to run.
  auto endpoint = velmor::platform::SwitchboardEndpoint::claim(
      LR"(\\.\pipe\)", "velmor-kvx-t" + std::to_string(::GetTickCount64()));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(endpoint->socket_path().wstring().rfind(LR"(\\.\pipe\velmor-kvx-t)", 0), 0u);
  // Held in a local so that the first instance stays open while the clients connect.
  NativeHandle instance = endpoint->take_listen_handle();
  auto further = create_pipe_instance(endpoint->socket_path(), false);
  ASSERT_TRUE(further) << further.error().message();
  // Each client occupies one instance and stays open, so the second can only get through by way of
  // the further instance.
  auto one = open_pipe_client(endpoint->socket_path());
  auto two = open_pipe_client(endpoint->socket_path());
  EXPECT_TRUE(one);
  EXPECT_TRUE(two);
}

TEST(SwitchboardPipe, AClientOpensForIdentificationAndSeesTheUserAsOwner) {
  const std::wstring name = unique_pipe_name(L"owner");
  auto pipe = create_pipe_instance(name, true);
  ASSERT_TRUE(pipe) << pipe.error().message();
  auto client = open_pipe_client(name);
  ASSERT_TRUE(client) << client.error().message();
  auto own = owner_is_current_user(client->get());
  // Two answers: the outer one says whether the owner could be read, the inner one whether it is
  // this user.
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(*own);

  auto missing = open_pipe_client(unique_pipe_name(L"absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ERROR_FILE_NOT_FOUND);
}

TEST(SwitchboardPipe, APipeOwnedBySomeoneElseFailsTheOwnerCheck) {
  // A pipe whose descriptor names the system account as owner, as another user's pipe of the
  // same name would.
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Everyone (WD) is granted access, so the client can open the pipe and only the owner check can
  // turn it down.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:SYD:P(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  const std::wstring name = unique_pipe_name(L"foreign");
  HANDLE foreign = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                      4096, 0, &attributes);
  ::LocalFree(sd);
  // Windows lets a process name only certain SIDs as owner unless it holds a special privilege, so
  // a refusal skips the test.
  if (foreign == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this system refuses the foreign owner";
  const NativeHandle held(foreign);
  auto client = open_pipe_client(name);
  ASSERT_TRUE(client) << client.error().message();
  auto own = owner_is_current_user(client->get());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_FALSE(*own);
}

// The child's part of the next test: opens the pipe, checks its owner, sends a line and echoes
// back what it is sent.
TEST(SwitchboardPipeChild, EchoesOverThePipe) {
  const auto name = child_argument();
  if (!name) GTEST_SKIP() << "run by SwitchboardPipe.BytesCrossTwoProcesses";
  // Widening char by char is right only for ASCII, which the names from unique_pipe_name are here.
  auto client = open_pipe_client(std::wstring(name->begin(), name->end()));
  ASSERT_TRUE(client) << client.error().message();
  auto own = owner_is_current_user(client->get());
  ASSERT_TRUE(own && *own);
  // Overlapped handle: each call waits on an event of its own.
  auto io = [&](bool write, char* data, DWORD n) {
    // Runs one transfer to its end and returns the bytes moved, or 0 on failure.
    OVERLAPPED o{};
    o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = write ? ::WriteFile(client->get(), data, n, nullptr, &o)
                    : ::ReadFile(client->get(), data, n, nullptr, &o);
    // A transfer that finished at once and one still pending both take their byte count from
    // GetOverlappedResult.
    if (ok || ::GetLastError() == ERROR_IO_PENDING) {
      ok = ::GetOverlappedResult(client->get(), &o, &done, TRUE);
    }
    ::CloseHandle(o.hEvent);
    return ok ? done : 0;
  };
  char hello[] = "hello from the child";
  // sizeof counts the closing zero: 20 characters and the zero make 21 bytes, which the parent
  // expects.
  ASSERT_EQ(io(true, hello, sizeof hello), sizeof hello);
  char back[64] = {};
  const DWORD got = io(false, back, sizeof back);
  ASSERT_GT(got, 0u);
  // Echoes only the bytes received, not the whole 64-byte buffer.
  ASSERT_EQ(io(true, back, got), got);
}

TEST(SwitchboardPipe, BytesCrossTwoProcessesAndTheServerSeesTheClientsProcessId) {
  const std::wstring name = unique_pipe_name(L"cross");
  // The pipe must exist before the child starts, since opening an absent name fails with
  // ERROR_FILE_NOT_FOUND.
  auto pipe = create_pipe_instance(name, true);
  ASSERT_TRUE(pipe) << pipe.error().message();
  OwnChild child("SwitchboardPipeChild.EchoesOverThePipe", std::string(name.begin(), name.end()));
  ASSERT_TRUE(child.started());
  OVERLAPPED o{};
  o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD done = 0;
  // An overlapped connect returns zero even when all is well. Pending means the child is yet to
  // come; ERROR_PIPE_CONNECTED means it opened the pipe before this call.
  if (!::ConnectNamedPipe(pipe->get(), &o)) {
    const DWORD last = ::GetLastError();
    if (last == ERROR_IO_PENDING) {
      ASSERT_TRUE(::GetOverlappedResult(pipe->get(), &o, &done, TRUE));
    } else {
      ASSERT_EQ(last, static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
  }
  EXPECT_EQ(velmor::platform::pipe_client_process_id(pipe->get()),
            std::optional<long>(static_cast<long>(child.process_id())));
  // Reuses the connect's OVERLAPPED and event, which works because each operation is waited for
  // before the next begins.
  auto io = [&](bool write, char* data, DWORD n) {
    ::ResetEvent(o.hEvent);
    BOOL ok = write ? ::WriteFile(pipe->get(), data, n, nullptr, &o)
                    : ::ReadFile(pipe->get(), data, n, nullptr, &o);
    if (ok || ::GetLastError() == ERROR_IO_PENDING) {
      ok = ::GetOverlappedResult(pipe->get(), &o, &done, TRUE);
    }
    return ok ? done : 0;
  };
  char hello[64] = {};
  ASSERT_EQ(io(false, hello, sizeof hello), sizeof("hello from the child"));
  // The child sent the closing zero too, so the buffer can be compared as a C string.
  EXPECT_STREQ(hello, "hello from the child");
  char ping[] = "ping across";
  ASSERT_EQ(io(true, ping, sizeof ping), sizeof ping);
  char back[64] = {};
  ASSERT_EQ(io(false, back, sizeof back), sizeof ping);
  EXPECT_STREQ(back, "ping across");
  ::CloseHandle(o.hEvent);
  // A failed assertion in the child, its owner check included, makes its exit code nonzero and so
  // fails this test too.
  EXPECT_EQ(child.wait(), 0u);
}

}  // namespace

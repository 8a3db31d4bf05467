// velmor-harness ipc-serve as a separate process: the program's secret and endpoint rules under
// a temporary HOME, reached over the real socket, steered through its standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velmor/base/base64.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::ipc {
namespace {

// The harness with pipes to its stdin and from its stdout and stderr.
class HarnessProcess {
 public:
  // Starts the harness with three pipes. Close-on-exec keeps the original pipe ends out of the new
  // program, while the copies made by dup2 do not inherit the flag and survive as 0, 1 and 2. If
  // the child kept the write end of its own stdin, it would never see end of file there.
  HarnessProcess(const std::filesystem::path& home, const std::filesystem::path& runtime) {
    int in[2], out[2], errp[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(errp, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(errp[1], 2);
      // No session bus: the secret lives in the fallback file, which the test reads.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
      ::execl(VELMOR_HARNESS_PATH, "velmor-harness", "ipc-serve", "--home", home.c_str(),
              "--runtime-dir", runtime.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which exit would run and flush a second time.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(errp[1]);
    // Each stream takes over its descriptor, so a later fclose also closes the pipe end.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    err_ = ::fdopen(errp[0], "r");
  }
  ~HarnessProcess() {
    if (to_) std::fclose(to_);
    // Kills and reaps a child that a failed assertion left running. After close_and_wait the pid
    // is already reaped and could belong to another process, so it must not be signalled then.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(from_);
    std::fclose(err_);
  }
  void send(const std::string& line) {
    // The flush is needed because a stream on a pipe is fully buffered; without it the command
    // would stay here while the test waits for its reply.
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // Blocks until the child writes a line or closes its stdout. The newline is kept, end of file
  // gives an empty string, and a line of more than 4095 bytes would come back in pieces.
  std::string line() {
    char buf[4096];
    return std::fgets(buf, sizeof buf, from_) ? std::string(buf) : std::string();
  }
  std::string error_text() {
    char buf[4096];
    return std::fgets(buf, sizeof buf, err_) ? std::string(buf) : std::string();
  }
  // Closes the child's stdin before waiting, since the child may be reading until end of file and
  // the wait would then never end. Clearing to_ stops the destructor from closing the stream
  // twice. Returns the exit code, or -1 if a signal ended the process. Call it at most once.
  int close_and_wait() {
    std::fclose(to_);
    to_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  std::FILE* err_ = nullptr;
};

testing::Key32 secret_from_file(const std::filesystem::path& home) {
  std::ifstream in(home / ".velmor" / "switchboard-secret-v1.key");
  std::string text;
  in >> text;
  // The file holds base64 without padding, so 32 bytes are 43 characters. The key is copied only
  // when exactly 32 bytes decode.
  auto bytes = base64_decode_vec(Base64Form::standard_no_padding, text);
  testing::Key32 key{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

TEST(HarnessIpcServe, ServesStatusStopAndRefusesASecondClaim) {
  testing::TempDir home, runtime;
  HarnessProcess serve(home.path(), runtime.path());
  // Waiting for this first line also orders the start: the client below connects only after the
  // harness has reported its socket.
  const auto ready = nlohmann::json::parse(serve.line());
  const std::string socket = ready.at("socket");
  const std::string pipe_name = ready.at("pipe_name");
  EXPECT_EQ(std::filesystem::path(socket), runtime.path() / pipe_name);

  auto client = testing::AdapterClient::connect(socket);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->handshake(secret_from_file(home.path())));
  auto echo = client->request("echo:hello");
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::string(echo->payload.begin(), echo->payload.end()), "echo:hello");
  auto big = client->request("big:100000");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload, std::vector<std::uint8_t>(100000, 'x'));
  auto failed = client->request("error:CONFIG_REQUIRED");
  ASSERT_TRUE(failed);
  EXPECT_EQ(testing::parse_error_object(failed->payload)->code, "CONFIG_REQUIRED");

  serve.send("status");
  const auto status = nlohmann::json::parse(serve.line());
  EXPECT_EQ(status.at("running"), true);
  // The client is still connected, hence one connection. Its three requests have been answered,
  // hence none in flight.
  EXPECT_EQ(status.at("active_connections"), 1);
  EXPECT_EQ(status.at("inflight_requests"), 0);
  EXPECT_TRUE(status.at("last_error").is_null());

  {
    // Same home and same runtime directory, so the second process competes for the name the first
    // still holds. It has to report that on stderr and exit with a code other than 0.
    HarnessProcess second(home.path(), runtime.path());
    EXPECT_NE(second.error_text().find("claim Velmor local switchboard pipe"), std::string::npos);
    EXPECT_NE(second.close_and_wait(), 0);
  }

  serve.send("stop");
  bool stopped = false;
  // Stopping is not assumed to be finished when the command is sent, so the status is polled up to
  // 200 times with 10 ms between, about two seconds. Each status sent is matched by one line read,
  // which keeps replies and commands in step.
  for (int i = 0; i < 200 && !stopped; ++i) {
    serve.send("status");
    stopped = nlohmann::json::parse(serve.line()).at("running") == false;
    if (!stopped) ::usleep(10000);
  }
  EXPECT_TRUE(stopped);
  client->close();
  // End of file on stdin after the stop has to end the process normally with exit code 0.
  EXPECT_EQ(serve.close_and_wait(), 0);
}

}  // namespace
}  // namespace velmor::ipc

// The adapter's standard input and output on Windows, over anonymous pipes as an assistant
// application (or a Linux pipe under Wine) gives them: lines in order and the end of input, a
// reader that is stopped while its read waits, and lines written without a carriage return.

#include <winsock2.h>
// After <winsock2.h>, which Asio needs before <windows.h>:
#include <windows.h>
// After <windows.h>:
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "velmor/client/input_lines.hpp"
#include "velmor/client/output_lines.hpp"

namespace velmor::client {
namespace {

// An anonymous pipe whose read end is a C runtime descriptor.
struct CrtPipe {
  CrtPipe() {
    HANDLE read_end = nullptr;
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
  }
  ~CrtPipe() {
    close_writer();
    if (fd >= 0) ::_close(fd);
  }
  void write(const std::string& bytes) {
    DWORD wrote = 0;
    EXPECT_TRUE(
        ::WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
  }
  void close_writer() {
    if (write_end != nullptr) ::CloseHandle(write_end);
    write_end = nullptr;
  }
  HANDLE write_end = nullptr;
  int fd = -1;
};

TEST(AdapterStdio, LinesArriveInOrderThenTheEndOfInput) {
  CrtPipe input;
  asio::io_context io;
  // The lines come from the reader's thread: the executor waits for them.
  auto work = asio::make_work_guard(io);
  std::vector<std::string> lines;
  bool ended = false;
  InputLines reader(
      io.get_executor(), input.fd,
      [&](std::string line, bool truncated) {
        EXPECT_FALSE(truncated);
        lines.push_back(std::move(line));
      },
      [&] {
        ended = true;
        io.stop();
      });
  input.write("{\"id\":1}\n{\"id\":2}\r\n");
  input.write("{\"id\":3");
  input.write("}\nno line break at the end");
  input.close_writer();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"id\":1}", "{\"id\":2}\r", "{\"id\":3}",
                                             "no line break at the end"}));
}

TEST(AdapterStdio, AReaderStoppedWhileItsReadWaitsEndsWithoutAnEnd) {
  CrtPipe input;
  asio::io_context io;
  bool ended = false;
  {
    auto work = asio::make_work_guard(io);
    int lines = 0;
    InputLines reader(
        io.get_executor(), input.fd, [&](std::string, bool) { ++lines; }, [&] { ended = true; });
    // Once the first line has come, the reader's thread goes on to a read that waits for input
    // which never comes; the destructor cancels it.
    input.write("{\"id\":1}\n");
    while (lines == 0) io.run_one();
  }
  io.restart();
  io.run();
  EXPECT_FALSE(ended);
}

TEST(AdapterStdio, AnOutputLineIsOneWriteEndingInALineFeedAlone) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_output_line(fd, "{\"jsonrpc\":\"2.0\"}"));
  char got[64] = {};
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(read_end, got, sizeof got, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "{\"jsonrpc\":\"2.0\"}\n");
  // A reader that has gone makes the write fail instead of ending the process.
  keep_gone_readers_from_ending_the_process();
  ::CloseHandle(read_end);
  EXPECT_FALSE(write_output_line(fd, "nobody reads this"));
  ::_close(fd);
}

}  // namespace
}  // namespace velmor::client

// The data-request e-mail: the mailto link, and xdg-open as a stand-in on PATH that records its
// arguments and ends with a chosen code.
#include "velmor/app/support/data_request_email.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

using velmor::testing::read_file;

TEST(DataRequestEmailTest, TheLinkEncodesEveryByteButTheSafeOnesAndHasNoPlus) {
  const std::string link = data_request_mailto_link();
  const std::string prefix = "mailto:support@velmor.invalid?";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string query = link.substr(prefix.size());
  EXPECT_EQ(query.size(), 349u);
  EXPECT_EQ(query.rfind("subject=Velmorix%20personal%20data%20request&body=Hello%20Velmorix%20"
                        "Support%2C%0D%0A%0D%0APlease%20provide",
                        0),
            0u)
      << query;
  EXPECT_EQ(query.find('+'), std::string::npos);
  EXPECT_EQ(query.find(' '), std::string::npos);
  EXPECT_NE(query.find("securely.%0D%0A%0D%0AThank%20you."), std::string::npos);
  EXPECT_EQ(query.substr(query.size() - 12), "Thank%20you.");
}

class MailHandlerTest : public ::testing::Test {
 protected:
  // An xdg-open that writes each argument on a line of `args` and exits with `code`.
  void install_handler(int code) {
    const auto script = bin.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << recorded().string() << "'\nexit " << code << "\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  }
  std::filesystem::path recorded() const { return out.path() / "args"; }

  testing::TempDir bin;
  testing::TempDir out;
  testing::ScopedEnv path{"PATH", bin.path().c_str()};
};

TEST_F(MailHandlerTest, ExitZeroOpensTheLinkAsTheOneArgument) {
  install_handler(0);
  const auto opened = open_data_request_email();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(read_file(recorded()), data_request_mailto_link() + "\n");
}

TEST_F(MailHandlerTest, AnotherExitCodeNamesTheSupportAddress) {
  install_handler(3);
  const auto opened = open_data_request_email();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "Could not open your email app. Email support@velmor.invalid directly.");
  EXPECT_EQ(read_file(recorded()), data_request_mailto_link() + "\n");
}

TEST_F(MailHandlerTest, TheHandlerGetsOnlyTheStandardDescriptors) {
  // Descriptors this process holds without close-on-exec, as a library may open them: a socket
  // pair and a file, at numbers of their own.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(pair[0], 40), 40);
  ASSERT_EQ(::dup2(file, 41), 41);
  const auto script = bin.path() / "xdg-open";
  // The listing is made by `ls` in the handler's place, so that no shell of its own adds
  // descriptors (a saved copy of a redirected standard handle, say).
  std::ofstream(script) << "#!/bin/sh\nexec /bin/ls -l /proc/self/fd > '" << recorded().string()
                        << "'\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

  const auto opened = open_data_request_email();
  for (int fd : {pair[0], pair[1], file, 40, 41}) ::close(fd);
  ASSERT_TRUE(opened) << opened.error().message();
  // `ls -l` lines end in "N -> target"; its own handle on the folder it lists is not ours.
  std::istringstream listing(read_file(recorded()));
  std::vector<std::string> others;
  for (std::string line; std::getline(listing, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    const std::string fd = line.substr(space + 1, arrow - space - 1);
    const std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2" || target.rfind("/proc/", 0) == 0) continue;
    others.push_back(fd + " -> " + target);
  }
  EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
}

TEST_F(MailHandlerTest, NoHandlerOnPathGivesTheSystemText) {
  const auto opened = open_data_request_email();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "Could not open your email app: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmor::app

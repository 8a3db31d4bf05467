// The data-request e-mail: the mailto link, and xdg-open as a stand-in on PATH that records its
// arguments and ends with a chosen code.
#include "velmor/app/support/data_request_email.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

TEST_F(MailHandlerTest, NoHandlerOnPathGivesTheSystemText) {
  const auto opened = open_data_request_email();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "Could not open your email app: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmor::app

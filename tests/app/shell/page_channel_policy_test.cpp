// Who may use the page's native channel, where the main frame may go, and how the channel's
// messages are read.

#include <gtest/gtest.h>

#include "velmor/app/shell/page_message.hpp"
#include "velmor/app/shell/page_navigation.hpp"
#include "velmor/app/shell/page_origin.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;

TEST(PageOriginTest, ThisBuildTrustsTheAppOriginAndStartsAtTheEntryDocument) {
  EXPECT_FALSE(development_server_origin());
  EXPECT_EQ(trusted_page_origin(), "velmor://app");
  EXPECT_EQ(page_start_uri(), "velmor://app/index.html");
}

TEST(PageOriginTest, OnlyTheMainViewOnTheTrustedOriginMayCallCommands) {
  constexpr std::string_view kDev = "http://127.0.0.1:5173";
  struct Case {
    const char* label;
    const char* uri;
    std::string_view trusted;
    bool accepted;
  };
  const Case cases[] = {
      {"main", "velmor://app/index.html", kPageOrigin, true},
      {"main", "velmor://app/", kPageOrigin, true},
      {"main", "velmor://APP/index.html#x", kPageOrigin,
       false},  // hosts of other schemes keep case
      {"main", "VELMOR://app/index.html", kPageOrigin, true},
      {"settings", "velmor://app/index.html", kPageOrigin, false},  // another view
      {"", "velmor://app/index.html", kPageOrigin, false},
      {"Main", "velmor://app/index.html", kPageOrigin, false},
      {"main", "velmor://evil/index.html", kPageOrigin, false},  // another origin
      {"main", "velmor://app.evil/index.html", kPageOrigin, false},
      {"main", "velmor://user@app/index.html", kPageOrigin, false},
      {"main", "https://app/index.html", kPageOrigin, false},
      {"main", "about:blank", kPageOrigin, false},
      {"main", "file:///etc/passwd", kPageOrigin, false},
      {"main", "data:text/html,<p>x</p>", kPageOrigin, false},
      {"main", "", kPageOrigin, false},
      {"main", "not a uri", kPageOrigin, false},
      // A development build takes commands from its server, and then not from the app's origin.
      {"main", "http://127.0.0.1:5173/index.html", kDev, true},
      {"main", "http://127.0.0.1:5174/", kDev, false},
      {"main", "velmor://app/index.html", kDev, false},
      {"main", "http://127.0.0.1:5173/", kPageOrigin, false},
  };
  for (const auto& c : cases) {
    auto checked = check_command_sender(c.label, c.uri, c.trusted);
    EXPECT_EQ(checked.ok(), c.accepted) << c.label << " " << c.uri;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), kSenderRefusedText);
    }
  }
  EXPECT_TRUE(check_command_sender("main", "velmor://app/index.html").ok());
  EXPECT_FALSE(check_command_sender("main", "http://127.0.0.1:5173/").ok());
}

TEST(PageNavigationTest, TheMainFrameStaysOnThePageAndAClickedHttpsLinkGoesToTheBrowser) {
  using V = NavigationVerdict;
  const std::pair<const char*, V> cases[] = {
      {"velmor://app/index.html", V::allow},
      {"velmor://app/index.html?view=vaults#top", V::allow},
      {"velmor://other/index.html", V::refuse},
      {"https://velmor.invalid/help", V::open_externally},
      {"HTTPS://Velmor.Invalid/", V::open_externally},
      {"https://user:pass@velmor.invalid/", V::refuse},
      {"http://velmor.invalid/", V::refuse},
      {"file:///home/user/notes.html", V::refuse},  // what a dropped file loads
      {"about:blank", V::refuse},
      {"javascript:alert(1)", V::refuse},
      {"data:text/html,hi", V::refuse},
      {"mailto:support@velmor.invalid", V::refuse},
      {"https://", V::refuse},
      {"", V::refuse},
  };
  for (const auto& [uri, verdict] : cases) {
    EXPECT_EQ(main_frame_navigation(uri, kPageOrigin, true), verdict) << uri;
    // A script's location change, window.open or a form post never reaches the browser.
    EXPECT_EQ(main_frame_navigation(uri, kPageOrigin, false),
              verdict == V::allow ? V::allow : V::refuse)
        << uri;
  }
}

TEST(PageMessageTest, ReadsInvokeAndWindowMessagesAndRefusesTheRest) {
  struct Case {
    const char* name;
    json message;
    const char* error;  // null when the message is read
  };
  const Case cases[] = {
      {"invoke", {{"kind", "invoke"}, {"cmd", "client_status"}, {"args", {{"a", 1}}}}, nullptr},
      {"invoke without args", {{"kind", "invoke"}, {"cmd", "client_status"}}, nullptr},
      {"invoke with null args", {{"kind", "invoke"}, {"cmd", "x"}, {"args", nullptr}}, nullptr},
      {"invoke with array args",
       {{"kind", "invoke"}, {"cmd", "x"}, {"args", json::array()}},
       "malformed message from the page"},
      {"invoke without cmd", {{"kind", "invoke"}}, "malformed message from the page"},
      {"numeric cmd", {{"kind", "invoke"}, {"cmd", 7}}, "malformed message from the page"},
      {"window", {{"kind", "window"}, {"action", "minimize"}, {"value", nullptr}}, nullptr},
      {"fullscreen", {{"kind", "window"}, {"action", "set_fullscreen"}, {"value", true}}, nullptr},
      {"fullscreen text",
       {{"kind", "window"}, {"action", "set_fullscreen"}, {"value", "true"}},
       "window action set_fullscreen needs true or false"},
      {"title", {{"kind", "window"}, {"action", "set_title"}, {"value", "Velmorix"}}, nullptr},
      {"title missing",
       {{"kind", "window"}, {"action", "set_title"}},
       "window action set_title needs a text"},
      {"hide", {{"kind", "window"}, {"action", "hide"}}, "window action hide is not allowed"},
      {"set_size",
       {{"kind", "window"}, {"action", "set_size"}, {"value", {800, 600}}},
       "window action set_size is not allowed"},
      {"case matters",
       {{"kind", "window"}, {"action", "Minimize"}},
       "window action Minimize is not allowed"},
      {"no action", {{"kind", "window"}}, "malformed message from the page"},
      {"unknown kind", {{"kind", "eval"}, {"cmd", "x"}}, "malformed message from the page"},
      {"no kind", {{"cmd", "x"}}, "malformed message from the page"},
      {"not an object", json("client_status"), "malformed message from the page"},
  };
  for (const auto& c : cases) {
    auto read = read_page_message(c.message);
    if (c.error) {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(read.ok()) << c.name << ": " << read.error();
    }
  }
  auto invoke = read_page_message({{"kind", "invoke"}, {"cmd", "client_status"}});
  ASSERT_TRUE(invoke.ok());
  const SecretJson& args = std::get<InvokeMessage>(*invoke).args;
  EXPECT_TRUE(args.is_object() && args.empty());
  auto all = {"close",           "minimize",      "maximize",
              "toggle_maximize", "is_fullscreen", "start_dragging"};
  for (auto action : all) {
    EXPECT_TRUE(read_page_message({{"kind", "window"}, {"action", action}}).ok()) << action;
  }
}

}  // namespace
}  // namespace velmor::app

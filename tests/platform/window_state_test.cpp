// The window-state file: its member order, what a damaged file gives, and which changes of a
// window are recorded.

#include "velmor/platform/window_state.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

// Checks three separate pieces of window-state handling: the JSON file written and read back, the
// fitting of a wanted rectangle into a work area, and the rules by which a window's current
// geometry updates its record. The first works on files in a temporary folder, and the other two
// are tables of input and expected result. Most records and areas are filled by position, so the
// order of the struct members is part of what these tests rely on.
TEST(WindowStateFile, WritesTheMembersInOrderAndReadsThemBack) {
  testing::TempDir dir;
  // The com.example folder does not exist yet, so the write has to create it.
  const auto file = dir.path() / "com.example" / ".window-state.json";
  WindowStates states;
  states["main"] = {2200, 1560, -10, 20, 5, 6, true, false, true, false};
  ASSERT_TRUE(write_window_states(file, states));
  std::ifstream in(file);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"main":{"width":2200,"height":1560,"x":-10,"y":20,"prev_x":5,"prev_y":6,)"
                  R"("maximized":true,"visible":false,"decorated":true,"fullscreen":false}})");
  EXPECT_EQ(read_window_states(file), states);
}

TEST(WindowStateFile, ADamagedFileGivesNoRecordsAndBadMembersAreSkipped) {
  testing::TempDir dir;
  const auto file = dir.path() / ".window-state.json";
  // The first two are not complete JSON, and the last two are valid JSON but not objects. Each
  // ofstream empties the file before it writes.
  for (const char* text : {"", "{", "[1,2]", "null"}) {
    std::ofstream(file) << text;
    EXPECT_TRUE(read_window_states(file).empty()) << text;
  }
  // The negative width, the text as height and the number as maximized are dropped one by one and
  // leave the defaults, while x is kept. The second entry is not an object and gives no record,
  // hence the size of 1.
  std::ofstream(file) << R"({"main":{"width":-5,"height":"tall","x":7,"maximized":1},"x":3})";
  const auto states = read_window_states(file);
  ASSERT_EQ(states.size(), 1u);
  WindowStateRecord expected;
  expected.x = 7;
  EXPECT_EQ(states.at("main"), expected);
  EXPECT_TRUE(read_window_states(dir.path() / "missing.json").empty());
}

TEST(WindowPlacement, FitsIntoTheWorkAreaMovingAndShrinkingAsLittleAsItTakes) {
  const ScreenArea area{0, 30, 1920, 1170};  // a 1920 x 1200 monitor under a 30-pixel panel
  // The area ends at 1920 across and at 30 + 1170 = 1200 down. A window of 1100 x 780 at 1500,
  // 1000 therefore moves to 1920 - 1100 = 820 and 1200 - 780 = 420. A size of zero or less becomes
  // 1.
  const struct {
    const char* name;
    ScreenArea wanted;
    ScreenArea fitted;
  } cases[] = {
      {"inside stays as it is", {100, 200, 1100, 780}, {100, 200, 1100, 780}},
      {"larger than the screen", {5000, 5000, 100000, 100000}, {0, 30, 1920, 1170}},
      {"the size fits, the place does not", {1500, 1000, 1100, 780}, {820, 420, 1100, 780}},
      {"left of and above the area", {-400, -50, 800, 600}, {0, 30, 800, 600}},
      {"too wide only", {10, 40, 4000, 500}, {0, 40, 1920, 500}},
      {"no size at all", {10, 40, 0, -5}, {10, 40, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_within(c.wanted, area), c.fitted) << c.name;
  // An area off the origin, as a second monitor has.
  EXPECT_EQ(fit_within({0, 0, 3000, 900}, {1920, 0, 2560, 1440}), (ScreenArea{1920, 0, 2560, 900}));
}

struct RecordCase {
  const char* name;
  WindowGeometry now;
  WindowStateRecord expected;
};

class RecordGeometry : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordGeometry, FollowsTheRecordingRules) {
  // Every case starts from this record: 1000 x 700 at 40, 50, visible, with the previous place at
  // 0, 0.
  WindowStateRecord record{1000, 700, 40, 50, 0, 0, false, true, false, false};
  record_window_geometry(record, GetParam().now);
  EXPECT_EQ(record, GetParam().expected) << GetParam().name;
}

WindowGeometry geometry(int w, int h, int x, int y, int scale = 1) {
  WindowGeometry g;
  g.width = w;
  g.height = h;
  g.x = x;
  g.y = y;
  g.scale = scale;
  g.visible = true;
  return g;
}

WindowGeometry maximized() {
  auto g = geometry(1920, 1200, 0, 0);
  g.maximized = true;
  return g;
}

WindowGeometry minimized() {
  // The size is small but not zero, so only the minimized flag can keep it out of the record.
  auto g = geometry(10, 10, 0, 0);
  g.minimized = true;
  return g;
}

// A recorded change first moves the old place into prev, here 40, 50, and then stores the new
// values times the scale: 1100 x 780 at 10, 20 becomes 2200 x 1560 at 20, 40. The maximized case
// changes only its flag, so prev stays 0, 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordGeometry,
    ::testing::Values(RecordCase{"a normal move and resize",
                                 geometry(900, 650, 60, 70),
                                 {900, 650, 60, 70, 40, 50, false, true, false, false}},
                      RecordCase{"physical pixels under a scale of 2",
                                 geometry(1100, 780, 10, 20, 2),
                                 {2200, 1560, 20, 40, 40, 50, false, true, false, false}},
                      RecordCase{"a maximized window keeps its last normal geometry",
                                 maximized(),
                                 {1000, 700, 40, 50, 0, 0, true, true, false, false}},
                      RecordCase{"so does a minimized one",
                                 minimized(),
                                 {1000, 700, 40, 50, 0, 0, false, true, false, false}},
                      RecordCase{"a zero size is not recorded",
                                 geometry(0, 650, 40, 50),
                                 {1000, 700, 40, 50, 0, 0, false, true, false, false}}),
    [](const auto& info) {
      // googletest accepts only letters, digits and underscores in these names, and they must
      // differ within the suite. The cast is needed because isalnum is undefined for negative char
      // values.
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace velmor::platform

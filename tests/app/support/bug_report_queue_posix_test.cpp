// The report queue refuses a queue file it does not own: a link planted in its place, or another
// user's file (POSIX links and owners).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bug_report_queue_fixture.hpp"

namespace velmor::app {
namespace {

// The fixture under a name of its own: its class is this file's, not the portable file's.
class BugReportQueueOwnerTest : public BugReportQueueTest {};

TEST_F(BugReportQueueOwnerTest, AQueueThatIsALinkOrAnotherUsersFileIsNeitherWrittenNorSent) {
  // A link planted where the queue goes, to a file the user may write.
  testing::TempDir elsewhere;
  const auto victim = elsewhere.path() / "victim.txt";
  std::ofstream(victim) << "the user's own text\n";
  std::filesystem::create_symlink(victim, queue());
  auto linked = queue_bug_report("sync", "through a link", "");
  ASSERT_FALSE(linked);
  EXPECT_EQ(read_file(victim), "the user's own text\n");

  // Another user's queue, with a report of theirs in it.
  std::filesystem::remove(queue());
  write_queue(queued_line("theirs") + "\n");
  ASSERT_EQ(::chown(queue().c_str(), 4242, 4242), 0);
  auto foreign = queue_bug_report("sync", "into their file", "");
  ASSERT_FALSE(foreign);
  flush();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(read_file(queue()), queued_line("theirs") + "\n");
}

}  // namespace
}  // namespace velmor::app

// Replacing the process image: the same process runs the new program, and a failed exec
// comes back with its error.

#include "velmor/platform/process_image.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor::platform {
namespace {

int run_in_child(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)replace_process_image(executable, args);
    ::_exit(99);  // the exec failed
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessImage, TheNewImageRunsWithTheGivenArguments) {
  EXPECT_EQ(run_in_child("/bin/sh", {"sh", "-c", "exit $#", "sh", "a", "b", "c"}), 3);
}

TEST(ProcessImage, AFailedExecReturnsItsError) {
  EXPECT_EQ(run_in_child("/nonexistent/velmor-app", {"velmor-app"}), 99);
  const ClientError e = replace_process_image("/nonexistent/velmor-app", {"velmor-app"});
  EXPECT_EQ(e.message(), "start /nonexistent/velmor-app: No such file or directory");
}

TEST(ProcessImage, TheRunningExecutableIsThisTestProgram) {
  auto path = running_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "velmor-platform-tests");
}

}  // namespace
}  // namespace velmor::platform

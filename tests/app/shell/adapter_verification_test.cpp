// The start-up check of the installed adapter: which candidate is taken, and what is refused.

#include "velmor/app/shell/adapter_verification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

struct Layout {
  fs::path exe_dir;
  fs::path resources;
};

struct AdapterCase {
  const char* name;
  std::function<void(const Layout&)> prepare;
  // The accepted path, relative to the executable's folder; empty for the failure text.
  const char* accepted;
};

void adapter_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

class VerifyAdapter : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(VerifyAdapter, TakesTheFirstRegularFileOrGivesTheReinstallText) {
  testing::TempDir dir;
  const Layout layout{dir.path() / "install", dir.path() / "install" / "resources"};
  fs::create_directories(layout.resources);
  GetParam().prepare(layout);
  const auto result = verify_adapter_executable({layout.resources, layout.exe_dir});
  if (std::string(GetParam().accepted).empty()) {
    EXPECT_FALSE(result.ok()) << GetParam().name;
    EXPECT_EQ(result.error, kAdapterUnverifiableText);
    EXPECT_EQ(result.path, "");
  } else {
    ASSERT_TRUE(result.ok()) << GetParam().name << ": " << result.error;
    EXPECT_EQ(result.path, fs::canonical(layout.exe_dir / GetParam().accepted).string())
        << GetParam().name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyAdapter,
    ::testing::Values(AdapterCase{"in the resource folder, before the others",
                                  [](const Layout& l) {
                                    adapter_at(l.resources / "velmor-client");
                                    adapter_at(l.resources / "binaries" / "velmor-client");
                                    adapter_at(l.exe_dir / "velmor-client");
                                  },
                                  "resources/velmor-client"},
                      AdapterCase{"under binaries/, before the executable's folder",
                                  [](const Layout& l) {
                                    adapter_at(l.resources / "binaries" / "velmor-client");
                                    adapter_at(l.exe_dir / "velmor-client");
                                  },
                                  "resources/binaries/velmor-client"},
                      AdapterCase{"beside the executable only",
                                  [](const Layout& l) { adapter_at(l.exe_dir / "velmor-client"); },
                                  "velmor-client"},
                      AdapterCase{"missing", [](const Layout&) {}, ""},
                      AdapterCase{"a folder of that name",
                                  [](const Layout& l) {
                                    fs::create_directories(l.resources / "velmor-client");
                                    fs::create_directories(l.exe_dir / "velmor-client");
                                  },
                                  ""},
                      AdapterCase{"a dangling link",
                                  [](const Layout& l) {
                                    fs::create_symlink(l.exe_dir / "gone",
                                                       l.resources / "velmor-client");
                                  },
                                  ""},
                      AdapterCase{"a link to a regular file gives the target",
                                  [](const Layout& l) {
                                    adapter_at(l.exe_dir / "real" / "adapter");
                                    fs::create_symlink(l.exe_dir / "real" / "adapter",
                                                       l.resources / "velmor-client");
                                  },
                                  "real/adapter"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(VerifyAdapter, ALocationThatCannotBeDeterminedIsLeftOut) {
  testing::TempDir dir;
  adapter_at(dir.path() / "velmor-client");
  EXPECT_EQ(verify_adapter_executable({std::nullopt, dir.path()}).path,
            fs::canonical(dir.path() / "velmor-client").string());
  EXPECT_FALSE(verify_adapter_executable({std::nullopt, std::nullopt}).ok());
  // A relative candidate is never accepted, even when the file is there.
  EXPECT_FALSE(verify_adapter_executable({fs::path("relative"), std::nullopt}).ok());
}

}  // namespace
}  // namespace velmor::app

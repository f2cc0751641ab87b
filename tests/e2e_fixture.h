// The fixture of the end-to-end tests that run the program, and shell
// scripts around it, in a directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace testing_support {

class InTestDirectory : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir.File(name); }
  RunResult Run(const std::vector<std::string>& args) {
    return RunQuarnIn(dir.Path().string(), args);
  }
  // POSIX only (see RunShellIn).
  RunResult Shell(const std::string& script) { return RunShellIn(dir.Path().string(), script); }
  bool Root() { return Shell("[ \"$(id -u)\" = 0 ]").exitCode == 0; }
  // The names the job made for itself anywhere in the directory, sorted.
  std::vector<std::string> JobFilesLeft() const { return JobFilesBelow(dir.Path()); }
  // Nothing but the named files is left in the directory.
  void ExpectOnlyFiles(std::vector<std::string> names) {
    std::vector<std::string> present;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      present.push_back(e.path().filename().string());
    std::sort(present.begin(), present.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(present, names);
  }

  // Empty where a user without privileges reaches the program and the
  // directory; otherwise why not, for the test to skip with. That user's
  // runner is then `unprivileged`.
  std::string Unreachable() {
    unprivileged = std::make_unique<UnprivilegedRunner>();
    return unprivileged->Unreachable(dir.Path().string());
  }
  std::unique_ptr<UnprivilegedRunner> unprivileged;

  TempDir dir;
};

}  // namespace testing_support

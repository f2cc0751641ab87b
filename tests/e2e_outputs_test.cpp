// Outputs that are not an ordinary new file beside the input, through the
// built program: the file standard output already writes into, names the
// system cannot make, another user's file, and one file that two jobs
// write in place.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

#ifdef __linux__

using namespace testing_support;

namespace {

class Outputs : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir.File(name); }
  RunResult Shell(const std::string& script) { return RunShellIn(dir.Path().string(), script); }
  std::vector<std::string> JobFilesLeft() const { return JobFilesBelow(dir.Path()); }
  bool Root() { return Shell("[ \"$(id -u)\" = 0 ]").exitCode == 0; }
  TempDir dir;
};

TEST_F(Outputs, StandardOutputsFileKeepsWhatItHeld) {
  WriteFile(File("in.txt"), "b\na\nc\nb\n");
  const std::string all = "a\r\nb\r\nb\r\nc\r\n";
  const struct {
    const char* name;
    std::string script;
    std::string log;
  } cases[] = {
      {"an append to /dev/stdout", "\"$QUARN\" /Q in.txt /dev/stdout >>log.txt", all},
      {"an append to /proc/self/fd/1", "\"$QUARN\" /Q in.txt /proc/self/fd/1 >>log.txt", all},
      {"an append through the last pass", "\"$QUARN\" /Q /D in.txt /dev/stdout >>log.txt",
       "a\r\nb\r\nc\r\n"},
      {"the duplicates appended", "\"$QUARN\" /Q /D=/dev/stdout in.txt out.txt >>log.txt", "b\r\n"},
      {"after what the shell wrote first",
       "{ echo earlier; \"$QUARN\" /Q in.txt /dev/stdout; } >log.txt", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File("log.txt"), "earlier\n");
    const RunResult r = Shell(c.script + " 2>\"$ERR\"");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(File("log.txt")), "earlier\n" + c.log);
    EXPECT_TRUE(JobFilesLeft().empty());
  }
}

}  // namespace

#endif

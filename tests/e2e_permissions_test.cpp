// What the files the built program writes carry: nothing in the temporary
// directory is more open than the job's own files, and an unreadable
// output of the user's own is replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/e2e_support.h"

using namespace testing_support;

namespace {

#ifndef _WIN32

// The ways a result reaches its place: the merged file renamed from the
// temporary directory, the final pass written beside the output (/D), and
// the merged file copied from another file system.
struct Way {
  std::string name;
  std::string options;  // before the file names
};

class Permissions : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!otherVolume_.empty()) std::filesystem::remove_all(otherVolume_);
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  RunResult Shell(const std::string& script) { return RunShellIn(dir.Path().string(), script); }
  bool Succeeds(const std::string& script) { return Shell(script).exitCode == 0; }
  bool Root() { return Succeeds("[ \"$(id -u)\" = 0 ]"); }

  // A directory on /dev/shm when that is another file system, with `mode`;
  // empty where there is none.
  std::string OtherVolume(const char* mode = "700") {
    platform::Env& env = platform::DefaultEnv();
    const platform::FileInfo shm = env.Inspect("/dev/shm");
    if (shm.kind != platform::FileKind::kDirectory ||
        shm.volume == env.Inspect(dir.Path().string()).volume)
      return "";
    otherVolume_ = "/dev/shm/quarn-test-" + dir.Path().filename().string();
    std::filesystem::create_directory(otherVolume_);
    Succeeds("chmod " + std::string(mode) + " " + otherVolume_);
    return otherVolume_;
  }
  std::vector<Way> Ways(const char* tempMode = "700") {
    std::vector<Way> ways = {{"renamed from the temporary directory", "/Q"},
                             {"written beside the output", "/Q /D"}};
    const std::string other = OtherVolume(tempMode);
    if (!other.empty()) ways.push_back({"copied from another file system", "/Q /T=" + other});
    return ways;
  }

  // The names in the directory, its subdirectories included, that the job
  // made for itself.
  std::vector<std::string> JobFilesLeft() const { return JobFilesUnder(dir.Path()); }

  // Makes the program reachable by the user nobody: a copy in bin/ of the
  // test's own directory. False where nobody cannot run it there.
  bool ProgramForNobody() {
    return Succeeds("mkdir -p bin && cp \"$QUARN\" bin/quarn && chmod 755 . bin bin/quarn && " +
                    AsNobody("$QUARN /E >/dev/null"));
  }
  // Script run by the user nobody, with $QUARN the copy in bin/.
  std::string AsNobody(const std::string& script) const {
    return "QUARN=" + ShellQuoted(File("bin/quarn")) +
           " setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + ShellQuoted(script);
  }

  TempDir dir;

 private:
  std::string otherVolume_;
};

TEST_F(Permissions, NothingInTheTemporaryDirectoryTakesTheOutputsOwnerOrMode) {
  if (!Root()) GTEST_SKIP() << "only root may give the output to nobody and make it immutable";
  const ShuffledLines data = MakeShuffledLines(3000, 5, "r");
  WriteFile(File("in.txt"), data.input);
  WriteFile(File("out.txt"), "old\r\n");
  std::filesystem::create_directory(File("tdir"));
  // An immutable output cannot be renamed over: the job fails after its
  // merged file is complete, and that file stays for the user.
  if (!Succeeds("chown 65534:65534 out.txt && chmod 666 out.txt && chattr +i out.txt"))
    GTEST_SKIP() << "needs chattr and a file system that takes the immutable flag";
  const RunResult r = Shell(
      "$QUARN /Q /T=tdir in.txt out.txt >$OUT; echo $? >status; "
      "chattr -i out.txt; stat -c '%a %u' 'tdir/$Quarn.tmp' >$ERR");
  EXPECT_EQ(ReadFile(File("status")), "1\n") << r.out;
  EXPECT_NE(r.out.find("the sorted records remain in \"tdir/$Quarn.tmp\""), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "600 0\n");
  EXPECT_TRUE(ReadFile(File("tdir/$Quarn.tmp")) == data.sorted);
  EXPECT_EQ(ReadFile(File("out.txt")), "old\r\n");
  EXPECT_EQ(JobFilesLeft(), std::vector<std::string>{"$Quarn.tmp"});
}

TEST_F(Permissions, AUsersOwnOutputWithoutReadPermissionIsReplaced) {
  const bool root = Root();
  if (root && !ProgramForNobody())
    GTEST_SKIP() << "the user nobody cannot run a copy of the program here";
  const ShuffledLines data = MakeShuffledLines(3000, 6, "r");
  // Root may read anything: the job runs as nobody then, in a directory
  // and with a temporary directory of nobody's own.
  for (const Way& way : Ways("777")) {
    for (const std::string mode : {"0200", "0000"}) {
      SCOPED_TRACE(way.name + ", mode " + mode);
      std::filesystem::remove_all(File("w"));
      std::filesystem::create_directory(File("w"));
      WriteFile(File("w/in.txt"), data.input);
      WriteFile(File("w/out.txt"), "old\r\n");
      const std::string job = "$QUARN " + way.options + " in.txt out.txt";
      const RunResult r =
          Shell("cd w && chmod " + mode + " out.txt && " +
                (root ? "chown -R 65534:65534 . && " + AsNobody(job) : job) +
                " >$OUT; echo $? >../status; stat -c %04a out.txt >$ERR; chmod 600 out.txt");
      EXPECT_EQ(ReadFile(File("status")), "0\n") << r.out;
      EXPECT_EQ(r.err, mode + "\n");
      EXPECT_TRUE(ReadFile(File("w/out.txt")) == data.sorted);
      EXPECT_TRUE(JobFilesLeft().empty());
    }
  }
}

#endif

}  // namespace

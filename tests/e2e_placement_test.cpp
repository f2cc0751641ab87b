// How the built program puts its result in place of a user's file: the
// file keeps its permissions and owner, a file that cannot be written is
// refused before anything is read, and a read-only directory still lets a
// writable output be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/e2e_support.h"

using namespace testing_support;

namespace {

// Adds nothing to InTestDirectory; the tests below use its dir, File and Shell, and
// ReadOnlyDirectory builds on it.
class Placement : public InTestDirectory {};

TEST_F(Placement, AReplacedFileKeepsItsPermissions) {
  if (!HaveShell()) GTEST_SKIP() << "mode bits and umask are POSIX notions";
  const ShuffledLines data = MakeShuffledLines(2000, 1, "p");
  struct Case {
    const char* name;
    std::string args;  // the output is out.txt unless the case says otherwise
    std::string target;
  };
  // The in-place case names in.txt as both input and output, so its target is in.txt, which must
  // keep the mode that was set before the job.
  std::vector<Case> cases = {
      {"merged file renamed over the output", "in.txt out.txt", "out.txt"},
      {"final pass beside the output", "/H=1 in.txt out.txt", "out.txt"},
      {"the input sorted in place", "in.txt in.txt", "in.txt"},
  };
  // A temporary directory on another file system: the merged file is
  // copied beside the output.
  std::string otherVolume;
  platform::Env& env = platform::DefaultEnv();
  const platform::FileInfo shm = env.Inspect("/dev/shm");
  // The extra case is added only when /dev/shm is a directory on a volume other than the test
  // directory's; otherwise the three cases above run alone.
  if (shm.kind == platform::FileKind::kDirectory &&
      shm.volume != env.Inspect(dir.Path().string()).volume) {
    // The directory name comes from the test directory's name.
    otherVolume = "/dev/shm/quarn-test-" + dir.Path().filename().string();
    std::filesystem::create_directory(otherVolume);
    cases.push_back(
        {"copied from another file system", "/T=" + otherVolume + " in.txt out.txt", "out.txt"});
  }
  for (const Case& c : cases) {
    // Mode 444 is included, so a target its owner cannot write must still be replaced and come
    // back 444.
    for (const char* mode : {"600", "640", "755", "444"}) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + mode);
      // Both files are rewritten each time, because the previous run replaced the target and
      // changed its mode.
      WriteFile(File("in.txt"), data.input);
      WriteFile(File("out.txt"), "old\r\n");
      // The chmod, the job and stat are joined by &&, so stat runs only after a successful job;
      // stat overwrites $ERR, so r.err holds just the octal mode, for example "640\n" for mode
      // 640.
      const RunResult r = Shell("chmod " + std::string(mode) + " " + c.target + " && $QUARN /Q " +
                                c.args + " >$OUT 2>$ERR && stat -c %a " + c.target + " >$ERR");
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.err, std::string(mode) + "\n");
      // /H=1 keeps the first line in place, so those cases compare against sortedBelowHeader.
      EXPECT_TRUE(
          ReadFile(File(c.target)) ==
          (c.args.find("/H=1") != std::string::npos ? data.sortedBelowHeader : data.sorted));
    }
  }
  // This directory lies outside the test directory, so it is removed here.
  if (!otherVolume.empty()) std::filesystem::remove_all(otherVolume);
  // A new output gets what the umask leaves of 0666.
  for (const char* args : {"in.txt new.txt", "/H=1 in.txt new.txt"}) {
    SCOPED_TRACE(args);
    // Removed first, so each pass makes a new file rather than replacing the last one.
    std::filesystem::remove(File("new.txt"));
    const RunResult r =
        Shell("umask 027 && $QUARN /Q " + std::string(args) + " >$OUT && stat -c %a new.txt >$ERR");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, "640\n");
  }
}

TEST_F(Placement, AReplacedFileKeepsItsOwnerWhereTheProcessMayGiveItAway) {
  if (!HaveShell()) GTEST_SKIP() << "owners are set through POSIX tools here";
  // The test is skipped unless id -u prints 0.
  if (Shell("[ \"$(id -u)\" = 0 ]").exitCode != 0) GTEST_SKIP() << "only root may give a file away";
  const ShuffledLines data = MakeShuffledLines(500, 2, "p");
  WriteFile(File("in.txt"), data.input);
  // in.txt is written once before the loop, and the in-place case comes last, so the first two
  // cases still read the shuffled input.
  for (const char* args : {"in.txt out.txt", "/D in.txt out.txt", "in.txt in.txt"}) {
    SCOPED_TRACE(args);
    // The target is the word after the last blank: "in.txt out.txt" gives "out.txt" and "in.txt
    // in.txt" gives "in.txt".
    const std::string target = std::string(args).substr(std::string(args).rfind(' ') + 1);
    WriteFile(File("out.txt"), "old\r\n");
    const RunResult r = Shell("chown 65534:65534 " + target + " && $QUARN /Q " + args +
                              " >$OUT && stat -c %u:%g " + target + " >$ERR");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, "65534:65534\n");
    EXPECT_EQ(ReadFile(File(target)), data.sorted);
  }
}

TEST_F(Placement, AnOutputThatCannotBeMadeStopsTheJobBeforeReading) {
  const ShuffledLines data = MakeShuffledLines(100, 3, "p");
  WriteFile(File("in.txt"), data.input);
  std::filesystem::create_directory(File("sub"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"in.txt", "nodir/out.txt"},
       "Cannot create file \"nodir/out.txt\": " + SystemErrorText(SystemError::kNoSuchDirectory)},
      {{"/H=1", "in.txt", "nodir/out.txt"},
       "Cannot create file \"nodir/out.txt\": " + SystemErrorText(SystemError::kNoSuchDirectory)},
      {{"/D=nodir/dups.txt", "in.txt", "out.txt"},
       "Cannot create file \"nodir/dups.txt\": " + SystemErrorText(SystemError::kNoSuchDirectory)},
      {{"in.txt", "sub"}, "Output file sub is a directory"},
      {{"/D=sub", "in.txt", "out.txt"}, "Duplicates file sub is a directory"},
  };
  // Each case must exit 1 with the banner and a single error line, leave no job files and make no
  // out.txt, even where the failing name is the duplicates file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner + "Error: " + c.error + "\n");
    EXPECT_TRUE(JobFilesLeft().empty());
    EXPECT_FALSE(Exists(File("out.txt")));
  }
}

class ReadOnlyDirectory : public Placement {
 protected:
  void SetUp() override {
    if (!HaveShell()) GTEST_SKIP() << "needs a POSIX shell, chmod and setpriv";
    // The job's temporary files go to a directory it may write; the
    // directory of the output takes no new file.
    std::filesystem::create_directory(File("tmp"));
    // perms::all is 0777, so the unprivileged user that runs the job can write its temporary files
    // in tmp.
    std::filesystem::permissions(File("tmp"), std::filesystem::perms::all);
    // A non-empty reason from Unreachable skips the test.
    if (const std::string why = Unreachable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    std::error_code ec;
    // The test directory is opened again for its owner in case a run left it at 555; ec keeps a
    // failure here from throwing.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all, ec);
  }
  RunResult RunReadOnly(const std::string& args) {
    // The directory becomes 555 only for the job; its status is saved in code so that chmod 755
    // runs afterwards and the shell still exits with the job's status.
    return Shell("chmod 555 . && " + unprivileged->Command("$QUARN /Q /T=tmp/ " + args) +
                 " >$OUT 2>$ERR; code=$?; chmod 755 .; exit $code");
  }
};

TEST_F(ReadOnlyDirectory, AWritableOutputThereIsWrittenInPlace) {
  // Several runs and merge steps under /M=0 (about 1 MB a run).
  const ShuffledLines data = MakeShuffledLines(120000, 4, "p");
  struct Case {
    const char* args;
    const char* target;
  };
  const Case cases[] = {
      {"in.txt out.txt", "out.txt"},
      {"/D in.txt out.txt", "out.txt"},
      {"/M=0 /W=2 in.txt out.txt", "out.txt"},
      {"/M=0 /H=1 in.txt out.txt", "out.txt"},
      {"in.txt in.txt", "in.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    WriteFile(File("in.txt"), data.input);
    WriteFile(File("out.txt"), "old\r\n");
    // The target is set to 0666, so the unprivileged user can write it even though the directory
    // takes no new file.
    std::filesystem::permissions(
        File(c.target),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::group_write |
            std::filesystem::perms::others_read | std::filesystem::perms::others_write);
    const RunResult r = RunReadOnly(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string expected = std::string(c.args).find("/H=1") != std::string::npos
                                     ? data.sortedBelowHeader
                                     : data.sorted;
    EXPECT_TRUE(ReadFile(File(c.target)) == expected);
    EXPECT_TRUE(JobFilesLeft().empty());
  }
}

TEST_F(ReadOnlyDirectory, ANewOutputThereIsRefusedBeforeReading) {
  const ShuffledLines data = MakeShuffledLines(100, 5, "p");
  WriteFile(File("in.txt"), data.input);
  // Without an existing out.txt, the job would have to create a file in the 555 directory, so it
  // must fail with "Permission denied" and leave no file.
  const RunResult r = RunReadOnly("in.txt out.txt");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kBanner + "Error: Cannot create file \"out.txt\": Permission denied\n");
  EXPECT_FALSE(Exists(File("out.txt")));
  EXPECT_TRUE(JobFilesLeft().empty());
}

}  // namespace

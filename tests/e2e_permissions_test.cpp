// What the files the built program writes carry, and what they leave: a
// replaced file's ACL and extended attributes, what any new file gets in
// the directory of a new output, nothing in the temporary directory more
// open than the job's own files, an unreadable output of the user's own
// replaced, and nothing left behind by a kill.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/e2e_fixture.h"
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

class Permissions : public InTestDirectory {
 protected:
  void TearDown() override {
    if (!otherVolume_.empty()) std::filesystem::remove_all(otherVolume_);
  }
  bool Succeeds(const std::string& script) { return Shell(script).exitCode == 0; }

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

 private:
  std::string otherVolume_;
};

// The mode, the ACL and the user attributes of a file, as the tools show
// them.
std::string Attributes(const std::string& name) {
  return "stat -c %a " + name + " && getfacl -c " + name + " && getfattr -d " + name;
}

TEST_F(Permissions, AReplacedFileKeepsItsAclAndExtendedAttributes) {
  if (!Succeeds("command -v setfacl >/dev/null && command -v setfattr >/dev/null"))
    GTEST_SKIP() << "needs setfacl and setfattr (packages acl and attr)";
  if (!Succeeds("touch probe && setfacl -m u:nobody:r probe && setfattr -n user.q -v 1 probe"))
    GTEST_SKIP() << "the file system here takes no ACL or user attribute";
  const ShuffledLines data = MakeShuffledLines(3000, 1, "r");
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    WriteFile(File("in.txt"), data.input);
    WriteFile(File("out.txt"), "old\r\n");
    // On a 0600 file the group bits are the ACL's mask: without the ACL the
    // owning group would read what only nobody was given.
    const RunResult r = Shell(
        "chmod 600 out.txt && setfacl -m u:nobody:r out.txt && "
        "setfattr -n user.origin -v kept out.txt && { " +
        Attributes("out.txt") + "; } >before && $QUARN " + way.options +
        " in.txt out.txt >$OUT 2>$ERR && { " + Attributes("out.txt") + "; } >after");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string before = ReadFile(File("before"));
    EXPECT_NE(before.find("user:nobody:r--"), std::string::npos) << before;
    EXPECT_NE(before.find("user.origin=\"kept\""), std::string::npos) << before;
    EXPECT_EQ(ReadFile(File("after")), before);
    EXPECT_TRUE(ReadFile(File("out.txt")) == data.sorted);
    EXPECT_TRUE(JobFilesLeft().empty());
  }
}

TEST_F(Permissions, WhatCannotBeCarriedIsNamedAndTheOutputIsComplete) {
  if (!Root()) GTEST_SKIP() << "only root may set the attribute that nobody then cannot";
  if (!Succeeds("command -v setfacl >/dev/null && command -v setfattr >/dev/null"))
    GTEST_SKIP() << "needs setfacl and setfattr (packages acl and attr)";
  if (!ProgramForNobody()) GTEST_SKIP() << "the user nobody cannot run a copy of the program here";
  if (!Succeeds("touch probe && setfattr -n security.quarn -v 1 probe && setfacl -m u:1:r probe"))
    GTEST_SKIP() << "the file system here takes no security attribute or ACL";
  const ShuffledLines data = MakeShuffledLines(3000, 2, "r");
  // The job runs as nobody, who owns the directory and the output and may
  // read the attribute, but not set it.
  for (const Way& way : Ways()) {
    if (way.options.find("/T=") != std::string::npos) continue;
    SCOPED_TRACE(way.name);
    std::filesystem::remove_all(File("w"));
    std::filesystem::create_directory(File("w"));
    WriteFile(File("w/in.txt"), data.input);
    WriteFile(File("w/out.txt"), "old\r\n");
    const RunResult r = Shell(
        "cd w && chmod 640 out.txt && setfacl -m u:1:r out.txt && "
        "setfattr -n security.quarn -v 1 out.txt && chown -R 65534:65534 . && "
        "getfacl -c out.txt >../before && " +
        AsNobody("$QUARN " + way.options + " in.txt out.txt") + " >$OUT 2>$ERR" +
        "; echo $? >../status; getfacl -c out.txt >../after");
    EXPECT_EQ(ReadFile(File("status")), "1\n") << r.out;
    EXPECT_EQ(r.out, kBanner +
                         "Error: Cannot carry extended attribute security.quarn over to file "
                         "\"out.txt\": Operation not permitted; the output file out.txt is "
                         "complete\n");
    EXPECT_TRUE(ReadFile(File("w/out.txt")) == data.sorted);
    // What could be carried was.
    EXPECT_EQ(ReadFile(File("after")), ReadFile(File("before")));
    EXPECT_TRUE(JobFilesLeft().empty());
  }
}

TEST_F(Permissions, ANewOutputInASetgidDirectoryTakesItsGroup) {
  if (!Root()) GTEST_SKIP() << "only root may give the directory a group it is not in";
  const ShuffledLines data = MakeShuffledLines(3000, 3, "r");
  WriteFile(File("in.txt"), data.input);
  std::filesystem::create_directory(File("shared"));
  ASSERT_TRUE(Succeeds("chgrp 65534 shared && chmod 2775 shared"));
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove(File("shared/new.txt"));
    std::filesystem::remove(File("shared/touched.txt"));
    const RunResult r = Shell("umask 027 && touch shared/touched.txt && $QUARN " + way.options +
                              " in.txt shared/new.txt >$OUT && stat -c '%a %g' shared/touched.txt "
                              "shared/new.txt >$ERR");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, "640 65534\n640 65534\n");
    EXPECT_TRUE(ReadFile(File("shared/new.txt")) == data.sorted);
  }
  // A user outside the directory's group cannot give the merged file that
  // group in the temporary directory: it is copied into the directory.
  if (!ProgramForNobody()) GTEST_SKIP() << "the user nobody cannot run a copy of the program here";
  std::filesystem::create_directory(File("open"));
  std::filesystem::create_directory(File("tdir"));
  ASSERT_TRUE(Succeeds("chgrp 1 open && chmod 2777 open && chmod 777 tdir"));
  const RunResult r = Shell(
      AsNobody("umask 027 && touch open/touched.txt && $QUARN /Q /T=tdir in.txt open/new.txt") +
      " >$OUT && stat -c '%a %g' open/touched.txt open/new.txt >$ERR");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "640 1\n640 1\n");
  EXPECT_TRUE(ReadFile(File("open/new.txt")) == data.sorted);
  EXPECT_TRUE(JobFilesLeft().empty());
}

TEST_F(Permissions, ANewOutputTakesTheDefaultAclOfItsDirectory) {
  if (!Succeeds("command -v setfacl >/dev/null")) GTEST_SKIP() << "needs setfacl (package acl)";
  const ShuffledLines data = MakeShuffledLines(3000, 4, "r");
  WriteFile(File("in.txt"), data.input);
  std::filesystem::create_directory(File("private"));
  // New files there are for their owner and nobody; the umask does not
  // apply where a default ACL does.
  if (!Succeeds("setfacl -d -m u::rw,g::-,o::-,u:nobody:rw private"))
    GTEST_SKIP() << "the file system here takes no ACL";
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove(File("private/new.txt"));
    std::filesystem::remove(File("private/touched.txt"));
    const RunResult r =
        Shell("umask 022 && touch private/touched.txt && { " + Attributes("private/touched.txt") +
              "; } >touched && $QUARN " + way.options + " in.txt private/new.txt >$OUT && { " +
              Attributes("private/new.txt") + "; } >new");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string touched = ReadFile(File("touched"));
    EXPECT_EQ(touched.substr(0, 4), "660\n");
    EXPECT_EQ(ReadFile(File("new")), touched);
    EXPECT_TRUE(ReadFile(File("private/new.txt")) == data.sorted);
  }
}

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

TEST_F(Permissions, AKillLeavesNoFileOfTheJobsOwnBesideTheOutputOrInTheTemporaryDirectory) {
  std::string error;
  const std::unique_ptr<platform::File> probe =
      platform::DefaultEnv().Create(File("probe"), platform::CreateMode::kUniqueSibling, error);
  ASSERT_NE(probe, nullptr) << error;
  if (!probe->Name().empty())
    GTEST_SKIP() << "the file system here has no unnamed files: a kill may leave a named one";
  // Every record twice: the duplicates go to a FIFO that the script reads
  // once, so the job is in its final pass, its output begun, when the kill
  // comes.
  const ShuffledLines data = MakeShuffledLines(60000, 7, "r");
  WriteFile(File("in.txt"), data.input + data.input);
  WriteFile(File("out.txt"), "old\r\n");
  RunResult r = Shell(
      "mkfifo dups.fifo && exec 3<>dups.fifo && "
      "{ $QUARN /Q /D=dups.fifo in.txt out.txt >$OUT 2>$ERR & job=$!; "
      "head -c 1 <&3 >/dev/null; kill -KILL $job; wait $job 2>/dev/null; echo $? >status; }");
  EXPECT_EQ(ReadFile(File("status")), "137\n") << r.out;
  EXPECT_EQ(ReadFile(File("out.txt")), "old\r\n");
  // The merged file stays, as after any failure.
  EXPECT_EQ(JobFilesLeft(), std::vector<std::string>{"$Quarn.tmp"});

  // A stream is copied to the temporary directory first: killed while the
  // copy is under way, which the script knows once the job has taken more
  // than a pipe holds.
  std::filesystem::create_directory(File("tdir"));
  r = Shell(
      "mkfifo in.fifo && { $QUARN /Q /T=tdir in.fifo out.txt >$OUT 2>$ERR & job=$!; "
      "exec 4>in.fifo; cat in.txt >&4; kill -KILL $job; wait $job 2>/dev/null; echo $? >status; }");
  EXPECT_EQ(ReadFile(File("status")), "137\n") << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(File("tdir")));
  EXPECT_EQ(ReadFile(File("out.txt")), "old\r\n");
}

#endif

}  // namespace

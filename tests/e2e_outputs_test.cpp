// Outputs that are not an ordinary new file beside the input, through the
// built program: the file standard output already writes into, names the
// system cannot make, another user's file, and one file that two jobs
// write in place.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/e2e_support.h"

#ifdef __linux__

using namespace testing_support;

namespace {

// Count lines Tag + seven digits in a scrambled order, and the same lines
// sorted with CR LF line ends, as the program writes them.
struct Lines {
  std::string input;
  std::string sorted;
};

Lines NumberedLines(int count, const std::string& tag) {
  auto line = [&](long number) {
    const std::string digits = std::to_string(10000000 + number).substr(1);
    return tag + digits;
  };
  Lines lines;
  // 7919 is prime and no count here is a multiple of it: every number once.
  for (long i = 0; i < count; ++i) lines.input += line(i * 7919 % count) + "\n";
  for (long i = 0; i < count; ++i) lines.sorted += line(i) + "\r\n";
  return lines;
}

class Outputs : public InTestDirectory {};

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

TEST_F(Outputs, NamesThatCannotBeMadeAreRefusedBeforeReading) {
  WriteFile(File("in.txt"), NumberedLines(100, "n").input);
  const std::string tooLong = std::string(300, 'a') + ".txt";
  const std::string denied = std::strerror(EACCES);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"in.txt", tooLong},
       "Cannot create file \"" + tooLong + "\": " + SystemErrorText(SystemError::kNameTooLong)},
      {{"/D=" + tooLong, "in.txt", "out.txt"},
       "Cannot create file \"" + tooLong + "\": " + SystemErrorText(SystemError::kNameTooLong)},
      // A system file that takes no data, and a directory that takes no
      // new file whatever its permissions say (also to root).
      {{"/H=1", "in.txt", "/proc/version"}, "Cannot create file \"/proc/version\": " + denied},
      {{"in.txt", "/sys/kernel/notes"}, "Cannot create file \"/sys/kernel/notes\": " + denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    if (c.args.back().front() == '/' && !Exists(c.args.back())) continue;  // not on this system
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner + "Error: " + c.error + "\n");
    EXPECT_TRUE(JobFilesLeft().empty());
    EXPECT_FALSE(Exists(File("out.txt")));
  }
}

TEST_F(Outputs, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace) {
  if (!Root()) GTEST_SKIP() << "only root can hand a file to another user";
  if (const std::string why = Unreachable(); !why.empty()) GTEST_SKIP() << why;
  const Lines lines = NumberedLines(3000, "s");
  WriteFile(File("in.txt"), lines.input);
  // Root's file, which nobody may write in a directory where only owners
  // may remove or replace their files.
  const RunResult r = Shell(
      "mkdir -m 1777 shared && mkdir -m 777 tmp && printf 'OLD\\r\\n' >shared/out.txt && "
      "chmod 666 shared/out.txt && " +
      unprivileged->Command("\"$QUARN\" /Q /T=tmp/ in.txt shared/out.txt") +
      " >\"$OUT\" 2>&1 && stat -c '%u %a' shared/out.txt >\"$ERR\"");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(ReadFile(File("shared/out.txt")) == lines.sorted);
  EXPECT_EQ(r.err, "0 666\n");
  EXPECT_TRUE(JobFilesLeft().empty());
}

TEST_F(Outputs, TwoJobsWritingOneFileInPlaceTakeTurns) {
  const Lines a = NumberedLines(30000, "a");
  const Lines b = NumberedLines(30000, "b");
  WriteFile(File("a.txt"), a.input);
  WriteFile(File("b.txt"), b.input);
  // Job A reads a FIFO, which it opens once it holds the output: the
  // script's open of the FIFO for writing returns then. A holds the output
  // until the script writes A's input, which it does once it has read job
  // B's console, through a FIFO, up to B's line that it waits. A job that
  // hangs is ended after five minutes.
  if (const std::string why = Unreachable(); !why.empty()) GTEST_SKIP() << why;
  const std::string jobA =
      unprivileged->Command("exec timeout 300 \"$QUARN\" /T=t1/ a.fifo ro/out.txt");
  const std::string jobB =
      unprivileged->Command("exec timeout 300 \"$QUARN\" /T=t2/ b.txt ro/out.txt");
  Shell(
      "mkdir -m 777 ro t1 t2 && printf 'OLD\\r\\n' >ro/out.txt && chmod 666 ro/out.txt && "
      "chmod 555 ro && mkfifo -m 666 a.fifo b.console || exit 1\n"
      "{ " +
      jobA +
      " >a.log 2>&1; echo $? >a.status; } &\n"
      "exec 3>a.fifo\n"
      "{ " +
      jobB +
      " >b.console 2>&1; echo $? >b.status; } 3>&- &\n"
      "exec 4<b.console\n"
      "while IFS= read -r line <&4; do printf '%s\\n' \"$line\" >>b.log; "
      "case $line in *'Waiting for another'*) break ;; esac; done\n"
      "cat <&4 >>b.log 3>&- &\n"
      "timeout 300 cat a.txt >&3; exec 3>&-; wait; chmod 755 ro");
  EXPECT_EQ(ReadFile(File("a.status")), "0\n") << ReadFile(File("a.log"));
  EXPECT_EQ(ReadFile(File("b.status")), "0\n") << ReadFile(File("b.log"));
  const std::string waiting = "Waiting for another job writing the file ro/out.txt...\n";
  const std::string bLog = ReadFile(File("b.log"));
  EXPECT_NE(bLog.find(waiting), std::string::npos) << bLog;
  EXPECT_EQ(bLog.find(waiting), bLog.rfind(waiting)) << "said once";
  EXPECT_LT(bLog.find(waiting), bLog.find("Reading..."));
  // B went on once A was done: B's whole result, nothing of A's.
  EXPECT_TRUE(ReadFile(File("ro/out.txt")) == b.sorted);
  EXPECT_TRUE(JobFilesLeft().empty());
}

}  // namespace

#endif

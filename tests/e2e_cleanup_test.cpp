// What a stop signal leaves, through the built program: the job's
// temporary files go, except a merged file that holds the only complete
// copy of the records while a user's file is written in place, which stays
// and is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/e2e_fixture.h"
#include "tests/e2e_support.h"

#ifndef _WIN32

using namespace testing_support;

namespace {

// Count records "c" + seven digits, every third one twice, in a scrambled
// order; and all of them sorted with CR LF line ends, as the merged file
// holds them.
struct Records {
  std::string input;
  std::string merged;
};

Records RecordsWithDuplicates(int count) {
  auto line = [](long number) {
    std::string text = "c";
    return text += std::to_string(10000000 + number).substr(1);
  };
  Records records;
  for (long i = 0; i < count; ++i) {
    // 7919 is prime and no count here is a multiple of it: every number once.
    const long number = i * 7919 % count;
    records.input += line(number) + "\n";
    if (number % 3 == 0) records.input += line(number) + "\n";
  }
  for (long i = 0; i < count; ++i)
    records.merged += i % 3 == 0 ? line(i) + "\r\n" + line(i) + "\r\n" : line(i) + "\r\n";
  return records;
}

class Cleanup : public InTestDirectory {
 protected:
  std::vector<std::string> JobFilesIn(const std::string& directory) const {
    return JobFilesBelow(File(directory));
  }
  // The last line Text holds.
  static std::string LastLine(const std::string& text) {
    const std::size_t end = text.size() - (text.empty() || text.back() != '\n' ? 0 : 1);
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
  }
};

TEST_F(Cleanup, AStopSignalRemovesTheJobsTemporaryFiles) {
  WriteFile(File("in.txt"), RecordsWithDuplicates(200000).input);
  // Runs of about a MB each (/M=0). The output is a FIFO that nobody
  // reads, so that a job that got past its merge waits there, the merged
  // file complete, rather than ends.
  const struct {
    const char* name;
    std::string job;
    std::string seen;  // the line after which the signal is sent
  } cases[] = {
      {"in the merge", "\"$QUARN\" /M=0 /T=t/ in.txt out.fifo", "Merging files"},
      {"with the copy of a stream input", "cat in.txt | \"$QUARN\" /M=0 /T=t/ /dev/stdin out.fifo",
       "Reading..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(File("t"));
    std::filesystem::remove(File("out.fifo"));
    std::filesystem::remove(File("console.fifo"));
    std::filesystem::remove(File("job.log"));
    // The job's console comes through a FIFO, read a line at a time: the
    // signal follows the line seen, and the rest goes to the log.
    const RunResult r =
        Shell("mkdir t && mkfifo out.fifo console.fifo && { " + c.job +
              " >console.fifo 2>&1 & job=$!; exec 4<console.fifo; "
              "while IFS= read -r line <&4; do printf '%s\\n' \"$line\" >>job.log; "
              "case $line in *'" +
              c.seen +
              "'*) break ;; esac; done; kill -TERM $job; cat <&4 >>job.log; wait $job; "
              "echo $? >status; }");
    EXPECT_EQ(ReadFile(File("status")), "143\n");
    EXPECT_EQ(LastLine(ReadFile(File("job.log"))),
              "Error: Job stopped by SIGTERM; removed the job's temporary files in \"" +
                  platform::DefaultEnv().FullPath(File("t")) + "\"");
    EXPECT_TRUE(JobFilesIn("t").empty());
  }
}

TEST_F(Cleanup, AStopSignalDuringAnInPlaceWriteNamesWhereTheRecordsAre) {
  const Records records = RecordsWithDuplicates(60000);
  WriteFile(File("in.txt"), records.input);
  // The output in a directory that takes no new file is written in
  // place; the duplicates go to a FIFO there from which the script takes
  // one byte, so the signal comes once the last pass writes, and the job
  // stays there meanwhile. The job says which process it is before it
  // becomes the program.
  if (const std::string why = Unreachable(); !why.empty()) GTEST_SKIP() << why;
  const std::string job = unprivileged->Command(
      "echo $$ >run/job.pid; exec \"$QUARN\" /Q /T=tmp/ /D=ro/dups.fifo in.txt "
      "ro/out.txt");
  const RunResult r = Shell(
      "mkdir -m 777 ro tmp run && printf 'OLD\\r\\n' >ro/out.txt && chmod 666 ro/out.txt && "
      "mkfifo -m 666 ro/dups.fifo && chmod 555 ro && exec 3<>ro/dups.fifo && "
      "{ " +
      job + " >\"$OUT\" 2>&1 & head -c 1 <&3 >/dev/null; kill -TERM $(cat run/job.pid); " +
      "wait; chmod 755 ro; }");
  EXPECT_EQ(AfterBanner(r),
            "Error: Job stopped by SIGTERM; \"ro/out.txt\" is incomplete; the sorted records "
            "remain in \"tmp/$Quarn.tmp\"\n");
  EXPECT_EQ(JobFilesIn("tmp"), std::vector<std::string>{"$Quarn.tmp"});
  EXPECT_TRUE(ReadFile(File("tmp/$Quarn.tmp")) == records.merged);
  EXPECT_TRUE(JobFilesIn("ro").empty());
}

}  // namespace

#endif

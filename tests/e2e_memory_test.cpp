// A job short of memory, through the built program under an address-space
// limit: the message names the /M the user gave and advises only what can
// help, and a job that one processor can finish is finished on two.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/e2e_support.h"

// prlimit, taskset and a POSIX shell.
#ifndef _WIN32

using namespace testing_support;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_SHADOW_MEMORY 1
#endif
#endif

class OutOfMemory : public InTestDirectory {
 protected:
  void SetUp() override {
#ifdef QUARN_SHADOW_MEMORY
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit";
#endif
    if (Shell("command -v prlimit >/dev/null").exitCode != 0) GTEST_SKIP() << "no prlimit here";
  }
};

TEST_F(OutOfMemory, TheMessageNamesTheMAsGivenAndAdvisesWhatCanHelp) {
  WriteFile(File("in.txt"), "b\na\n");
  const std::string failure = "Unhandled exception (error): std::bad_alloc\r\n";
  struct Case {
    const char* limit;  // address space, in bytes
    const char* options;
    const char* hint;
  };
  const Case cases[] = {
      // 200 MB: enough for the default /M, not for 1 GB.
      {"200000000", "/M=2000000",
       "The memory of /M=2000000 is larger than the memory available; give a smaller /M"},
      // Too little even for the least a job takes: a smaller /M cannot help.
      {"20000000", "/M=1024",
       "The memory of /M=1024, the least a job takes, is larger than the memory available; "
       "make more memory available to the job"},
      {"20000000", "/M=0",
       "The memory of /M=0, the least a job takes, is larger than the memory available; make "
       "more memory available to the job"},
      // No /M: the default is what the user meets.
      {"40000000", "",
       "The memory of the default /M=65536 is larger than the memory available; give a "
       "smaller /M"},
  };
  for (const Case& c : cases) {
    const RunResult r = Shell(std::string("prlimit --as=") + c.limit + " \"$QUARN\" /Q " +
                              c.options + " in.txt out.txt >\"$OUT\" 2>\"$ERR\"");
    EXPECT_EQ(r.exitCode, 217) << c.options;
    EXPECT_EQ(AfterBanner(r), failure + c.hint + "\n") << c.options;
  }
  const RunResult r = Shell("prlimit --as=200000000 \"$QUARN\" /Q in.txt out.txt >\"$OUT\"");
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// Steps merged side by side, in two parts and written behind each want
// memory of their own; where it cannot be had, the job goes on with fewer
// helpers and writes what one processor would.
TEST_F(OutOfMemory, AJobThatOneProcessorFinishesIsFinishedOnAllOfThem) {
  std::mt19937 random(11);
  std::string input;
  std::vector<std::string> lines;
  for (int i = 0; i < 300000; ++i) {
    std::string line = std::to_string(10000000 + random() % 90000000);
    line.append(10 + random() % 60, 'x');
    lines.push_back(line);
    input += line + "\n";
  }
  WriteFile(File("in.txt"), input);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\r\n";

  // /M=0: runs of 1 MiB, so that a merge of several levels follows.
  for (const char* limit : {"60000000", "70000000", "90000000"}) {
    const RunResult one = Shell(std::string("prlimit --as=") + limit +
                                " taskset -c 0 \"$QUARN\" /Q /M=0 in.txt one.txt >\"$OUT\"");
    if (one.exitCode != 0) continue;  // too little even for one processor here
    const RunResult all = Shell(std::string("prlimit --as=") + limit +
                                " \"$QUARN\" /Q /M=0 in.txt all.txt >\"$OUT\"");
    EXPECT_EQ(all.exitCode, 0) << limit << "\n" << all.out;
    // Compared whole, not shown: the files are megabytes.
    EXPECT_TRUE(ReadFile(File("all.txt")) == sorted) << limit;
    EXPECT_TRUE(ReadFile(File("one.txt")) == sorted) << limit;
  }
}

}  // namespace

#endif

// One sort job with several runs, several merge steps, header lines and a
// duplicates file, run once for every file-system call that can fail,
// with that call failing: no failure may pass for success, and no failure
// may cost the user a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sortengine/file_sorter.h"
#include "tests/fatal_capture.h"
#include "tests/fault_env.h"
#include "tests/mem_env.h"
#include "tests/os_support.h"
#include "tests/test_support.h"

using namespace testing_support;

namespace {

struct JobResult {
  int exitCode = 0;  // as the program would end: 0, 1 (fatal error) or 217
  std::string message;
};

JobResult RunJob(platform::Env& env, const std::string& commandLine) {
  try {
    TQxFileSorter sorter(env);
    sorter.Sort(commandLine);
  } catch (const TFatalError& e) {
    return {1, e.Message()};
  } catch (const std::exception& e) {
    return {217, e.what()};
  }
  return {};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Where the job keeps its files: a directory on the disk, or one in memory,
// which spares the disk the table's hundreds of jobs and their flushes.
class JobPlace {
 public:
  virtual ~JobPlace() = default;
  virtual platform::Env& Env() = 0;
  virtual std::string Directory() const = 0;
  // Leaves the directory empty.
  virtual void Clear() = 0;
  virtual void Put(const std::string& name, const std::string& bytes) = 0;
  // The bytes of a file; empty when there is none.
  virtual std::string Read(const std::string& name) = 0;
  virtual bool Holds(const std::string& name, const std::string& bytes) = 0;
  virtual std::vector<std::string> Names() = 0;
  std::string File(const std::string& name) const {
    return Directory() + platform::PathSeparator() + name;
  }
};

class DiskPlace : public JobPlace {
 public:
  platform::Env& Env() override { return platform::DefaultEnv(); }
  std::string Directory() const override { return dir_.Path().string(); }
  void Clear() override {
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      std::filesystem::remove_all(e.path());
  }
  void Put(const std::string& name, const std::string& bytes) override { WriteFile(name, bytes); }
  std::string Read(const std::string& name) override { return ReadFile(name); }
  bool Holds(const std::string& name, const std::string& bytes) override {
    return ReadFile(name) == bytes;
  }
  std::vector<std::string> Names() override {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      names.push_back(e.path().filename().string());
    return names;
  }

 private:
  TempDir dir_;
};

class MemoryPlace : public JobPlace {
 public:
  MemoryPlace() { env_.MakeDirectory(Directory()); }
  platform::Env& Env() override { return env_; }
  std::string Directory() const override {
    const char separator = platform::PathSeparator();
    return separator + std::string("job") + separator + "files";
  }
  void Clear() override {
    for (const std::string& name : env_.List(Directory()))
      ASSERT_TRUE(env_.RemoveFile(File(name)).Ok()) << name;
  }
  void Put(const std::string& name, const std::string& bytes) override {
    env_.PutFile(name, bytes);
  }
  std::string Read(const std::string& name) override { return env_.FileContents(name); }
  bool Holds(const std::string& name, const std::string& bytes) override {
    return env_.FileHolds(name, bytes);
  }
  std::vector<std::string> Names() override { return env_.List(Directory()); }

 private:
  MemEnv env_;
};

class FailureTable : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepFreedMemory();
    // 200-byte records charge 210 bytes each against the 1 MB budget: five
    // runs, merged two at a time in four steps. Few records and long ones,
    // since the table runs the job over 300 times and its work goes by the
    // record. The key (bytes 1-2) has 676 values, so most records are
    // duplicates.
    std::mt19937 random(7);
    input_ = "H2 second header\r\nH1 first header\r\n";
    for (int i = 0; i < 20430; ++i) {
      std::string record(200, 'a');
      for (char& c : record) c = static_cast<char>('a' + random() % 26);
      sortedRecords_.push_back(record);
      input_ += record + "\n";
    }
    std::sort(sortedRecords_.begin(), sortedRecords_.end());
  }

  void ResetFiles(JobPlace& place) {
    place.Clear();
    place.Put(place.File("in.txt"), input_);
    place.Put(place.File("out.txt"), kOldOutput);
    place.Put(place.File("dups.txt"), kOldDuplicates);
  }

  static std::string CommandLine(JobPlace& place, const std::string& output) {
    return "/H=2\t/S=1,2\t/D=" + place.File("dups.txt") + "\t/M=0\t/W=2\t/T=" + place.Directory() +
           "\t" + place.File("in.txt") + "\t" + output;
  }

  // The records of Name sorted by key with all of the input's records, or
  // a failure saying why not.
  ::testing::AssertionResult HoldsAllRecordsSorted(JobPlace& place, const std::string& name) const {
    std::vector<std::string> lines = Lines(place.Read(name));
    if (!std::is_sorted(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
          return a.substr(0, 2) < b.substr(0, 2);
        }))
      return ::testing::AssertionFailure() << name << " is not in key order";
    std::sort(lines.begin(), lines.end());
    if (lines != sortedRecords_) return ::testing::AssertionFailure() << name << " lacks records";
    return ::testing::AssertionSuccess();
  }

  struct Clean {
    FaultEnv env;
    std::string output;
    std::string duplicates;
    explicit Clean(platform::Env& real) : env(real) {}
  };

  // The job without a failure, whose result every failed job is held to.
  void RunClean(JobPlace& place, bool inputIsOutput, Clean& clean) {
    ResetFiles(place);
    const std::string output = place.File(inputIsOutput ? "in.txt" : "out.txt");
    JobResult ok = RunJob(clean.env, CommandLine(place, output));
    ASSERT_EQ(ok.exitCode, 0) << ok.message;
    clean.output = place.Read(output);
    clean.duplicates = place.Read(place.File("dups.txt"));
    ASSERT_EQ(Lines(clean.output).size(), 2 + 676u);
    ASSERT_GE(clean.env.Count(FaultOp::kCreate), 5 + 4 + 2) << "five runs, four merge steps";
  }

  // Runs the job with the n-th call of `op` failing and checks what the
  // failure leaves behind; counts the job in `failures` when it failed.
  void RunCase(JobPlace& place, bool inputIsOutput, const Clean& clean, FaultOp op, std::int64_t n,
               int& failures) {
    const std::string error =
        op == FaultOp::kWrite ? "No space left on device" : "Input/output error";
    const std::string in = place.File("in.txt");
    const std::string output = inputIsOutput ? in : place.File("out.txt");
    const std::string dups = place.File("dups.txt");
    ResetFiles(place);
    FaultEnv env(place.Env());
    env.FailAt(op, n, error);
    const JobResult r = RunJob(env, CommandLine(place, output));
    ASSERT_TRUE(env.Fired());
    if (r.exitCode == 0) {
      // Tolerated only where nothing was at stake: the result is whole.
      EXPECT_TRUE(place.Holds(output, clean.output));
      EXPECT_TRUE(place.Holds(dups, clean.duplicates));
      return;
    }
    ++failures;
    EXPECT_NE(r.message.find(error), std::string::npos) << r.message;
    // Each of the user's files is as it was or complete, never partial.
    const bool newDuplicates = place.Holds(dups, clean.duplicates);
    EXPECT_TRUE(newDuplicates || place.Holds(dups, kOldDuplicates)) << r.message;
    if (r.message.find(" is complete; delete ") != std::string::npos) {
      // Only the merged file could not be deleted afterwards.
      EXPECT_TRUE(place.Holds(output, clean.output)) << r.message;
      EXPECT_TRUE(newDuplicates) << r.message;
      if (!inputIsOutput) {
        EXPECT_TRUE(place.Holds(in, input_)) << r.message;
      }
      return;
    }
    EXPECT_TRUE(place.Holds(in, input_)) << "input changed: " << r.message;
    if (!inputIsOutput) {
      EXPECT_EQ(place.Read(output), kOldOutput) << r.message;
    }
    const std::string kept = "the sorted records remain in \"";
    const std::size_t at = r.message.find(kept);
    if (at != std::string::npos) {
      const std::string name =
          r.message.substr(at + kept.size(), r.message.size() - at - kept.size() - 1);
      EXPECT_TRUE(HoldsAllRecordsSorted(place, name)) << r.message;
    }
    for (const std::string& name : place.Names())
      EXPECT_EQ(name.rfind(".quarn-", 0), std::string::npos)
          << "a partial output was left: " << r.message;
  }

  // Runs the job with every call of every kind failing in turn, in memory;
  // the first failure of each kind, and the job without one, also on the
  // disk, where the same calls must meet the same checks.
  void RunTable(bool inputIsOutput) {
    DiskPlace disk;
    MemoryPlace memory;
    Clean onDisk(disk.Env());
    Clean inMemory(memory.Env());
    ASSERT_NO_FATAL_FAILURE(RunClean(disk, inputIsOutput, onDisk));
    ASSERT_NO_FATAL_FAILURE(RunClean(memory, inputIsOutput, inMemory));
    EXPECT_TRUE(inMemory.output == onDisk.output);
    EXPECT_TRUE(inMemory.duplicates == onDisk.duplicates);
    const FaultEnv& calls = inMemory.env;

    int failures = 0;
    for (int o = 0; o < static_cast<int>(FaultOp::kCount); ++o) {
      const FaultOp op = static_cast<FaultOp>(o);
#ifdef __linux__
      // The stand-in leads the job through the calls the disk does.
      EXPECT_EQ(calls.Count(op), onDisk.env.Count(op)) << FaultOpName(op);
#endif
      // Reads fail after a byte count, taken at 80 points spread over all
      // the bytes read (a step not a multiple of the buffer size).
      const std::int64_t step = op == FaultOp::kRead ? calls.Count(op) / 80 + 1 : 1;
      const std::int64_t first = op == FaultOp::kRead ? 0 : 1;
      for (std::int64_t n = first; n <= calls.Count(op); n += step) {
        SCOPED_TRACE(std::string(FaultOpName(op)) + " #" + std::to_string(n));
        if (n == first) {
          SCOPED_TRACE("on the disk");
          int ignored = 0;
          ASSERT_NO_FATAL_FAILURE(RunCase(disk, inputIsOutput, onDisk, op, n, ignored));
        }
        ASSERT_NO_FATAL_FAILURE(RunCase(memory, inputIsOutput, inMemory, op, n, failures));
      }
    }
    EXPECT_GT(failures, 100);
  }

  static constexpr const char* kOldOutput = "the output before the job\r\n";
  static constexpr const char* kOldDuplicates = "the duplicates before the job\r\n";
  std::string input_;
  // The input's records in byte order.
  std::vector<std::string> sortedRecords_;
};

TEST_F(FailureTable, EveryFailureLeavesTheInputAndTheOldOutput) { RunTable(false); }

TEST_F(FailureTable, EveryFailureLeavesAnInputThatIsAlsoTheOutput) { RunTable(true); }

}  // namespace

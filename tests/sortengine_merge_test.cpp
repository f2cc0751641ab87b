// The merge: its queue of runs, equal keys, failures as false results,
// steps side by side and in two parts, and one processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/worker.h"
#include "sortengine/file_merge.h"
#include "sortengine/file_sorter.h"
#include "sortengine/replacement.h"
#include "sortengine/run_presort.h"
#include "sortengine/run_sort.h"
#include "sortengine/run_store.h"
#include "sortengine/sort_keys.h"
#include "tests/fault_env.h"
#include "tests/os_support.h"
#include "tests/sort_model.h"
#include "tests/test_support.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    merge.NameRunsWith([this](std::int64_t number) {
      return dir.Path().string() + "/$Quarn" + std::to_string(number) + ".tmp";
    });
    merge.OnCallBackStr = [this](const char* line) { lines.emplace_back(line); };
  }
  void WriteRun(int number, const std::string& bytes) {
    WriteFile(merge.RunFileName(number), bytes);
  }

  TempDir dir;
  TQxFileMerge merge;
  std::vector<std::string> lines;
  TSortSpecs noKeys;
  TKeyBuilder noKeyBuilder{noKeys, TCsvDialect()};
};

TEST_F(MergeTest, RunQueueTable) {
  struct Case {
    int runs;
    int ways;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {1, 5, {}},
      {2, 5, {"Merging files 0 - 1 into 2"}},
      {4,
       2,
       {"Merging files 0 - 1 into 4", "Merging files 2 - 3 into 5", "Merging files 4 - 5 into 6"}},
      {6, 5, {"Merging files 0 - 4 into 6", "Merging files 5 - 6 into 7"}},
      {7,
       3,
       {"Merging files 0 - 2 into 7", "Merging files 3 - 5 into 8", "Merging files 6 - 8 into 9"}},
      {12,
       5,
       {"Merging files 0 - 4 into 12", "Merging files 5 - 9 into 13",
        "Merging files 10 - 13 into 14"}},
      {3, 9, {"Merging files 0 - 2 into 3"}},                                // more than 5 ways: 5
      {3, 1, {"Merging files 0 - 1 into 3", "Merging files 2 - 3 into 4"}},  // fewer than 2: 2
  };
  // One step at a time, and steps side by side where their inputs exist.
  for (int threads : {1, 3})
    for (const Case& c : cases) {
      const platform::TThreadBudget budget(threads);
      merge.SetThreads(budget);
      lines.clear();
      std::string expected;
      for (int r = 0; r < c.runs; ++r) {
        const std::string record = std::to_string(100 + r) + "r";
        WriteRun(r, record + "\r\n");
        expected += record + "\r\n";
      }
      const std::string final = dir.File("$Quarn.tmp");
      ASSERT_TRUE(merge.Merge(final, c.ways, 0, c.runs - 1, noKeyBuilder)) << c.runs << " runs";
      EXPECT_EQ(lines, c.steps) << c.runs << " runs, " << c.ways << " ways, " << threads
                                << " threads";
      EXPECT_EQ(ReadFile(final), expected);
      // Every run file is gone; only the final file is left.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
      std::filesystem::remove(final);
    }
}

TEST_F(MergeTest, EqualKeysComeFromTheLowerRunAndEmptyRunsVanish) {
  TSortSpecs firstByte = {TSortFieldSpec{"", -1, 1, 1, true, false, false, false}};
  TKeyBuilder firstByteBuilder(firstByte, TCsvDialect());
  WriteRun(0, "a0\r\nb0\r\n");
  WriteRun(1, "");
  WriteRun(2, "a2\r\nb2\r\nc2\r\n");
  ASSERT_TRUE(merge.Merge(dir.File("$Quarn.tmp"), 5, 0, 2, firstByteBuilder));
  EXPECT_EQ(ReadFile(dir.File("$Quarn.tmp")), "a0\r\na2\r\nb0\r\nb2\r\nc2\r\n");
  EXPECT_FALSE(Exists(merge.RunFileName(1)));
}

TEST_F(MergeTest, FailuresAreFalseResults) {
  // A leftover final file: the rename fails and the merged records stay
  // under the last run number.
  WriteRun(0, "b\r\n");
  WriteRun(1, "a\r\n");
  WriteFile(dir.File("$Quarn.tmp"), "old\r\n");
  EXPECT_FALSE(merge.Merge(dir.File("$Quarn.tmp"), 5, 0, 1, noKeyBuilder));
  EXPECT_EQ(ReadFile(dir.File("$Quarn.tmp")), "old\r\n");
  EXPECT_EQ(ReadFile(merge.RunFileName(2)), "a\r\nb\r\n");

  // A missing input: the step fails before its output exists.
  std::filesystem::remove(dir.File("$Quarn.tmp"));
  WriteRun(3, "x\r\n");
  EXPECT_FALSE(merge.Merge(dir.File("$Quarn.tmp"), 5, 3, 4, noKeyBuilder));
  EXPECT_FALSE(Exists(merge.RunFileName(5)));
  EXPECT_TRUE(Exists(merge.RunFileName(3)));
}

TEST_F(MergeTest, AFailedStepSpeaksForTheMergeAlsoWhenStepsRunSideBySide) {
  // Steps 0-1 -> 4 and 2-3 -> 5 could run at once; run 3 is missing.
  const platform::TThreadBudget two(2);
  merge.SetThreads(two);
  for (int r = 0; r < 3; ++r) WriteRun(r, std::to_string(r) + "\r\n");
  EXPECT_FALSE(merge.Merge(dir.File("$Quarn.tmp"), 2, 0, 3, noKeyBuilder));
  EXPECT_NE(merge.LastError().find(merge.RunFileName(3)), std::string::npos) << merge.LastError();
  EXPECT_EQ(ReadFile(merge.RunFileName(4)), "0\r\n1\r\n");
  EXPECT_EQ(ReadFile(merge.RunFileName(2)), "2\r\n");
  EXPECT_FALSE(Exists(merge.RunFileName(5)));
  EXPECT_FALSE(Exists(merge.RunFileName(6)));
}

// A step merged in two parts at once writes the very file one thread
// writes, also where the split key has equal keys in several runs, where
// records are long enough to hide the middle of a run, and where a run is
// empty or every key is the same (no split).
TEST_F(MergeTest, StepsMergedInTwoPartsWriteWhatOneThreadWrites) {
  TSortSpecs firstByte = {TSortFieldSpec{"", -1, 1, 1, true, false, false, false}};
  TKeyBuilder firstByteBuilder(firstByte, TCsvDialect());
  struct Case {
    const char* name;
    TKeyBuilder* keys;
    int letters;    // the first byte is one of this many letters
    int longEvery;  // every n-th record is 20,000 bytes or more (0: none)
    bool emptyRun;  // run 1 holds no record
    bool splits;    // at least one step is cut in two
  };
  const Case cases[] = {
      {"whole records", &noKeyBuilder, 26, 0, false, true},
      {"ties on the first byte", &firstByteBuilder, 3, 0, true, true},
      {"long records", &firstByteBuilder, 5, 7, false, true},
      {"one key for all", &firstByteBuilder, 1, 0, false, false},
  };
  std::mt19937 rng(4242);
  for (const Case& c : cases) {
    std::vector<std::string> runs;
    for (int r = 0; r < 7; ++r) {
      std::vector<std::string> records;
      const int count = c.emptyRun && r == 1 ? 0 : 200 + static_cast<int>(rng() % 300);
      for (int i = 0; i < count; ++i) {
        std::string record(1, static_cast<char>('a' + rng() % c.letters));
        const bool isLong = c.longEvery != 0 && i % c.longEvery == 0;
        record += std::to_string(r) + ":" + std::to_string(i) + ":";
        record.append(isLong ? 20000 + rng() % 12000 : rng() % 60, 'x');
        records.push_back(record);
      }
      std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
        return c.keys->Extract(a) < c.keys->Extract(b);
      });
      std::string bytes;
      for (const auto& record : records) bytes += record + "\r\n";
      runs.push_back(bytes);
    }
    for (int ways : {5, 3}) {
      std::string expected;
      for (int threads : {1, 2}) {
        testing_support::FaultEnv env;
        TQxFileMerge split(env);
        split.NameRunsWith([this](std::int64_t number) { return merge.RunFileName(number); });
        const platform::TThreadBudget budget(threads);
        split.SetThreads(budget);
        split.SetSplitFrom(0);
        for (int r = 0; r < 7; ++r) WriteRun(r, runs[static_cast<std::size_t>(r)]);
        const std::string final = dir.File("$Quarn.tmp");
        ASSERT_TRUE(split.Merge(final, ways, 0, 6, *c.keys)) << c.name << ": " << split.LastError();
        const std::string merged = ReadFile(final);
        std::filesystem::remove(final);
        if (threads == 1) {
          expected = merged;
          continue;
        }
        EXPECT_TRUE(merged == expected) << c.name << ", " << ways << " ways: not the same file";
        // One output is created per step; a step cut in two opens it twice.
        const std::int64_t steps = ways == 5 ? 2 : 3;
        EXPECT_EQ(env.Count(testing_support::FaultOp::kCreate) > steps, c.splits)
            << c.name << ", " << ways << " ways";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0);
      }
    }
  }
}

// With one processor the merge starts no thread: no step beside another,
// no step in two parts, no writing behind.
TEST_F(MergeTest, OneProcessorMergesOnTheCallingThreadAlone) {
  auto writeRuns = [&] {
    for (int r = 0; r < 7; ++r) {
      std::string bytes;
      for (int i = 0; i < 3000; ++i) bytes += std::to_string(100000 + i * 7 + r) + "\r\n";
      WriteRun(r, bytes);
    }
  };
  const std::string final = dir.File("$Quarn.tmp");
  std::string merged[2];
  std::int64_t started[2];
  for (int threads : {1, 2}) {
    writeRuns();
    const platform::TThreadBudget budget(threads);
    merge.SetThreads(budget);
    merge.SetSplitFrom(0);
    const std::int64_t before = platform::TWorker::ThreadsStarted();
    ASSERT_TRUE(merge.Merge(final, 3, 0, 6, noKeyBuilder)) << merge.LastError();
    started[threads - 1] = platform::TWorker::ThreadsStarted() - before;
    merged[threads - 1] = ReadFile(final);
    std::filesystem::remove(final);
  }
  EXPECT_EQ(started[0], 0);
  EXPECT_GT(started[1], 0);  // where two processors do use threads
  EXPECT_TRUE(merged[0] == merged[1]);
  EXPECT_EQ(merged[0].size(), 7u * 3000u * 8u);
}

TEST_F(MergeTest, FixedLengthRunsEndingInByte26SurviveTheMerge) {
  merge.SetRecLen(3);
  WriteRun(0, std::string("bb\x1a", 3));
  WriteRun(1, std::string("aa\x1a", 3));
  ASSERT_TRUE(merge.Merge(dir.File("$Quarn.tmp"), 5, 0, 1, noKeyBuilder));
  EXPECT_EQ(ReadFile(dir.File("$Quarn.tmp")), std::string("aa\x1a"
                                                          "bb\x1a",
                                                          6));
}

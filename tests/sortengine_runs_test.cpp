// The in-memory sort, the merge queue, the temporary-file slots and the
// small helpers of the sort job.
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
using testing_support::ModelQuickSort;
using testing_support::ReadFile;
using testing_support::SystemError;
using testing_support::SystemErrorText;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

std::vector<std::string> SortedRecords(const std::vector<std::string>& records,
                                       const std::vector<std::string>& keys, int threads = 1,
                                       std::int64_t threshold = kParallelSortThreshold) {
  TRecordKeyList list;
  for (size_t i = 0; i < records.size(); ++i) list.Add(records[i], keys[i]);
  QuickSort(list.GetEntries().data(), 0, static_cast<std::int64_t>(list.Count()) - 1,
            platform::TThreadBudget(threads), threshold);
  std::vector<std::string> out;
  for (const TRunEntry& e : list.GetEntries()) out.emplace_back(e.RecordView());
  return out;
}

}  // namespace

TEST(QuickSort, EqualKeysFollowThePartitionScheme) {
  // Keys B, A, A: the first exchange swaps entries 0 and 2, so record 3
  // comes first.
  EXPECT_EQ(SortedRecords({"1", "2", "3"}, {"B", "A", "A"}),
            (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(SortedRecords({}, {}), std::vector<std::string>{});
  EXPECT_EQ(SortedRecords({"x"}, {"k"}), std::vector<std::string>{"x"});
  // A proper prefix sorts first; bytes compare unsigned; prefixes longer
  // than the cached eight bytes still decide.
  EXPECT_EQ(SortedRecords({"a", "b", "c", "d", "e"},
                          {"AB", "A", std::string("\xff"), "abcdefghZ", "abcdefghA"}),
            (std::vector<std::string>{"b", "a", "e", "d", "c"}));
}

TEST(QuickSort, MatchesTheModelOnRandomKeysWithManyTies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 240; ++round) {
    // The last rounds are long enough for partitions taken block by block.
    const int n = static_cast<int>(round < 200 ? rng() % 300 : 1000 + rng() % 4000);
    const int alphabet = 1 + static_cast<int>(rng() % 4);
    std::vector<std::string> records, keys;
    for (int i = 0; i < n; ++i) {
      std::string key;
      const int len = static_cast<int>(rng() % 11);  // around the eight cached bytes
      for (int k = 0; k < len; ++k) key += static_cast<char>('\xfd' + rng() % alphabet);
      keys.push_back(key);
      records.push_back(std::to_string(i));
    }
    std::vector<std::string> expected = records, modelKeys = keys;
    ModelQuickSort(expected, modelKeys, 0, n - 1);
    ASSERT_EQ(SortedRecords(records, keys), expected) << "round " << round;
    // Parts handed to other threads from 8 entries on: the same order.
    ASSERT_EQ(SortedRecords(records, keys, 1 + round % 4, 8), expected) << "round " << round;
  }
}

TEST(QuickSort, SortedAndReversedInputsOfEqualKeys) {
  // Long runs of equal keys and presorted input: the order must still
  // match the model (and the recursion must stay shallow).
  for (int variant = 0; variant < 3; ++variant) {
    std::vector<std::string> records, keys;
    for (int i = 0; i < 20000; ++i) {
      records.push_back(std::to_string(i));
      keys.push_back(variant == 0 ? "same"
                                  : std::to_string(variant == 1 ? 100000 + i : 200000 - i));
    }
    std::vector<std::string> expected = records, modelKeys = keys;
    ModelQuickSort(expected, modelKeys, 0, static_cast<long>(records.size()) - 1);
    EXPECT_EQ(SortedRecords(records, keys), expected) << "variant " << variant;
    EXPECT_EQ(SortedRecords(records, keys, 2, 1000), expected) << "variant " << variant;
  }
}

// Parts handed to the helper while the index fills, the index moved to a
// larger place in between (after the helper is done), the last part sorted
// here: merged, they give the sorted order; and put back in read order
// they give the records as added.
TEST(QuickSort, PartsSortedOnAHelperWhileTheIndexGrows) {
  std::mt19937 rng(99);
  TRecordKeyList list;
  list.Reserve(100);
  auto presort = TRunPresort::Start();
  ASSERT_NE(presort, nullptr);
  std::vector<std::string> added;
  std::vector<std::size_t> starts;
  std::size_t handed = 0;
  bool moved = false;
  for (int i = 0; i < 5000; ++i) {
    if (list.Full()) {
      presort->Wait();
      moved = true;
    }
    std::string record = std::to_string(rng() % 100000000) + "/" + std::to_string(i);
    list.AddSelfKeyed(record);
    added.push_back(record);
    if (list.Count() % 700 == 0) {
      starts.push_back(handed);
      presort->Hand(list.GetEntries().data(), handed, list.Count());
      handed = list.Count();
    }
  }
  presort->Wait();
  starts.push_back(handed);
  QuickSort(list.GetEntries().data(), static_cast<std::int64_t>(handed),
            static_cast<std::int64_t>(list.Count()) - 1);
  EXPECT_TRUE(moved);

  std::vector<std::string> merged;
  MergeParts(list.GetEntries().data(), starts, list.Count(), [&](const TRunEntry& e) {
    merged.emplace_back(e.RecordView());
    return true;
  });
  std::vector<std::string> sorted = added;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(merged == sorted);

  list.RestoreReadOrder();
  std::vector<std::string> restored;
  for (const TRunEntry& e : list.GetEntries()) restored.emplace_back(e.RecordView());
  EXPECT_TRUE(restored == added);
}

// The sort of a part may leave equal keys in any order, but every key
// shape must come out in key order, with every record once: keys that
// differ in their first bits only, keys whose prefixes tie (their further
// bytes decide), keys that are prefixes of one another, and many equal keys.
TEST(QuickSort, PartsSortedBySpreadingComeOutInKeyOrder) {
  std::mt19937 rng(2024);
  auto randomBytes = [&](std::size_t n) {
    std::string k(n, '\0');
    for (char& c : k) c = static_cast<char>(rng() % 256);
    return k;
  };
  struct Shape {
    const char* name;
    std::function<std::string()> key;
  };
  const Shape shapes[] = {
      {"random bytes", [&] { return randomBytes(1 + rng() % 12); }},
      {"ties in the first nine bytes",
       [&] { return std::string(9, 'q') + randomBytes(rng() % 4); }},
      {"prefixes of one another", [&] { return std::string(rng() % 13, 'a'); }},
      {"few distinct keys", [&] { return std::string(1, "xyz"[rng() % 3]) + "0000000000"; }},
      {"letters", [&] { return std::string(1, static_cast<char>('A' + rng() % 58)) + "ab"; }},
  };
  for (const Shape& shape : shapes) {
    for (std::size_t count : {0, 1, 24, 25, 3000, 20000}) {
      for (int threads : {1, 2}) {
        TRecordKeyList list;
        std::vector<std::pair<std::string, std::string>> added;
        for (std::size_t i = 0; i < count; ++i) {
          std::string record = std::to_string(i);
          added.emplace_back(shape.key(), record);
          list.Add(added.back().second, added.back().first);
        }
        SortPart(list.GetEntries().data(), list.Count(), platform::TThreadBudget(threads));
        std::vector<std::pair<std::string, std::string>> sorted;
        for (const TRunEntry& e : list.GetEntries())
          sorted.emplace_back(std::string(e.KeyView()), std::string(e.RecordView()));
        const std::string what = std::string(shape.name) + ", " + std::to_string(count) +
                                 " entries, " + std::to_string(threads) + " thread(s)";
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
          return a.first < b.first;
        })) << what;
        std::sort(sorted.begin(), sorted.end());
        std::sort(added.begin(), added.end());
        EXPECT_TRUE(sorted == added) << what;
      }
    }
  }
}

TEST(RunStore, ReadOrderComesBackAcrossManyBlocks) {
  // About 15 MiB of records: several blocks, which the allocator may place
  // in any address order.
  std::mt19937 rng(7);
  TRecordKeyList list;
  std::vector<std::string> added;
  for (int i = 0; i < 3000; ++i) {
    std::string record(1000 + rng() % 9000, static_cast<char>('a' + rng() % 26));
    record += std::to_string(i);
    list.Add(record, std::to_string(rng() % 1000));
    added.push_back(record);
  }
  QuickSort(list.GetEntries().data(), 0, static_cast<std::int64_t>(list.Count()) - 1);
  list.RestoreReadOrder();
  std::vector<std::string> restored;
  for (const TRunEntry& e : list.GetEntries()) restored.emplace_back(e.RecordView());
  EXPECT_TRUE(restored == added);
}

TEST(RunStore, BlocksMadeReadyAheadHoldTheRecordsAsOthersDo) {
  // Blocks made on a helper up to a budget (none, part of the run, more
  // than it), the rest as they are taken; a record larger than a block; a
  // second run in the blocks of the first.
  const std::size_t budgets[] = {0, 6u << 20, 64u << 20};
  for (const std::size_t budget : budgets) {
    TRecordKeyList list;
    if (budget > 0) list.PrepareAhead(budget);
    for (int run = 0; run < 2; ++run) {
      std::mt19937 rng(11 + run);
      std::vector<std::string> added;
      for (int i = 0; i < 2500; ++i) {
        const std::size_t length = i == 1200 ? TRunMemory::kBlockSize + 1 : 1000 + rng() % 9000;
        std::string record(length, static_cast<char>('a' + rng() % 26));
        record += std::to_string(i);
        list.Add(record, std::to_string(rng() % 1000));
        added.push_back(record);
      }
      std::vector<std::string> stored;
      for (const TRunEntry& e : list.GetEntries()) stored.emplace_back(e.RecordView());
      EXPECT_TRUE(stored == added) << "budget " << budget << ", run " << run;
      list.Clear();
    }
    list.Release();
    EXPECT_EQ(list.Count(), 0u) << "budget " << budget;
  }
}

TEST(RunStore, RecordsAndKeysOfEveryLengthComeBackWhole) {
  // Around the limits of the short length fields, and keys that are equal
  // in their first eight bytes.
  const std::size_t recordLengths[] = {0, 1, 0x7FFE, 0x7FFF, 0x8000, 40000};
  const std::size_t keyLengths[] = {0, 7, 8, 9, 0xFFFE, 0xFFFF, 70000};
  TRecordKeyList list;
  std::vector<std::pair<std::string, std::string>> added;
  int n = 0;
  for (std::size_t r : recordLengths) {
    for (std::size_t k : keyLengths) {
      std::string record(r, static_cast<char>('a' + n % 26));
      std::string key(k, 'k');
      if (k > 8) key[k - 1] = static_cast<char>('0' + n % 10);
      list.Add(record, key);
      added.emplace_back(record, key);
      ++n;
    }
    std::string self(r, 's');
    list.AddSelfKeyed(self);
    added.emplace_back(self, self);
  }
  ASSERT_EQ(list.Count(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    const TRunEntry& e = list.GetEntries()[i];
    EXPECT_TRUE(e.RecordView() == added[i].first) << i;
    EXPECT_TRUE(e.KeyView() == added[i].second) << i;
    for (std::size_t j = 0; j < added.size(); ++j) {
      const int expected = CompareKeys(added[i].second, added[j].second);
      const int got = CompareEntries(e, list.GetEntries()[j]);
      EXPECT_EQ((got > 0) - (got < 0), (expected > 0) - (expected < 0)) << i << " vs " << j;
    }
  }
}

TEST(RunStore, EntriesOrderKeysThatDifferAroundTheEighthByte) {
  // Keys of 6 to 11 bytes that share their first six and differ in the
  // seventh to tenth, with the bytes just below and above the length values
  // a prefix may carry: the prefix, the next two key bytes and the bytes
  // behind them must give the order of the keys.
  using Bytes = std::vector<unsigned char>;
  const Bytes sevenths = {0, 'z'};
  const Bytes eighths = {0, 1, 7, 8, 9, 'z', 0xFF};
  const Bytes ninths = {0, 9};
  const Bytes tenths = {0, 'z'};
  std::vector<std::string> keys;
  for (std::size_t length = 6; length <= 11; ++length)
    for (unsigned char seventh : sevenths)
      for (unsigned char eighth : eighths)
        for (unsigned char ninth : ninths)
          for (unsigned char tenth : tenths) {
            std::string key = "common";
            for (unsigned char b : {seventh, eighth, ninth, tenth, static_cast<unsigned char>(8)})
              key.push_back(static_cast<char>(b));
            key.resize(length);
            keys.push_back(key);
          }
  TRecordKeyList list;
  for (const std::string& key : keys) list.Add("r", key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const int expected = CompareKeys(keys[i], keys[j]);
      const int got = CompareEntries(list.GetEntries()[i], list.GetEntries()[j]);
      ASSERT_EQ((got > 0) - (got < 0), (expected > 0) - (expected < 0)) << i << " vs " << j;
    }
  }
}

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    merge.TempPath = dir.Path().string() + "/";
    merge.TempPrefix = "$Quarn";
    merge.TempExt = ".tmp";
    merge.OnCallBackStr = [this](const char* line) { lines.emplace_back(line); };
  }
  void WriteRun(int number, const std::string& bytes) {
    WriteFile(merge.TempFileName(number), bytes);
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
  EXPECT_FALSE(Exists(merge.TempFileName(1)));
}

TEST_F(MergeTest, FailuresAreFalseResults) {
  // A leftover final file: the rename fails and the merged records stay
  // under the last run number.
  WriteRun(0, "b\r\n");
  WriteRun(1, "a\r\n");
  WriteFile(dir.File("$Quarn.tmp"), "old\r\n");
  EXPECT_FALSE(merge.Merge(dir.File("$Quarn.tmp"), 5, 0, 1, noKeyBuilder));
  EXPECT_EQ(ReadFile(dir.File("$Quarn.tmp")), "old\r\n");
  EXPECT_EQ(ReadFile(merge.TempFileName(2)), "a\r\nb\r\n");

  // A missing input: the step fails before its output exists.
  std::filesystem::remove(dir.File("$Quarn.tmp"));
  WriteRun(3, "x\r\n");
  EXPECT_FALSE(merge.Merge(dir.File("$Quarn.tmp"), 5, 3, 4, noKeyBuilder));
  EXPECT_FALSE(Exists(merge.TempFileName(5)));
  EXPECT_TRUE(Exists(merge.TempFileName(3)));
}

TEST_F(MergeTest, AFailedStepSpeaksForTheMergeAlsoWhenStepsRunSideBySide) {
  // Steps 0-1 -> 4 and 2-3 -> 5 could run at once; run 3 is missing.
  const platform::TThreadBudget two(2);
  merge.SetThreads(two);
  for (int r = 0; r < 3; ++r) WriteRun(r, std::to_string(r) + "\r\n");
  EXPECT_FALSE(merge.Merge(dir.File("$Quarn.tmp"), 2, 0, 3, noKeyBuilder));
  EXPECT_NE(merge.LastError().find(merge.TempFileName(3)), std::string::npos) << merge.LastError();
  EXPECT_EQ(ReadFile(merge.TempFileName(4)), "0\r\n1\r\n");
  EXPECT_EQ(ReadFile(merge.TempFileName(2)), "2\r\n");
  EXPECT_FALSE(Exists(merge.TempFileName(5)));
  EXPECT_FALSE(Exists(merge.TempFileName(6)));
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
        split.TempPath = merge.TempPath;
        split.TempPrefix = "$Quarn";
        split.TempExt = ".tmp";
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

TEST(TempFileSlot, OpenReadWriteAndRemove) {
  TempDir dir;
  TQxFile slot;
  EXPECT_FALSE(slot.Open(dir.File("missing.tmp"), false));
  EXPECT_FALSE(slot.Open(dir.Path().string(), false));  // a directory is no file
  EXPECT_FALSE(slot.ReadNext());
  EXPECT_FALSE(slot.WriteNext("x"));
  EXPECT_FALSE(slot.Close());

  WriteFile(dir.File("empty.tmp"), "");
  ASSERT_TRUE(slot.Open(dir.File("empty.tmp"), false));
  EXPECT_FALSE(slot.ReadNext());
  EXPECT_TRUE(slot.CurrentRecord.empty());
  EXPECT_TRUE(slot.Close());
  EXPECT_TRUE(slot.Remove());
  EXPECT_FALSE(Exists(dir.File("empty.tmp")));

  ASSERT_TRUE(slot.Open(dir.File("out.tmp"), true));
  EXPECT_TRUE(slot.WriteNext("one"));
  EXPECT_TRUE(slot.WriteNext(""));
  EXPECT_TRUE(slot.Close());
  EXPECT_EQ(ReadFile(dir.File("out.tmp")), "one\r\n\r\n");
  EXPECT_FALSE(slot.Open(dir.File("no/such/dir.tmp"), true));
}

namespace {

// A file system that works as usual and keeps, per reader, the byte
// ranges handed back to the system's cache and whether any byte of them
// was read again afterwards. Its disk writes what is handed back at once,
// or, with StillCachedAnswers set, only after that many questions (-1:
// never) per reader.
class ReleaseProbeEnv : public testing_support::FaultEnv {
 public:
  struct Log {
    std::vector<std::pair<std::int64_t, std::int64_t>> Released;
    bool ReadAgain = false;
    int StillCachedAnswers = 0;
  };
  std::vector<std::shared_ptr<Log>> Logs;
  int StillCachedAnswers = 0;

  std::unique_ptr<platform::File> OpenRead(const std::string& name, std::string& error) override {
    auto file = FaultEnv::OpenRead(name, error);
    if (!file) return nullptr;
    Logs.push_back(std::make_shared<Log>());
    Logs.back()->StillCachedAnswers = StillCachedAnswers;
    return std::make_unique<ProbeFile>(std::move(file), Logs.back());
  }

 private:
  class ProbeFile : public platform::File {
   public:
    ProbeFile(std::unique_ptr<platform::File> real, std::shared_ptr<Log> log)
        : real_(std::move(real)), log_(std::move(log)) {}
    std::int64_t Read(void* buffer, std::int64_t size) override {
      const std::int64_t from = real_->Position();
      const std::int64_t got = real_->Read(buffer, size);
      for (const auto& [start, end] : log_->Released)
        if (got > 0 && from < end && start < from + got) log_->ReadAgain = true;
      return got;
    }
    bool Write(const void* buffer, std::int64_t size) override {
      return real_->Write(buffer, size);
    }
    bool Seek(std::int64_t position) override { return real_->Seek(position); }
    std::int64_t Position() override { return real_->Position(); }
    std::int64_t Size() override { return real_->Size(); }
    bool Close() override { return real_->Close(); }
    bool IsOpen() const override { return real_->IsOpen(); }
    void ReleaseCache(std::int64_t From, std::int64_t To) override {
      log_->Released.emplace_back(From, To);
      real_->ReleaseCache(From, To);
    }
    bool Cached(std::int64_t /*At*/) override {
      if (log_->StillCachedAnswers == 0) return false;
      if (log_->StillCachedAnswers > 0) --log_->StillCachedAnswers;
      return true;
    }
    const std::string& Name() const override { return real_->Name(); }
    const std::string& Error() const override { return real_->Error(); }

   private:
    std::unique_ptr<platform::File> real_;
    std::shared_ptr<Log> log_;
  };
};

// A run of random records, over 80 MiB: long enough for several stretches
// to be handed back from either half.
struct LongRun {
  std::vector<std::string> Records;
  std::vector<std::int64_t> Starts;
  std::int64_t Size = 0;
};

LongRun WriteLongRun(const std::string& Name) {
  LongRun run;
  std::mt19937 random(7);
  std::string bytes;
  while (bytes.size() < (std::size_t{80} << 20)) {
    run.Starts.push_back(static_cast<std::int64_t>(bytes.size()));
    run.Records.push_back(std::string(random() % 3000, static_cast<char>('a' + random() % 26)));
    bytes += run.Records.back() + "\r\n";
  }
  WriteFile(Name, bytes);
  run.Size = static_cast<std::int64_t>(bytes.size());
  return run;
}

// Reads the records of Name from From to To (-1: the end) through Env
// with places from Pace, checking each against Run from record First on.
void ReadPart(ReleaseProbeEnv& Env, THandBackPace& Pace, const std::string& Name,
              const LongRun& Run, std::int64_t From, std::int64_t To, std::size_t First,
              std::size_t End) {
  TQxFile slot;
  slot.Env = &Env;
  slot.HandBack = &Pace;
  ASSERT_TRUE(slot.OpenPart(Name, false, From, To));
  std::size_t index = First;
  while (slot.ReadNext()) {
    ASSERT_LT(index, End);
    ASSERT_EQ(slot.CurrentRecord, Run.Records[index]);
    ++index;
  }
  EXPECT_EQ(index, End);
  EXPECT_TRUE(slot.Close());
}

}  // namespace

// A merge input hands the bytes it has consumed back to the system's cache
// as it goes, never a byte it still reads, and a reader of part of a run
// only bytes of its own part; the last stretch it reads it keeps.
TEST(TempFileSlot, ReadersHandBackOnlyWhatTheyHaveConsumed) {
  TempDir dir;
  const std::string name = dir.File("$Quarn0.tmp");
  const LongRun run = WriteLongRun(name);
  const std::size_t middle = run.Records.size() / 2;
  const std::int64_t split = run.Starts[middle];

  struct Part {
    std::int64_t From;
    std::int64_t To;  // -1: the end
    std::size_t FirstRecord;
    std::size_t EndRecord;
  };
  for (const Part part : {Part{0, -1, 0, run.Records.size()}, Part{0, split, 0, middle},
                          Part{split, -1, middle, run.Records.size()}}) {
    SCOPED_TRACE("from " + std::to_string(part.From));
    ReleaseProbeEnv env;
    THandBackPace pace;
    ReadPart(env, pace, name, run, part.From, part.To, part.FirstRecord, part.EndRecord);
    ASSERT_EQ(env.Logs.size(), 1u);
    const ReleaseProbeEnv::Log& log = *env.Logs.front();
    EXPECT_FALSE(log.ReadAgain);
    ASSERT_GE(log.Released.size(), 2u);
    const std::int64_t end = part.To < 0 ? run.Size : part.To;
    for (const auto& [from, to] : log.Released) {
      EXPECT_GE(from, part.From);
      EXPECT_LE(to, end - TQxTextFile::kKeptTail);
      EXPECT_LT(from, to);
    }
    // Closing gave the place back.
    EXPECT_TRUE(pace.TryStart());
    EXPECT_TRUE(pace.TryStart());
  }
}

// A stretch handed back that has not reached the disk holds back the next
// one, and once it has, only the last stretch follows; the readers of a
// job share a few places for stretches on their way.
TEST(TempFileSlot, HandBackWaitsForTheDisk) {
  TempDir dir;
  const std::string name = dir.File("$Quarn0.tmp");
  const LongRun run = WriteLongRun(name);
  const std::size_t all = run.Records.size();
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  {
    SCOPED_TRACE("a disk that never gets there");
    ReleaseProbeEnv env;
    env.StillCachedAnswers = -1;
    THandBackPace pace;
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    const auto& released = env.Logs.front()->Released;
    ASSERT_FALSE(released.empty());
    // The first stretch, then only calls that drop what of it is written.
    for (const auto& range : released) EXPECT_EQ(range, released.front());
    EXPECT_TRUE(pace.TryStart());
    EXPECT_TRUE(pace.TryStart());
  }
  {
    SCOPED_TRACE("a slow disk");
    ReleaseProbeEnv env;
    env.StillCachedAnswers = 20;
    THandBackPace pace;
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    const auto& released = env.Logs.front()->Released;
    auto later = std::find_if(released.begin(), released.end(),
                              [&](const auto& range) { return range != released.front(); });
    ASSERT_NE(later, released.end());
    // Twenty refills of 1 MiB passed: of the bytes read meanwhile, only
    // the last stretch follows.
    EXPECT_GE(later->first, released.front().second + 8 * kMiB);
    EXPECT_LE(later->second - later->first, 12 * kMiB);
  }
  {
    SCOPED_TRACE("no place free");
    ReleaseProbeEnv env;
    THandBackPace pace;
    ASSERT_TRUE(pace.TryStart());
    ASSERT_TRUE(pace.TryStart());
    EXPECT_FALSE(pace.TryStart());
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    EXPECT_TRUE(env.Logs.front()->Released.empty());
    pace.Finished();
    ReadPart(env, pace, name, run, 0, -1, 0, all);
    EXPECT_FALSE(env.Logs.back()->Released.empty());
  }
}

TEST(SortJobHelpers, BlankRecordsAndThousands) {
  const TSortSpecs none;
  const TKeyBuilder columns(none, TCsvDialect());
  EXPECT_TRUE(columns.IsBlank(""));
  EXPECT_TRUE(columns.IsBlank(" \t\x01 "));
  EXPECT_FALSE(columns.IsBlank(";;;"));
  TCsvDialect csv;
  csv.Mode = true;
  const TKeyBuilder fields(none, csv);
  EXPECT_TRUE(fields.IsBlank(";;;"));
  EXPECT_TRUE(fields.IsBlank(" \"\" ; ;"));
  EXPECT_FALSE(fields.IsBlank(";\t;"));
  EXPECT_FALSE(fields.IsBlank(";a;"));

  const std::string sep = platform::ThousandsSeparator();
  EXPECT_EQ(FormatThousands(33554432, sep), "33" + sep + "554" + sep + "432");
  EXPECT_EQ(FormatThousands(1048576, sep), "1" + sep + "048" + sep + "576");
  EXPECT_EQ(FormatThousands(999, sep), "999");
}

TEST(SortJobHelpers, CopyFileContentsCopiesAndReportsFailure) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(dir.File("src"), bytes);
  WriteFile(dir.File("dst"), "older and longer content than nothing");
  platform::Env& env = platform::DefaultEnv();
  EXPECT_TRUE(CopyFileContents(env, dir.File("src"), dir.File("dst")).Ok());
  EXPECT_EQ(ReadFile(dir.File("dst")), bytes);
  EXPECT_EQ(CopyFileContents(env, dir.File("missing"), dir.File("dst2")).Message(),
            "Cannot open file \"" + dir.File("missing") +
                "\": " + SystemErrorText(SystemError::kNoSuchFile));
  EXPECT_EQ(CopyFileContents(env, dir.File("src"), dir.File("no/such/dst")).Message(),
            "Cannot create file \"" + dir.File("no/such/dst") +
                "\": " + SystemErrorText(SystemError::kNoSuchDirectory));
}

TEST(Sorter, ConstructedAndDestroyedWithoutAJobTouchesNoFile) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  {
    TQxFileSorter sorter;
    std::vector<std::string> got;
    sorter.DoCallBackStr("silent");  // no callback: nothing happens
    sorter.OnCallBackStr = [&](const char* line) { got.emplace_back(line); };
    sorter.DoCallBackStr("");
    EXPECT_EQ(got, std::vector<std::string>{""});
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0);
}

TEST(Sorter, KeepsTheParsedKeysAndStartsEachJobAfresh) {
  TempDir dir;
  WriteFile(dir.File("in1"), "b;22\r\na;1\r\nc;333\r\n");
  WriteFile(dir.File("in2"), "x;22\r\ny;4\r\n");
  auto commandLine = [&](const std::string& In, const std::string& Out) {
    return "/V\t/NV=2,1,0\t/Q\t/T=" + dir.Path().string() + "\t" + dir.File(In) + "\t" +
           dir.File(Out);
  };
  TQxFileSorter sorter;
  sorter.Sort(commandLine("in1", "out1"));
  EXPECT_EQ(ReadFile(dir.File("out1")), "a;1\r\nb;22\r\nc;333\r\n");
  // The measured width (3) went into the job's keys, not into the parser's.
  const TSortFieldSpec& parsed = sorter.SortParser->SortSpecs.at(0);
  EXPECT_EQ(parsed.Len, 0);
  EXPECT_FALSE(parsed.AutoWidth);

  // A second job measures its own width (2) and writes only its own run.
  sorter.Sort(commandLine("in2", "out2"));
  EXPECT_EQ(ReadFile(dir.File("out2")), "y;4\r\nx;22\r\n");
  EXPECT_EQ(sorter.RunCount(), 1);
  EXPECT_TRUE(sorter.HeaderList().empty());
}

// A job confined to one processor starts no thread at all (no presort, no
// helpers of the quicksort, no reading ahead, no writing behind, no merge
// steps side by side or in two parts) and writes the very file a job with
// every processor writes.
TEST(SortJob, OneProcessorStartsNoThreadAndWritesTheSameFile) {
  if (platform::UsableProcessors() < 2) GTEST_SKIP() << "one processor only: nothing to compare";
  TempDir dir;
  std::mt19937 random(11);
  std::string text;
  std::string csv = "name;count;key\r\n";
  for (int i = 0; i < 120000; ++i) {
    const unsigned value = random();
    text += std::to_string(value % 100000) + " line " + std::to_string(i) + "\r\n";
    csv += "n" + std::to_string(i % 97) + ";" + std::to_string(value % 1000) + ";k" +
           std::to_string(value % 5000) + "\r\n";
  }
  WriteFile(dir.File("in.txt"), text);
  WriteFile(dir.File("in.csv"), csv);
  const std::string temp = "/T=" + dir.Path().string();
  const std::vector<std::string> jobs = {
      "/M=0\t/W=2\t" + temp + "\t" + dir.File("in.txt") + "\t" + dir.File("out.txt"),
      "/S=1,5\t" + temp + "\t" + dir.File("in.txt") + "\t" + dir.File("out.txt"),
      "/V\t/H=1\t/SV=3,1,0\t/M=0\t" + temp + "\t" + dir.File("in.csv") + "\t" + dir.File("out.txt"),
  };
  for (const std::string& job : jobs) {
    std::string sorted[2];
    std::int64_t started[2];
    for (int confined : {0, 1}) {
      std::optional<testing_support::OneProcessor> one;
      if (confined) {
        one.emplace();
        if (!one->Confined()) GTEST_SKIP() << "the system does not confine this process";
      }
      const std::int64_t before = platform::TWorker::ThreadsStarted();
      {
        TQxFileSorter sorter;
        sorter.Sort(job);
      }
      started[confined] = platform::TWorker::ThreadsStarted() - before;
      sorted[confined] = ReadFile(dir.File("out.txt"));
    }
    EXPECT_GT(started[0], 0) << job;
    EXPECT_EQ(started[1], 0) << job;
    EXPECT_TRUE(sorted[0] == sorted[1]) << job;
    EXPECT_GT(sorted[0].size(), 1000000u) << job;
  }
}

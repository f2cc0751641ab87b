// The in-memory sort of a run: the whole run by the quicksort, its parts
// on a helper while it is read, and parts merged in key order.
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

using testing_support::ModelQuickSort;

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

// Among equal keys the lowest part comes first, each part's entries in
// their order, whether the keys repeat in long stretches or not at all,
// and whether the prefix holds them whole or their further bytes decide.
TEST(QuickSort, MergedPartsGiveEqualKeysInPartOrder) {
  std::mt19937 rng(77);
  const std::function<std::string()> keyShapes[] = {
      [&] { return std::string(1, "ab"[rng() % 2]); },
      [&] { return std::string(12, 'k') + std::string(1, "ab"[rng() % 2]); },
      [&] { return std::to_string(rng() % 1000); },
  };
  for (const auto& keyOf : keyShapes) {
    std::vector<std::vector<std::string>> parts(4);
    for (auto& part : parts) {
      for (int i = 0; i < 300; ++i) part.push_back(keyOf());
      std::sort(part.begin(), part.end());
    }
    TRecordKeyList list;
    std::vector<std::size_t> starts;
    std::vector<std::pair<std::string, std::string>> expected;  // key, record
    for (std::size_t p = 0; p < parts.size(); ++p) {
      starts.push_back(list.Count());
      for (std::size_t i = 0; i < parts[p].size(); ++i) {
        expected.emplace_back(parts[p][i], std::to_string(p) + "/" + std::to_string(i));
        list.Add(expected.back().second, expected.back().first);
      }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> merged;
    MergeParts(list.GetEntries().data(), starts, list.Count(), [&](const TRunEntry& e) {
      merged.emplace_back(std::string(e.KeyView()), std::string(e.RecordView()));
      return true;
    });
    EXPECT_TRUE(merged == expected) << "first key " << expected.front().first;
  }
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

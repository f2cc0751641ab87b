// The records and keys of a run in memory: its blocks, its index and the
// order the entries are read back in.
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

TEST(RunStore, KeyPrefixesHoldTheFirstBytesAndTheLength) {
  // Every length up to nine bytes, bytes at the ends of the byte range, in
  // every position a load may take them from.
  const unsigned char pattern[] = {0x80, 0x00, 0xFF, 0x7F, 0x01, 0xFE, 0x41, 0x0A, 0xC3};
  for (std::size_t length = 0; length <= 9; ++length) {
    for (std::size_t rotate = 0; rotate < 9; ++rotate) {
      std::string key;
      for (std::size_t i = 0; i < length; ++i) key += static_cast<char>(pattern[(i + rotate) % 9]);
      std::uint64_t expected = 0;
      for (std::size_t i = 0; i < 7; ++i)
        expected = expected << 8 | (i < length ? static_cast<unsigned char>(key[i]) : 0);
      const unsigned last = length < 8 ? static_cast<unsigned>(length)
                                       : std::max(8u, static_cast<unsigned char>(key[7]) + 0u);
      expected = expected << 8 | last;
      EXPECT_EQ(KeyPrefixOf(key), expected) << "length " << length << " rotate " << rotate;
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
  // than it), the rest as they are taken, and those kept ready beyond what
  // the rest of the run needs given back; a record larger than a block; a
  // second run in the blocks of the first.
  const std::size_t budgets[] = {0, 6u << 20, 64u << 20};
  for (const std::size_t budget : budgets) {
    TRecordKeyList list;
    std::int64_t charged = 0;
    if (budget > 0) list.PrepareAhead(budget, charged);
    for (int run = 0; run < 2; ++run) {
      charged = 0;
      std::mt19937 rng(11 + run);
      std::vector<std::string> added;
      for (int i = 0; i < 2500; ++i) {
        const std::size_t length = i == 1200 ? TRunMemory::kBlockSize + 1 : 1000 + rng() % 9000;
        std::string record(length, static_cast<char>('a' + rng() % 26));
        record += std::to_string(i);
        list.Add(record, std::to_string(rng() % 1000));
        added.push_back(record);
        charged += static_cast<std::int64_t>(record.size()) + 10;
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

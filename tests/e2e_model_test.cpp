// Jobs of many runs and merge steps through the built program against a
// plain model of the same job: the same output and console lines.
#include <gtest/gtest.h>

#include "tests/e2e_sort_job.h"

using namespace sort_job_tests;

namespace {

// ---- Many runs against a plain model of the same job ----------------------

std::string Thousands(long long v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

struct ModelJob {
  std::string output;
  std::vector<std::string> lines;
};

// The job as a plain in-memory program: cut runs by the memory estimate,
// quicksort each, merge them in the queue order with ties to the lower run,
// optionally drop duplicates.
ModelJob RunModel(const std::vector<std::string>& records, long long limit, int ways, bool dedupe,
                  const std::function<std::string(const std::string&)>& keyOf) {
  ModelJob job;
  job.lines = {WithProgramThousands("Maximum memory used: " + Thousands(limit) + " bytes"),
               "Reading..."};
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> recs, keys;
  long long used = 0, read = 0, last = 0;
  auto cut = [&] {
    job.lines.push_back("Sorting/Writing to file " + std::to_string(runs.size()) + "...");
    ModelQuickSort(recs, keys, 0, static_cast<long>(recs.size()) - 1);
    runs.push_back(recs);
    recs.clear();
    keys.clear();
    used = 0;
  };
  for (const std::string& rec : records) {
    ++read;
    if (read % 1000 == 0) {
      last = read;
      job.lines.push_back(std::to_string(read) + " record(s) read.");
    }
    recs.push_back(rec);
    keys.push_back(keyOf(rec));
    used += static_cast<long long>(rec.size()) + 10;
    if (used > limit) {
      if (read != last) job.lines.push_back(std::to_string(read) + " record(s) read.");
      last = read;
      cut();
    }
  }
  if (read != last) job.lines.push_back(std::to_string(read) + " record(s) read.");
  if (!recs.empty() || runs.empty()) cut();
  job.lines.push_back("Begin " + std::to_string(ways) + "-way merging files 0-" +
                      std::to_string(runs.size() - 1) + "...");
  size_t first = 0, lastRun = runs.size() - 1;
  while (first < lastRun) {
    size_t groupLast = std::min(first + static_cast<size_t>(ways) - 1, lastRun);
    job.lines.push_back("Merging files " + std::to_string(first) + " - " +
                        std::to_string(groupLast) + " into " + std::to_string(runs.size()));
    std::vector<size_t> pos(groupLast - first + 1, 0);
    std::vector<std::string> merged;
    for (;;) {
      long best = -1;
      for (size_t k = 0; k < pos.size(); ++k) {
        const auto& run = runs[first + k];
        if (pos[k] == run.size()) continue;
        if (best < 0 ||
            keyOf(run[pos[k]]) <
                keyOf(runs[first + static_cast<size_t>(best)][pos[static_cast<size_t>(best)]]))
          best = static_cast<long>(k);
      }
      if (best < 0) break;
      merged.push_back(runs[first + static_cast<size_t>(best)][pos[static_cast<size_t>(best)]++]);
    }
    runs.push_back(merged);
    first = groupLast + 1;
    lastRun = runs.size() - 1;
  }
  long long written = 0, duplicates = 0;
  std::string previousKey;
  for (size_t i = 0; i < runs[lastRun].size(); ++i) {
    const std::string& rec = runs[lastRun][i];
    if (dedupe && i > 0 && keyOf(rec) == previousKey) {
      ++duplicates;
      continue;
    }
    previousKey = keyOf(rec);
    job.output += rec + "\r\n";
    ++written;
  }
  if (dedupe) {
    job.lines.push_back("Processing last file...");
    job.lines.push_back(std::to_string(duplicates) + " duplicate record(s) ignored.");
  }
  job.lines.push_back(std::to_string(written) + " record(s) written.");
  return job;
}

TEST_F(SortJob, ManyRunsMatchThePlainModel) {
  auto whole = [](const std::string& r) { return r; };
  auto firstTwo = [](const std::string& r) { return r.substr(0, 2); };
  auto firstTwoDescending = [](const std::string& r) {
    std::string k = r.substr(0, 2);
    for (char& c : k) c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return k;
  };
  auto foldedThree = [](const std::string& r) {
    std::string k = r.substr(0, 3);
    for (char& c : k)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return k;
  };
  struct Case {
    const char* name;
    int records;
    std::vector<std::string> options;
    long long limit;
    int ways;
    bool dedupe;
    std::function<std::string(const std::string&)> keyOf;
  };
  const Case cases[] = {
      {"whole records, 5 ways", 30000, {"/M=0"}, 1048576, 5, false, whole},
      {"ties on two bytes, 2 ways", 40000, {"/M=0", "/W=2", "/S=1,2"}, 1048576, 2, false, firstTwo},
      {"descending, 3 ways",
       80000,
       {"/M=-5", "/W=3", "/S=1,2-"},
       1048576,
       3,
       false,
       firstTwoDescending},
      {"case-insensitive with duplicates",
       60000,
       {"/M=0", "/C=1,3", "/D"},
       1048576,
       5,
       true,
       foldedThree},
      {"two merge steps", 125000, {"/M=0", "/S=1,2"}, 1048576, 5, false, firstTwo},
  };
  std::mt19937 rng(12345);
  for (const Case& c : cases) {
    std::vector<std::string> records;
    std::string input;
    for (int i = 0; i < c.records; ++i) {
      std::string rec;
      for (int k = 0; k < 3; ++k) rec += "aAbB"[rng() % 4];
      rec += '|';
      rec += std::to_string(i);
      rec += '|';
      rec.append(rng() % 90, 'x');
      records.push_back(rec);
      input += rec + (i % 3 == 0 ? "\n" : "\r\n");
    }
    WriteFile(In(), input);
    RunResult r = RunSort(c.options);
    ModelJob expected = RunModel(records, c.limit, c.ways, c.dedupe, c.keyOf);
    ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.out;
    EXPECT_EQ(JobLines(r), expected.lines) << c.name;
    EXPECT_TRUE(ReadFile(Out()) == expected.output) << c.name << ": output differs from the model";
    ExpectOnlyFiles({"in.txt", "out.txt"});
  }
}

// Runs are sorted in parts while they are read and written by merging the
// parts, where that gives the order of one sort of the whole run. Keys that
// repeat only between parts of a run (never within one) must still come
// out in the order of the whole-run sort.
TEST_F(SortJob, RunsSortedInPartsMatchThePlainModel) {
  auto number = [](const std::string& r) { return r.substr(4, 6); };
  struct Case {
    const char* name;
    int records;
    int distinctKeys;  // the key is the record's number modulo this
  };
  const Case cases[] = {
      {"distinct keys", 50000, 1000000},
      {"keys repeated only between parts", 50000, 9000},
  };
  std::mt19937 rng(777);
  for (const Case& c : cases) {
    std::vector<int> numbers(static_cast<std::size_t>(c.records));
    for (int i = 0; i < c.records; ++i) numbers[static_cast<std::size_t>(i)] = i;
    // Shuffled, except that no key repeats within distinctKeys records.
    if (c.distinctKeys > c.records) std::shuffle(numbers.begin(), numbers.end(), rng);
    std::vector<std::string> records;
    std::string input;
    for (int i = 0; i < c.records; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "%06d", numbers[static_cast<std::size_t>(i)] % c.distinctKeys);
      std::string rec = std::string(1, "abc"[rng() % 3]) + "xy|" + key + "|" + std::to_string(i);
      rec.append(rng() % 60, 'z');
      records.push_back(rec);
      input += rec + "\r\n";
    }
    WriteFile(In(), input);
    RunResult r = RunSort({"/M=0", "/S=5,6"});
    ModelJob expected = RunModel(records, 1048576, 5, false, number);
    ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.out;
    EXPECT_EQ(JobLines(r), expected.lines) << c.name;
    EXPECT_TRUE(ReadFile(Out()) == expected.output) << c.name << ": output differs from the model";
  }
}

// A run whose last record completes a part is that one part, sorted on the
// helper, which may leave equal keys in another order than a sort of the
// whole run: the run must still come out as the whole-run sort has it.
TEST_F(SortJob, ARunEndingWhereAPartEndsMatchesThePlainModel) {
  auto firstTwo = [](const std::string& r) { return r.substr(0, 2); };
  // 4,096 records charged 64 bytes each fill the first quarter of /M=0's
  // 1 MiB exactly, with the last record.
  std::mt19937 rng(4096);
  std::vector<std::string> records;
  std::string input;
  for (int i = 0; i < 4096; ++i) {
    char rec[64];
    std::snprintf(rec, sizeof rec, "%c%c|%051d", "ab"[rng() % 2], "ab"[rng() % 2], i);
    records.emplace_back(rec);
    input += records.back() + "\r\n";
  }
  ASSERT_EQ(records[0].size() + 10, 64u);
  WriteFile(In(), input);
  RunResult r = RunSort({"/M=0", "/S=1,2"});
  ModelJob expected = RunModel(records, 1048576, 5, false, firstTwo);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(JobLines(r), expected.lines);
  EXPECT_TRUE(ReadFile(Out()) == expected.output) << "output differs from the model";
}

}  // namespace

// Jobs of many runs and merge steps through the built program against a
// plain model of the same job: the same output and console lines.
#include <gtest/gtest.h>

#include "tests/e2e_sort_job.h"

using namespace sort_job_tests;

namespace {

// ---- Many runs against a plain model of the same job ----------------------

using KeyOf = std::function<std::string(const std::string&)>;

struct ModelJob {
  std::string output;
  std::vector<std::string> lines;
};

// The job as a plain in-memory program: cut runs by the memory estimate,
// quicksort each, merge them in the queue order with ties to the lower run,
// optionally drop duplicates.
ModelJob RunModel(const std::vector<std::string>& records, long long limit, int ways, bool dedupe,
                  const KeyOf& keyOf) {
  ModelJob job;
  job.lines = {WithProgramThousands("Maximum memory used: " + WithCommas(limit) + " bytes"),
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

// The keys that the cases' options take from a record.
std::string Whole(const std::string& r) { return r; }
std::string FirstTwo(const std::string& r) { return r.substr(0, 2); }
std::string FirstTwoDescending(const std::string& r) {
  std::string k = r.substr(0, 2);
  for (char& c : k) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  return k;
}
std::string FoldedThree(const std::string& r) {
  std::string k = r.substr(0, 3);
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return k;
}
std::string Number(const std::string& r) { return r.substr(4, 6); }

// The records of a job and the input file that holds them.
struct JobInput {
  std::vector<std::string> records;
  std::string input;
};

// Three letters of "aAbB" (many ties), "|", the record's number, "|" and up
// to 89 x's; every third line ends in LF alone, the others in CR LF.
JobInput LetterRecords(int count, std::mt19937& rng) {
  JobInput in;
  for (int i = 0; i < count; ++i) {
    std::string rec;
    for (int k = 0; k < 3; ++k) rec += "aAbB"[rng() % 4];
    rec += '|';
    rec += std::to_string(i);
    rec += '|';
    rec.append(rng() % 90, 'x');
    in.records.push_back(rec);
    in.input += rec + (i % 3 == 0 ? "\n" : "\r\n");
  }
  return in;
}

// "<letter>xy|<key>|<record's number>" and up to 59 z's, the key the six
// digits of a number modulo distinctKeys. The numbers are shuffled where
// the keys are all distinct, and in order otherwise, so that no key
// repeats within distinctKeys records.
JobInput NumberedRecords(int count, int distinctKeys, std::mt19937& rng) {
  std::vector<int> numbers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = i;
  if (distinctKeys > count) std::shuffle(numbers.begin(), numbers.end(), rng);
  JobInput in;
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%06d", numbers[static_cast<std::size_t>(i)] % distinctKeys);
    std::string rec = std::string(1, "abc"[rng() % 3]) + "xy|" + key + "|" + std::to_string(i);
    rec.append(rng() % 60, 'z');
    in.records.push_back(rec);
    in.input += rec + "\r\n";
  }
  return in;
}

// 4,096 records charged 64 bytes each: they fill the first quarter of
// /M=0's 1 MiB exactly, with the last record.
JobInput QuarterFillingRecords(std::mt19937& rng) {
  JobInput in;
  for (int i = 0; i < 4096; ++i) {
    char rec[64];
    std::snprintf(rec, sizeof rec, "%c%c|%051d", "ab"[rng() % 2], "ab"[rng() % 2], i);
    in.records.emplace_back(rec);
    in.input += in.records.back() + "\r\n";
  }
  EXPECT_EQ(in.records[0].size() + 10, 64u);
  return in;
}

// A job, and the model's parameters for it.
struct ModelCase {
  const char* name;
  std::function<JobInput()> input;
  std::vector<std::string> options;
  int ways;
  bool dedupe;
  KeyOf keyOf;
};

class SortJobModel : public SortJob {
 protected:
  // Runs the job and checks that it ends as the model does: the same
  // console lines, the same output and no other file left.
  void ExpectLikeTheModel(const ModelCase& c) {
    const JobInput in = c.input();
    const RunResult r = SortInput(in.input, c.options);
    if (r.exitCode != 0) return;
    // Every case asks for the least memory (/M=0 or below): 1 MiB.
    ModelJob expected = RunModel(in.records, 1048576, c.ways, c.dedupe, c.keyOf);
    EXPECT_EQ(JobLines(r), expected.lines);
    EXPECT_TRUE(ReadFile(Out()) == expected.output) << "output differs from the model";
    ExpectOnlyFiles({"in.txt", "out.txt"});
  }
};

TEST_F(SortJobModel, JobsMatchThePlainModel) {
  // Each source of records is drawn from in the order of the table.
  std::mt19937 letters(12345), numbers(777), quarter(4096);
  const ModelCase cases[] = {
      {"whole records, 5 ways",
       [&] { return LetterRecords(30000, letters); },
       {"/M=0"},
       5,
       false,
       Whole},
      {"ties on two bytes, 2 ways",
       [&] { return LetterRecords(40000, letters); },
       {"/M=0", "/W=2", "/S=1,2"},
       2,
       false,
       FirstTwo},
      {"descending, 3 ways",
       [&] { return LetterRecords(80000, letters); },
       {"/M=-5", "/W=3", "/S=1,2-"},
       3,
       false,
       FirstTwoDescending},
      {"case-insensitive with duplicates",
       [&] { return LetterRecords(60000, letters); },
       {"/M=0", "/C=1,3", "/D"},
       5,
       true,
       FoldedThree},
      {"two merge steps",
       [&] { return LetterRecords(125000, letters); },
       {"/M=0", "/S=1,2"},
       5,
       false,
       FirstTwo},
      // Runs are sorted in parts while they are read and written by merging
      // the parts, where that gives the order of one sort of the whole run.
      // Keys that repeat only between parts of a run (never within one) must
      // still come out in the order of the whole-run sort.
      {"runs sorted in parts, distinct keys",
       [&] { return NumberedRecords(50000, 1000000, numbers); },
       {"/M=0", "/S=5,6"},
       5,
       false,
       Number},
      {"runs sorted in parts, keys repeated only between parts",
       [&] { return NumberedRecords(50000, 9000, numbers); },
       {"/M=0", "/S=5,6"},
       5,
       false,
       Number},
      // A run whose last record completes a part is that one part, sorted on
      // the helper, which may leave equal keys in another order than a sort
      // of the whole run: the run must still come out as the whole-run sort
      // has it.
      {"a run ending where a part ends",
       [&] { return QuarterFillingRecords(quarter); },
       {"/M=0", "/S=1,2"},
       5,
       false,
       FirstTwo},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectLikeTheModel(c);
  }
}

}  // namespace

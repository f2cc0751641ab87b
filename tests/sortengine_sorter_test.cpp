// The sorter object and the small helpers of the sort job.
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

using testing_support::ReadFile;
using testing_support::SystemError;
using testing_support::SystemErrorText;
using testing_support::TempDir;
using testing_support::WriteFile;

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

  // FormatThousands groups digits in threes from the right with the platform separator: 1048576
  // splits as 1, 048, 576, keeping the leading zero of the middle group, and 999 has no full group
  // ahead of it so it gets no separator.
  const std::string sep = platform::ThousandsSeparator();
  EXPECT_EQ(FormatThousands(33554432, sep), "33" + sep + "554" + sep + "432");
  EXPECT_EQ(FormatThousands(1048576, sep), "1" + sep + "048" + sep + "576");
  EXPECT_EQ(FormatThousands(999, sep), "999");
}

TEST(SortJobHelpers, CopyFileContentsCopiesAndReportsFailure) {
  TempDir dir;
  std::string bytes;
  // Casting i * 7 to char cycles through every byte value, so the copy is checked on binary
  // content, not just text.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(dir.File("src"), bytes);
  // The destination already exists, and the exact equality below shows it is replaced by the
  // source bytes.
  WriteFile(dir.File("dst"), "older and longer content than nothing");
  platform::Env& env = platform::DefaultEnv();
  EXPECT_TRUE(CopyFileContents(env, dir.File("src"), dir.File("dst")).Ok());
  EXPECT_EQ(ReadFile(dir.File("dst")), bytes);
  // Failing to open the source and failing to create the destination give different messages, each
  // with the quoted path and the system error text.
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
  // Working in the empty temporary directory means any file the sorter created under a relative
  // name would land here and be counted at the end.
  std::filesystem::current_path(dir.Path());
  {
    TQxFileSorter sorter;
    std::vector<std::string> got;
    sorter.DoCallBackStr("silent");  // no callback: nothing happens
    sorter.OnCallBackStr = [&](const char* line) { got.emplace_back(line); };
    // Once a callback is set, even an empty line is passed on, so exactly one empty entry is
    // recorded.
    sorter.DoCallBackStr("");
    EXPECT_EQ(got, std::vector<std::string>{""});
  }
  // The working directory is restored before counting, and before TempDir goes out of scope.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0);
}

TEST(Sorter, KeepsTheParsedKeysAndStartsEachJobAfresh) {
  TempDir dir;
  WriteFile(dir.File("in1"), "b;22\r\na;1\r\nc;333\r\n");
  WriteFile(dir.File("in2"), "x;22\r\ny;4\r\n");
  // Switches and file names are separated by tabs in the single command string.
  auto commandLine = [&](const std::string& In, const std::string& Out) {
    return "/V\t/NV=2,1,0\t/Q\t/T=" + dir.Path().string() + "\t" + dir.File(In) + "\t" +
           dir.File(Out);
  };
  TQxFileSorter sorter;
  sorter.Sort(commandLine("in1", "out1"));
  // The output order follows the numeric value of the second field, as 4 before 22 in the second
  // job also shows.
  EXPECT_EQ(ReadFile(dir.File("out1")), "a;1\r\nb;22\r\nc;333\r\n");
  // The measured width (3) went into the job's keys, not into the parser's.
  const TSortFieldSpec& parsed = sorter.SortParser->SortSpecs.at(0);
  EXPECT_EQ(parsed.Len, 0);
  EXPECT_FALSE(parsed.AutoWidth);

  // A second job measures its own width (2) and writes only its own run.
  sorter.Sort(commandLine("in2", "out2"));
  EXPECT_EQ(ReadFile(dir.File("out2")), "y;4\r\nx;22\r\n");
  // A single run and no header lines from the first job show that the sorter's per-job state was
  // reset.
  EXPECT_EQ(sorter.RunCount(), 1);
  EXPECT_TRUE(sorter.HeaderList().empty());
}

// A job confined to one processor starts no thread at all (no presort, no
// helpers of the quicksort, no reading ahead, no writing behind, no merge
// steps side by side or in two parts) and writes the very file a job with
// every processor writes.
TEST(SortJob, OneProcessorStartsNoThreadAndWritesTheSameFile) {
  // With only one usable processor, the confined and unconfined runs would be the same case.
  if (platform::UsableProcessors() < 2) GTEST_SKIP() << "one processor only: nothing to compare";
  TempDir dir;
  // The fixed seed makes the input the same on every test run.
  std::mt19937 random(11);
  std::string text;
  std::string csv = "name;count;key\r\n";
  for (int i = 0; i < 120000; ++i) {
    const unsigned value = random();
    text += std::to_string(value % 100000) + " line " + std::to_string(i) + "\r\n";
    // Appended piece by piece: GCC 12 takes "n" + std::string for an
    // overlapping copy (-Wrestrict) once this test is inlined on its own.
    csv += 'n';
    csv += std::to_string(i % 97);
    csv += ';';
    csv += std::to_string(value % 1000);
    csv += ";k";
    csv += std::to_string(value % 5000);
    csv += "\r\n";
  }
  WriteFile(dir.File("in.txt"), text);
  WriteFile(dir.File("in.csv"), csv);
  const std::string temp = "/T=" + dir.Path().string();
  // All three jobs write to out.txt, so each result is read right after its own run.
  const std::vector<std::string> jobs = {
      "/M=0\t/W=2\t" + temp + "\t" + dir.File("in.txt") + "\t" + dir.File("out.txt"),
      "/S=1,5\t" + temp + "\t" + dir.File("in.txt") + "\t" + dir.File("out.txt"),
      "/V\t/H=1\t/SV=3,1,0\t/M=0\t" + temp + "\t" + dir.File("in.csv") + "\t" + dir.File("out.txt"),
  };
  for (const std::string& job : jobs) {
    std::string sorted[2];
    std::int64_t started[2];
    for (int confined : {0, 1}) {
      // The confinement lasts only until one is destroyed at the end of the iteration, so the
      // unconfined run is not affected.
      std::optional<testing_support::OneProcessor> one;
      if (confined) {
        one.emplace();
        if (!one->Confined()) GTEST_SKIP() << "the system does not confine this process";
      }
      // ThreadsStarted is a running total, so the difference around the sorter's scope counts only
      // this job, including anything started during destruction.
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
    // Comparing with EXPECT_TRUE keeps a mismatch from printing both multi-megabyte outputs.
    EXPECT_TRUE(sorted[0] == sorted[1]) << job;
    // A large output rules out two empty or truncated files matching by accident.
    EXPECT_GT(sorted[0].size(), 1000000u) << job;
  }
}

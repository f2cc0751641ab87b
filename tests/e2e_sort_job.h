// What the end-to-end tests of whole sort jobs share: the console lines of
// a job, and a fixture that runs the program on in.txt and out.txt in a
// directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/e2e_support.h"
#include "tests/sort_model.h"

namespace sort_job_tests {

using namespace testing_support;

inline const std::string kMemoryLine =
    WithProgramThousands("Maximum memory used: 33,554,432 bytes");

// The console lines of a job between the banner and the elapsed-time line
// (which must be the last line of a job that ended normally).
inline std::vector<std::string> JobLines(const RunResult& r) {
  std::vector<std::string> lines = SplitLines(AfterBanner(r));
  if (lines.empty() || !IsElapsedTimeLine(lines.back())) {
    ADD_FAILURE() << "no elapsed-time line at the end of:\n" << r.out;
    return lines;
  }
  lines.pop_back();
  return lines;
}

inline std::vector<std::string> SimpleJobLines(int read, int written) {
  return {kMemoryLine,
          "Reading...",
          std::to_string(read) + " record(s) read.",
          "Sorting/Writing to file 0...",
          "Begin 5-way merging files 0-0...",
          std::to_string(written) + " record(s) written."};
}

class SortJob : public InTestDirectory {
 protected:
  // Runs the options with in.txt and out.txt as the two file names.
  RunResult RunSort(std::vector<std::string> options) {
    options.push_back("in.txt");
    options.push_back("out.txt");
    return Run(options);
  }
  // Sorts `input`, written to in.txt, with the options; the job must end
  // normally.
  RunResult SortInput(const std::string& input, std::vector<std::string> options) {
    WriteFile(In(), input);
    RunResult r = RunSort(std::move(options));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r;
  }
  std::string In() const { return dir.File("in.txt"); }
  std::string Out() const { return dir.File("out.txt"); }
};

}  // namespace sort_job_tests

// Which files a sort job asks to go to the disk as they are written: only
// a file that will be forced to the disk before it takes the place of a
// user's file. A run file that is merged and deleted never is; writing it
// to the disk would only cost time.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "sortengine/file_sorter.h"
#include "tests/fault_env.h"
#include "tests/test_support.h"

using testing_support::FaultEnv;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

TEST(EarlyWriteBack, OnlyForAFileThatWillBeFlushedIntoPlace) {
  // 3-byte records charge 13 bytes each against the 1 MB budget: five
  // runs (0 to 4), merged two at a time in four steps into runs 5 to 8.
  std::mt19937 random(11);
  std::string input = "H2\r\nH1\r\n";
  for (int i = 0; i < 330000; ++i) {
    std::string record(3, 'a');
    for (char& c : record) c = static_cast<char>('a' + random() % 26);
    input += record + "\r\n";
  }
  TempDir dir;
  const std::string in = dir.File("in.txt");
  const std::string out = dir.File("out.txt");
  const std::string dups = dir.File("dups.txt");
  const std::string lastMerged = dir.File("$Quarn8.tmp");
  struct Case {
    const char* what;
    std::string options;  // before the input and the output, TAB-joined
    std::string output;
    bool outputExists;
    bool duplicatesExist;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"a new output", "", out, false, false, {}},
      {"a new output with header lines", "/H=2\t", out, false, false, {}},
      // The last merge output is renamed over the output.
      {"an existing output", "", out, true, false, {lastMerged}},
      {"the input as the output", "", in, false, false, {lastMerged}},
      // The last pass writes the output beside it; the merged file is read
      // and deleted.
      {"an existing output with header lines", "/H=2\t", out, true, false, {out}},
      {"an existing duplicates file, a new output", "/D=" + dups + "\t", out, false, true, {dups}},
      {"an existing output and duplicates file", "/D=" + dups + "\t", out, true, true, {out, dups}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      std::filesystem::remove_all(e.path());
    WriteFile(in, input);
    if (c.outputExists) WriteFile(out, "old output\r\n");
    if (c.duplicatesExist) WriteFile(dups, "old duplicates\r\n");
    FaultEnv env;
    TQxFileSorter sorter(env);
    sorter.Sort(c.options + "/S=1,2\t/M=0\t/W=2\t/T=" + dir.Path().string() + "\t" + in + "\t" +
                c.output);
    EXPECT_NE(ReadFile(c.output).find("\r\nzz"), std::string::npos) << "the records are missing";
    EXPECT_EQ(env.WrittenBackEarly(), c.expected);
  }
}

}  // namespace

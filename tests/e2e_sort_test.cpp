// Sort jobs through the built program: exit code, console lines and files,
// byte for byte.
#include <gtest/gtest.h>

#include "tests/e2e_sort_job.h"

using namespace sort_job_tests;

namespace {

// Each case writes its own in.txt and compares out.txt byte for byte, so line ends count. Records
// split at line ends come out ending in CR LF whatever ended them in the input, while /F records
// are written back with nothing added ("ccbbaa" gives "aabbcc"). Example "two keys": /S=1,1 puts
// the a records before the b records, then /N=2,3- orders each group by the number in columns 2 to
// 4, largest first, giving a 10, a 7, b 20, b 5.
TEST_F(SortJob, KeysAndOptions) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    std::string output;
  };
  // In "upper case before lower" the bytes are compared as they are, so ABC2 < aBc3 < abc1 < abd.
  // In "numeric", -0 comes out before 0. In "last key to the end", length 0 compares from column 3
  // to the end of each record, so a < b < bc. With /H=5 and only two lines, both are header lines
  // and nothing moves.
  const Case cases[] = {
      {"whole record, every line end", "b\r\na\nc\rd\n\re", {}, "a\r\nb\r\nc\r\nd\r\ne\r\n"},
      {"a final byte 26 is no record", "b\r\na\r\n\x1a", {}, "a\r\nb\r\n"},
      {"a shorter record sorts first", "ab\nabc\na\n", {}, "a\r\nab\r\nabc\r\n"},
      {"empty records are records", "b\n\na\n\n", {}, "\r\n\r\na\r\nb\r\n"},
      {"case-sensitive column", "x20\ny10\nz30\n", {"/S=2,2"}, "y10\r\nx20\r\nz30\r\n"},
      {"upper case before lower",
       "abc1\nABC2\naBc3\nabd\n",
       {"/S=1,3"},
       "ABC2\r\naBc3\r\nabc1\r\nabd\r\n"},
      // Equal keys come out in the order of the quicksort's exchanges.
      {"case-insensitive",
       "abc1\nABC2\naBc3\nabd\n",
       {"/c=1,3"},
       "aBc3\r\nABC2\r\nabc1\r\nabd\r\n"},
      {"numeric",
       "  12\n  -5\n 100\n   3\n  -1\n  -0\n   0\n",
       {"/N=1,4"},
       "  -5\r\n  -1\r\n  -0\r\n   0\r\n   3\r\n  12\r\n 100\r\n"},
      {"numeric descending",
       "  12\n  -5\n 100\n   3\n  -1\n",
       {"/N=1,4-"},
       " 100\r\n  12\r\n   3\r\n  -1\r\n  -5\r\n"},
      {"two keys",
       "a 10\nb  5\na  7\nb 20\n",
       {"/S=1,1", "/N=2,3-"},
       "a 10\r\na  7\r\nb 20\r\nb  5\r\n"},
      {"last key to the end", "xxbc\nyyb\nzza\n", {"/S=3,0"}, "zza\r\nyyb\r\nxxbc\r\n"},
      {"header line stays on top", "zz header\nb\na\n", {"/H=1"}, "zz header\r\na\r\nb\r\n"},
      {"more header lines than lines", "b\na\n", {"/H=5"}, "b\r\na\r\n"},
      {"blank records dropped", "b\r\n\r\n  \r\na\r\n", {"/B"}, "a\r\nb\r\n"},
      {"excluded by column", "a#1\nb#2\nc.3\nd\n", {"/X=2,$23"}, "c.3\r\nd\r\n"},
      {"/B switches /X off", "a#1\n\nc.3\n", {"/B", "/X=2,$23"}, "a#1\r\nc.3\r\n"},
      {"duplicates dropped", "b\na\nb\na\nc\n", {"/D"}, "a\r\nb\r\nc\r\n"},
      {"fixed-length records", "ccbbaa", {"/F=2"}, "aabbcc"},
      {"fixed-length record ending in 26 lands last",
       std::string("zz\x1a"
                   "aaa",
                   6),
       {"/F=3", "/D"},
       std::string("aaazz\x1a", 6)},
      {"CSV auto-width string key",
       "x;b;1\ny;ab;2\nz;c;3\n",
       {"/V", "/SV=2,1,0"},
       "y;ab;2\r\nx;b;1\r\nz;c;3\r\n"},
      {"CSV auto-width numeric key",
       "a;100\nb;5\nc;12\n",
       {"/NV=2,1,0", "/V"},
       "b;5\r\nc;12\r\na;100\r\n"},
      {"CSV with other separator and quote",
       "1,'b,x'\n2,'a'\n",
       {"/V=$2C,$27", "/SV=2,1,1"},
       "2,'a'\r\n1,'b,x'\r\n"},
  };
  // Every case runs in the same directory. ExpectOnlyFiles shows that the job left no temporary
  // file behind. Removing out.txt means a job that writes nothing cannot pass on the previous
  // case's output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortInput(c.input, c.options);
    EXPECT_EQ(ReadFile(Out()), c.output);
    ExpectOnlyFiles({"in.txt", "out.txt"});
    std::filesystem::remove(Out());
  }
}

// LF followed by CR reads as one line end, not as an empty record, and the final "e" has no line
// end yet is still a record. So five records are read and five written, and nothing goes to
// standard error.
TEST_F(SortJob, ConsoleLinesOfAPlainJob) {
  WriteFile(In(), "b\r\na\nc\rd\n\re");
  RunResult r = Run({"in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(JobLines(r), SimpleJobLines(5, 5));
  EXPECT_EQ(r.err, "");
}

// Each case checks the lines its options add between the banner and the elapsed-time line. Empty
// input prints no "read" line at all. In "blank and header", 5 records are read; the empty one and
// the one holding a space are discarded, and 3 are written, the header among them. /W=2 shows as
// "2-way". The excluded records of "header and exclusion" get no line of their own: 10 are read
// and 8 written. The CSV analysis lines come before the memory line, and their count leaves out
// the header.
TEST_F(SortJob, ConsoleLinesOfTheOptions) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty input",
       "",
       {},
       {kMemoryLine, "Reading...", "Sorting/Writing to file 0...",
        "Begin 5-way merging files 0-0...", "0 record(s) written."}},
      {"header lines only",
       "h1\nh2\n",
       {"/H=2"},
       {kMemoryLine, "Reading...", "2 record(s) read.", "Sorting/Writing to file 0...",
        "Begin 5-way merging files 0-0...", "Processing last file...", "2 record(s) written."}},
      {"blank and header",
       "h\n\nb\n \na\n",
       {"/B", "/H=1", "/W=2", "/M=4096"},
       {WithProgramThousands("Maximum memory used: 2,097,152 bytes"), "Reading...",
        "5 record(s) read.", "Sorting/Writing to file 0...", "Begin 2-way merging files 0-0...",
        "Processing last file...", "2 empty record(s) discarded.", "3 record(s) written."}},
      {"duplicates",
       "b\na\nb\na\nc\n",
       {"/D"},
       {kMemoryLine, "Reading...", "5 record(s) read.", "Sorting/Writing to file 0...",
        "Begin 5-way merging files 0-0...", "Processing last file...",
        "2 duplicate record(s) ignored.", "3 record(s) written."}},
      {"header and exclusion",
       "H\n1\n2x\n3\n4x\n5\n6\n7\n8\n9\n",
       {"/H=1", "/X=2,x"},
       {kMemoryLine, "Reading...", "10 record(s) read.", "Sorting/Writing to file 0...",
        "Begin 5-way merging files 0-0...", "Processing last file...", "8 record(s) written."}},
      {"CSV pre-pass",
       "h;zzzzzzzz\nx;b\ny;ab\n",
       {"/V", "/H=1", "/SV=2,1,0"},
       {"CSV: analyzing max. width of columns to be sorted (header lines excluded)...",
        "2 record(s) analyzed.", "Analyzing CSV file finished.", kMemoryLine, "Reading...",
        "3 record(s) read.", "Sorting/Writing to file 0...", "Begin 5-way merging files 0-0...",
        "Processing last file...", "3 record(s) written."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JobLines(SortInput(c.input, c.options)), c.lines);
  }
}

// lines(n) builds n records numbered from n down to 1. counts keeps only the "read" and "analyzed"
// lines. The cases show a count every 1000 records plus a final one, printed once when the two
// would match: 1000 gives one line, 1001 gives two. With /V, all "analyzed" lines come before the
// first "read" line.
TEST_F(SortJob, ProgressCountsAreNeverRepeated) {
  auto lines = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::to_string(n - i) + ";x\n";
    return text;
  };
  auto counts = [](const std::vector<std::string>& all) {
    std::vector<std::string> picked;
    for (const std::string& l : all)
      if (l.find(" record(s) read.") != std::string::npos ||
          l.find(" record(s) analyzed.") != std::string::npos)
        picked.push_back(l);
    return picked;
  };
  struct Case {
    int records;
    std::vector<std::string> options;
    std::vector<std::string> counts;
  };
  const Case cases[] = {
      {999, {}, {"999 record(s) read."}},
      {1000, {}, {"1000 record(s) read."}},
      {1001, {}, {"1000 record(s) read.", "1001 record(s) read."}},
      {1000, {"/V", "/SV=1,1,0"}, {"1000 record(s) analyzed.", "1000 record(s) read."}},
      {1500,
       {"/V", "/SV=1,1,0"},
       {"1000 record(s) analyzed.", "1500 record(s) analyzed.", "1000 record(s) read.",
        "1500 record(s) read."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records");
    EXPECT_EQ(counts(JobLines(SortInput(lines(c.records), c.options))), c.counts);
  }
}

// JobLines still requires the elapsed-time line, so an empty result means /Q silences everything
// between the banner and that line. The sort itself still happens.
TEST_F(SortJob, QuietJobPrintsBannerAndElapsedTimeOnly) {
  WriteFile(In(), "b\na\n");
  RunResult r = Run({"/Q", "/D", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(JobLines(r), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(Out()), "a\r\nb\r\n");
}

TEST_F(SortJob, DuplicatesFileAndExistingOutput) {
  WriteFile(In(), "b\na\nB\nA\nc\n");
  // The old output is longer than the new one, so the equality below shows that out.txt is
  // replaced as a whole, not overwritten from its start.
  WriteFile(Out(), "an older, longer output file that is replaced\r\n");
  RunResult r = Run({"/C=1,1", "/D=dups.txt", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Equal keys in quicksort order (a, A, B, b, c): the first of each group
  // is kept, the others go to the duplicates file.
  EXPECT_EQ(ReadFile(Out()), "a\r\nB\r\nc\r\n");
  EXPECT_EQ(ReadFile(dir.File("dups.txt")), "A\r\nb\r\n");

  // This input has no duplicates, yet the duplicates file named by /D= is still created, empty.
  WriteFile(In(), "x\ny\n");
  r = Run({"/D=nodups.txt", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Exists(dir.File("nodups.txt")));
  EXPECT_EQ(ReadFile(dir.File("nodups.txt")), "");
}

// The sorted result replaces in.txt, and ExpectOnlyFiles shows that no temporary or extra file is
// left.
TEST_F(SortJob, OutputMayBeTheInputFile) {
  WriteFile(In(), "c\nb\na\n");
  RunResult r = Run({"in.txt", "in.txt"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(In()), "a\r\nb\r\nc\r\n");
  ExpectOnlyFiles({"in.txt"});
}

// The temporary directory's name holds a space and is passed as one argument. With /H=1, "b" stays
// on top as the header. The directory is empty afterwards, so the job removed its files from
// there.
TEST_F(SortJob, TemporaryDirectory) {
  std::filesystem::create_directory(dir.File("tmp dir"));
  WriteFile(In(), "b\na\n");
  RunResult r = Run({"/T=tmp dir", "/H=1", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(Out()), "b\r\na\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("tmp dir")));
  ExpectOnlyFiles({"in.txt", "out.txt", "tmp dir"});
}

// Every case must end with exit code 1 and must not create out.txt.
TEST_F(SortJob, FatalErrors) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    std::string message;  // without "Error: " and the line end
  };
  const Case cases[] = {
      {"one file name", "a\n", {"in.txt"}, "No input file indicated"},
      {"merge ways out of range",
       "a\n",
       {"/W=9", "in.txt", "out.txt"},
       "Invalid n-way-merge value /W="},
      {"unknown option", "a\n", {"/Z=1", "in.txt", "out.txt"}, "Invalid argument Z"},
      {"length 0 not last",
       "abcdefgh\n",
       {"/S=1,0", "/S=5,3", "in.txt", "out.txt"},
       "length = 0 only valid for last non-numeric key specification"},
      {"numeric length 0",
       "abcdefgh\n",
       {"/N=1,0", "in.txt", "out.txt"},
       "length = 0 only valid for last non-nemeric key specification"},
      {"missing input", "", {"missing.txt", "out.txt"}, "File missing.txt not found"},
      {"input is a directory", "", {".", "out.txt"}, "File . not found"},
      {"record too short for From",
       "abcdefgh\nab\n",
       {"/S=5,3", "in.txt", "out.txt"},
       "Illegal sort field: From=5 beyond end of line: \r\nab"},
      {"record too short for Len",
       "abcdefgh\nabcdef\n",
       {"/S=5,3", "in.txt", "out.txt"},
       "Illegal sort field: Len=3 beyond end of line: \r\nabcdef"},
      {"From below 1",
       "abcdefgh\n",
       {"/S=0,3", "in.txt", "out.txt"},
       "Illegal sort field: From=0 before start of line: \r\nabcdefgh"},
      {"CSV record that cannot be split",
       "a;b\n\"a\"b;c\n",
       {"/V", "/SV=1,1,1", "in.txt", "out.txt"},
       "Error Parsing CSV record: End of quotation sign not followed by separator\r\nColumn 4 in "
       "line:\r\n\"a\"b;c"},
      {"CSV field missing",
       "a;b;c\n",
       {"/V", "/SV=4,1,2", "in.txt", "out.txt"},
       "4-th CSV field separated with comma char #59 doesn't exist in line:\r\na;b;c"},
      {"CSV pre-pass with line number",
       "h\na;b\nc\n",
       {"/V", "/H=1", "/SV=2,1,0", "in.txt", "out.txt"},
       "not enough fields; field 2 not present in line 3\r\nc"},
  };
  for (const Case& c : cases) {
    WriteFile(In(), c.input);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    // Progress lines may come first; the error line is the last thing said.
    const std::string text = AfterBanner(r);
    // When "Error: " is missing, the whole text is compared, so the failure shows everything the
    // program printed.
    const size_t at = text.find("Error: ");
    EXPECT_EQ(at == std::string::npos ? text : text.substr(at),
              AsShown("Error: " + c.message + "\n"))
        << c.name;
    EXPECT_FALSE(Exists(Out())) << c.name;
  }
}

TEST_F(SortJob, LeftoverMergedFileStopsTheJobBeforeReading) {
  std::filesystem::create_directory(dir.File("t"));
  // The message names the file with the platform's path separator, while the file itself is
  // created through dir.File with "/".
  const std::string inT = std::string("t") + platform::PathSeparator() + "$Quarn.tmp";
  const std::string kLeftOver =
      " is left from an earlier job that did not finish and holds its sorted records; move or "
      "delete it, or name another temporary directory with /T\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string merged;  // the file in the way
    std::string firstLine;
  } cases[] = {
      {"current directory", {"/M=0", "in.txt", "out.txt"}, "$Quarn.tmp", "$Quarn.tmp"},
      {"/T", {"/T=t", "/M=0", "in.txt", "out.txt"}, "t/$Quarn.tmp", inT},
  };
  // The job must refuse to start. out.txt and the file in the way keep their contents, and the
  // file in the way is removed at the end of each case so the next case starts with only its own.
  for (const auto& c : cases) {
    WriteFile(In(), "b\na\n");
    WriteFile(dir.File(c.merged), "left over\r\n");
    WriteFile(Out(), "keep me\r\n");
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    // Before the first line of the job: nothing was read.
    EXPECT_EQ(AfterBanner(r), AsShown("Error: Can't merge temporary files into " + c.firstLine +
                                      "\r\n$Quarn.tmp" + kLeftOver))
        << c.name;
    EXPECT_EQ(ReadFile(Out()), "keep me\r\n") << c.name;
    EXPECT_EQ(ReadFile(dir.File(c.merged)), "left over\r\n") << c.name;
    // No run file was written.
    for (const char* run : {"$Quarn0.tmp", "t/$Quarn0.tmp"})
      EXPECT_FALSE(Exists(dir.File(run))) << c.name << " " << run;
    std::filesystem::remove(dir.File(c.merged));
  }
}

// A bad /F value ends with the abort form of the message and no file name. The read errors below
// use the I/O form, followed by the input's name on a line of its own.
TEST_F(SortJob, RecordFileErrorsEndWithExitCode217) {
  WriteFile(In(), "abc\n");
  RunResult r = Run({"/F=-1", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 217);
  EXPECT_EQ(AfterBanner(r), "Unhandled exception (abort): Invalid Record Lenght\n");

  // Read errors name the input on a line of their own.
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    std::string message;
  } named[] = {
      {"line longer than the buffer",
       std::string(40000, 'x') + "\nshort\n",
       {"in.txt", "out.txt"},
       "Not a text file or line exceeds buffer size"},
      {"record longer than the buffer",
       std::string(80000, 'x'),
       {"/F=40000", "in.txt", "out.txt"},
       "Record too large (exceeds buffer size)"},
  };
  for (const auto& c : named) {
    WriteFile(In(), c.input);
    r = Run(c.args);
    EXPECT_EQ(r.exitCode, 217) << c.name;
    const std::string text = AfterBanner(r);
    const std::string expected =
        AsShown("Unhandled exception (I/O error): " + c.message + "\r\nFile: \"in.txt\"\n");
    // When "Unhandled" is absent, find returns npos. std::min turns that into text.size(), so
    // substr returns an empty string instead of throwing, and the comparison fails with the
    // expected text shown.
    EXPECT_EQ(text.substr(std::min(text.size(), text.find("Unhandled"))), expected) << c.name;
  }
  std::vector<std::string> lines;

  // Four bytes read as records of 3 leave a last record of one byte. Only the last console line is
  // checked; lines before it are not.
  WriteFile(In(), "abcd");
  r = Run({"/F=3", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 217);
  lines = SplitLines(AfterBanner(r));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Unhandled exception (I/O error): Invalid record length");
}

}  // namespace

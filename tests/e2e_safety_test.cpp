// The user's files stay safe through the built program: jobs that share a
// temporary directory, an output that is also the input, pipes and devices,
// links planted at temporary names, and file names that clash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/e2e_fixture.h"
#include "tests/e2e_support.h"

using namespace testing_support;

namespace {

// Shuffled lines with 20 x's behind the number: 28 bytes and a line end.
ShuffledLines PaddedLines(int count, unsigned seed, const std::string& tag) {
  return MakeShuffledLines(count, seed, tag, std::string(20, 'x'));
}

// The lock file that a Windows job holds open in its temporary directory
// is no temporary file: it goes when the job ends.
bool IsTempFileName(const std::string& name) {
  return name.rfind("$Quarn", 0) == 0 && name != "$Quarn.lock";
}

class SafeFiles : public InTestDirectory {
 protected:
  // Files made beside an output or in the temporary directory under a
  // name of their own.
  std::vector<std::string> UniqueFilesLeft() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (e.path().filename().string().rfind(".quarn-", 0) == 0)
        left.push_back(e.path().filename().string());
    return left;
  }
  std::vector<std::string> TempFilesLeft() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (IsTempFileName(e.path().filename().string()))
        left.push_back(e.path().filename().string());
    return left;
  }
};

TEST_F(SafeFiles, AJobWaitsWhileAnotherHoldsTheTemporaryDirectory) {
  const ShuffledLines data = PaddedLines(100, 1, "w");
  WriteFile(File("in.txt"), data.input);
  std::string error;
  auto held = platform::DefaultEnv().LockDirectory(
      dir.Path().string(), [] {}, error);
  ASSERT_NE(held, nullptr) << error;

  int exitCode = -1;
  std::thread runner([&] {
    exitCode = RunQuarnLogged(dir.Path().string(), {"in.txt", "out.txt"}, File("job.log"));
  });
  const std::string waiting = "Waiting for another job using the temporary directory " +
                              platform::DefaultEnv().FullPath(dir.Path().string()) + "...";
  for (int i = 0; i < 3000 && ReadFile(File("job.log")).find(waiting) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string log = AsShown(ReadFile(File("job.log")));
  EXPECT_NE(log.find(waiting + "\n"), std::string::npos) << log;
  // Nothing of the job's was written while it waited.
  EXPECT_TRUE(TempFilesLeft().empty());
  EXPECT_FALSE(Exists(File("out.txt")));

  held.reset();
  runner.join();
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(ReadFile(File("out.txt")), data.sorted);
  const std::string finished = ReadFile(File("job.log"));
  EXPECT_EQ(finished.find(waiting), finished.rfind(waiting)) << "said once";
  EXPECT_LT(finished.find(waiting), finished.find("Sorting/Writing to file 0..."));
}

TEST_F(SafeFiles, TwoJobsInOneTemporaryDirectoryBothSucceed) {
  // Several runs each, so that both jobs write $Quarn0.tmp and more.
  const ShuffledLines a = PaddedLines(90000, 2, "a");
  const ShuffledLines b = PaddedLines(90000, 3, "b");
  WriteFile(File("a.txt"), a.input);
  WriteFile(File("b.txt"), b.input);
  for (int round = 0; round < 3; ++round) {
    int aExit = -1;
    int bExit = -1;
    std::thread aJob([&] {
      aExit = RunQuarnLogged(dir.Path().string(), {"/Q", "/M=0", "a.txt", "A.out"}, File("a.log"));
    });
    std::thread bJob([&] {
      bExit = RunQuarnLogged(dir.Path().string(), {"/Q", "/M=0", "b.txt", "B.out"}, File("b.log"));
    });
    aJob.join();
    bJob.join();
    EXPECT_EQ(aExit, 0) << ReadFile(File("a.log"));
    EXPECT_EQ(bExit, 0) << ReadFile(File("b.log"));
    EXPECT_TRUE(ReadFile(File("A.out")) == a.sorted) << "round " << round;
    EXPECT_TRUE(ReadFile(File("B.out")) == b.sorted) << "round " << round;
    EXPECT_TRUE(TempFilesLeft().empty());
  }
}

TEST_F(SafeFiles, AFailedFinalPassLeavesAnInputThatIsAlsoTheOutputIntact) {
  if (!HaveShell()) GTEST_SKIP() << "needs a POSIX shell and prlimit's file-size limit";
  // Three long header lines, so that the final file is larger than the
  // run; a file-size limit between the two fails only the final pass.
  std::string input;
  for (int i = 0; i < 3; ++i)
    input += "header " + std::to_string(i) + std::string(1000, 'h') + "\r\n";
  const ShuffledLines data = PaddedLines(1000, 4, "r");
  std::string records;
  for (std::size_t at = 0; at < data.input.size();) {
    const std::size_t end = data.input.find('\n', at);
    records += data.input.substr(at, end - at) + "\r\n";
    at = end + 1;
  }
  input += records;
  WriteFile(File("in.txt"), input);
  const std::string limit = std::to_string(records.size() + 1500);
  RunResult r = Shell("trap '' XFSZ; prlimit --fsize=" + limit +
                      " \"$QUARN\" /Q /H=3 in.txt in.txt >\"$OUT\" 2>\"$ERR\"");
  EXPECT_EQ(r.exitCode, 217);
  EXPECT_EQ(AfterBanner(r),
            "Unhandled exception (I/O error): Cannot write file \"in.txt\": File too large; "
            "the sorted records remain in \"$Quarn.tmp\"\n");
  EXPECT_TRUE(ReadFile(File("in.txt")) == input);
  EXPECT_TRUE(ReadFile(File("$Quarn.tmp")) == data.sorted);
  // The partly written file beside the input is gone.
  ExpectOnlyFiles({"$Quarn.tmp", "in.txt"});
}

// Inputs that arrive through a pipe, read once.
struct PipeCase {
  const char* name;
  std::string input;
  std::string options;  // separated by blanks
  std::string output;
};
const PipeCase kPipeCases[] = {
    {"whole records", "b\na\nc\n", "", "a\r\nb\r\nc\r\n"},
    {"a final byte 26 is no record", "b\r\na\r\n\x1a", "", "a\r\nb\r\n"},
    {"CSV auto-width reads the input twice", "x;10\ny;2\nz;-3\n", "/V /NV=2,1,0",
     "z;-3\r\ny;2\r\nx;10\r\n"},
    {"header lines and duplicates", "h\nb\na\nb\n", "/H=1 /D", "h\r\na\r\nb\r\n"},
};

TEST_F(SafeFiles, PipesAreReadToTheirEnd) {
  if (!HaveShell()) GTEST_SKIP() << "needs a POSIX shell, /dev/stdin and mkfifo";
  for (const PipeCase& c : kPipeCases) {
    WriteFile(File("src"), c.input);
    RunResult r =
        Shell("cat src | \"$QUARN\" /Q " + c.options + " /dev/stdin out.txt >\"$OUT\" 2>\"$ERR\"");
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out;
    EXPECT_EQ(ReadFile(File("out.txt")), c.output) << c.name;
    EXPECT_TRUE(TempFilesLeft().empty()) << c.name;
  }
  // A FIFO as well, with progress lines.
  WriteFile(File("src"), "2\n1\n");
  RunResult r = Shell(
      "mkfifo in.fifo && (cat src >in.fifo &) && \"$QUARN\" in.fifo out.txt >\"$OUT\" 2>\"$ERR\"");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("\n2 record(s) read.\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(File("out.txt")), "1\r\n2\r\n");
}

// Named pipes of this kind exist only on Windows.
#ifdef _WIN32
TEST_F(SafeFiles, NamedPipesAreReadToTheirEnd) {
  for (const PipeCase& c : kPipeCases) {
    NamedPipeFeeder pipe(c.input);
    std::vector<std::string> args = {"/Q"};
    std::istringstream options(c.options);
    for (std::string option; options >> option;) args.push_back(option);
    args.push_back(pipe.Path());
    args.push_back("out.txt");
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out;
    EXPECT_EQ(ReadFile(File("out.txt")), c.output) << c.name;
    EXPECT_TRUE(TempFilesLeft().empty()) << c.name;
  }
}
#endif

TEST_F(SafeFiles, AnOutputThatIsADeviceOrFifoIsWrittenIntoNeverReplaced) {
  if (!HaveShell()) GTEST_SKIP() << "needs a POSIX shell, /dev/stdout and mkfifo";
  WriteFile(File("in.txt"), "b\na\nb\n");
  // Standard output (a pipe) as the output file, with and without the
  // last pass; the system's /dev/stdout stays what it is.
  for (const std::string options : {"", "/D"}) {
    RunResult r =
        Shell("\"$QUARN\" /Q " + options + " in.txt /dev/stdout 2>\"$ERR\" | cat >\"$OUT\"");
    EXPECT_EQ(r.exitCode, 0) << options;
    EXPECT_EQ(r.out, options.empty() ? "a\r\nb\r\nb\r\n" : "a\r\nb\r\n") << options;
    EXPECT_TRUE(TempFilesLeft().empty());
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));
  }
  RunResult r = Shell(
      "mkfifo out.fifo && (cat out.fifo >got &) && \"$QUARN\" /Q in.txt out.fifo >\"$OUT\" "
      "2>\"$ERR\" && wait");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  for (int i = 0; i < 500 && ReadFile(File("got")).size() < 9; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(File("got")), "a\r\nb\r\nb\r\n");
  EXPECT_TRUE(std::filesystem::is_fifo(File("out.fifo")));
}

TEST_F(SafeFiles, ConsoleLinesNeverLandInTheData) {
  if (!HaveShell()) GTEST_SKIP() << "needs a POSIX shell and /dev/stdout";
  const std::string input = "b\na\nb\n";
  const std::string lines = kBanner + "Maximum memory used: 33,554,432 bytes\nReading...\n";
  const struct {
    const char* name;
    std::string script;
    std::string out;       // standard output, byte for byte
    std::string errStart;  // the start of standard error
    std::string outFile;   // out.txt afterwards
  } cases[] = {
      {"the output is standard output, quiet",
       "\"$QUARN\" /Q in.txt /dev/stdout 2>\"$ERR\" | cat >\"$OUT\"", "a\r\nb\r\nb\r\n",
       kBanner + "Elapsed time: ", ""},
      {"the output is standard output, with progress",
       "\"$QUARN\" in.txt /dev/stdout 2>\"$ERR\" | cat >\"$OUT\"", "a\r\nb\r\nb\r\n", lines, ""},
      {"the duplicates file is standard output",
       "\"$QUARN\" /D=/dev/stdout in.txt out.txt 2>\"$ERR\" | cat >\"$OUT\"", "b\r\n", lines,
       "a\r\nb\r\n"},
      {"standard output is a file that is the output",
       "\"$QUARN\" /Q in.txt /dev/stdout >out.txt 2>\"$ERR\"; cat out.txt >\"$OUT\"",
       "a\r\nb\r\nb\r\n", kBanner + "Elapsed time: ", "a\r\nb\r\nb\r\n"},
      {"standard output is the input",
       "\"$QUARN\" /Q in.txt out.txt >>in.txt 2>\"$ERR\"; : >\"$OUT\"", "", kBanner + "Elapsed",
       "a\r\nb\r\nb\r\n"},
      // Nothing written to /dev/null is data: the console stays there.
      {"standard output is /dev/null as well", "\"$QUARN\" in.txt /dev/null >/dev/null 2>\"$ERR\"",
       "", "", ""},
  };
  for (const auto& c : cases) {
    WriteFile(File("in.txt"), input);
    std::filesystem::remove(File("out.txt"));
    RunResult r = Shell(c.script);
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.name;
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    }
    EXPECT_EQ(ReadFile(File("in.txt")), input) << c.name;
    if (!c.outFile.empty()) {
      EXPECT_EQ(ReadFile(File("out.txt")), c.outFile) << c.name;
    }
  }
}

TEST_F(SafeFiles, TwoJobsJoinedByAPipeInOneDirectoryComplete) {
  if (!HaveShell()) GTEST_SKIP() << "needs a POSIX shell, timeout, /dev/stdin and mkfifo";
  // More than a pipe holds, so that the first job waits for the second.
  const ShuffledLines data = PaddedLines(20000, 5, "p");
  WriteFile(File("in.txt"), data.input);
  const struct {
    const char* name;
    std::string jobs;
  } cases[] = {
      {"pipe", "\"$QUARN\" /Q in.txt /dev/stdout | \"$QUARN\" /Q /dev/stdin out.txt"},
      {"FIFO",
       "mkfifo p.fifo && { \"$QUARN\" /Q in.txt p.fifo & \"$QUARN\" /Q p.fifo out.txt; wait; }"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(File("out.txt"));
    std::filesystem::remove(File("p.fifo"));
    // A deadlock ends with timeout's 124.
    RunResult r =
        Shell("export QUARN && timeout 60 sh -c " + ShellQuoted(c.jobs) + " >\"$OUT\" 2>\"$ERR\"");
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(ReadFile(File("out.txt")) == data.sorted) << c.name;
    EXPECT_TRUE(TempFilesLeft().empty()) << c.name;
    EXPECT_TRUE(UniqueFilesLeft().empty()) << c.name;
  }
}

TEST_F(SafeFiles, AClosedPipeOrAFileSizeLimitIsAWriteErrorThatNamesTheFile) {
  if (!HaveShell()) GTEST_SKIP() << "signals and prlimit are POSIX";
  const ShuffledLines data = PaddedLines(20000, 6, "c");
  WriteFile(File("in.txt"), data.input);
  // The reader leaves after one byte of more than a pipe holds.
  RunResult r = Shell(
      "{ \"$QUARN\" /Q /D in.txt /dev/stdout 2>\"$ERR\"; echo $? >status; } | head -c1 >/dev/null");
  // The input still holds every record: the merged file goes, in both
  // ways of the last pass.
  EXPECT_EQ(ReadFile(File("status")), "217\n");
  EXPECT_EQ(r.err, kBanner +
                       "Unhandled exception (I/O error): Cannot write file \"/dev/stdout\": Broken "
                       "pipe; removed \"$Quarn.tmp\"\n");
  EXPECT_TRUE(TempFilesLeft().empty());
  r = Shell(
      "{ \"$QUARN\" /Q in.txt /dev/stdout 2>\"$ERR\"; echo $? >status; } | head -c1 >/dev/null");
  EXPECT_EQ(ReadFile(File("status")), "1\n");
  EXPECT_EQ(
      r.err,
      kBanner + "Error: Cannot write file \"/dev/stdout\": Broken pipe; removed \"$Quarn.tmp\"\n");
  EXPECT_TRUE(TempFilesLeft().empty());

  if (Shell("command -v prlimit >/dev/null").exitCode != 0) GTEST_SKIP() << "no prlimit here";
  // Smaller than the one run file.
  r = Shell("prlimit --fsize=100000 \"$QUARN\" /Q in.txt out.txt >\"$OUT\" 2>\"$ERR\"");
  EXPECT_EQ(r.exitCode, 217);
  EXPECT_EQ(AfterBanner(r),
            "Unhandled exception (I/O error): Cannot write file \"$Quarn0.tmp\": File too large\n");
  EXPECT_FALSE(Exists(File("out.txt")));
}

TEST_F(SafeFiles, AStopSignalRemovesTheFileBesideTheOutput) {
  if (!HaveShell()) GTEST_SKIP() << "signals, kill and mkfifo are POSIX";
  // Every third record twice. The duplicates go to a FIFO that the script
  // reads once, so the job stays in its final pass with the output beside
  // the output file begun.
  std::vector<std::string> records;
  std::string input;
  const ShuffledLines data = PaddedLines(60000, 7, "s");
  for (std::size_t at = 0, n = 0; at < data.input.size(); ++n) {
    const std::size_t end = data.input.find('\n', at) + 1;
    input += data.input.substr(at, end - at);
    if (n % 3 == 0) input += data.input.substr(at, end - at);
    at = end;
  }
  WriteFile(File("in.txt"), input);
  const struct {
    const char* signal;
    int status;
  } cases[] = {{"TERM", 128 + 15}, {"HUP", 128 + 1}};
  for (const auto& c : cases) {
    WriteFile(File("out.txt"), "old\r\n");
    std::filesystem::remove(File("dups.fifo"));
    std::filesystem::remove(File("$Quarn.tmp"));
    // Once the duplicates flow, the output beside the output file is begun.
    RunResult r = Shell(
        "mkfifo dups.fifo && exec 3<>dups.fifo && "
        "{ \"$QUARN\" /Q /D=dups.fifo in.txt out.txt >\"$OUT\" 2>\"$ERR\" & job=$!; "
        "head -c 1 <&3 >/dev/null; kill -" +
        std::string(c.signal) + " $job; wait $job; echo $? >status; }");
    EXPECT_EQ(ReadFile(File("status")), std::to_string(c.status) + "\n") << c.signal;
    const std::string stopped = "Error: Job stopped by SIG" + std::string(c.signal);
    const std::string said = stopped + "; removed \".quarn-";
    const std::string text = AfterBanner(r);
    const std::string removedTemps = "; removed the job's temporary files in \"" +
                                     platform::DefaultEnv().FullPath(dir.Path().string()) + "\"\n";
    // A file beside the output without a name (where the system has them)
    // goes by itself; a named one is removed and named: six random
    // characters. The merged file goes too, which the input makes again.
    if (text.rfind(said, 0) == 0)
      EXPECT_EQ(text.substr(std::min(text.size(), said.size() + 6)), "\"" + removedTemps)
          << c.signal;
    else
      EXPECT_EQ(text, stopped + removedTemps) << c.signal;
    EXPECT_TRUE(UniqueFilesLeft().empty()) << c.signal;
    EXPECT_EQ(ReadFile(File("out.txt")), "old\r\n") << c.signal;
    EXPECT_TRUE(TempFilesLeft().empty()) << c.signal;
  }
}

#ifdef _WIN32
// The counterpart of the device test above. Not run on POSIX, where a faulty build
// run as root would replace the system's /dev/null.
TEST_F(SafeFiles, TheNulDeviceAsOutputIsWrittenIntoNeverReplaced) {
  WriteFile(File("in.txt"), "b\na\nb\n");
  // With and without the last pass; a rename over the device or a copy
  // beside it would fail or leave a file behind.
  for (const std::string options : {"/Q", "/D"}) {
    SCOPED_TRACE(options);
    RunResult r = Run({options, "in.txt", "NUL"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    ExpectOnlyFiles({"in.txt"});
  }
}
#endif

TEST_F(SafeFiles, AnOutputLinkStaysALinkToTheSortedFile) {
  if (!SymlinksSupported()) GTEST_SKIP() << "no symbolic links here";
  std::filesystem::create_directory(File("data"));
  WriteFile(File("data/real.txt"), "old\r\n");
  std::filesystem::create_symlink("data/real.txt", File("out.txt"));
  WriteFile(File("in.txt"), "b\na\nb\n");
  for (const std::string options : {"/Q", "/D"}) {
    RunResult r = Run({options, "in.txt", "out.txt"});
    EXPECT_EQ(r.exitCode, 0) << options << r.out;
    EXPECT_TRUE(std::filesystem::is_symlink(File("out.txt"))) << options;
    EXPECT_EQ(ReadFile(File("data/real.txt")), options == "/D" ? "a\r\nb\r\n" : "a\r\nb\r\nb\r\n");
  }
}

TEST_F(SafeFiles, TemporaryFilesAreNeverWrittenThroughPlantedLinks) {
  if (!SymlinksSupported()) GTEST_SKIP() << "no symbolic links here";
  TempDir elsewhere;
  const std::string victim = elsewhere.File("victim.txt");
  WriteFile(victim, "precious\n");
  WriteFile(File("in.txt"), "b\na\n");
  std::filesystem::create_symlink(victim, File("$Quarn0.tmp"));
  std::filesystem::create_symlink(victim, File("$Quarn1.tmp"));
  RunResult r = Run({"/Q", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_EQ(ReadFile(File("out.txt")), "a\r\nb\r\n");
  EXPECT_FALSE(std::filesystem::is_symlink(File("out.txt")));
  // The link that was not needed stays; the one replaced by run 0 is gone.
  EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{"$Quarn1.tmp"});
}

TEST_F(SafeFiles, ATemporaryNameThatCannotBeClearedStopsTheJob) {
  // What cannot be removed stops the job with the reason, output untouched.
  WriteFile(File("in.txt"), "b\na\n");
  std::filesystem::create_directory(File("$Quarn0.tmp"));
  WriteFile(File("out.txt"), "old\r\n");
  RunResult r = Run({"/Q", "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 217);
  EXPECT_EQ(AfterBanner(r),
            "Unhandled exception (I/O error): Cannot create file \"$Quarn0.tmp\": "
            "cannot remove the file left at this name: " +
                SystemErrorText(SystemError::kIsADirectory) + "\n");
  EXPECT_EQ(ReadFile(File("out.txt")), "old\r\n");
}

TEST_F(SafeFiles, ClashingFileNamesAreRefusedBeforeReading) {
  std::filesystem::create_directory(File("t"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"duplicates file is the output",
       {"/S=1,1", "/D=out.txt", "in.txt", "out.txt"},
       "Duplicates file out.txt is the output file"},
      {"the same, spelt otherwise",
       {"/S=1,1", "/D=t/../out.txt", "in.txt", "out.txt"},
       "Duplicates file t/../out.txt is the output file"},
      {"duplicates file is the input",
       {"/D=./in.txt", "in.txt", "out.txt"},
       "Duplicates file ./in.txt is the input file"},
      {"duplicates file is the merged file",
       {"/D=$Quarn.tmp", "in.txt", "out.txt"},
       "Duplicates file $Quarn.tmp has the name of a temporary file"},
      {"duplicates file is a run in /T",
       {"/T=t", "/D=t/$Quarn2.tmp", "in.txt", "out.txt"},
       "Duplicates file t/$Quarn2.tmp has the name of a temporary file"},
      {"output is a run",
       {"in.txt", "$Quarn3.tmp"},
       "Output file $Quarn3.tmp has the name of a temporary file"},
      {"input is a run",
       {"/M=0", "$Quarn0.tmp", "out.txt"},
       "Input file $Quarn0.tmp has the name of a temporary file; rename or move it first"},
  };
  const std::string input = "b\na\nb\n";
  for (const Case& c : cases) {
    WriteFile(File("in.txt"), input);
    WriteFile(File("$Quarn0.tmp"), input);
    WriteFile(File("out.txt"), "old\r\n");
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(AfterBanner(r), "Error: " + c.message + "\n") << c.name;
    EXPECT_EQ(ReadFile(File("in.txt")), input) << c.name;
    EXPECT_EQ(ReadFile(File("$Quarn0.tmp")), input) << c.name;
    EXPECT_EQ(ReadFile(File("out.txt")), "old\r\n") << c.name;
  }
  // A run file's name outside the temporary directory is just a name: the
  // recovery step after a failed merge.
  std::filesystem::remove(File("out.txt"));
  RunResult r = Run({"/Q", "/T=t", "$Quarn0.tmp", "out.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(File("out.txt")), "a\r\nb\r\nb\r\n");
  EXPECT_EQ(ReadFile(File("$Quarn0.tmp")), input);
}

#ifdef _WIN32
// Windows takes names without regard to case: "$QUARN0.TMP" is the run file
// "$Quarn0.tmp", "$quarn.LOCK" the job's lock, "OUT.TXT" the output
// "out.txt" even before either exists. Each is refused before anything is
// read, and every file the job is given keeps its bytes.
TEST(SafeFilesOnWindows, NamesInAnyCaseClashAsTheSystemComparesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> files;  // made before the job, each its own bytes
    std::string message;
  };
  const Case cases[] = {
      {"input is a run, upper case",
       {"/Q", "/M=0", "$QUARN2.TMP", "out.txt"},
       {"$QUARN2.TMP"},
       "Input file $QUARN2.TMP has the name of a temporary file; rename or move it first"},
      {"input is run 0, lower case",
       {"/Q", "$quarn0.tmp", "out.txt"},
       {"$quarn0.tmp"},
       "Input file $quarn0.tmp has the name of a temporary file; rename or move it first"},
      {"output is run 0, with a merged file left over",
       {"/Q", "in.txt", "$QUARN0.TMP"},
       {"in.txt", "$QUARN0.TMP", "$Quarn.tmp"},
       "Output file $QUARN0.TMP has the name of a temporary file"},
      {"input is the lock",
       {"/Q", "$Quarn.lock", "out.txt"},
       {"$Quarn.lock"},
       "Input file $Quarn.lock has the name of a temporary file; rename or move it first"},
      {"output is the lock, upper case",
       {"/Q", "in.txt", "$QUARN.LOCK"},
       {"in.txt", "$QUARN.LOCK"},
       "Output file $QUARN.LOCK has the name of a temporary file"},
      {"duplicates file is the lock, mixed case",
       {"/Q", "/D=$quarn.Lock", "in.txt", "out.txt"},
       {"in.txt"},
       "Duplicates file $quarn.Lock has the name of a temporary file"},
      {"input is the lock in /T",
       {"/Q", "/T=t", "t\\$QUARN.lock", "out.txt"},
       {"t\\$QUARN.lock"},
       "Input file t\\$QUARN.lock has the name of a temporary file; rename or move it first"},
      {"duplicates file is the output in another case, neither there",
       {"/Q", "/D=OUT.TXT", "in.txt", "out.txt"},
       {"in.txt"},
       "Duplicates file OUT.TXT is the output file"},
      {"the same the other way round",
       {"/Q", "/D=dups.txt", "in.txt", "DUPS.TXT"},
       {"in.txt"},
       "Duplicates file dups.txt is the output file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("t"));
    std::vector<std::string> made;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      made.push_back("c\r\nb\r\na " + std::to_string(i) + "\r\n");
      WriteFile(dir.File(c.files[i]), made.back());
    }
    RunResult r = RunQuarnIn(dir.Path().string(), c.args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(AfterBanner(r), "Error: " + c.message + "\n") << c.name;
    for (std::size_t i = 0; i < c.files.size(); ++i)
      EXPECT_EQ(ReadFile(dir.File(c.files[i])), made[i]) << c.name << ": " << c.files[i];
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
      files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.files.size()) << c.name << ": a file made or lost";
  }
}
#endif

}  // namespace

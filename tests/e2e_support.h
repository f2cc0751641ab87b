// Runs the built program as a user would: in a directory of the test's,
// with the C locale, standard input from a file, and its standard output,
// standard error and exit code captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frontend/version.h"
#include "platform/platform.h"
#include "tests/os_support.h"
#include "tests/test_support.h"

namespace testing_support {

inline const std::string kBanner =
    "\n"
    "Quarn version " QUARN_VERSION
    " - Sort a DOS, WINDOWS, UNIX, MAC, or mixed text file\n"
    "Copyright (c) 2026 The Quarn developers\n";

struct RunResult {
  int exitCode = -1;
  std::string out;        // standard output as AsShown gives it
  std::string err;        // the same for standard error
  std::string rawOut;     // standard output byte for byte
  std::string stdinLeft;  // what the program did not read of its input
};

#ifdef _WIN32
// The program ends its console lines with CR LF there, and takes the
// user's locale from the system, not from the environment.
inline constexpr bool kCrLfConsole = true;
inline const std::vector<std::string> kProgramEnvironment = {};
inline std::string ProgramThousandsSeparator() { return platform::ThousandsSeparator(); }
#else
inline constexpr bool kCrLfConsole = false;
// The C locale, so that the memory line's thousands separator is ",".
inline const std::vector<std::string> kProgramEnvironment = {"LC_ALL=C"};
inline std::string ProgramThousandsSeparator() { return ","; }
#endif

// Console text as RunResult shows it, so that one expectation (written with
// LF line ends) serves every system: where console lines end in CR LF, each
// CR LF reads as LF, also one inside a message.
inline std::string AsShown(const std::string& text) {
  if (!kCrLfConsole) return text;
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
  return shown;
}

// What the program printed after its banner, which must come first.
inline std::string AfterBanner(const RunResult& r) {
  EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner);
  return r.out.substr(std::min(r.out.size(), kBanner.size()));
}

// A number with a "," between each group of three digits.
inline std::string WithCommas(long long value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// `text` with each "," replaced by the thousands separator the program uses.
inline std::string WithProgramThousands(const std::string& text) {
  const std::string separator = ProgramThousandsSeparator();
  std::string out;
  for (char c : text) out += c == ',' ? separator : std::string(1, c);
  return out;
}

// Lines "<tag><seven digits><tail>", all different, in an order shuffled
// by `seed`; the same lines sorted with CR LF line ends, as the program
// writes them; and the same with the first input line kept on top as a
// header line (/H=1).
struct ShuffledLines {
  std::string input;
  std::string sorted;
  std::string sortedBelowHeader;
};

inline ShuffledLines MakeShuffledLines(int count, unsigned seed, const std::string& tag,
                                       const std::string& tail = "-record") {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(tag + std::to_string(1000000 + i) + tail);
  std::mt19937 random(seed);
  std::shuffle(lines.begin(), lines.end(), random);
  ShuffledLines data;
  for (const std::string& line : lines) data.input += line + "\n";
  if (!lines.empty()) {
    data.sortedBelowHeader = lines.front() + "\r\n";
    std::sort(lines.begin() + 1, lines.end());
    for (std::size_t i = 1; i < lines.size(); ++i) data.sortedBelowHeader += lines[i] + "\r\n";
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) data.sorted += line + "\r\n";
  return data;
}

inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The names a job makes for itself ("$Quarn...", ".quarn-...") anywhere
// below Directory, sorted.
inline std::vector<std::string> JobFilesBelow(const std::filesystem::path& directory) {
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("$Quarn", 0) == 0 || name.rfind(".quarn-", 0) == 0) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  return left;
}

// Runs Script with sh in WorkDir (POSIX only: see HaveShell). In Script,
// $QUARN is the program, and $IN, $OUT and $ERR name files outside WorkDir;
// $IN holds Stdin.
inline RunResult RunShellIn(const std::string& workDir, const std::string& script,
                            const std::string& stdinBytes = "") {
  TempDir io;
  WriteFile(io.File("in"), stdinBytes);
  std::string command = "cd ";
  command += ShellQuoted(workDir);
  command += " && export LC_ALL=C && QUARN=";
  command += ShellQuoted(QUARN_EXE);
  command += " IN=";
  command += ShellQuoted(io.File("in"));
  command += " OUT=";
  command += ShellQuoted(io.File("out"));
  command += " ERR=";
  command += ShellQuoted(io.File("err"));
  command += " && ";
  command += script;
  RunResult result;
  result.exitCode = RunShell(command);
  result.out = ReadFile(io.File("out"));
  result.rawOut = result.out;
  result.err = ReadFile(io.File("err"));
  return result;
}

// Runs the program with Arguments in WorkDir.
inline RunResult RunQuarnIn(const std::string& workDir, const std::vector<std::string>& arguments,
                            const std::string& stdinBytes = "") {
  TempDir io;
  WriteFile(io.File("in"), stdinBytes);
  RunResult result;
  const ProcessIo streams{io.File("in"), io.File("out"), io.File("err"), &result.stdinLeft};
  result.exitCode = RunProcess(QUARN_EXE, arguments, workDir, streams, kProgramEnvironment);
  result.rawOut = ReadFile(io.File("out"));
  result.out = AsShown(result.rawOut);
  result.err = AsShown(ReadFile(io.File("err")));
  return result;
}

// Scripts run as a user without privileges where the test runs as root
// (root passes every permission check, so a read-only directory would mean
// nothing to it), and as the test's own user otherwise. That user must
// reach the program wherever the build tree lies (a checkout below a
// directory only root may enter, say): it runs a copy kept in a directory
// of its own that everyone may enter. POSIX only.
class UnprivilegedRunner {
 public:
  UnprivilegedRunner() {
    namespace fs = std::filesystem;
    program_ = programDir_.File("quarn");
    fs::copy_file(QUARN_EXE, program_);
    fs::permissions(programDir_.Path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  // The shell command that runs Script with sh as that user, with $QUARN
  // the copy of the program.
  std::string Command(const std::string& script) const {
    return "QUARN=" + ShellQuoted(program_) +
           "; export QUARN; if [ \"$(id -u)\" = 0 ]; then setpriv --reuid=65534 "
           "--regid=65534 --clear-groups sh -c " +
           ShellQuoted(script) + "; else sh -c " + ShellQuoted(script) + "; fi";
  }
  // Empty where that user reaches the program and WorkDir; otherwise why
  // not, for a test to skip with.
  std::string Unreachable(const std::string& workDir) const {
    const RunResult r = RunShellIn(workDir, Command("test -x \"$QUARN\" && test -r ."));
    return r.exitCode == 0 ? ""
                           : "an unprivileged user cannot reach the program's copy in " +
                                 programDir_.Path().string() + " or the test's directory";
  }

 private:
  TempDir programDir_;
  std::string program_;
};

// Runs the program with Arguments in WorkDir, its standard output and
// standard error both into the file LogPath; returns the exit code.
inline int RunQuarnLogged(const std::string& workDir, const std::vector<std::string>& arguments,
                          const std::string& logPath) {
  TempDir io;
  WriteFile(io.File("in"), "");
  return RunProcess(QUARN_EXE, arguments, workDir, ProcessIo{io.File("in"), logPath, logPath},
                    kProgramEnvironment);
}

}  // namespace testing_support

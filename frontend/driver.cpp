/*
 * Drives one run: the first argument picks the usage screen, the examples or a sort, and the
 * arguments are joined into a TAB-separated command line. When a job file is standard output, the
 * console moves to standard error before the banner is written. A screen ends through
 * FinishOutput. A sort job first installs the stop handlers, then runs RunSortJob with
 * TQxFileSorter.
 */
#include "frontend/driver.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "cmdline/sort_parser.h"
#include "csv/csv_parser.h"
#include "frontend/screens.h"
#include "frontend/version.h"
#include "recordfile/text_file.h"
#include "sortengine/file_sorter.h"
#include "sortengine/sort_keys.h"

namespace {

// Matched as a substring of the upper-cased first argument: "/h" becomes "/H", which is found
// inside "/HELP", so it counts as a help request.
constexpr std::string_view kHelpRequests = "/? -? /HELP -HELP";
// Searched with the upper-cased argument, so the lower-case entries never
// match on their own.
constexpr std::string_view kExampleRequests = "/E -E /e -e";

// Copies the argument, upper-cases only ASCII a to z, and accepts it when it appears anywhere in
// Requests; an empty argument is refused before the search.
bool IsRequest(const std::string& FirstArg, std::string_view Requests) {
  if (FirstArg.empty()) return false;
  std::string upper = FirstArg;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Requests.find(upper) != std::string_view::npos;
}

void WriteBanner() {
  WriteConsoleLine("");
  WriteConsoleLine("Quarn version " QUARN_VERSION
                   " - Sort a DOS, WINDOWS, UNIX, MAC, or mixed text file");
  WriteConsoleLine("Copyright (c) 2026 The Quarn developers");
}

// Two decimal digits with no range check, so Value must lie in 0..99; FormatElapsedTime keeps to
// that because its hours stay below 24.
std::string TwoDigits(long long Value) {
  return std::string{static_cast<char>('0' + Value / 10), static_cast<char>('0' + Value % 10)};
}

}  // namespace

bool IsHelpRequest(const std::string& FirstArg) { return IsRequest(FirstArg, kHelpRequests); }

bool IsExampleRequest(const std::string& FirstArg) { return IsRequest(FirstArg, kExampleRequests); }

TRequestedScreen RequestedScreen(const std::vector<std::string>& Arguments) {
  if (Arguments.empty() || IsHelpRequest(Arguments[0])) return TRequestedScreen::Usage;
  if (IsExampleRequest(Arguments[0])) return TRequestedScreen::Examples;
  return TRequestedScreen::None;
}

std::string BuildCommandLine(const std::vector<std::string>& Arguments) {
  std::string commandLine;
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    if (i != 0) commandLine += '\t';
    commandLine += Arguments[i];
  }
  return commandLine;
}

std::string FormatElapsedTime(double Seconds) {
  constexpr double kSecondsPerDay = 86400.0;
  // fmod keeps the time within one day: 90061.5 seconds gives 3661.5, then 3661 whole seconds,
  // shown as 01:01:01.
  double timeOfDay =
      (std::isfinite(Seconds) && Seconds > 0) ? std::fmod(Seconds, kSecondsPerDay) : 0;
  long long whole = static_cast<long long>(timeOfDay);  // 0 .. 86399
  return TwoDigits(whole / 3600) + ":" + TwoDigits(whole / 60 % 60) + ":" + TwoDigits(whole % 60);
}

std::string UnhandledExceptionReport(std::exception_ptr Error) {
  const char* kind = "error";
  std::string message = "unknown exception";
  // Rethrows the stored exception so that the catch clauses can classify it by type; a null
  // pointer leaves kind "error" and "unknown exception".
  try {
    if (Error) std::rethrow_exception(Error);
  } catch (const TQxIOError& e) {
    kind = "I/O error";
    message = e.what();
  } catch (const TQxAbort& e) {
    kind = "abort";
    message = e.what();
  } catch (const std::exception& e) {  // TCsvError, std::bad_alloc and the rest
    message = e.what();
  } catch (...) {
  }
  return std::string("Unhandled exception (") + kind + "): " + message;
}

int FinishOutput(int ExitCode) {
  // When standard output of a successful run cannot be flushed, exit code 0 becomes kExitError; a
  // code that already signals failure is kept.
  if (platform::FlushStdout()) return ExitCode;
  // Standard output is what failed, so the complaint goes elsewhere.
  std::fputs("Error: cannot write to standard output", stderr);
  std::fputs(platform::ConsoleLineEnd(), stderr);
  return ExitCode == kExitOk ? kExitError : ExitCode;
}

bool DataOnStandardOutput(const std::string& CommandLine) {
  const TJobFileNames names = JobFileNames(CommandLine);
  // Each non-empty name of the job is checked against standard output, and the first match is
  // enough.
  for (const std::string* name : {&names.Output, &names.Duplicates, &names.Input})
    if (!name->empty() && platform::DefaultEnv().IsStandardOutput(*name)) return true;
  return false;
}

int RunQuarn(const std::vector<std::string>& Arguments) {
  const TRequestedScreen screen = RequestedScreen(Arguments);
  const std::string commandLine = BuildCommandLine(Arguments);
  // Decided before the banner, the first console line: none may land in
  // the data.
  if (screen == TRequestedScreen::None && DataOnStandardOutput(commandLine))
    platform::ConsoleToStandardError();
  WriteBanner();
  switch (screen) {
    case TRequestedScreen::Usage:
      ShowUsage();
      return FinishOutput(kExitOk);
    case TRequestedScreen::Examples:
      ShowExamples();
      return FinishOutput(kExitOk);
    case TRequestedScreen::None:
      break;
  }
  // Stop signals are caught only for a sort job, once both screens have been ruled out.
  platform::CatchStopSignals();
  return RunSortJob<TQxFileSorter>(commandLine);
}

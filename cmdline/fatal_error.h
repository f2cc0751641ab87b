// The program's single way out for user-facing errors.
#pragma once

#include <string>
#include <utility>

// What FatalError raises. The frontend catches it once the job has
// unwound (so every helper thread is joined and every file closed), writes
// "Error: " + Message and the console line end to standard output, and
// ends with exit code 1.
//
// Not a std::exception on purpose: the handlers that take any
// std::exception (for a report of their own) never mistake it for one of
// theirs; handlers of everything (catch (...)) pass it on unchanged.
class TFatalError {
 public:
  explicit TFatalError(std::string Message) : Text(std::move(Message)) {}
  const std::string& Message() const { return Text; }

 private:
  std::string Text;
};

// Stops the job with Message: throws TFatalError.
[[noreturn]] void FatalError(const std::string& Message);

// The line FatalError's message is reported with: "Error: " + Message and
// the console line end, written to standard output.
void ReportFatalError(const std::string& Message);

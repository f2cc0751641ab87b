/*
 * Raises the error that ends a job, and writes its report line to standard output.
 */
#include "cmdline/fatal_error.h"

#include "platform/platform.h"

void FatalError(const std::string& Message) { throw TFatalError(Message); }

void ReportFatalError(const std::string& Message) {
  const std::string line = "Error: " + Message + platform::ConsoleLineEnd();
  platform::WriteStdout(line.data(), line.size());
}

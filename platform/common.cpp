// Platform helpers shared by every system: those built on the Env interface
// alone, and the console through the C library's streams (each system's
// file sets the streams up as it needs, e.g. binary mode on Windows).
#include <atomic>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

namespace {

// Read by the stop handler too, hence lock-free.
std::atomic<bool> consoleOnStandardError{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::FILE* Console() { return consoleOnStandardError.load() ? stderr : stdout; }

}  // namespace

bool WriteStdout(const char* data, std::size_t size) {
  bool written = false;
  if (WriteShown(Console(), data, size, written)) return written;
  return std::fwrite(data, 1, size, Console()) == size;
}

bool FlushStdout() { return std::fflush(Console()) == 0 && !std::ferror(Console()); }

void ConsoleToStandardError() { consoleOnStandardError.store(true); }

bool ConsoleOnStandardError() { return consoleOnStandardError.load(); }

void ReadStdinLine() {
  FlushStdout();
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
}

bool SameFile(Env& env, const std::string& a, const std::string& b) {
  const FileInfo first = env.Inspect(a);
  const FileInfo second = env.Inspect(b);
  if (first.identified && second.identified)
    return first.volume == second.volume && first.index == second.index;
  // Devices without an identity (CON, NUL) are told apart by their names.
  if (first.kind != second.kind) return false;
  return SameName(env.FullPath(a), env.FullPath(b));
}

int ProcessorsUnderCpuMax(const std::string& CpuMax, int Processors) {
  long long quota = 0;
  long long period = 0;
  // "max <period>" (no limit) does not scan as two numbers.
  if (std::sscanf(CpuMax.c_str(), "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0)
    return Processors;
  const long long allowed = (quota + period - 1) / period;
  return allowed < Processors ? static_cast<int>(allowed) : Processors;
}

}  // namespace platform

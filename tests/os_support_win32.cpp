// Windows side of the tests' system helpers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "tests/os_support.h"

namespace testing_support {

namespace {

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageA allocate the text and store its address
// through the pointer that is passed, so it must be freed with LocalFree. An unknown code gives an
// empty string, and trailing CR and LF are stripped.
std::string MessageOf(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length != 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
  return message;
}

// One argument as the C runtime's command-line parser reads it back:
// quotes around it when needed, backslashes doubled only before a quote.
std::string QuotedArgument(const std::string& argument) {
  // Only a non-empty argument with no blank, tab, newline, vertical tab or quote goes unquoted; an
  // empty one needs "" or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  std::string quoted = "\"";
  // Each pass takes one run of backslashes and the character after it. Before a quote the run is
  // doubled and one more backslash escapes the quote; at the end it is doubled so that the closing
  // quote stays a quote; anywhere else it is kept as is. For example, a\"b becomes "a\\\"b".
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (argument[i] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += argument[i];
  }
  return quoted + "\"";
}

// The search for '=' starts at 1, so a name that itself begins with '=' keeps it. Names are
// upper-cased in ASCII, so Path and PATH count as the same variable.
std::string UpperName(const std::string& entry) {
  std::string name = entry.substr(0, entry.find('=', 1));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// The caller's environment block with `extra` set on top; empty when
// there is nothing to add (the child then inherits the caller's).
std::string EnvironmentBlock(const std::vector<std::string>& extra) {
  // An empty result makes RunProcess pass no environment, and the child then inherits the
  // caller's.
  if (extra.empty()) return "";
  std::string block;
  for (const std::string& e : extra) block += e + '\0';
  char* strings = GetEnvironmentStringsA();
  // The block is a run of NUL-terminated strings that ends with an empty one.
  for (const char* e = strings; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
    bool overridden = false;
    for (const std::string& set : extra) overridden = overridden || UpperName(set) == UpperName(e);
    if (!overridden) block += std::string(e) + '\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsA(strings);
  // Every entry already ends in NUL; the extra one is the empty string that ends the block.
  return block + '\0';
}

std::wstring Widened(const std::string& text, UINT codePage) {
  // One wide character per byte is the most a conversion produces, plus one spare; the string is
  // cut to the length written, and to empty when the conversion fails.
  std::wstring wide(text.size() + 1, L'\0');
  const int length = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                                         wide.data(), static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return wide;
}

HANDLE OpenOrFail(const std::string& path, DWORD access, DWORD disposition) {
  // Inheritable handles are needed for STARTF_USESTDHANDLES with inheritance turned on; the share
  // flags let the test open the same files while the child runs.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    ADD_FAILURE() << "cannot open " << path << ": " << MessageOf(GetLastError());
  return handle;
}

}  // namespace

std::string SystemErrorText(SystemError error) {
  switch (error) {
    case SystemError::kNoSuchFile:
      return MessageOf(ERROR_FILE_NOT_FOUND);
    case SystemError::kNoSuchDirectory:
      return MessageOf(ERROR_PATH_NOT_FOUND);
    case SystemError::kIsADirectory:
      // Opening a directory as a file is refused with access denied on Windows, so kIsADirectory
      // is given that text.
      return MessageOf(ERROR_ACCESS_DENIED);
    case SystemError::kNameTooLong:
      return MessageOf(ERROR_FILENAME_EXCED_RANGE);
    case SystemError::kAlreadyExists:
      return MessageOf(ERROR_ALREADY_EXISTS);
  }
  return "";
}

int RunProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& workDir, const ProcessIo& io,
               const std::vector<std::string>& environment) {
  // The program is quoted as well, since it becomes the first argument the child parses.
  std::string commandLine = QuotedArgument(program);
  for (const std::string& a : arguments) {
    commandLine += ' ';
    commandLine += QuotedArgument(a);
  }
  std::string block = EnvironmentBlock(environment);

  // A child inherits every inheritable handle open at its start: programs
  // started from several threads at once must not get each other's files.
  static std::mutex starting;
  // The lock is held from the opening of the inheritable handles until out and err are closed and
  // in is no longer inheritable, so no other start can inherit them.
  std::unique_lock<std::mutex> lock(starting);
  HANDLE in = OpenOrFail(io.stdinPath, GENERIC_READ, OPEN_EXISTING);
  HANDLE out = OpenOrFail(io.outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err =
      io.errPath == io.outPath ? out : OpenOrFail(io.errPath, GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION process = {};
  bool started = false;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // The same as CreateProcessA for text in the ANSI code page.
    const UINT codePage = io.utf8 ? CP_UTF8 : CP_ACP;
    std::wstring wideLine = Widened(commandLine, codePage);
    const std::wstring wideDir = Widened(workDir, codePage);
    // The block comes from GetEnvironmentStringsA and is in the ANSI code page whatever io.utf8
    // says; its inner NULs are converted too, because the length passed covers the whole string.
    const std::wstring wideBlock = Widened(block, CP_ACP);
    // Wine, busy with other tests' processes, now and then refuses a start
    // with "Internal error"; a few more tries tell that from a real fault.
    DWORD startError = 0;
    // Up to five tries, with pauses of 200, 400, 600 and 800 ms before the later ones.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
      started =
          CreateProcessW(nullptr, &wideLine[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         block.empty() ? nullptr : const_cast<wchar_t*>(wideBlock.data()),
                         wideDir.c_str(), &startup, &process) != 0;
      if (!started) startError = GetLastError();
    }
    if (!started) ADD_FAILURE() << "cannot start " << commandLine << ": " << MessageOf(startError);
  }
  // The child now holds its own copies, so the parent closes out and err at once; err is skipped
  // when it is out.
  for (HANDLE h : {out, err == out ? INVALID_HANDLE_VALUE : err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // in stays open in the parent, which reads the leftover input from it later, but from here on it
  // is kept out of later children.
  if (in != INVALID_HANDLE_VALUE) SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
  lock.unlock();

  DWORD exitCode = 0;
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    // An exit code that cannot be read makes the result -1, as a failed start does.
    if (!GetExitCodeProcess(process.hProcess, &exitCode)) started = false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (io.stdinLeft != nullptr && in != INVALID_HANDLE_VALUE) {
    io.stdinLeft->clear();
    char buffer[4096];
    DWORD got = 0;
    // The handle shares its file position with the child, so this reads from where the child
    // stopped.
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0)
      io.stdinLeft->append(buffer, got);
  }
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  return started ? static_cast<int>(exitCode) : -1;
}

// The writer thread owns the pipe handle and closes it when it ends.
struct NamedPipeFeeder::Feeding {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::thread writer;
};

bool NamedPipeFeeder::Supported() { return true; }

NamedPipeFeeder::NamedPipeFeeder(const std::string& bytes) : feeding_(std::make_unique<Feeding>()) {
  std::random_device random;
  // Two values from random_device make the name unlikely to clash with other feeders running at
  // the same time.
  path_ = "\\\\.\\pipe\\quarn-test-" + std::to_string(random()) + "-" + std::to_string(random());
  // Made before the reader starts, which would otherwise find no pipe.
  feeding_->pipe = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                    1, 65536, 65536, 0, nullptr);
  if (feeding_->pipe == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot make " << path_ << ": " << MessageOf(GetLastError());
    return;
  }
  // `bytes` is copied into the thread, so the caller's string may go away while feeding goes on.
  feeding_->writer = std::thread([pipe = feeding_->pipe, bytes] {
    // ERROR_PIPE_CONNECTED means the reader opened the pipe between its creation and this call,
    // which is still a connection.
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      DWORD put = 0;
      // WriteFile may take fewer bytes than asked for; the loop goes on from `put`, and stops on a
      // failed write.
      for (std::size_t at = 0; at < bytes.size(); at += put)
        if (!WriteFile(pipe, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &put,
                       nullptr))
          break;
      FlushFileBuffers(pipe);  // until the reader has taken everything
    }
    CloseHandle(pipe);
  });
}

NamedPipeFeeder::~NamedPipeFeeder() {
  // The thread was never started when the pipe could not be made.
  if (!feeding_->writer.joinable()) return;
  // A pipe nobody opened would keep the writer waiting for ever.
  HANDLE reader = CreateFileA(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (reader != INVALID_HANDLE_VALUE) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    CloseHandle(reader);
  }
  feeding_->writer.join();
}

bool HaveShell() { return false; }

// There is no POSIX shell on Windows, so any call fails the test.
int RunShell(const std::string& command) {
  ADD_FAILURE() << "no POSIX shell to run: " << command;
  return -1;
}

struct OneProcessor::Saved {
  DWORD_PTR mask = 0;
};

OneProcessor::OneProcessor() : saved_(std::make_unique<Saved>()) {
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &saved_->mask, &system) || saved_->mask == 0)
    return;
  // mask & (~mask + 1) keeps only the lowest set bit: for a mask of 1100 in binary, ~mask + 1 ends
  // in 100, so the result is 0100, processor 2.
  const DWORD_PTR lowest = saved_->mask & (~saved_->mask + 1);
  confined_ = SetProcessAffinityMask(GetCurrentProcess(), lowest) != 0;
}

OneProcessor::~OneProcessor() {
  // The saved mask is put back only when confinement succeeded.
  if (confined_) SetProcessAffinityMask(GetCurrentProcess(), saved_->mask);
}

// No freed-memory setting is changed on Windows.
void KeepFreedMemory() {}

}  // namespace testing_support

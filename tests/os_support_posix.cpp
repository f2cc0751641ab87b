// POSIX side of the tests' system helpers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/os_support.h"

// The process's own NAME=value list, which RunProcess copies into the child's environment.
extern char** environ;

namespace testing_support {

// ENOENT stands for both a missing file and a missing directory on the way, so those two kinds
// share one text here.
std::string SystemErrorText(SystemError error) {
  switch (error) {
    case SystemError::kNoSuchFile:
    case SystemError::kNoSuchDirectory:
      return strerror(ENOENT);
    case SystemError::kIsADirectory:
      return strerror(EISDIR);
    case SystemError::kNameTooLong:
      return strerror(ENAMETOOLONG);
    case SystemError::kAlreadyExists:
      return strerror(EEXIST);
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

namespace {

// Without '=', find returns npos, which as a length keeps the whole entry, so the entry is its own
// name.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Each single quote becomes '\'' (close the quoted run, an escaped quote, reopen), so sh reads the
// text back unchanged: it's gives 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// O_CLOEXEC keeps the descriptor out of programs that other threads exec in the meantime; 0666 is
// further reduced by the umask.
int OpenOrFail(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
  return fd;
}

}  // namespace

int RunProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& workDir, const ProcessIo& io,
               const std::vector<std::string>& environment) {
  // Everything the child needs is made before fork: a test may run
  // programs from several threads, and after fork only async-signal-safe
  // calls are allowed.
  std::vector<std::string> entries = environment;
  // A caller's entry whose name is also given in `environment` is skipped, so the child sees one
  // value for each name, the given one, and those entries come first.
  for (char** e = environ; *e != nullptr; ++e) {
    bool overridden = false;
    for (const std::string& set : environment) overridden = overridden || NameOf(set) == NameOf(*e);
    if (!overridden) entries.emplace_back(*e);
  }
  std::vector<char*> envp;
  // The pointers point into `entries`, which is not changed afterwards, so they stay valid until
  // execve.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The files are opened in the parent, so a failure is reported to the test; the child only
  // duplicates descriptors.
  const int in = OpenOrFail(io.stdinPath, O_RDONLY);
  const int out = OpenOrFail(io.outPath, O_WRONLY | O_CREAT | O_TRUNC);
  const int err =
      io.errPath == io.outPath ? out : OpenOrFail(io.errPath, O_WRONLY | O_CREAT | O_TRUNC);
  int status = 0;
  bool waited = false;
  if (in >= 0 && out >= 0 && err >= 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      // dup2 returns the target descriptor on success. If any step fails, the child ends with 127
      // through _exit, which skips the exit handlers and stdio buffers it shares with the test
      // process.
      if (chdir(workDir.c_str()) == 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2)
        execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pid > 0) {
      pid_t done;
      // waitpid is retried while a signal interrupts it; any other failure leaves `waited` false
      // and the result -1.
      while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      waited = done == pid;
    } else {
      ADD_FAILURE() << "fork: " << strerror(errno);
    }
  }
  // The child's reads moved the file position it shares with `in`, so reading on from here yields
  // exactly what it left unread.
  if (io.stdinLeft != nullptr && in >= 0) {
    io.stdinLeft->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = read(in, buffer, sizeof buffer)) > 0)
      io.stdinLeft->append(buffer, static_cast<size_t>(got));
  }
  // When err is the same descriptor as out, -1 is put in its place so that out is not closed
  // twice.
  for (int fd : {in, out, err == out ? -1 : err})
    if (fd >= 0) close(fd);
  // A child killed by a signal did not exit by itself and also gives -1.
  return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// On POSIX the feeder holds nothing: Supported() is false and path_ stays empty.
struct NamedPipeFeeder::Feeding {};

bool NamedPipeFeeder::Supported() { return false; }
NamedPipeFeeder::NamedPipeFeeder(const std::string&) {}
NamedPipeFeeder::~NamedPipeFeeder() = default;

bool HaveShell() { return true; }

int RunShell(const std::string& command) {
  // std::system itself runs its string through a shell, so the quoted command reaches an inner sh
  // -c unchanged; the result is a wait status, decoded as waitpid's is.
  const int status = std::system(("sh -c " + ShellQuoted(command)).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct OneProcessor::Saved {
  cpu_set_t set;
};

OneProcessor::OneProcessor() : saved_(std::make_unique<Saved>()) {
  CPU_ZERO(&saved_->set);
  // When the current set cannot be read, confined_ stays false and the destructor restores
  // nothing.
  if (sched_getaffinity(0, sizeof saved_->set, &saved_->set) != 0) return;
  // Takes the lowest-numbered processor in the allowed set.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved_->set)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      confined_ = sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
}

OneProcessor::~OneProcessor() {
  // The old set is put back only when confinement succeeded.
  if (confined_) sched_setaffinity(0, sizeof saved_->set, &saved_->set);
}

void KeepFreedMemory() {
#ifdef __GLIBC__
  // Blocks up to the largest threshold come from the heap, and the heap
  // is never trimmed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // 32 << 20 is 32 MiB and 1 << 30 is 1 GiB.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace testing_support

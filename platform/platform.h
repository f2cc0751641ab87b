// The few operations Quarn needs from the operating system. One
// implementation file per system (posix.cpp, win32.cpp); nothing outside
// platform/ includes an operating-system header.
//
// Everything that touches the file system goes through an Env, which the
// program hands down to the record files, the temporary files, the merge
// and the final placement; tests hand in a stand-in that fails chosen
// operations. Console, clock and character tables are plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The directory separator: '/' on POSIX, '\' on Windows.
char PathSeparator();

// True for a character that ends a directory in a path: '/' on POSIX, '/'
// and '\' on Windows.
bool IsPathSeparator(char c);

// The program's arguments after its own name, as the program's file names
// and option values: bytes as they are on POSIX; on Windows taken from the
// UTF-16 command line, in the ANSI code page where it holds every
// character, otherwise in the wide form that win32.cpp describes.
#ifdef _WIN32
std::vector<std::string> ProgramArguments(int argc, wchar_t* argv[]);
#else
std::vector<std::string> ProgramArguments(int argc, char* argv[]);
#endif

// Line end of console output: "\n" on POSIX, "\r\n" on Windows.
const char* ConsoleLineEnd();

// True when `path` names an existing file; a directory does not count.
bool FileExists(const std::string& path);

// Fills table[b] with the single-byte upper-case form of byte b.
void BuildUpperCaseTable(unsigned char table[256]);

// The thousands separator of the user's numeric locale; "," when the locale
// has none.
std::string ThousandsSeparator();

// The processors this process may run on: those of its CPU affinity, fewer
// where a container's CPU limit allows less (Linux: the cgroup's cpu.max).
// At least 1. Read once per job: the job's thread budget.
int UsableProcessors();

// The processors a cgroup's cpu.max text ("max 100000", or a quota and a
// period in microseconds such as "150000 100000") allows, rounded up; at
// most Processors, which is returned when the text sets no limit or cannot
// be read.
int ProcessorsUnderCpuMax(const std::string& CpuMax, int Processors);

// Seconds on a clock that never jumps (unaffected by changes of the time of
// day); only differences are meaningful.
double MonotonicSeconds();

// Memory for a large working area that is read at random, such as the
// records of a run: at least `size` bytes. With `largePages` the system is
// asked to back them with large pages where it can (one address translation
// then covers 2 MiB rather than 4 KiB, and a walk of the page tables costs
// most on a virtual machine). Null when the memory cannot be had. Given back
// with FreeWorkArea and the same size.
void* AllocateWorkArea(std::size_t size, bool largePages);
void FreeWorkArea(void* area, std::size_t size);

// Writes bytes to the console: standard output, or standard error after
// ConsoleToStandardError. False when the write failed.
bool WriteStdout(const char* data, std::size_t size);

// WriteStdout's part of each system: where the console's stream shows text
// in a form of its own (on Windows a console window takes UTF-16, and a name
// in the wide form shows as its characters), writes `data` so and returns
// true with `written` set; false where the bytes go out as they are.
bool WriteShown(std::FILE* stream, const char* data, std::size_t size, bool& written);

// Flushes the console's stream. False when anything written so far was lost.
bool FlushStdout();

// Reads and discards one line of standard input; returns at end of input.
void ReadStdinLine();

// Sends the console (WriteStdout, FlushStdout) to standard error from now
// on, for a job whose data goes to standard output. Call before anything is
// written.
void ConsoleToStandardError();
bool ConsoleOnStandardError();

// Sets the process up before anything else runs: a write into a pipe whose
// reader has gone, or past the file-size limit, fails as a write error
// (EPIPE, EFBIG) that names its file, instead of the process ending at
// once by a signal.
void PrepareProcess();

// From now on a stop request (SIGINT, SIGTERM, SIGHUP) removes the files
// the job is writing beside its output (made by CreateMode::kUniqueSibling
// and not yet renamed or removed) and the job's files in its temporary
// directory (StopRemovesJobFiles), writes one line on the console saying
// so, and ends the process as the signal would have (exit status 128 + n).
// A signal that was ignored when the process started stays ignored. Does
// nothing where the system has no such signals.
void CatchStopSignals();

// The job's files in its temporary directory, for a stop request: the
// numbered files Stem + n + Extension for n = 0 up to the highest given to
// StopRemovesNumberedUpTo, and the files given to StopRemovesFile. The
// stop line then says that the job's temporary files in Shown were
// removed. Only for a job that holds the directory: other jobs' files
// have the same names.
void StopRemovesJobFiles(const std::string& Shown, const std::string& Stem,
                         const std::string& Extension);
void StopRemovesNumberedUpTo(std::int64_t Highest);
void StopRemovesFile(const std::string& Name);
// Name, the only complete copy of the records while a user's file is
// written in place, stays after a stop request, and the stop line ends with
// Note (which says so). StopRemovesFile takes Name back and drops the note.
void StopKeepsFile(const std::string& Name, const std::string& Note);
// A stop request removes nothing in the temporary directory from now on
// (the job lets it go).
void StopRemovesNoJobFiles();

// The outcome of a file-system operation: empty on success, otherwise a
// message that names the file(s) and carries the system's description,
// e.g. `Cannot delete file "a.txt": Permission denied`.
class Status {
 public:
  Status() = default;
  static Status Failure(std::string message) { return Status(std::move(message)); }
  bool Ok() const { return message_.empty(); }
  const std::string& Message() const { return message_; }

 private:
  explicit Status(std::string message) : message_(std::move(message)) {
    if (message_.empty()) message_ = "unknown error";
  }
  std::string message_;
};

// An open file for raw block I/O, created by an Env. Every operation that
// fails returns false (or -1) and leaves the system's description of the
// failure in Error(). The destructor closes a file that is still open and
// ignores the result.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `size` bytes; returns the count read (0 at end of input) or
  // -1 on failure. Retries interrupted and short reads until `size` bytes
  // or the end of input, so on a pipe a short count means its end.
  virtual std::int64_t Read(void* buffer, std::int64_t size) = 0;
  // Writes all `size` bytes; false on failure.
  virtual bool Write(const void* buffer, std::int64_t size) = 0;
  virtual bool Seek(std::int64_t position) = 0;
  // Current position, or -1 on failure.
  virtual std::int64_t Position() = 0;
  // Size of the file, or -1 on failure.
  virtual std::int64_t Size() = 0;
  // Closes the file; it is closed afterwards even when this fails.
  virtual bool Close() = 0;
  virtual bool IsOpen() const = 0;

  // The path the file was opened or created under (for a unique file, the
  // name that was made; empty for one made without a name).
  virtual const std::string& Name() const = 0;
  virtual const std::string& Error() const = 0;

  // Says that bytes From..To of the file will not be read again: the
  // system may drop them from its cache, writing them to the disk first
  // where they are not there yet, and so use that memory for the next
  // writes. A hint only: it never fails and never changes the file.
  virtual void ReleaseCache(std::int64_t From, std::int64_t To) {
    (void)From;
    (void)To;
  }
  // Says that the file will be forced to the disk once it is complete (it
  // is to replace a user's file): from here on, the system may start
  // writing what is written to the disk as it goes, so that the final
  // flush finds little left to write. A hint only: it never fails and never
  // changes the file. Never for a file that is not flushed: it would only
  // add writes.
  virtual void WriteBackEarly() {}
  // Whether the system's cache still holds the byte at At: after
  // ReleaseCache, whether that byte has not yet reached the disk and been
  // dropped. True where it cannot be told, so that a caller waits for the
  // disk rather than running ahead of it.
  virtual bool Cached(std::int64_t At) {
    (void)At;
    return true;
  }
};

// How Env::Create treats the name it is given.
enum class CreateMode {
  // Create the file or truncate an existing one, following links: the
  // user's own output and duplicates files, also devices written in place.
  kReplace,
  // A file of the program's own: whatever is left at the name (a file or a
  // link, which is removed, never followed) goes first, then the file is
  // created exclusively and never through a link, readable by its owner
  // only.
  kFresh,
  // A new file beside `name` (same directory), readable by its owner only,
  // that no other process can be using; `name` itself is not touched. Where
  // the file system can, the file has no name at all until Env::Replace or
  // Env::GiveName gives it one, and goes with its last handle, also when
  // the process is killed (Linux). Elsewhere it has a name of its own,
  // which File::Name() tells; until Replace, GiveName or RemoveFile takes
  // that name away, a stop signal removes it (CatchStopSignals).
  kUniqueSibling,
  // An existing file of the program's own, opened for writing with its
  // bytes kept (never through a link), so that a second writer can fill a
  // later part of a file another handle is writing.
  kExisting,
  // The file that standard output writes into (IsStandardOutput), written
  // through standard output itself: at its offset and in its mode, so that
  // an append stays an append and nothing is truncated. `name` is the name
  // shown in messages.
  kStandardOutput,
};

enum class FileKind { kMissing, kRegular, kDirectory, kOther };

// What a name refers to, links followed. `volume` and `index` identify the
// file (device and inode; volume serial number and file index on Windows);
// they are meaningful only where `identified` says so: an existing file
// whose system gives it an identity (a Windows device such as CON or NUL
// has none). A name in the system's
// device namespace (on POSIX /dev and /proc, e.g. /dev/stdout even when it
// leads to a regular file) is kOther: such names are written in place,
// never replaced.
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool identified = false;
  // The name itself is a symbolic link.
  bool link = false;
};

// Held while a job uses a temporary directory, or writes a user's file in
// place; destroying it (or the end of the process, however it ends)
// releases the directory or the file.
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};

class Env {
 public:
  virtual ~Env() = default;

  // Opens an existing file (or pipe, or device) for reading. On failure
  // returns null and sets `error` to the system's description.
  virtual std::unique_ptr<File> OpenRead(const std::string& name, std::string& error) = 0;
  // Creates a file for writing as `mode` says. On failure returns null and
  // sets `error` to the system's description.
  virtual std::unique_ptr<File> Create(const std::string& name, CreateMode mode,
                                       std::string& error) = 0;

  virtual Status RemoveFile(const std::string& name) = 0;
  // Fails instead of replacing an existing `to`.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Replaces an existing `to` in one step: at every moment `to` is either
  // the old file or the new one.
  virtual Status RenameReplacing(const std::string& from, const std::string& to) = 0;

  // Whether a new file can be made beside `name`, in its directory, and
  // take the place of `name`: Ok, or the system's description of why not
  // (e.g. "Permission denied", "File name too long"; a file of another user
  // in a directory where only owners may remove their files cannot be
  // replaced). Tried by making a file there; leaves nothing behind.
  virtual Status CanCreateBeside(const std::string& name) = 0;
  // Whether `name`, a device, FIFO or system file written in place, takes
  // data: Ok, or the system's description of why not. Opens it for
  // writing where that changes nothing (never a FIFO, which may have no
  // reader yet); truncates nothing.
  virtual Status CanWriteInPlace(const std::string& name) = 0;
  // Puts `file`, complete and still open, in the place of `target` in one
  // step, so that `target` is at every moment the old file or this one, and
  // closes it. `file` is one made by Create(kUniqueSibling) beside
  // `target`, or a file of the program's own on target's volume (opened
  // with OpenRead), which is renamed. It is forced to the disk first when
  // it replaces a file. It takes what `target` carries: mode bits, owner and
  // group where the process may, ACL and extended attributes; for a new
  // `target`, what any new file gets in that directory (its group, its
  // default ACL, else the umask). It takes them only where nobody else can
  // reach it: beside `target` before it has the name, or once it is
  // `target`; a file in the temporary directory stays its owner's alone.
  // On failure `target` is as it was and `file` still open. When the file
  // has taken target's place but something could not be carried over, the
  // result is success and `notCarried` says what and why; the file is then
  // never more open than the old one was. Windows carries
  // nothing: a new file takes its directory's inherited rules.
  virtual Status Replace(File& file, const std::string& target, std::string& notCarried) = 0;
  // Gives `file`, made by Create(kUniqueSibling) beside `name` and still
  // open, the name `name` and closes it; fails instead of replacing an
  // existing `name`.
  virtual Status GiveName(File& file, const std::string& name) = 0;
  // Forces the data of the closed file `name` to the disk: a rename over
  // another file then never leaves an empty or partial file after a crash.
  virtual Status FlushToDisk(const std::string& name) = 0;

  virtual FileInfo Inspect(const std::string& name) = 0;
  // True when `path` names an existing directory (a trailing separator or
  // not). An empty path gives false.
  virtual bool DirectoryExists(const std::string& path) = 0;
  // The system's directory for temporary files, ending in the separator;
  // empty when the system cannot tell.
  virtual std::string TempDirectory() = 0;
  // The system's description of its refusal when `name` is too long to be a
  // file name at all (a part of it, or the whole path); empty otherwise.
  // Always empty on POSIX, where the program takes such a name for missing.
  virtual std::string NameLengthError(const std::string& name) = 0;
  // True when `name` is the file, pipe or socket that standard output
  // writes into, so that console lines there would land in the data. A
  // terminal or another character device (/dev/null, CON, NUL) never
  // counts: nothing written there is kept.
  virtual bool IsStandardOutput(const std::string& name) = 0;
  // The absolute form of `name` with every link and "." or ".." in its
  // existing part resolved, so that two names of one place compare equal.
  virtual std::string FullPath(const std::string& name) = 0;

  // Takes the job's exclusive lock on the directory `path` ("" is the
  // current directory). When another process holds it, calls
  // `beforeWaiting` once and waits. Null (with `error` set) when the
  // directory cannot be locked at all.
  virtual std::unique_ptr<DirectoryLock> LockDirectory(const std::string& path,
                                                       const std::function<void()>& beforeWaiting,
                                                       std::string& error) = 0;
  // Takes the job's exclusive lock on the existing file `name`, which the
  // job will write in place; another job holding it is waited for, after
  // one call of `beforeWaiting`. Other writers that take no lock are not
  // kept out. Null (with `error` set) when the file cannot be locked.
  virtual std::unique_ptr<DirectoryLock> LockFile(const std::string& name,
                                                  const std::function<void()>& beforeWaiting,
                                                  std::string& error) = 0;
};

// The real file system.
Env& DefaultEnv();

// True when the two names are one file: the same identity where both have
// one (FileInfo::identified), otherwise the same kind and the same full
// path (compared with SameName).
bool SameFile(Env& env, const std::string& a, const std::string& b);

// True when the file system takes the two names (or parts of names) for
// the same: byte for byte on POSIX; on Windows without regard to case, as
// the system compares names. The one comparison of names the program
// makes; give it full paths (Env::FullPath) where a directory may be
// spelt differently.
bool SameName(const std::string& a, const std::string& b);

// The name of the file that holds a temporary directory for a job
// ("$Quarn.lock" on Windows); empty where the lock is no file (POSIX).
std::string LockFileName();

}  // namespace platform

// POSIX implementation of the platform layer.

// 64-bit file offsets also on 32-bit systems: input files may exceed 2 GB.
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {

char PathSeparator() { return '/'; }

const char* ConsoleLineEnd() { return "\n"; }

bool IsPathSeparator(char c) { return c == '/'; }

std::vector<std::string> ProgramArguments(int argc, char* argv[]) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

bool WriteShown(std::FILE* /*stream*/, const char* /*data*/, std::size_t /*size*/,
                bool& /*written*/) {
  return false;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool SameName(const std::string& a, const std::string& b) { return a == b; }

// The lock is the directory's own flock: no file of its own.
std::string LockFileName() { return ""; }

void BuildUpperCaseTable(unsigned char table[256]) {
  // Windows-1252 upper-case mapping, fixed so that case-insensitive keys do
  // not depend on the user's locale.
  for (int b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(b);
  for (int b = 'a'; b <= 'z'; ++b) table[b] = static_cast<unsigned char>(b - 0x20);
  table[0x9A] = 0x8A;
  table[0x9C] = 0x8C;
  table[0x9E] = 0x8E;
  table[0xFF] = 0x9F;
  for (int b = 0xE0; b <= 0xFE; ++b)
    if (b != 0xF7) table[b] = static_cast<unsigned char>(b - 0x20);
}

std::string ThousandsSeparator() {
  // A locale object of its own: the process's locale, which other threads
  // may be reading, is left alone.
  locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return ",";
  const char* thousands = nl_langinfo_l(THOUSEP, user);
  std::string sep = thousands != nullptr ? thousands : "";
  freelocale(user);
  return sep.empty() ? std::string(",") : sep;
}

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef QUARN_ADDRESS_SANITIZER

// The sanitizer's guard zones around an area are worth more in its builds.
void* AllocateWorkArea(std::size_t size, bool /*largePages*/) {
  return std::malloc(size == 0 ? 1 : size);
}

void FreeWorkArea(void* area, std::size_t /*size*/) { std::free(area); }

#else

namespace {

// The large page of the systems that have one for ordinary memory (x86-64
// and 64-bit ARM with 4 KiB pages).
constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t WorkAreaLength(std::size_t size) {
  if (size == 0) size = 1;
  return (size + kLargePage - 1) / kLargePage * kLargePage;
}

}  // namespace

void* AllocateWorkArea(std::size_t size, bool largePages) {
  const std::size_t length = WorkAreaLength(size);
  // Mapped with a large page to spare, then trimmed to start on a large-page
  // boundary, where the system can put large pages.
  void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t area = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
  const std::uintptr_t end = start + length + kLargePage;
  if (area > start) munmap(mapped, area - start);
  if (end > area + length) munmap(reinterpret_cast<void*>(area + length), end - (area + length));
#ifdef MADV_HUGEPAGE
  // A hint: where it is refused, the area has small pages.
  if (largePages) madvise(reinterpret_cast<void*>(area), length, MADV_HUGEPAGE);
#else
  (void)largePages;
#endif
  return reinterpret_cast<void*>(area);
}

void FreeWorkArea(void* area, std::size_t size) {
  if (area != nullptr) munmap(area, WorkAreaLength(size));
}

#endif

namespace {

// The first line of a file, empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The processors the cgroups of this process allow, at most Processors: the
// tightest cpu.max from the process's own cgroup up to the root (version 2),
// or the CFS quota of version 1.
int ProcessorsUnderCgroupLimit(int Processors) {
  const std::string own = FirstLine("/proc/self/cgroup");
  if (own.rfind("0::", 0) == 0) {
    std::string group = own.substr(3);
    for (;;) {
      const std::string dir = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
      Processors = ProcessorsUnderCpuMax(FirstLine(dir + "/cpu.max"), Processors);
      if (group.empty() || group == "/") break;
      group.erase(group.rfind('/'));
    }
    return Processors;
  }
  return ProcessorsUnderCpuMax(FirstLine("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") + " " +
                                   FirstLine("/sys/fs/cgroup/cpu/cpu.cfs_period_us"),
                               Processors);
}

}  // namespace

int UsableProcessors() {
  int processors = 0;
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
#endif
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  if (processors <= 0) processors = 1;
  return ProcessorsUnderCgroupLimit(processors);
}

double MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

// A system call that an interrupting signal may cut short is simply
// started again.
template <class Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

class PosixFile final : public File {
 public:
  // `sibling`: made by CreateMode::kUniqueSibling, beside the file whose
  // place it may take; without a name, `name` is empty.
  PosixFile(int fd, std::string name, bool sibling = false)
      : fd_(fd), name_(std::move(name)), sibling_(sibling) {}
  ~PosixFile() override {
    if (fd_ >= 0) close(fd_);
  }

  std::int64_t Read(void* buffer, std::int64_t size) override {
    if (!CheckOpen()) return -1;
    char* out = static_cast<char*>(buffer);
    std::int64_t total = 0;
    while (total < size) {
      ssize_t got = read(fd_, out + total, static_cast<size_t>(size - total));
      if (got < 0) {
        if (errno == EINTR) continue;
        Fail();
        return -1;
      }
      if (got == 0) break;
      total += got;
    }
    return total;
  }

  bool Write(const void* buffer, std::int64_t size) override {
    if (!CheckOpen()) return false;
    const char* in = static_cast<const char*>(buffer);
    std::int64_t total = 0;
    while (total < size) {
      ssize_t put = write(fd_, in + total, static_cast<size_t>(size - total));
      if (put < 0) {
        if (errno == EINTR) continue;
        return Fail();
      }
      total += put;
    }
    if (writeBack_) WriteBackWritten(size);
    return true;
  }

  bool Seek(std::int64_t position) override {
    if (!CheckOpen()) return false;
    if (lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return Fail();
    if (writeBack_) marks_ = {position, position, position, position};
    return true;
  }

  std::int64_t Position() override {
    if (!CheckOpen()) return -1;
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) {
      Fail();
      return -1;
    }
    return pos;
  }

  std::int64_t Size() override {
    if (!CheckOpen()) return -1;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      Fail();
      return -1;
    }
    return st.st_size;
  }

  bool Close() override {
    if (!CheckOpen()) return false;
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close even when it reports an error, so
    // EINTR is not retried.
    if (close(fd) != 0) return Fail();
    return true;
  }

  bool IsOpen() const override { return fd_ >= 0; }
  void ReleaseCache(std::int64_t From, std::int64_t To) override {
    if (fd_ < 0 || To <= From) return;
    // Dirty pages are only queued for writing here; a later call over the
    // same bytes drops them once they are on the disk.
    posix_fadvise(fd_, static_cast<off_t>(From), static_cast<off_t>(To - From),
                  POSIX_FADV_DONTNEED);
  }
  void WriteBackEarly() override {
#ifdef __linux__
    if (fd_ < 0) return;
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return;
    writeBack_ = true;
    marks_ = {at, at, at, at};
#endif
  }
  bool Cached(std::int64_t At) override {
    // The residency of a page mapped for the question, which unlike a read
    // never brings the page back.
    static const long page = sysconf(_SC_PAGESIZE);
    if (fd_ < 0 || page <= 0 || At < 0) return true;
    const off_t start = static_cast<off_t>(At / page * page);
    void* view = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd_, start);
    if (view == MAP_FAILED) return true;
    unsigned char resident = 1;
    const bool known = mincore(view, static_cast<size_t>(page), &resident) == 0;
    munmap(view, static_cast<size_t>(page));
    return !known || (resident & 1) != 0;
  }
  const std::string& Name() const override { return name_; }
  const std::string& Error() const override { return error_; }

  int Descriptor() const { return fd_; }
  bool Sibling() const { return sibling_; }
  bool Unnamed() const { return sibling_ && name_.empty(); }

 private:
  bool Fail() {
    error_ = strerror(errno);
    return false;
  }
  // After Size bytes written under WriteBackEarly: each stretch of
  // kWriteBackStep bytes is queued for the disk as soon as it is complete,
  // and the one queued two stretches before is waited for, so that the
  // writer never runs far ahead of the disk and the final flush waits for
  // little. A failure (a file system without the call) changes nothing:
  // the flush still writes everything.
  void WriteBackWritten(std::int64_t Size) {
#ifdef __linux__
    WriteBackMarks& m = marks_;
    m.end += Size;
    if (m.end - m.current < kWriteBackStep) return;
    (void)sync_file_range(fd_, static_cast<off_t>(m.current), static_cast<off_t>(m.end - m.current),
                          SYNC_FILE_RANGE_WRITE);
    // A length of 0 would mean up to the end of the file.
    if (m.last > m.older)
      (void)sync_file_range(
          fd_, static_cast<off_t>(m.older), static_cast<off_t>(m.last - m.older),
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    m = {m.last, m.current, m.end, m.end};
#else
    (void)Size;
#endif
  }
  bool CheckOpen() {
    if (fd_ >= 0) return true;
    errno = EBADF;
    return Fail();
  }

  // Stretches of about 8 MiB: long enough for the disk to take in large
  // writes, short enough that the flush at the end has one or two left.
  static constexpr std::int64_t kWriteBackStep = std::int64_t{8} << 20;

  int fd_;
  std::string name_;
  bool sibling_;
  std::string error_;
  // Under WriteBackEarly, offsets in the file: the starts of the stretches
  // queued two steps back and one step back, the start of the stretch being
  // written, and the position written up to.
  struct WriteBackMarks {
    std::int64_t older = 0;
    std::int64_t last = 0;
    std::int64_t current = 0;
    std::int64_t end = 0;
  };
  bool writeBack_ = false;
  WriteBackMarks marks_;
};

class PosixDirectoryLock final : public DirectoryLock {
 public:
  explicit PosixDirectoryLock(int fd) : fd_(fd) {}
  // Closing the descriptor releases the lock; so does the end of the
  // process, however it ends.
  ~PosixDirectoryLock() override { close(fd_); }

 private:
  int fd_;
};

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

Status Failure(const std::string& what) { return Status::Failure(what + ": " + strerror(errno)); }

std::string DirectoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return "";
  return name.substr(0, slash + 1);
}

// Six characters from a random source: names that another process cannot
// guess or be using.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device source;
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kChars[source() % (sizeof kChars - 1)];
  return suffix;
}

// The directory holding `name` lies in /dev or /proc.
bool InDeviceNamespace(const std::string& name) {
  const std::string directory = DirectoryOf(name);
  char* resolved = realpath(directory.empty() ? "." : directory.c_str(), nullptr);
  if (resolved == nullptr) return false;
  std::string full(resolved);
  free(resolved);
  full += '/';
  return full.rfind("/dev/", 0) == 0 || full.rfind("/proc/", 0) == 0;
}

// Owner only by default: the records of a run are the user's data, and
// the temporary directory may be shared with other users.
int CreateExclusive(const std::string& name, mode_t mode = 0600) {
  return RetryOnInterrupt([&] {
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
}

// A new file in `directory` under a name that no other process can be
// using, which `made` receives; -1 with errno set when none can be made.
int CreateUniqueIn(const std::string& directory, mode_t mode, std::string& made) {
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    made = directory + ".quarn-" + RandomSuffix();
    fd = CreateExclusive(made, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  return fd;
}

// The mode bits a new file gets: 0666 less the umask. The umask can only
// be read by setting it, so it is read once, before any thread of the job
// can create a file.
mode_t NewFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(022);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The files being written beside an output, for the stop handler, which
// can neither lock nor allocate: fixed slots, each claimed and published
// through its state.
class StopRegistry {
 public:
  void Add(const std::string& name) {
    if (name.size() >= kNameSize) return;  // no such path on this system
    for (Slot& slot : slots_) {
      int expected = kFree;
      if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
      memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.state.store(kUsed);
      return;
    }
  }
  void Remove(const std::string& name) {
    for (Slot& slot : slots_) {
      // A published name stays as it is until its slot is freed.
      if (slot.state.load() != kUsed || name != slot.name) continue;
      int expected = kUsed;
      slot.state.compare_exchange_strong(expected, kFree);
      return;
    }
  }
  void RemoveAll() {
    for (Slot& slot : slots_) {
      int expected = kUsed;
      slot.state.compare_exchange_strong(expected, kFree);
    }
  }
  // Async-signal-safe: removes every published file and, with a
  // descriptor, writes `; removed "<name>"` to `fd` for each that was
  // there. Returns how many were.
  int RemoveAllFromHandler(int fd) {
    int removed = 0;
    for (Slot& slot : slots_) {
      if (slot.state.load() != kUsed || unlink(slot.name) != 0) continue;
      ++removed;
      if (fd < 0) continue;
      WriteText(fd, "; removed \"");
      WriteText(fd, slot.name);
      WriteText(fd, "\"");
    }
    return removed;
  }
  static void WriteText(int fd, const char* text) {
    std::size_t size = strlen(text);
    while (size > 0) {
      const ssize_t put = write(fd, text, size);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      text += put;
      size -= static_cast<std::size_t>(put);
    }
  }

 private:
  static constexpr int kFree = 0, kFilling = 1, kUsed = 2;
  static constexpr std::size_t kNameSize = 4096;
  static_assert(std::atomic<int>::is_always_lock_free);
  struct Slot {
    std::atomic<int> state{kFree};
    char name[kNameSize];
  };
  // A job writes one file beside its output at a time; a few spare.
  Slot slots_[8];
};

StopRegistry stopRegistry;

// The name by which the system reaches the file behind a descriptor, also
// one without a name of its own.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The file system (or the kernel) has no unnamed files: files there are
// made under a name.
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A new file without a name in `directory`, or -1 with errno set; only
// where it can take a name later, through DescriptorPath.
int CreateUnnamed(const std::string& directory, mode_t mode) {
#ifdef O_TMPFILE
  const int fd = RetryOnInterrupt([&] {
    return open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  });
  if (fd < 0) return -1;
  struct stat st;
  if (stat(DescriptorPath(fd).c_str(), &st) == 0) return fd;
  close(fd);
#else
  (void)directory;
  (void)mode;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

// What a file carries over to the file that takes its place.
struct Carried {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  // Extended attributes by name, the ACL among them.
  std::vector<std::pair<std::string, std::string>> attributes;
};

constexpr const char* kAccessAcl = "system.posix_acl_access";

const std::string* FindAttribute(const Carried& carried, const std::string& name) {
  for (const auto& attribute : carried.attributes)
    if (attribute.first == name) return &attribute.second;
  return nullptr;
}

// Adds to `notCarried` the failure to carry `what` over to `target`, with
// the system's reason.
void NotCarried(std::string& notCarried, const std::string& what, const std::string& target,
                int error) {
  if (!notCarried.empty()) notCarried += "; ";
  notCarried += "Cannot carry " + what + " over to file " + Quoted(target) + ": " + strerror(error);
}

// Reads the extended attributes through `list` and `get` (listxattr and
// getxattr or their forms for a descriptor) into `carried`; what cannot be
// read goes to `notCarried`.
template <class List, class Get>
void ReadAttributes(List list, Get get, Carried& carried, const std::string& target,
                    std::string& notCarried) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      const ssize_t got = list(names.data(), names.size());
      if (got >= 0) {
        names.resize(static_cast<std::size_t>(got));
        break;
      }
    }
    // Attributes may come between the two calls; a file system without
    // any has none to carry.
    if (errno == ERANGE) continue;
    if (errno != ENOTSUP) NotCarried(notCarried, "the extended attributes", target, errno);
    return;
  }
  for (std::size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
    const std::string name(&names[at]);
    std::string value;
    ssize_t got = -1;
    do {
      const ssize_t size = get(name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size));
      got = get(name.c_str(), value.data(), value.size());
    } while (got < 0 && errno == ERANGE);
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      carried.attributes.emplace_back(name, value);
    } else if (errno != ENODATA) {
      NotCarried(notCarried, "extended attribute " + name, target, errno);
    }
  }
}

void ReadAttributesOf(int fd, Carried& carried, const std::string& target,
                      std::string& notCarried) {
  ReadAttributes([&](char* names, std::size_t size) { return flistxattr(fd, names, size); },
                 [&](const char* name, void* value, std::size_t size) {
                   return fgetxattr(fd, name, value, size);
                 },
                 carried, target, notCarried);
}

// What any new file gets in `directory`: its group where the directory is
// setgid, its default ACL, or else the mode the umask leaves; learnt from
// a file made there that goes at once. False where none can be made.
bool NewFileThere(const std::string& directory, Carried& carried) {
  int fd = CreateUnnamed(directory, 0666);
  if (fd < 0 && NoUnnamedFiles(errno)) {
    std::string probe;
    fd = CreateUniqueIn(directory, 0666, probe);
    if (fd >= 0) unlink(probe.c_str());
  }
  if (fd < 0) return false;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known) {
    carried.owner = st.st_uid;
    carried.group = st.st_gid;
    carried.mode = st.st_mode & 07777;
    // Only the ACL: a new file's other attributes (a security label) are the
    // system's to give.
    Carried all;
    std::string ignored;
    ReadAttributesOf(fd, all, "", ignored);
    if (const std::string* acl = FindAttribute(all, kAccessAcl))
      carried.attributes.emplace_back(kAccessAcl, *acl);
  }
  close(fd);
  return known;
}

// The group bits of a file whose ACL could not be carried: what that ACL
// gave the owning group within its mask, never what it gave named users
// and groups. The ACL is a 4-byte version, then entries of a tag (2 bytes),
// permissions (2) and an id (4), little-endian.
mode_t GroupBitsWithoutAcl(const std::string& acl) {
  auto half = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
  };
  unsigned group = 0, mask = 7;
  for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
    if (half(at) == 0x04) group = half(at + 2) & 7;  // the owning group
    if (half(at) == 0x10) mask = half(at + 2) & 7;   // the mask
  }
  return static_cast<mode_t>((group & mask) << 3);
}

// Gives the file behind `fd` what `model` carries; what cannot be given
// goes to `notCarried`, and the mode is then never more open than the
// model's.
void Carry(int fd, const Carried& model, const std::string& target, std::string& notCarried) {
  struct stat own;
  if (fstat(fd, &own) != 0) {
    NotCarried(notCarried, "the permissions", target, errno);
    return;
  }
  Carried current;
  std::string ignored;
  ReadAttributesOf(fd, current, target, ignored);
  // Owner and group first: a change of owner clears the set-user-ID and
  // set-group-ID bits and a file capability, which come after. Only a
  // privileged process may give a file away; for any other the file stays
  // its own, in the model's group where the process may give it that.
  if ((own.st_uid != model.owner || own.st_gid != model.group) &&
      fchown(fd, model.owner, model.group) != 0) {
    if (errno != EPERM)
      NotCarried(notCarried, "the owner and group", target, errno);
    else if (own.st_gid != model.group)
      (void)fchown(fd, static_cast<uid_t>(-1), model.group);
  }
  bool aclCarried = true;
  std::string acl;
  for (const auto& [name, value] : model.attributes) {
    const bool isAcl = name == kAccessAcl;
    if (isAcl) acl = value;
    const std::string* has = FindAttribute(current, name);
    if ((has != nullptr && *has == value) ||
        fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0)
      continue;
    NotCarried(notCarried, isAcl ? "the ACL" : "extended attribute " + name, target, errno);
    aclCarried = aclCarried && !isAcl;
  }
  // An ACL inherited from the directory that the old file did not have.
  if (FindAttribute(model, kAccessAcl) == nullptr &&
      FindAttribute(current, kAccessAcl) != nullptr && fremovexattr(fd, kAccessAcl) != 0)
    NotCarried(notCarried, "the ACL", target, errno);
  mode_t mode = model.mode & 07777;
  if (!aclCarried) mode = (mode & ~static_cast<mode_t>(070)) | GroupBitsWithoutAcl(acl);
  if (fchmod(fd, mode) != 0) NotCarried(notCarried, "the mode", target, errno);
}

// A text that the stop handler may read while another thread replaces it:
// each new text goes to the buffer not shown, which is then published.
class HandlerText {
 public:
  void Set(const std::string& text) {
    if (text.empty()) {
      shown_.store(nullptr);
      return;
    }
    char* buffer = buffers_[next_];
    next_ = 1 - next_;
    const std::size_t size = std::min(text.size(), kSize - 1);
    memcpy(buffer, text.data(), size);
    buffer[size] = '\0';
    shown_.store(buffer);
  }
  const char* Get() const { return shown_.load(); }

 private:
  static constexpr std::size_t kSize = 8192;
  char buffers_[2][kSize];
  int next_ = 0;
  std::atomic<const char*> shown_{nullptr};
};

// The job's files in its temporary directory, for the stop handler: the
// numbered names are built in a fixed buffer there, never allocated.
class JobFilesRegistry {
 public:
  void Set(const std::string& shown, const std::string& stem, const std::string& extension) {
    highest_.store(-1);
    stem_.Set(stem);
    extension_.Set(extension);
    shown_.Set(shown);
    note_.Set("");
  }
  void Clear() {
    stem_.Set("");
    highest_.store(-1);
    named_.RemoveAll();
  }
  void RaiseHighest(std::int64_t highest) {
    std::int64_t was = highest_.load();
    while (was < highest && !highest_.compare_exchange_weak(was, highest)) {
    }
  }
  void Add(const std::string& name) {
    named_.Add(name);
    note_.Set("");
  }
  void Keep(const std::string& name, const std::string& note) {
    named_.Remove(name);
    note_.Set(note);
  }

  // Async-signal-safe: removes the files and writes what became of them to
  // `fd`.
  void RemoveAllFromHandler(int fd) {
    int removed = named_.RemoveAllFromHandler(-1);
    const char* stem = stem_.Get();
    const char* extension = extension_.Get();
    if (stem != nullptr && extension != nullptr) {
      const std::size_t stemSize = strlen(stem);
      const std::size_t extensionSize = strlen(extension);
      char name[8192 + 32];
      if (stemSize + extensionSize + 21 <= sizeof name) {
        memcpy(name, stem, stemSize);
        const std::int64_t highest = highest_.load();
        for (std::int64_t n = 0; n <= highest; ++n) {
          char digits[21];
          std::size_t count = 0;
          std::int64_t rest = n;
          do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
          } while (rest > 0);
          for (std::size_t i = 0; i < count; ++i) name[stemSize + i] = digits[count - 1 - i];
          memcpy(name + stemSize + count, extension, extensionSize + 1);
          if (unlink(name) == 0) ++removed;
        }
      }
    }
    const char* shown = shown_.Get();
    if (removed > 0 && shown != nullptr) {
      StopRegistry::WriteText(fd, "; removed the job's temporary files in \"");
      StopRegistry::WriteText(fd, shown);
      StopRegistry::WriteText(fd, "\"");
    }
    if (const char* note = note_.Get()) StopRegistry::WriteText(fd, note);
  }

 private:
  static_assert(std::atomic<std::int64_t>::is_always_lock_free);
  HandlerText stem_;
  HandlerText extension_;
  HandlerText shown_;
  HandlerText note_;
  std::atomic<std::int64_t> highest_{-1};
  StopRegistry named_;
};

JobFilesRegistry jobFiles;

// An exclusive flock on `fd`, just opened (-1 when the open failed),
// waited for after one call of `beforeWaiting` while another process holds
// it. Null (with `error` set) when it cannot be had.
std::unique_ptr<DirectoryLock> ExclusiveLock(int fd, const std::function<void()>& beforeWaiting,
                                             std::string& error) {
  if (fd < 0) {
    error = strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    if (held && beforeWaiting) beforeWaiting();
    if (!held || RetryOnInterrupt([&] { return flock(fd, LOCK_EX); }) != 0) {
      error = strerror(errno);
      close(fd);
      return nullptr;
    }
  }
  return std::make_unique<PosixDirectoryLock>(fd);
}

// A system file that nobody may write (/proc/version): it opens for
// writing for a privileged process and then refuses every byte.
bool UnwritableSystemFile(const struct stat& st, const std::string& name) {
#ifdef __linux__
  constexpr long kProcMagic = 0x9fa0;
  constexpr long kSysfsMagic = 0x62656572;
  struct statfs fs;
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0 && statfs(name.c_str(), &fs) == 0 &&
         (static_cast<long>(fs.f_type) == kProcMagic ||
          static_cast<long>(fs.f_type) == kSysfsMagic);
#else
  (void)st;
  (void)name;
  return false;
#endif
}

class PosixEnv final : public Env {
 public:
  PosixEnv() { NewFileMode(); }

  std::unique_ptr<File> OpenRead(const std::string& name, std::string& error) override {
    int fd = RetryOnInterrupt([&] { return open(name.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
      error = strerror(errno);
      return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      error = strerror(EISDIR);
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd, name);
  }

  std::unique_ptr<File> Create(const std::string& name, CreateMode mode,
                               std::string& error) override {
    int fd = -1;
    std::string made = name;
    switch (mode) {
      case CreateMode::kReplace:
        // An existing file is opened without O_CREAT, which a sticky
        // directory refuses for another user's file where the system
        // protects such files.
        fd = RetryOnInterrupt([&] { return open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); });
        if (fd < 0 && errno == ENOENT)
          fd = RetryOnInterrupt(
              [&] { return open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
        break;
      case CreateMode::kFresh:
        // unlink removes a link itself, never its target.
        if (unlink(name.c_str()) != 0 && errno != ENOENT) {
          error = std::string("cannot remove the file left at this name: ") + strerror(errno);
          return nullptr;
        }
        fd = CreateExclusive(name);
        break;
      case CreateMode::kUniqueSibling:
        fd = CreateUnnamed(DirectoryOf(name), 0600);
        if (fd >= 0) {
          made.clear();
          break;
        }
        if (!NoUnnamedFiles(errno)) break;
        fd = CreateUniqueIn(DirectoryOf(name), 0600, made);
        if (fd >= 0) stopRegistry.Add(made);
        break;
      case CreateMode::kExisting:
        fd =
            RetryOnInterrupt([&] { return open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW); });
        break;
      case CreateMode::kStandardOutput:
        fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        break;
    }
    if (fd < 0) {
      error = strerror(errno);
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd, made, mode == CreateMode::kUniqueSibling);
  }

  Status RemoveFile(const std::string& name) override {
    if (unlink(name.c_str()) != 0) return Failure("Cannot delete file " + Quoted(name));
    stopRegistry.Remove(name);
    return {};
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    const std::string what = "Cannot rename file " + Quoted(from) + " to " + Quoted(to);
#if defined(SYS_renameat2)
    // RENAME_NOREPLACE = 1; called through syscall so that older C
    // libraries without a renameat2 wrapper still build.
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u) == 0) {
      stopRegistry.Remove(from);
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Failure(what);
#endif
    // File systems without RENAME_NOREPLACE: link fails when the target
    // exists, so it never replaces anything.
    if (link(from.c_str(), to.c_str()) != 0) return Failure(what);
    if (unlink(from.c_str()) != 0) {
      Status failed = Failure(what);
      unlink(to.c_str());
      return failed;
    }
    stopRegistry.Remove(from);
    return {};
  }

  Status RenameReplacing(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0)
      return Failure("Cannot rename file " + Quoted(from) + " to " + Quoted(to));
    stopRegistry.Remove(from);
    return {};
  }

  Status CanCreateBeside(const std::string& name) override {
    const std::string directory = DirectoryOf(name);
    const char* path = directory.empty() ? "." : directory.c_str();
    struct stat st;
    if (stat(path, &st) != 0) return Status::Failure(strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Status::Failure(strerror(ENOTDIR));
    // access() answers for this process, also on a read-only file system.
    if (access(path, W_OK | X_OK) != 0) return Status::Failure(strerror(errno));
    struct stat target;
    const bool exists = lstat(name.c_str(), &target) == 0;
    if (!exists && errno == ENAMETOOLONG) return Status::Failure(strerror(errno));
    // In a sticky directory only the file's owner, the directory's owner
    // and a privileged process may remove or replace a file.
    const uid_t self = geteuid();
    if (exists && (st.st_mode & S_ISVTX) != 0 && self != 0 && target.st_uid != self &&
        st.st_uid != self)
      return Status::Failure(strerror(EPERM));
    return ProbeCreate(directory);
  }

  Status CanWriteInPlace(const std::string& name) override {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return Status::Failure(strerror(errno));
    if (S_ISFIFO(st.st_mode))
      return access(name.c_str(), W_OK) == 0 ? Status() : Status::Failure(strerror(errno));
    if (UnwritableSystemFile(st, name)) return Status::Failure(strerror(EACCES));
    const int fd = RetryOnInterrupt(
        [&] { return open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return Status::Failure(strerror(errno));
    close(fd);
    return {};
  }

  Status Replace(File& file, const std::string& target, std::string& notCarried) override {
    notCarried.clear();
    auto* own = dynamic_cast<PosixFile*>(&file);
    const std::string shown = file.Name().empty() ? target : file.Name();
    if (own == nullptr || !own->IsOpen()) {
      errno = EBADF;
      return Failure("Cannot rename file " + Quoted(shown) + " to " + Quoted(target));
    }
    const int fd = own->Descriptor();
    Carried model;
    struct stat old;
    const bool replacing = stat(target.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT)
      return Failure("Cannot rename file " + Quoted(shown) + " to " + Quoted(target));
    if (replacing) {
      // A rename over a file then never leaves an empty or partial file
      // after a crash.
      if (RetryOnInterrupt([&] { return fdatasync(fd); }) != 0)
        return Failure("Cannot write file " + Quoted(shown) + " to the disk");
      model.owner = old.st_uid;
      model.group = old.st_gid;
      model.mode = old.st_mode & 07777;
      ReadAttributes(
          [&](char* names, std::size_t size) { return listxattr(target.c_str(), names, size); },
          [&](const char* name, void* value, std::size_t size) {
            return getxattr(target.c_str(), name, value, size);
          },
          model, target, notCarried);
    } else if (!NewFileThere(DirectoryOf(target), model)) {
      struct stat st;
      if (fstat(fd, &st) != 0)
        return Failure("Cannot rename file " + Quoted(shown) + " to " + Quoted(target));
      model.owner = st.st_uid;
      model.group = st.st_gid;
      model.mode = NewFileMode();
    }
    if (own->Sibling()) {
      // Beside the target nobody else can reach the file.
      Carry(fd, model, target, notCarried);
      const Status named = NameBeside(*own, target, replacing);
      if (!named.Ok()) {
        notCarried.clear();
        return named;
      }
    } else {
      // Elsewhere, in the temporary directory, the file stays its owner's
      // alone until it is the target. Only the group a new target gets
      // comes first: where it cannot be had, the caller copies the file
      // into the target's directory instead.
      struct stat st;
      if (!replacing && fstat(fd, &st) == 0 && st.st_gid != model.group &&
          fchown(fd, static_cast<uid_t>(-1), model.group) != 0)
        return Failure("Cannot set the group of file " + Quoted(shown));
      if (rename(own->Name().c_str(), target.c_str()) != 0)
        return Failure("Cannot rename file " + Quoted(shown) + " to " + Quoted(target));
      Carry(fd, model, target, notCarried);
    }
    // Only a file written through this handle can lose data at its close.
    if (!own->Close() && own->Sibling())
      return Status::Failure("Cannot close file " + Quoted(target) + ": " + own->Error());
    return {};
  }

  Status GiveName(File& file, const std::string& name) override {
    auto* own = dynamic_cast<PosixFile*>(&file);
    if (own == nullptr || !own->IsOpen()) {
      errno = EBADF;
      return Failure("Cannot create file " + Quoted(name));
    }
    if (own->Unnamed()) {
      // linkat fails rather than replace an existing name.
      if (linkat(AT_FDCWD, DescriptorPath(own->Descriptor()).c_str(), AT_FDCWD, name.c_str(),
                 AT_SYMLINK_FOLLOW) != 0)
        return Failure("Cannot create file " + Quoted(name));
    } else {
      const Status renamed = RenameNoReplace(own->Name(), name);
      if (!renamed.Ok()) return renamed;
    }
    if (!own->Close()) {
      const Status failed =
          Status::Failure("Cannot close file " + Quoted(name) + ": " + own->Error());
      unlink(name.c_str());
      return failed;
    }
    return {};
  }

  Status FlushToDisk(const std::string& name) override {
    const std::string what = "Cannot write file " + Quoted(name) + " to the disk";
    // A descriptor for reading is enough to flush, also for a file its
    // owner may not write (mode 0444).
    const int fd = RetryOnInterrupt([&] { return open(name.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return Failure(what);
    if (RetryOnInterrupt([&] { return fdatasync(fd); }) != 0) {
      Status failed = Failure(what);
      close(fd);
      return failed;
    }
    if (close(fd) != 0) return Failure(what);
    return {};
  }

  FileInfo Inspect(const std::string& name) override {
    FileInfo info;
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) info.link = S_ISLNK(st.st_mode);
    if (stat(name.c_str(), &st) != 0) return info;
    info.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
                : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                                      : FileKind::kOther;
    info.volume = static_cast<std::uint64_t>(st.st_dev);
    info.index = static_cast<std::uint64_t>(st.st_ino);
    info.identified = true;
    // /dev/stdout or /proc/self/fd/1 may lead to a regular file that the
    // caller holds open: it is written into, never replaced.
    if (info.kind == FileKind::kRegular && InDeviceNamespace(name)) info.kind = FileKind::kOther;
    return info;
  }

  bool DirectoryExists(const std::string& path) override {
    if (path.empty()) return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string TempDirectory() override {
    const char* dir = getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
  }

  std::string NameLengthError(const std::string& /*name*/) override { return ""; }

  bool IsStandardOutput(const std::string& name) override {
    struct stat out, st;
    if (fstat(STDOUT_FILENO, &out) != 0 || S_ISCHR(out.st_mode)) return false;
    return stat(name.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
  }

  std::string FullPath(const std::string& name) override {
    if (char* resolved = realpath(name.c_str(), nullptr)) {
      std::string full = resolved;
      free(resolved);
      return full;
    }
    // Not there (yet): resolve the directory and keep the last name.
    const std::string directory = DirectoryOf(name);
    const std::string last = name.substr(directory.size());
    if (char* resolved = realpath(directory.empty() ? "." : directory.c_str(), nullptr)) {
      std::string full = resolved;
      free(resolved);
      if (full.back() != '/') full += '/';
      full += last;
      return full;
    }
    return name;
  }

  std::unique_ptr<DirectoryLock> LockDirectory(const std::string& path,
                                               const std::function<void()>& beforeWaiting,
                                               std::string& error) override {
    const std::string directory = path.empty() ? "." : path;
    return ExclusiveLock(RetryOnInterrupt([&] {
                           return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                         }),
                         beforeWaiting, error);
  }

  std::unique_ptr<DirectoryLock> LockFile(const std::string& name,
                                          const std::function<void()>& beforeWaiting,
                                          std::string& error) override {
    // Any open file takes the lock; a file may be writable but not
    // readable.
    int fd = RetryOnInterrupt([&] { return open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0 && errno == EACCES)
      fd = RetryOnInterrupt([&] { return open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); });
    return ExclusiveLock(fd, beforeWaiting, error);
  }

 private:
  // Makes a file in `directory` and removes it at once: the one sure
  // answer where permissions say yes but the file system takes no file
  // (/sys). An unnamed file where the file system has them.
  static Status ProbeCreate(const std::string& directory) {
    const char* path = directory.empty() ? "." : directory.c_str();
#ifdef O_TMPFILE
    const int unnamed =
        RetryOnInterrupt([&] { return open(path, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (unnamed >= 0) {
      close(unnamed);
      return {};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return Status::Failure(strerror(errno));
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string probe = directory + ".quarn-" + RandomSuffix();
      const int fd = CreateExclusive(probe);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return Status::Failure(strerror(errno));
      stopRegistry.Add(probe);
      close(fd);
      unlink(probe.c_str());
      stopRegistry.Remove(probe);
      return {};
    }
    return Status::Failure(strerror(EEXIST));
  }

 private:
  // Gives the file made beside `target` that name, in place of a file
  // there when `replacing`.
  Status NameBeside(PosixFile& file, const std::string& target, bool replacing) {
    if (!file.Unnamed()) return RenameReplacing(file.Name(), target);
    const std::string reach = DescriptorPath(file.Descriptor());
    if (!replacing) {
      // A new name the file takes in one step, never replacing a file that
      // came meanwhile.
      if (linkat(AT_FDCWD, reach.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
      if (errno != EEXIST) return Failure("Cannot create file " + Quoted(target));
      if (RetryOnInterrupt([&] { return fdatasync(file.Descriptor()); }) != 0)
        return Failure("Cannot write file " + Quoted(target) + " to the disk");
    }
    // A link never replaces: the file takes a name of its own beside the
    // target, then the rename puts it in place. Only a kill between the two
    // steps leaves that name; a stop signal removes it.
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
      temporary = DirectoryOf(target) + ".quarn-" + RandomSuffix();
      if (linkat(AT_FDCWD, reach.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
        break;
      if (errno != EEXIST || attempt == 99) return Failure("Cannot create file " + Quoted(target));
    }
    stopRegistry.Add(temporary);
    const Status renamed = RenameReplacing(temporary, target);
    if (!renamed.Ok()) RemoveFile(temporary);
    return renamed;
  }
};

}  // namespace

Env& DefaultEnv() {
  static PosixEnv env;
  return env;
}

void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnStopSignal(int number) {
  // Another thread may take a second stop request meanwhile: the first
  // one ends the process.
  static std::atomic<bool> stopping{false};
  if (stopping.exchange(true)) return;
  const int fd = ConsoleOnStandardError() ? STDERR_FILENO : STDOUT_FILENO;
  StopRegistry::WriteText(fd, number == SIGINT    ? "Error: Job stopped by SIGINT"
                              : number == SIGTERM ? "Error: Job stopped by SIGTERM"
                                                  : "Error: Job stopped by SIGHUP");
  stopRegistry.RemoveAllFromHandler(fd);
  jobFiles.RemoveAllFromHandler(fd);
  StopRegistry::WriteText(fd, ConsoleLineEnd());
  // The signal again, now with its default action, so that the parent
  // sees the usual status. It is blocked while this handler runs.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, number);
  pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  raise(number);
}

}  // namespace

void StopRemovesJobFiles(const std::string& Shown, const std::string& Stem,
                         const std::string& Extension) {
  jobFiles.Set(Shown, Stem, Extension);
}

void StopRemovesNumberedUpTo(std::int64_t Highest) { jobFiles.RaiseHighest(Highest); }

void StopRemovesFile(const std::string& Name) { jobFiles.Add(Name); }

void StopKeepsFile(const std::string& Name, const std::string& Note) { jobFiles.Keep(Name, Note); }

void StopRemovesNoJobFiles() { jobFiles.Clear(); }

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  // Not interrupted by a second stop request on the same thread.
  sigemptyset(&action.sa_mask);
  for (int number : kStopSignals) sigaddset(&action.sa_mask, number);
  for (int number : kStopSignals) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    sigaction(number, &action, nullptr);
  }
}

}  // namespace platform

/*
 * Checks the platform layer against the real file system and process state: existence checks,
 * error texts, the rename and create modes, reads and seeks, permissions, file identity, name
 * comparison, directory locks, the temporary directory, Windows devices and wide arguments, the
 * upper-case table, the thousands separator and work areas. The PlatformTest fixture gives each
 * test its own TempDir, the default Env, and two paths, a.txt and b.txt, that do not exist yet.
 * Expected messages are built from SystemErrorText, so each system's own wording is compared. Some
 * tests are compiled only for POSIX or only for Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/os_support.h"
#include "tests/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::SystemError;
using testing_support::SystemErrorText;
using testing_support::WriteFile;

// Sorting makes listings compare equal whatever order the directory gives them in.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class PlatformTest : public ::testing::Test {
 protected:
  // Lists the fixture directory by bare names, so a test can see that no stray files were left.
  std::vector<std::string> DirectoryNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      names.push_back(e.path().filename().string());
    return Sorted(names);
  }
  testing_support::TempDir dir_;
  // dir_ is declared first and members are initialized in declaration order, so these paths are
  // built from an existing directory.
  std::string a_ = dir_.File("a.txt");
  std::string b_ = dir_.File("b.txt");
  platform::Env& env_ = platform::DefaultEnv();
};

TEST_F(PlatformTest, FileExistsCountsFilesOnly) {
  WriteFile(a_, "x");
  EXPECT_TRUE(platform::FileExists(a_));
  EXPECT_FALSE(platform::FileExists(b_));
  // A directory is not a file here.
  EXPECT_FALSE(platform::FileExists(dir_.Path().string()));
}

TEST_F(PlatformTest, DirectoryExistsWithOrWithoutTheSeparator) {
  WriteFile(a_, "x");
  const std::string s(1, platform::PathSeparator());
  const std::string path = dir_.Path().string();
  EXPECT_TRUE(env_.DirectoryExists(path));
  // A trailing separator is accepted after a directory, but not after a regular file or a missing
  // one; the empty path is no directory.
  EXPECT_TRUE(env_.DirectoryExists(path + s));
  EXPECT_FALSE(env_.DirectoryExists(""));
  EXPECT_FALSE(env_.DirectoryExists(a_));
  EXPECT_FALSE(env_.DirectoryExists(a_ + s));
  EXPECT_FALSE(env_.DirectoryExists(b_));
  EXPECT_FALSE(env_.DirectoryExists(b_ + s));
}

TEST_F(PlatformTest, FailuresNameTheFileAndTheSystemsReason) {
  WriteFile(a_, "x");
  EXPECT_TRUE(env_.RemoveFile(a_).Ok());
  EXPECT_FALSE(Exists(a_));
  // Removing the same file a second time fails, naming the file and giving the system's reason.
  const platform::Status removed = env_.RemoveFile(a_);
  EXPECT_FALSE(removed.Ok());
  EXPECT_EQ(removed.Message(),
            "Cannot delete file \"" + a_ + "\": " + SystemErrorText(SystemError::kNoSuchFile));
  // a_ is gone by now, so the rename fails with the same reason and names both files.
  const platform::Status renamed = env_.RenameReplacing(a_, b_);
  EXPECT_EQ(renamed.Message(), "Cannot rename file \"" + a_ + "\" to \"" + b_ +
                                   "\": " + SystemErrorText(SystemError::kNoSuchFile));
}

TEST_F(PlatformTest, RenameNoReplaceNeverReplacesTheTarget) {
  WriteFile(a_, "source");
  WriteFile(b_, "target");
  // With the target present, the rename fails and neither file changes.
  EXPECT_FALSE(env_.RenameNoReplace(a_, b_).Ok());
  EXPECT_EQ(ReadFile(a_), "source");
  EXPECT_EQ(ReadFile(b_), "target");

  ASSERT_TRUE(env_.RemoveFile(b_).Ok());
  EXPECT_TRUE(env_.RenameNoReplace(a_, b_).Ok());
  EXPECT_FALSE(Exists(a_));
  EXPECT_EQ(ReadFile(b_), "source");

  // a_ was moved away, so renaming it fails and creates nothing.
  EXPECT_FALSE(env_.RenameNoReplace(a_, dir_.File("c.txt")).Ok());
  EXPECT_FALSE(Exists(dir_.File("c.txt")));
}

TEST_F(PlatformTest, RenameReplacingReplacesTheTarget) {
  WriteFile(a_, "new");
  WriteFile(b_, "old");
  EXPECT_TRUE(env_.RenameReplacing(a_, b_).Ok());
  EXPECT_FALSE(Exists(a_));
  EXPECT_EQ(ReadFile(b_), "new");
}

TEST_F(PlatformTest, FileReadsWritesAndSeeks) {
  std::string error;
  // The error out-parameter receives only the system's text, without the file name that Status
  // messages carry.
  EXPECT_EQ(env_.OpenRead(a_, error), nullptr);
  EXPECT_EQ(error, SystemErrorText(SystemError::kNoSuchFile));
  EXPECT_EQ(env_.OpenRead(dir_.Path().string(), error), nullptr);
  EXPECT_EQ(error, SystemErrorText(SystemError::kIsADirectory));

  std::unique_ptr<platform::File> file = env_.Create(a_, platform::CreateMode::kReplace, error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Name(), a_);
  EXPECT_TRUE(file->Write("0123456789", 10));
  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(file->IsOpen());
  // A second Close on a closed file returns false.
  EXPECT_FALSE(file->Close());

  file = env_.OpenRead(a_, error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), 10);
  char buf[16] = {};
  EXPECT_EQ(file->Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(file->Position(), 4);
  EXPECT_TRUE(file->Seek(7));
  // After Seek(7) in a 10-byte file, 3 bytes remain, so a 16-byte read returns 3 and the next one
  // returns 0.
  EXPECT_EQ(file->Read(buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(file->Read(buf, 16), 0);
  EXPECT_TRUE(file->Close());

  // kReplace empties an existing file.
  file = env_.Create(a_, platform::CreateMode::kReplace, error);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadFile(a_), "");
}

// Handing bytes back is a hint that never changes the file; a byte just
// read is in the cache, and where that cannot be told (a closed file), the
// answer is that it still is.
TEST_F(PlatformTest, HandingBackKeepsTheFileAndCachedAnswersSafely) {
  std::string error;
  std::unique_ptr<platform::File> file = env_.Create(a_, platform::CreateMode::kReplace, error);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Write("0123456789", 10));
  EXPECT_TRUE(file->Close());
  file = env_.OpenRead(a_, error);
  ASSERT_NE(file, nullptr);
  char buf[16] = {};
  EXPECT_EQ(file->Read(buf, 10), 10);
  // Byte 3 was just read, so it is reported as cached.
  EXPECT_TRUE(file->Cached(3));
  file->ReleaseCache(0, 10);
  EXPECT_TRUE(file->Seek(0));
  EXPECT_EQ(file->Read(buf, 16), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_TRUE(file->Close());
  // The file is closed, so Cached cannot tell and answers true.
  EXPECT_TRUE(file->Cached(3));
}

TEST_F(PlatformTest, FreshFilesAreNeverWrittenThroughALeftoverLink) {
  if (!testing_support::SymlinksSupported()) GTEST_SKIP() << "no symbolic links here";
  const std::string victim = dir_.File("victim.txt");
  WriteFile(victim, "precious");
  // a_ is a symbolic link to victim, left at the name a fresh file must take.
  std::filesystem::create_symlink(victim, a_);
  std::string error;
  std::unique_ptr<platform::File> file = env_.Create(a_, platform::CreateMode::kFresh, error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_TRUE(file->Write("run", 3));
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(a_));
  EXPECT_EQ(ReadFile(a_), "run");
}

TEST_F(PlatformTest, FreshFilesReplaceALeftoverFileAndStopAtWhatCannotBeRemoved) {
  WriteFile(a_, "left over");
  std::string error;
  std::unique_ptr<platform::File> file = env_.Create(a_, platform::CreateMode::kFresh, error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_TRUE(file->Close());
  // The leftover file is gone and the fresh one starts empty.
  EXPECT_EQ(ReadFile(a_), "");
  std::filesystem::create_directory(b_);
  // A directory at the name cannot be removed as a file, so creation stops with that reason.
  EXPECT_EQ(env_.Create(b_, platform::CreateMode::kFresh, error), nullptr);
  EXPECT_EQ(error, "cannot remove the file left at this name: " +
                       SystemErrorText(SystemError::kIsADirectory));
}

TEST_F(PlatformTest, UniqueSiblingsTakeANameOnlyWhenGivenOne) {
  WriteFile(a_, "keep");
  std::string error;
  // Two siblings of an existing a.txt; each is either without a name or given a new one in the
  // same directory.
  std::unique_ptr<platform::File> first =
      env_.Create(a_, platform::CreateMode::kUniqueSibling, error);
  std::unique_ptr<platform::File> second =
      env_.Create(a_, platform::CreateMode::kUniqueSibling, error);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Without a name where the system allows; else each under its own.
  std::vector<std::string> names = {"a.txt"};
  for (const auto* made : {first.get(), second.get()})
    if (!made->Name().empty())
      names.push_back(std::filesystem::path(made->Name()).filename().string());
  EXPECT_EQ(DirectoryNames(), Sorted(names));
  EXPECT_EQ(ReadFile(a_), "keep");
  ASSERT_TRUE(first->Write("new", 3));
  ASSERT_TRUE(second->Write("copy", 4));
  std::string notCarried;
  // Replace gives the sibling a_'s place and closes it; notCarried stays empty here.
  EXPECT_TRUE(env_.Replace(*first, a_, notCarried).Ok());
  EXPECT_EQ(notCarried, "");
  EXPECT_FALSE(first->IsOpen());
  EXPECT_EQ(ReadFile(a_), "new");
  WriteFile(b_, "there");
  // GiveName refuses a name that is taken and leaves that file alone; once the name is free it
  // succeeds.
  EXPECT_FALSE(env_.GiveName(*second, b_).Ok());
  EXPECT_EQ(ReadFile(b_), "there");
  std::filesystem::remove(b_);
  EXPECT_TRUE(env_.GiveName(*second, b_).Ok());
  EXPECT_EQ(ReadFile(b_), "copy");
  EXPECT_EQ(DirectoryNames(), Sorted({"a.txt", "b.txt"}));
  // The parent directory is missing, so no sibling can be made and the no-such-directory text is
  // reported.
  EXPECT_EQ(env_.Create(dir_.File("no/such"), platform::CreateMode::kUniqueSibling, error),
            nullptr);
  EXPECT_EQ(error, SystemErrorText(SystemError::kNoSuchDirectory));
}

TEST_F(PlatformTest, FilesOfTheProgramsOwnAreReadableByTheirOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "access there follows the directory's rules, not mode bits";
#endif
  namespace fs = std::filesystem;
  std::string error;
  std::unique_ptr<platform::File> fresh = env_.Create(a_, platform::CreateMode::kFresh, error);
  ASSERT_NE(fresh, nullptr);
  // A fresh file is readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(a_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Taking the place of a user's file, one takes its permissions.
  WriteFile(b_, "user's");
  // b_ becomes 0440: owner and group may read it.
  fs::permissions(b_, fs::perms::owner_read | fs::perms::group_read);
  std::unique_ptr<platform::File> sibling =
      env_.Create(b_, platform::CreateMode::kUniqueSibling, error);
  ASSERT_NE(sibling, nullptr);
  if (!sibling->Name().empty()) {
    EXPECT_EQ(fs::status(sibling->Name()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string notCarried;
  EXPECT_TRUE(env_.Replace(*sibling, b_, notCarried).Ok());
  // After Replace, b_ has the permissions of the file it replaced, 0440, not the sibling's 0600.
  EXPECT_EQ(fs::status(b_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read);
  // Flushing needs no right to write the file.
  EXPECT_TRUE(env_.FlushToDisk(b_).Ok());
  // The failure names the file and gives the system's reason.
  EXPECT_EQ(env_.FlushToDisk(dir_.File("missing")).Message(),
            "Cannot write file \"" + dir_.File("missing") +
                "\" to the disk: " + SystemErrorText(SystemError::kNoSuchFile));
}

TEST_F(PlatformTest, InspectAndSameFileCompareIdentities) {
  WriteFile(a_, "x");
  EXPECT_EQ(env_.Inspect(a_).kind, platform::FileKind::kRegular);
  EXPECT_EQ(env_.Inspect(b_).kind, platform::FileKind::kMissing);
  EXPECT_EQ(env_.Inspect(dir_.Path().string()).kind, platform::FileKind::kDirectory);
#ifndef _WIN32
  // A device is neither a regular file nor a directory.
  EXPECT_EQ(env_.Inspect("/dev/null").kind, platform::FileKind::kOther);
  const std::string hard = dir_.File("hard.txt");
  std::filesystem::create_hard_link(a_, hard);
  const std::string soft = dir_.File("soft.txt");
  std::filesystem::create_symlink(a_, soft);
  EXPECT_TRUE(platform::SameFile(env_, a_, hard));
  // The symbolic link counts as the file it points to.
  EXPECT_TRUE(platform::SameFile(env_, a_, soft));
#endif
  // sub must exist for the path through sub/.. to resolve.
  std::filesystem::create_directory(dir_.File("sub"));
  EXPECT_TRUE(platform::SameFile(env_, a_, dir_.File("sub/../a.txt")));
  EXPECT_FALSE(platform::SameFile(env_, a_, b_));
  // Files not made yet are compared by their full names.
  EXPECT_TRUE(platform::SameFile(env_, b_, dir_.File("sub/../b.txt")));
  // sub/b.txt is a different full name from b_ even though neither file exists.
  EXPECT_FALSE(platform::SameFile(env_, b_, dir_.File("sub/b.txt")));
}

// Names as the file system compares them: case counts on POSIX, not on
// Windows, where the lock is a file the clash rules must know.
TEST(PlatformNames, CompareAsTheFileSystemDoes) {
  // The separator tells which system the test runs on.
  const bool windows = platform::PathSeparator() == '\\';
  EXPECT_TRUE(platform::SameName("$Quarn0.tmp", "$Quarn0.tmp"));
  EXPECT_EQ(platform::SameName("$QUARN0.TMP", "$quarn0.tmp"), windows);
  EXPECT_EQ(platform::SameName("C:\\Dir\\Out.txt", "c:\\DIR\\OUT.TXT"), windows);
  EXPECT_FALSE(platform::SameName("out.txt", "out.txt2"));
  EXPECT_FALSE(platform::SameName("out.txt", ""));
  // POSIX has no lock file name.
  EXPECT_EQ(platform::LockFileName(), windows ? "$Quarn.lock" : "");
}

TEST_F(PlatformTest, DirectoryLockMakesTheNextHolderWait) {
  std::string error;
  // The callback runs only when LockDirectory has to wait; the first holder gets the lock without
  // it.
  auto first = env_.LockDirectory(
      dir_.Path().string(), [] {}, error);
  ASSERT_NE(first, nullptr) << error;
  std::atomic<bool> waited{false};
  std::atomic<bool> locked{false};
  std::thread second([&] {
    std::string e;
    auto lock = env_.LockDirectory(
        dir_.Path().string(), [&] { waited = true; }, e);
    locked = lock != nullptr;
  });
  while (!waited) std::this_thread::yield();
  EXPECT_FALSE(locked);
  // Dropping the first lock lets the second call return with a lock.
  first.reset();
  second.join();
  EXPECT_TRUE(locked);
  // Another directory is not affected.
  testing_support::TempDir other;
  bool otherWaited = false;
  // A lock on another directory is taken at once, so the callback is never called.
  auto lock = env_.LockDirectory(
      other.Path().string(), [&] { otherWaited = true; }, error);
  EXPECT_NE(lock, nullptr);
  EXPECT_FALSE(otherWaited);
}

#ifndef _WIN32
// Restores TMPDIR as it was.
class TmpdirGuard {
 public:
  // saved_ stays empty when TMPDIR is unset, and the destructor then unsets it again.
  TmpdirGuard() {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
  }
  ~TmpdirGuard() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PlatformTempDirectory, HonoursTmpdirAndEndsInTheSeparator) {
  TmpdirGuard guard;
  // A separator is added only when it is missing, a relative value is kept as given, and an empty
  // or unset TMPDIR falls back to /tmp/.
  const struct {
    const char* tmpdir;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {"/var/spool/x", "/var/spool/x/"},
      {"/var/spool/x/", "/var/spool/x/"},
      {"rel", "rel/"},
      {"", "/tmp/"},
      {nullptr, "/tmp/"},
  };
  for (const auto& c : cases) {
    if (c.tmpdir)
      setenv("TMPDIR", c.tmpdir, 1);
    else
      unsetenv("TMPDIR");
    // Each case changes TMPDIR just before the call, so each call must see the current value.
    EXPECT_EQ(platform::DefaultEnv().TempDirectory(), c.expected)
        << "TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}
#else
TEST(PlatformTempDirectory, IsAnExistingDirectoryEndingInTheSeparator) {
  const std::string path = platform::DefaultEnv().TempDirectory();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), '\\');
  EXPECT_TRUE(platform::DefaultEnv().DirectoryExists(path));
}

TEST_F(PlatformTest, DeviceNamesAreDevicesWherever) {
  const std::string inDirectory = dir_.File("nul");
  for (const std::string& name : {std::string("NUL"), std::string("con"), std::string("Nul.txt"),
                                  std::string("\\\\.\\NUL"), inDirectory})
    EXPECT_EQ(env_.Inspect(name).kind, platform::FileKind::kOther) << name;
  std::string error;
  std::unique_ptr<platform::File> device =
      env_.Create("NUL", platform::CreateMode::kReplace, error);
  // Writing to NUL succeeds and the bytes are discarded.
  ASSERT_NE(device, nullptr) << error;
  EXPECT_TRUE(device->Write("gone", 4));
  EXPECT_TRUE(device->Close());
}

// Arguments in the ANSI code page keep their bytes; a name with characters
// the code page lacks reaches every file operation as it was typed.
TEST_F(PlatformTest, ArgumentsInAnyScriptNameTheirFiles) {
  wchar_t program[] = L"quarn";
  wchar_t plain[] = L"/X=1,| a.txt";
  wchar_t* argv[] = {program, plain};
  // argv[0] is dropped: two wide arguments give one string, kept whole with its punctuation and
  // blank.
  EXPECT_EQ(platform::ProgramArguments(2, argv), std::vector<std::string>{"/X=1,| a.txt"});

  const std::filesystem::path wide = dir_.Path() / L"\u0436.txt";  // "ж.txt"
  wchar_t full[512];
  const std::wstring fullText = wide.wstring();
  // wcsncpy leaves no terminator when the source fills the 511 characters, so one is set by hand.
  std::wcsncpy(full, fullText.c_str(), 511);
  full[511] = L'\0';
  wchar_t* fullArgv[] = {program, full};
  const std::string path = platform::ProgramArguments(2, fullArgv)[0];
  { std::ofstream(wide, std::ios::binary) << "b\na\n"; }
  EXPECT_TRUE(platform::FileExists(path));
  EXPECT_EQ(env_.Inspect(path).kind, platform::FileKind::kRegular);
  std::string error;
  auto file = env_.OpenRead(path, error);
  ASSERT_NE(file, nullptr) << error;
  char buffer[8] = {};
  // Only the file's 4 bytes come back, though the buffer holds 8.
  EXPECT_EQ(file->Read(buffer, 8), 4);
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(platform::SameName(env_.FullPath(path), path));
  // The system's case rules reach outside ASCII: "Ж.TXT" is "ж.txt".
  wchar_t upper[512];
  std::wcsncpy(upper, (dir_.Path() / L"\u0416.TXT").wstring().c_str(), 511);
  upper[511] = L'\0';
  wchar_t* upperArgv[] = {program, upper};
  // The upper-case name reaches the same file as the lower-case one.
  EXPECT_TRUE(platform::SameFile(env_, path, platform::ProgramArguments(2, upperArgv)[0]));
  // Drops ".txt" and appends "2.txt", so the moved name keeps the non-ASCII character.
  const std::string moved = path.substr(0, path.size() - 4) + "2.txt";
  EXPECT_TRUE(env_.RenameNoReplace(path, moved).Ok());
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / L"\u04362.txt"));
  EXPECT_TRUE(env_.RemoveFile(moved).Ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / L"\u04362.txt"));
}

TEST_F(PlatformTest, OneFileUnderOtherNames) {
  WriteFile(a_, "x");
  const std::string hard = dir_.File("hard.txt");
  std::filesystem::create_hard_link(a_, hard);
  EXPECT_TRUE(platform::SameFile(env_, a_, hard));
  // File names do not tell case apart.
  EXPECT_TRUE(platform::SameFile(env_, a_, dir_.File("A.TXT")));
  EXPECT_FALSE(platform::SameFile(env_, a_, dir_.File("sub")));
}

// Devices have no file identity: they are told apart by their names.
TEST_F(PlatformTest, DevicesAreToldApartByWhatTheyAre) {
  // CON and NUL are different devices, and NUL is no regular file.
  EXPECT_FALSE(platform::SameFile(env_, "CON", "NUL"));
  EXPECT_FALSE(platform::SameFile(env_, "NUL", a_));
  // The same device name matches in any case.
  EXPECT_TRUE(platform::SameFile(env_, "NUL", "nul"));
  EXPECT_TRUE(platform::SameFile(env_, "CON", "CON"));
}
#endif

TEST(PlatformUpperCase, LettersOfTheAsciiRangeAndByteZero) {
  unsigned char table[256];
  platform::BuildUpperCaseTable(table);
  // Byte 0 stays 0; of bytes 1 to 127 only a to z change, each by 32, so 'a' (97) becomes 'A'
  // (65). Bytes from 128 up are not checked.
  EXPECT_EQ(table[0], 0);
  for (int b = 1; b < 128; ++b) {
    const int expected = b >= 'a' && b <= 'z' ? b - 32 : b;
    EXPECT_EQ(table[b], expected) << "byte " << b;
  }
}

// The separator is read without setting the process's numeric locale,
// which other threads may be using at the same time.
TEST(PlatformThousandsSeparator, LeavesTheProcessLocaleAlone) {
  // Copied, because a later setlocale call may overwrite the string it returned.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  const std::string separator = platform::ThousandsSeparator();
  const std::string after = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_FALSE(separator.empty());
  // The locale set before the call must still be in force after it.
  EXPECT_EQ(after, "C.UTF-8");
}

// Every byte of each area is the caller's, areas of any size do not
// overlap, and giving them back leaves the others intact.
TEST(PlatformWorkArea, AreasOfAnySizeHoldTheirBytesApart) {
  // Besides 0 and 1 byte, the sizes lie on and just beside 2 MiB and 4 MiB. The second argument is
  // false for indices 0 and 3 and true for the others, so both values are tried.
  const std::size_t sizes[] = {
      0, 1, 4096, (std::size_t{2} << 20) - 1, std::size_t{4} << 20, (std::size_t{4} << 20) + 1};
  std::vector<unsigned char*> areas;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto* area = static_cast<unsigned char*>(platform::AllocateWorkArea(sizes[i], i % 3 != 0));
    ASSERT_NE(area, nullptr) << sizes[i];
    // Area i is filled with byte i + 1, so each area has its own value; the zero-size area gets no
    // writes.
    std::memset(area, static_cast<int>(i + 1), sizes[i]);
    areas.push_back(area);
  }
  // The even-indexed areas (0 bytes, 4096 bytes, 4 MiB) are freed first; the odd ones must keep
  // their bytes.
  for (std::size_t i = 0; i < std::size(sizes); i += 2) platform::FreeWorkArea(areas[i], sizes[i]);
  for (std::size_t i = 1; i < std::size(sizes); i += 2) {
    // A step of 4093 samples bytes at a different offset in each page; the odd-indexed sizes are
    // never 0, so the last byte always exists and is checked after the loop.
    for (std::size_t at = 0; at < sizes[i]; at += 4093)
      ASSERT_EQ(areas[i][at], i + 1) << "area of " << sizes[i] << " bytes, byte " << at;
    ASSERT_EQ(areas[i][sizes[i] - 1], i + 1) << "last byte of the area of " << sizes[i];
    platform::FreeWorkArea(areas[i], sizes[i]);
  }
}

}  // namespace

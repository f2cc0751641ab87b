// File names through the built program: names in any script and paths of
// any length reach the system as typed, and on Windows a name the user
// types is never taken for another file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/e2e_support.h"

using namespace testing_support;

namespace {

// Names in any script and paths of any length reach the system as typed:
// on Windows the arguments come in UTF-16, long paths take the \\?\ form.
// The test's own files are made through std::filesystem::path, which
// takes UTF-8 from a char8_t string on every system.
class NamesAndPaths : public ::testing::Test {
 protected:
  static std::filesystem::path Utf8(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream out(dir.Path() / Utf8(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << name;
  }
  std::string Get(const std::string& name) {
    std::ifstream in(dir.Path() / Utf8(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Runs the program in the test's directory with UTF-8 arguments.
  RunResult Run(const std::vector<std::string>& arguments) {
    TempDir io;
    WriteFile(io.File("in"), "");
    ProcessIo streams{io.File("in"), io.File("out"), io.File("err")};
    streams.utf8 = true;
    RunResult result;
    result.exitCode =
        RunProcess(QUARN_EXE, arguments, dir.Path().string(), streams, kProgramEnvironment);
    result.out = AsShown(ReadFile(io.File("out")));
    return result;
  }
  TempDir dir;
};

TEST_F(NamesAndPaths, NamesInAnyScript) {
  // Cyrillic lies outside the Western code page, which Wine takes by default.
  std::filesystem::create_directory(dir.Path() / Utf8("тмп"));
  Put("ж.txt", "c\nb\na\nb\n");
  RunResult r = Run({"/D=ж-dups.txt", "/T=тмп", "ж.txt", "ю.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Get("ю.txt"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(Get("ж-dups.txt"), "b\r\n");
  EXPECT_EQ(Get("ж.txt"), "c\nb\na\nb\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path() / Utf8("тмп")));
  // Output over the input, through the final pass and without it.
  for (const std::string options : {"/Q", "/H=1"}) {
    Put("ж.txt", "h\nb\na\n");
    r = Run({options, "ж.txt", "ж.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Get("ж.txt"), options == "/Q" ? "a\r\nb\r\nh\r\n" : "h\r\na\r\nb\r\n") << options;
  }
}

TEST_F(NamesAndPaths, PathsOf300Characters) {
  // Three directories of 100 characters below the test's directory: every
  // file of the job lies at a path of more than 300 characters.
  const std::string part(100, 'd');
  const std::string deep = part + "/" + part + "/" + part;
  std::filesystem::create_directories(dir.Path() / deep);
  ASSERT_GE((dir.Path() / deep).string().size(), 300u);
  Put(deep + "/in.txt", "c\nb\na\nb\n");
  for (const std::string& t : {deep, deep + "/"}) {
    RunResult r = Run({"/D", "/T=" + t, deep + "/in.txt", deep + "/out.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Get(deep + "/out.txt"), "a\r\nb\r\nc\r\n");
    r = Run({"/Q", "/T=" + t, deep + "/in.txt", deep + "/out2.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Get(deep + "/out2.txt"), "a\r\nb\r\nb\r\nc\r\n");
  }
#ifdef _WIN32
  // A full path in the \\?\ form, as a user may give it.
  const std::string prefixed = "\\\\?\\" + (dir.Path() / deep).make_preferred().string() + "\\";
  RunResult r = Run({"/Q", prefixed + "in.txt", prefixed + "out3.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Get(deep + "/out3.txt"), "a\r\nb\r\nb\r\nc\r\n");
#endif
  // (MinGW's directory_iterator lists another directory for so long a path.)
  for (const char* left : {"$Quarn.tmp", "$Quarn0.tmp", "$Quarn.lock"})
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / deep / left)) << left;
}

#ifdef _WIN32
// Console text written to a file keeps the ANSI bytes it always had: a name
// the code page holds in its bytes, a character the code page lacks as '?'.
TEST_F(NamesAndPaths, RedirectedConsoleTextKeepsTheAnsiBytes) {
  wchar_t program[] = L"quarn";
  wchar_t probe[] = L"\u00f6";
  wchar_t* argv[] = {program, probe};
  if (platform::ProgramArguments(2, argv)[0] != "\xF6")
    GTEST_SKIP() << "the ANSI code page is not Windows-1252";
  RunResult r = Run({"/Q", "n\u00f6t-\u0436.txt", "out.txt"});  // "nöt-ж.txt"
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(AfterBanner(r), "Error: File n\xF6t-?.txt not found\n");
}

// A name part longer than any file system takes is too long, not missing.
TEST_F(NamesAndPaths, ANameTooLongSaysSo) {
  const std::string name(300, 'n');
  RunResult r = Run({"/Q", name + ".txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(AfterBanner(r),
            "Error: File " + name + ".txt: " + SystemErrorText(SystemError::kNameTooLong) + "\n");
}

// The same for the temporary directory: too long, not missing.
TEST_F(NamesAndPaths, ATemporaryDirectoryTooLongSaysSo) {
  Put("in.txt", "b\na\n");
  const std::string name(300, 't');
  RunResult r = Run({"/Q", "/T=" + name, "in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(AfterBanner(r), "Error: Temporary file path " + name +
                                "\\: " + SystemErrorText(SystemError::kNameTooLong) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "out.txt"));
}

// The program carries a character outside the code page as '|' and four
// hexadecimal digits; the same text typed by the user is no such
// character, and names no file ('|' is no name character on Windows).
TEST_F(NamesAndPaths, ATypedEscapeNamesNoOtherFile) {
  Put("a\u0436.txt", "b\na\n");  // "aж.txt"
  Put("o\u0436.txt", "old\r\n");
  RunResult r = Run({"/Q", "a|0436.txt", "o|0436.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(AfterBanner(r), "Error: File a|0436.txt not found\n");
  Put("in.txt", "b\na\n");
  r = Run({"/Q", "in.txt", "o|0436.txt"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Get("o\u0436.txt"), "old\r\n");
  EXPECT_EQ(Get("a\u0436.txt"), "b\na\n");
}
#endif

}  // namespace

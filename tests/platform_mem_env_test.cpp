// The file system in memory that the failure tables run on, held to the
// real one: the same calls in a fresh directory of each must give the same
// answers, or a table could pass in memory where the disk would fail it.
// The stand-in follows Linux (files without a name, its error texts).
#include <gtest/gtest.h>

#ifdef __linux__

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/mem_env.h"
#include "tests/test_support.h"

namespace {

using platform::CreateMode;

// Calls on one Env in one directory, and what they answered, as text in
// which the directory reads "<dir>".
class Calls {
 public:
  // Each Calls runs against one Env and one directory. The caller passes in how a directory is
  // made, because the disk run and the memory run make directories in different ways.
  Calls(platform::Env& env, std::string dir, std::function<void(const std::string&)> makeDirectory)
      : env(env), dir_(std::move(dir)), makeDirectory_(std::move(makeDirectory)) {}

  // An empty base gives the directory followed by "/". The locks case uses this to name the
  // directory itself.
  std::string Name(const std::string& base) const { return dir_ + "/" + base; }
  // Every occurrence of the directory is replaced, including inside error texts, so two runs in
  // different directories give the same log. For example, "/tmp/x/out: No such file" becomes
  // "<dir>/out: No such file". The search starts again from the front after each replacement.
  void Note(const std::string& what) {
    std::string text = what;
    for (std::size_t at; (at = text.find(dir_)) != std::string::npos;)
      text.replace(at, dir_.size(), "<dir>");
    log += text + "\n";
  }
  void Note(const std::string& what, const platform::Status& status) {
    Note(what + ": " + (status.Ok() ? "ok" : status.Message()));
  }
  void MakeDirectory(const std::string& base) { makeDirectory_(Name(base)); }

  // The file's own reported name is logged, not the name asked for, so both Envs must agree on
  // what a new file calls itself in every CreateMode.
  std::unique_ptr<platform::File> Create(const std::string& base, CreateMode mode) {
    std::string error;
    auto file = env.Create(Name(base), mode, error);
    Note("create " + base + ": " + (file ? "named \"" + file->Name() + "\"" : error));
    return file;
  }
  std::unique_ptr<platform::File> Open(const std::string& base) {
    std::string error;
    auto file = env.OpenRead(Name(base), error);
    Note("open " + base + ": " + (file ? "ok" : error));
    return file;
  }
  // Put sets up a file without logging anything. A failed ASSERT_TRUE returns only from Put, so
  // the case goes on and the difference shows up in the logs instead.
  void Put(const std::string& base, const std::string& bytes) {
    std::string error;
    auto file = env.Create(Name(base), CreateMode::kReplace, error);
    ASSERT_TRUE(file && file->Write(bytes.data(), Size(bytes)) && file->Close()) << error;
  }
  // The file's bytes, or why none.
  void Contents(const std::string& base) {
    std::string error;
    auto file = env.OpenRead(Name(base), error);
    // Returning Note's void result ends the method once the failure is logged.
    if (!file) return Note(base + " holds nothing: " + error);
    Note(base + " holds \"" + ReadAll(*file) + "\"");
  }
  // ReadAll makes one Read call of at most 64 bytes from the current position, so it shows only
  // what is left after earlier reads. Zero bytes are shown as '0' so holes stay visible in the
  // text.
  std::string ReadAll(platform::File& file) {
    std::string bytes(64, '\0');
    const std::int64_t got = file.Read(bytes.data(), Size(bytes));
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    for (char& c : bytes)
      if (c == '\0') c = '0';
    return got < 0 ? "read failed: " + file.Error() : bytes;
  }
  void Kind(const std::string& base) {
    // The array is indexed by the numeric value of info.kind, so the enumerators must keep the
    // order missing, file, directory, other.
    static const char* const kKinds[] = {"missing", "file", "directory", "other"};
    const platform::FileInfo info = env.Inspect(Name(base));
    Note(base + " is " + kKinds[static_cast<int>(info.kind)] +
         (info.identified ? ", identified" : "") + (info.link ? ", a link" : ""));
  }
  // Position, size and the last error of an open file.
  void State(const std::string& what, platform::File& file) {
    Note(what + ": position " + std::to_string(file.Position()) + ", size " +
         std::to_string(file.Size()) + (file.IsOpen() ? ", open" : ", closed") +
         (file.Error().empty() ? "" : ", error " + file.Error()));
  }
  void Write(platform::File& file, const std::string& bytes) {
    Note("write \"" + bytes +
         "\": " + (file.Write(bytes.data(), Size(bytes)) ? "ok" : file.Error()));
  }

  // env is public so cases can call Env methods that Calls does not wrap. RunOnBoth compares log
  // across the two runs.
  platform::Env& env;
  std::string log;

 private:
  static std::int64_t Size(const std::string& bytes) {
    return static_cast<std::int64_t>(bytes.size());
  }
  std::string dir_;
  std::function<void(const std::string&)> makeDirectory_;
};

// The name goes into SCOPED_TRACE, and run is called once for each Env with a fresh Calls.
struct Case {
  const char* name;
  std::function<void(Calls&)> run;
};

const Case kCases[] = {
    {"a file beside its target has no name until GiveName gives it one",
     [](Calls& c) {
       // Kind("out") runs before GiveName, so the log shows whether anything appears at the target
       // while the new file has no name.
       auto file = c.Create("out", CreateMode::kUniqueSibling);
       c.Write(*file, "new");
       c.Kind("out");
       c.Note("give name", c.env.GiveName(*file, c.Name("out")));
       c.State("after", *file);
       c.Contents("out");
     }},
    {"GiveName replaces nothing and keeps the file open",
     [](Calls& c) {
       // "out" already holds "old", so the logged status and contents show whether GiveName
       // refuses rather than replaces. The second GiveName then tries the same open file under an
       // unused name.
       c.Put("out", "old");
       auto file = c.Create("out", CreateMode::kUniqueSibling);
       c.Write(*file, "new");
       c.Note("give name", c.env.GiveName(*file, c.Name("out")));
       c.State("after", *file);
       c.Contents("out");
       c.Note("give a new name", c.env.GiveName(*file, c.Name("other")));
       c.Contents("other");
     }},
    {"Replace puts the new file in place and the old one stays for its reader",
     [](Calls& c) {
       c.Put("out", "old");
       // The reader is opened before the replace. Reading through it afterwards shows whether it
       // still sees the old bytes.
       auto reader = c.Open("out");
       auto file = c.Create("out", CreateMode::kUniqueSibling);
       c.Write(*file, "new");
       // notCarried starts as "?" so the log shows whether Replace wrote anything into it.
       std::string notCarried = "?";
       c.Note("replace", c.env.Replace(*file, c.Name("out"), notCarried));
       c.Note("not carried: \"" + notCarried + "\"");
       c.State("after", *file);
       c.Contents("out");
       c.Note("the reader reads \"" + c.ReadAll(*reader) + "\"");
       auto fresh = c.Create("new", CreateMode::kUniqueSibling);
       // fresh is replaced onto a name that does not exist yet. It is then used again after this
       // first Replace, as the "closed file" note records.
       c.Note("replace a missing file", c.env.Replace(*fresh, c.Name("new"), notCarried));
       c.Contents("new");
       c.Note("replace with a closed file", c.env.Replace(*fresh, c.Name("out"), notCarried));
       c.Contents("out");
     }},
    {"Replace renames a file opened for reading",
     [](Calls& c) {
       c.Put("merged", "sorted");
       c.Put("out", "old");
       // The source is a file opened for reading. Kind("merged") afterwards shows whether its old
       // name is still there.
       auto file = c.Open("merged");
       std::string notCarried;
       c.Note("replace", c.env.Replace(*file, c.Name("out"), notCarried));
       c.State("after", *file);
       c.Kind("merged");
       c.Contents("out");
     }},
    {"a rename that fails leaves both files",
     [](Calls& c) {
       c.Put("a", "A");
       c.Put("b", "B");
       // Each of the four failing renames is logged. The Contents calls that follow show that "a"
       // and "b" still hold "A" and "B".
       c.MakeDirectory("sub");
       c.Note("rename without replacing", c.env.RenameNoReplace(c.Name("a"), c.Name("b")));
       c.Note("rename a missing file", c.env.RenameReplacing(c.Name("none"), c.Name("b")));
       c.Note("rename over a directory", c.env.RenameReplacing(c.Name("a"), c.Name("sub")));
       c.Note("rename into nowhere", c.env.RenameNoReplace(c.Name("a"), c.Name("no/a")));
       c.Contents("a");
       c.Contents("b");
       // Inspect's index is taken before the rename and compared with the target's index after it.
       // This shows whether the renamed file keeps its identity.
       const platform::FileInfo before = c.env.Inspect(c.Name("a"));
       c.Note("rename replacing", c.env.RenameReplacing(c.Name("a"), c.Name("b")));
       c.Note(std::string("the same file: ") +
              (before.index == c.env.Inspect(c.Name("b")).index ? "yes" : "no"));
       c.Note("rename to a new name", c.env.RenameNoReplace(c.Name("b"), c.Name("c")));
       c.Kind("a");
       c.Kind("b");
       c.Contents("c");
     }},
    {"writes, seeks and sizes",
     [](Calls& c) {
       // kFresh starts at size 0. Writing "hello" leaves the position at 5.
       auto file = c.Create("f", CreateMode::kFresh);
       c.State("new", *file);
       c.Write(*file, "hello");
       c.State("written", *file);
       // Seeking to 8 goes past the size of 5. Writing "!!" there gives size 10 with zero bytes at
       // 5..7.
       c.Note(std::string("seek: ") + (file->Seek(8) ? "ok" : file->Error()));
       c.State("past the end", *file);
       c.Write(*file, "!!");
       // After "E" is written at 1, the position is 2. ReadAll then logs "llo000!!", and the final
       // Contents logs "hEllo000!!".
       c.Note(std::string("seek back: ") + (file->Seek(1) ? "ok" : file->Error()));
       c.Write(*file, "E");
       c.State("rewritten", *file);
       c.Note("read: " + c.ReadAll(*file));
       // A negative seek, a second Close and a write after Close each log their error text, so
       // both Envs must fail the same way.
       c.Note(std::string("seek before the start: ") + (file->Seek(-1) ? "ok" : file->Error()));
       c.Note(std::string("close: ") + (file->Close() ? "ok" : file->Error()));
       c.Note(std::string("close again: ") + (file->Close() ? "ok" : file->Error()));
       c.State("closed", *file);
       c.Write(*file, "x");
       c.Contents("f");
     }},
    {"reads",
     [](Calls& c) {
       // Reading 4 of "0123456789" gives "0123", then "456789", then nothing.
       c.Put("r", "0123456789");
       auto file = c.Open("r");
       c.State("open", *file);
       char four[4];
       const std::int64_t got = file->Read(four, 4);
       c.Note("read 4: " + std::to_string(got) + " \"" + std::string(four, 4) + "\"");
       c.Note("read the rest: " + c.ReadAll(*file));
       c.Note("read at the end: " + c.ReadAll(*file));
       // Seeking to 20 goes past the 10-byte size. The read there and the write to a read-only
       // handle each log their results. Opening a missing name and opening a directory come after.
       c.Note(std::string("seek past the end: ") + (file->Seek(20) ? "ok" : file->Error()));
       c.Note("read there: " + c.ReadAll(*file));
       c.State("past the end", *file);
       c.Write(*file, "x");
       c.Open("none");
       c.MakeDirectory("sub");
       c.Open("sub");
     }},
    {"the ways of creating a file",
     [](Calls& c) {
       c.Put("x", "old");
       auto reader = c.Open("x");
       // kReplace recreates "x" while a reader holds the old file. The reader's state and later
       // read show what that reader keeps.
       auto replaced = c.Create("x", CreateMode::kReplace);
       c.State("a reader of the replaced file", *reader);
       c.Write(*replaced, "ab");
       replaced->Close();
       c.Contents("x");
       // Comparing indexes shows whether kFresh makes a new file or reuses the existing one.
       const platform::FileInfo before = c.env.Inspect(c.Name("x"));
       auto fresh = c.Create("x", CreateMode::kFresh);
       c.Note(std::string("the same file: ") +
              (before.index == c.env.Inspect(c.Name("x")).index ? "yes" : "no"));
       c.Note("the reader reads \"" + c.ReadAll(*reader) + "\"");
       c.Write(*fresh, "0123456789");
       fresh->Close();
       // Two kExisting writers are opened on the ten bytes left by fresh. The first writes at 0
       // and the second at 6. If kExisting keeps the old bytes, the file reads "ab2345cd89".
       auto first = c.Create("x", CreateMode::kExisting);
       auto second = c.Create("x", CreateMode::kExisting);
       c.Write(*first, "ab");
       second->Seek(6);
       c.Write(*second, "cd");
       c.State("the first writer", *first);
       c.Contents("x");
       // These calls fail on purpose: a missing file, a missing parent directory, and a directory.
       // For each, only the error text reaches the log.
       c.Create("none", CreateMode::kExisting);
       c.Create("no/x", CreateMode::kReplace);
       c.Create("no/x", CreateMode::kFresh);
       c.Create("no/x", CreateMode::kUniqueSibling);
       c.MakeDirectory("sub");
       c.Create("sub", CreateMode::kReplace);
       c.Create("sub", CreateMode::kFresh);
       c.Create("sub", CreateMode::kExisting);
     }},
    {"removal",
     [](Calls& c) {
       c.Put("z", "zz");
       // The reader is opened before the name is removed. Its read then shows whether an open file
       // stays readable after removal.
       auto reader = c.Open("z");
       c.Note("remove", c.env.RemoveFile(c.Name("z")));
       c.Kind("z");
       c.Note("the reader reads \"" + c.ReadAll(*reader) + "\"");
       c.Note("remove again", c.env.RemoveFile(c.Name("z")));
       c.MakeDirectory("sub");
       c.Note("remove a directory", c.env.RemoveFile(c.Name("sub")));
     }},
    {"kinds, names and the questions before a job",
     [](Calls& c) {
       c.Put("f", "f");
       c.MakeDirectory("sub");
       c.Kind("f");
       c.Kind("sub");
       c.Kind("none");
       // "sub/" with a trailing slash and the plain file "f" are checked along with "sub" and a
       // missing name.
       for (const char* path : {"sub", "sub/", "f", "none"})
         c.Note(std::string("directory ") + path + ": " +
                (c.env.DirectoryExists(c.Name(path)) ? "yes" : "no"));
       c.Note(std::string("directory \"\": ") + (c.env.DirectoryExists("") ? "yes" : "no"));
       // The "." and ".." parts must resolve the same way in both Envs. After Note's replacement,
       // the results are compared as "<dir>/..." text.
       c.Note("full path: " + c.env.FullPath(c.Name("./sub/../f")));
       c.Note("full path of a new name: " + c.env.FullPath(c.Name("sub/./new")));
       c.Note("full path of a directory: " + c.env.FullPath(c.Name("sub/")));
       c.Note(std::string("the same file: ") +
              (platform::SameFile(c.env, c.Name("f"), c.Name("sub/../f")) ? "yes" : "no"));
       c.Note("create beside", c.env.CanCreateBeside(c.Name("f")));
       c.Note("create beside a new name", c.env.CanCreateBeside(c.Name("new")));
       c.Note("create in nowhere", c.env.CanCreateBeside(c.Name("no/f")));
       c.Note("create under a file", c.env.CanCreateBeside(c.Name("f/g")));
       c.Note("write in place", c.env.CanWriteInPlace(c.Name("f")));
       c.Note("write in place in nowhere", c.env.CanWriteInPlace(c.Name("none")));
       c.Note("flush", c.env.FlushToDisk(c.Name("f")));
       c.Note("flush nothing", c.env.FlushToDisk(c.Name("none")));
       c.Note("name length error: \"" + c.env.NameLengthError(c.Name("f")) + "\"");
       c.Note(std::string("standard output: ") +
              (c.env.IsStandardOutput(c.Name("f")) ? "yes" : "no"));
       // The two Envs have different temporary directories, so only the shape is logged: not
       // empty, ending in "/", and existing.
       const std::string temp = c.env.TempDirectory();
       c.Note(std::string("a temporary directory: ") +
              (!temp.empty() && temp.back() == '/' && c.env.DirectoryExists(temp) ? "yes" : "no"));
     }},
    {"locks",
     [](Calls& c) {
       c.Put("f", "f");
       std::string error;
       // Name("") is the directory plus "/", so this locks the case's directory. The nullptr means
       // no callback is run while waiting.
       auto held = c.env.LockDirectory(c.Name(""), nullptr, error);
       c.Note(std::string("lock the directory: ") + (held ? "ok" : error));
       auto file = c.env.LockFile(c.Name("f"), nullptr, error);
       c.Note(std::string("lock a file: ") + (file ? "ok" : error));
       c.Note(std::string("lock a missing file: ") +
              (c.env.LockFile(c.Name("none"), nullptr, error) ? "ok" : error));
       c.Note(std::string("lock a missing directory: ") +
              (c.env.LockDirectory(c.Name("none"), nullptr, error) ? "ok" : error));
       // A second lock on the directory waits until the first goes.
       std::promise<void> waiting;
       std::string second;
       // The second lock's callback fulfils the promise. The main thread therefore writes its note
       // only once the other thread is blocked. If the callback is never called, get().wait()
       // blocks for good.
       std::thread other([&] {
         std::string error;
         auto lock = c.env.LockDirectory(
             c.Name(""), [&] { waiting.set_value(); }, error);
         second = lock ? "ok" : error;
       });
       waiting.get_future().wait();
       c.Note("the second lock waits");
       // Releasing the first lock lets the other thread finish. `second` is read only after join,
       // so its write has finished by then.
       held.reset();
       other.join();
       c.Note("the second lock: " + second);
     }},
};

// Every case gets a fresh temporary directory and a fresh MemEnv, so no case sees files left by
// another.
void RunOnBoth(const Case& test) {
  SCOPED_TRACE(test.name);
  testing_support::TempDir disk;
  platform::Env& real = platform::DefaultEnv();
  // The disk directory passes through the real Env's FullPath before it becomes the text that Note
  // replaces.
  Calls onDisk(real, real.FullPath(disk.Path().string()),
               [](const std::string& path) { std::filesystem::create_directory(path); });
  testing_support::MemEnv memory;
  // The memory Env starts empty, so the case's directory is made before any call.
  memory.MakeDirectory("/tmp/quarn-memory/job");
  Calls inMemory(memory, "/tmp/quarn-memory/job",
                 [&](const std::string& path) { memory.MakeDirectory(path); });
  test.run(onDisk);
  test.run(inMemory);
  // The disk log is the expected side, so a failure shows where the memory Env answers
  // differently.
  EXPECT_EQ(inMemory.log, onDisk.log);
}

// All cases run in one test, and the SCOPED_TRACE in RunOnBoth names the failing case.
TEST(MemEnvTest, AnswersAsTheRealFileSystem) {
  for (const Case& test : kCases) RunOnBoth(test);
}

}  // namespace

#endif  // __linux__

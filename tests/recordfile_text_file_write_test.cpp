// TQxTextFile writing: line ends, small and large buffers, writing behind
// on a helper, and write failures.
#include <condition_variable>
#include <mutex>

#include "tests/forwarding_file.h"
#include "tests/text_file_fixture.h"

namespace {

// ----------------------------------------------------------------- writing

std::string WriteRecords(const std::string& name, std::int64_t recordLength, std::int32_t kind,
                         bool eofMarker, const Records& records, std::int64_t buffer = 255) {
  {
    TQxTextFile file;
    file.Prepare(name, recordLength, buffer);
    file.OpenWrite(kind, eofMarker);
    for (const auto& r : records) file.WriteRecord(r);
    file.Close();
  }
  return testing_support::ReadFile(name);
}

TEST_F(TextFileTest, WritesEachRecordWithTheChosenLineEnd) {
  const struct {
    std::int64_t length;
    std::int32_t kind;
    bool marker;
    std::string expected;
  } cases[] = {
      {0, 0, false, "x\r\n\r\n"},
      {0, 1, false, "x\n\r\n\r"},
      {0, 2, false, "x\n\n"},
      {0, 3, false, "x\r\r"},
      {0, 0, true, "x\r\n\r\n" + kEof},
      // Fixed-length records are written as given, nothing added.
      {1, 0, false, "x"},
      {1, 0, true, "x" + kEof},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(WriteRecords(path_, c.length, c.kind, c.marker, {"x", ""})), Show(c.expected))
        << "length " << c.length << " kind " << c.kind << " marker " << c.marker;
  }
}

TEST_F(TextFileTest, ManyRecordsThroughASmallBufferReadBack) {
  std::mt19937 rng(99);
  Records records;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string r(rng() % 254, 'a');
    for (auto& c : r) c = static_cast<char>('a' + rng() % 26);
    expected += r + "\r\n";
    records.push_back(std::move(r));
  }
  ASSERT_EQ(WriteRecords(path_, 0, 0, false, records), expected);
  EXPECT_EQ(Show(ReadFileRecords(path_, 0, 255, true)), Show(ReadResult{records, ""}));
  // The program's own files are read by looking for each LF alone.
  EXPECT_EQ(Show(ReadFileRecords(path_, 0, 255, false, true)), Show(ReadResult{records, ""}));
}

// A small buffer is filled from a larger window of the file: records and
// line ends that lie across the window's borders, and refills that step
// back into the window before, come out as they are in the file.
TEST_F(TextFileTest, SmallBuffersReadAcrossTheFilesWindows) {
  std::mt19937 rng(11);
  const char* const lineEnds[] = {"\r\n", "\n", "\r", "\n\r"};
  for (const std::int64_t buffer : {std::int64_t{255}, std::int64_t{32768}}) {
    Records records;
    std::string bytes;
    while (bytes.size() < 3 * TQxTextFile::kMaxBufferSize + 777) {
      const std::size_t most = static_cast<std::size_t>(buffer) - 2;
      const std::size_t length = rng() % 20 == 0 ? most - rng() % 8 : 1 + rng() % 120;
      std::string r(length, ' ');
      for (auto& c : r) c = static_cast<char>('a' + rng() % 26);
      bytes += r + lineEnds[rng() % 4];
      records.push_back(std::move(r));
    }
    testing_support::WriteFile(path_, bytes);
    EXPECT_EQ(Show(ReadFileRecords(path_, 0, buffer, true)), Show(ReadResult{records, ""}))
        << "buffer " << buffer;
    // Fixed-length records of a length prime to the window's size.
    bytes.resize(bytes.size() - bytes.size() % 251);
    testing_support::WriteFile(path_, bytes);
    Records fixed;
    for (std::size_t at = 0; at < bytes.size(); at += 251) fixed.push_back(bytes.substr(at, 251));
    EXPECT_EQ(Show(ReadFileRecords(path_, 251, buffer, false)), Show(ReadResult{fixed, ""}))
        << "buffer " << buffer;
  }
}

// Large buffers hand full chunks to a writing thread and fill the next one
// meanwhile; the bytes must come out whole and in order, whatever the
// record lengths around the chunk borders.
TEST_F(TextFileTest, WritesBehindInChunksAndReadsBack) {
  std::mt19937 rng(7);
  for (const std::int64_t buffer : {std::int64_t{32768}, TQxTextFile::kMaxBufferSize}) {
    Records records;
    std::string expected;
    while (expected.size() < 5 * TQxTextFile::kWriteChunk) {
      // Mostly short records, now and then one that fills most of a buffer.
      const std::size_t length = rng() % 50 == 0 ? rng() % 32000 : rng() % 200;
      std::string r(length, ' ');
      for (auto& c : r) c = static_cast<char>('a' + rng() % 26);
      expected += r + "\n";
      records.push_back(std::move(r));
    }
    ASSERT_EQ(WriteRecords(path_, 0, 2, false, records, buffer), expected) << "buffer " << buffer;
  }
}

TEST_F(TextFileTest, RecordAndLineEndMustFitTheBuffer) {
  const struct {
    std::int64_t length;
    std::size_t size;
    bool fits;
  } cases[] = {
      {0, 32766, true},
      {0, 32767, false},
      {32768, 32768, true},
      {1, 32769, false},
  };
  for (const auto& c : cases) {
    TQxTextFile file;
    file.Prepare(path_, c.length, 32768);
    file.OpenWrite(0, false);
    file.WriteRecord("first");
    const std::string message =
        MessageOf<TQxIOError>([&] { file.WriteRecord(Repeat('z', c.size)); });
    EXPECT_EQ(message, c.fits ? "(no error)" : kLineTooLarge) << "size " << c.size;
    // The object stays usable after the error.
    file.Close();
    const std::size_t first = c.length == 0 ? 7 : 5;
    EXPECT_EQ(testing_support::ReadFile(path_).size(),
              first + (c.fits ? c.size + (c.length == 0 ? 2 : 0) : 0))
        << "size " << c.size;
  }
}

TEST_F(TextFileTest, DestructorFlushesAnOpenWriter) {
  {
    TQxTextFile file;
    file.Prepare(path_, 0, 32768);
    file.OpenWrite(0, true);
    file.WriteRecord("pending");
  }
  EXPECT_EQ(Show(testing_support::ReadFile(path_)), Show("pending\r\n" + kEof));
}

TEST_F(TextFileTest, ReadersAndWritersRefuseTheOtherDirection) {
  testing_support::WriteFile(path_, "abc\r\n");
  TQxTextFile file;
  file.Prepare(path_, 0, 255);
  file.OpenRead();
  EXPECT_EQ(MessageOf<TQxIOError>([&] { file.WriteRecord("x"); }),
            "Cannot write file \"" + path_ + "\": File not open for writing");
  file.OpenWrite(0, false);
  EXPECT_EQ(MessageOf<TQxIOError>([&] { file.ReadRecordView(); }),
            "Cannot read file \"" + path_ + "\": File not open for reading");
  file.Close();
  EXPECT_EQ(testing_support::ReadFile(path_), "");
}

// ---------------------------------------------------------------- read-ahead

// The records through the reading thread are those the file gives, in
// order, over many batches (full by bytes and by count); a read error comes
// after the records before it, with the file's own message; and a reader
// dropped halfway stops.
TEST_F(TextFileTest, ReadAheadGivesWhatTheFileGives) {
  std::mt19937 rng(31);
  std::string bytes;
  for (int i = 0; i < 150000; ++i) {
    const std::size_t length = i % 5000 == 0 ? 30000 : rng() % (i < 100000 ? 3 : 40);
    bytes += std::string(length, static_cast<char>('a' + rng() % 26)) + (i % 2 ? "\r\n" : "\n");
  }
  const std::string tooLong(40000, 'x');  // more than the 32,768-byte buffer
  const struct {
    std::string bytes;
    bool complete;
  } cases[] = {{bytes, true}, {bytes + tooLong + "\r\nafter\r\n", false}};
  for (const auto& c : cases) {
    testing_support::WriteFile(path_, c.bytes);
    ReadResult expected = ReadFileRecords(path_, 0, 32768, true);
    ASSERT_EQ(expected.error.empty(), c.complete) << expected.error;
    TQxTextFile file;
    file.Prepare(path_, 0, 32768);
    file.OpenRead();
    ReadResult got;
    {
      auto ahead = TReadAhead::Start(file);
      ASSERT_NE(ahead, nullptr);
      try {
        std::string_view record;
        while (ahead->Next(record)) got.records.emplace_back(record);
      } catch (const TQxIOError& e) {
        got.error = e.what();
      }
    }
    EXPECT_EQ(got.records.size(), expected.records.size());
    if (!c.complete) expected.error = Named(expected.error, path_);
    EXPECT_TRUE(got.records == expected.records);
    EXPECT_EQ(got.error, c.complete ? "" : expected.error);
  }
  TQxTextFile file;
  file.Prepare(path_, 0, 32768);
  file.OpenRead();
  auto ahead = TReadAhead::Start(file);
  std::string_view record;
  ASSERT_TRUE(ahead->Next(record));
  ahead.reset();
}

// ----------------------------------------------------------- platform errors

TEST_F(TextFileTest, WriteFailuresRaiseAndTheFileStillCloses) {
  const std::string full = "/dev/full";  // every write fails: no space left
  if (!platform::FileExists(full)) GTEST_SKIP() << "no " << full;
  const std::string noSpace = "Cannot write file \"" + full + "\": " + std::strerror(ENOSPC);
  // A small buffer, or a file without a helper, writes on the caller's
  // thread; a large one with a helper behind it, where the failure surfaces
  // at the next flush or at the latest on Close.
  const platform::TThreadBudget two(2);
  for (const std::int64_t buffer : {std::int64_t{255}, TQxTextFile::kWriteBehindFrom})
    for (const platform::TThreadBudget* threads : {&platform::TThreadBudget::Single(), &two}) {
      TQxTextFile file;
      file.Prepare(full, 0, buffer);
      file.AllowWriteBehind(*threads);
      file.OpenWrite(0, false);
      EXPECT_EQ(MessageOf<TQxIOError>([&] {
                  for (int i = 0; i < 1000000; ++i) file.WriteRecord("abc");
                }),
                noSpace)
          << "buffer " << buffer;
      file.WriteRecord("pending");
      EXPECT_EQ(MessageOf<TQxIOError>([&] { file.Close(); }), noSpace) << "buffer " << buffer;
      EXPECT_FALSE(file.IsOpen());

      // A failure of the last chunk, still in flight, is raised by Close.
      file.OpenWrite(0, false);
      file.WriteRecord("one chunk");
      EXPECT_EQ(MessageOf<TQxIOError>([&] { file.Close(); }), noSpace) << "buffer " << buffer;
      {
        // The destructor's flush fails too, silently.
        TQxTextFile dropped;
        dropped.Prepare(full, 0, buffer);
        dropped.AllowWriteBehind(*threads);
        dropped.OpenWrite(0, true);
        dropped.WriteRecord("lost");
      }
    }
}

TEST_F(TextFileTest, PlatformFailuresNameTheFileAndTheCause) {
  const std::string missing = dir_.File("missing.txt");
  const std::string noDir = dir_.File("no/such/dir/out.txt");
  // Never cut: a name the system refuses fails with the system's reason.
  const std::string longName = dir_.File(Repeat('n', 300));
  TQxTextFile reader;
  reader.Prepare(missing, 0, 32768);
  EXPECT_EQ(MessageOf<TQxIOError>([&] { reader.OpenRead(); }),
            "Cannot open file \"" + missing + "\": " + SystemErrorText(SystemError::kNoSuchFile));
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_EQ(MessageOf<TQxIOError>([&] { reader.Close(); }),
            "Cannot close file \"" + missing + "\": " + std::strerror(EBADF));

  TQxTextFile writer;
  writer.Prepare(noDir, 0, 32768);
  EXPECT_EQ(
      MessageOf<TQxIOError>([&] { writer.OpenWrite(0, false); }),
      "Cannot create file \"" + noDir + "\": " + SystemErrorText(SystemError::kNoSuchDirectory));
  writer.Prepare(longName, 0, 32768);
  EXPECT_EQ(
      MessageOf<TQxIOError>([&] { writer.OpenWrite(0, false); }),
      "Cannot create file \"" + longName + "\": " + SystemErrorText(SystemError::kNameTooLong));
  EXPECT_FALSE(writer.IsOpen());
}

}  // namespace

namespace {

// A new file for a stand-in to pass the calls it does not change to; null
// (and a failure) where it cannot be made.
std::unique_ptr<platform::File> CreateFile(const std::string& name) {
  std::string error;
  auto file = platform::DefaultEnv().Create(name, platform::CreateMode::kReplace, error);
  if (!file) ADD_FAILURE() << "cannot create " << name << ": " << error;
  return file;
}

// Counts how many writes are under way at once, and holds each write until
// the test has looked at it (Release), so that the test sees every write
// while it is under way, however the threads are scheduled.
class OverlapProbeFile : public testing_support::ForwardingFile {
 public:
  struct TGate {
    std::mutex Mutex;
    std::condition_variable Changed;
    int Entered = 0;
    int Released = 0;

    // Waits until Count writes have begun.
    void AwaitEntered(int Count) {
      std::unique_lock<std::mutex> lock(Mutex);
      Changed.wait(lock, [&] { return Entered >= Count; });
    }
    void Release() {
      {
        std::lock_guard<std::mutex> lock(Mutex);
        ++Released;
      }
      Changed.notify_all();
    }
  };

  OverlapProbeFile(std::unique_ptr<platform::File> real, std::atomic<int>& Inside,
                   std::atomic<int>& Most, TGate& Gate)
      : ForwardingFile(std::move(real)), Inside(Inside), Most(Most), Gate(Gate) {}
  bool Write(const void* buffer, std::int64_t size) override {
    const int now = ++Inside;
    int most = Most.load();
    while (now > most && !Most.compare_exchange_weak(most, now)) {
    }
    {
      std::unique_lock<std::mutex> lock(Gate.Mutex);
      const int mine = ++Gate.Entered;
      Gate.Changed.notify_all();
      Gate.Changed.wait(lock, [&] { return Gate.Released >= mine; });
    }
    const bool written = ForwardingFile::Write(buffer, size);
    --Inside;
    return written;
  }

 private:
  std::atomic<int>& Inside;
  std::atomic<int>& Most;
  TGate& Gate;
};

}  // namespace

// The two writers of one merge output share a lock and hand their chunks to
// the system one at a time: while one writes, the lock is held and the other
// is not writing.
TEST(WriteBehind, WritersSharingALockNeverWriteAtOnce) {
  testing_support::TempDir dir;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  OverlapProbeFile::TGate gate;
  auto firstReal = CreateFile(dir.File("first")), secondReal = CreateFile(dir.File("second"));
  ASSERT_TRUE(firstReal && secondReal);
  OverlapProbeFile first(std::move(firstReal), inside, most, gate);
  OverlapProbeFile second(std::move(secondReal), inside, most, gate);
  std::mutex shared;
  auto one = TWriteBehind::Start(first, &shared);
  auto two = TWriteBehind::Start(second, &shared);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  const char chunk[16] = {};
  int writes = 0;
  for (int i = 0; i < 50; ++i) {
    one->Write(chunk, sizeof chunk);
    two->Write(chunk, sizeof chunk);
    for (int k = 0; k < 2; ++k) {
      gate.AwaitEntered(++writes);
      // The write under way holds the shared lock.
      const bool free = shared.try_lock();
      if (free) shared.unlock();
      EXPECT_FALSE(free) << "write " << writes;
      gate.Release();
    }
    EXPECT_TRUE(one->Wait());
    EXPECT_TRUE(two->Wait());
  }
  EXPECT_EQ(most.load(), 1);
}

namespace {

// A file whose system runs out of memory at the first write.
class OutOfMemoryFile : public testing_support::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  bool Write(const void*, std::int64_t) override { throw std::bad_alloc(); }
};

}  // namespace

// An allocation failure on the writing thread reaches the thread that
// waits for the write, instead of ending the process in std::terminate;
// the writer is then gone, and later writes fail.
TEST(WriteBehind, AnErrorOnTheWritingThreadIsRaisedByWait) {
  testing_support::TempDir dir;
  auto real = CreateFile(dir.File("out"));
  ASSERT_TRUE(real);
  OutOfMemoryFile file(std::move(real));
  auto writer = TWriteBehind::Start(file);
  ASSERT_NE(writer, nullptr);
  const char chunk[16] = {};
  writer->Write(chunk, sizeof chunk);
  EXPECT_THROW(writer->Wait(), std::bad_alloc);
  writer->Write(chunk, sizeof chunk);
  EXPECT_FALSE(writer->Wait());
}

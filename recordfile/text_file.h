// TQxTextFile: one file read or written as a sequence of records through a
// single byte buffer. Text records end in CR LF, LF CR, LF or CR (any mix
// when reading; the chosen line end when writing); fixed-length records are
// exactly RecordLength bytes. A byte 26 as the very last byte of a file the
// user gives is an end-of-file marker, not data.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "recordfile/buffered_writer.h"
#include "recordfile/cache_hand_back.h"
#include "recordfile/line_end_search.h"
#include "recordfile/read_window.h"

// Every read, write and platform failure of a record file.
class TQxIOError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one argument check of Prepare (a negative record length).
class TQxAbort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TQxTextFile {
 public:
  static constexpr std::int64_t kMinBufferSize = 255;
  static constexpr std::int64_t kMaxBufferSize = 1048576;
  // The buffer the sort job reads and writes the user's records through
  // (its input, runs, output and duplicates file). It bounds a record: a
  // last one without a line end may fill it, no record is longer.
  static constexpr std::int64_t kRecordBufferSize = 32768;
  static constexpr std::int64_t kLongestRecord = kRecordBufferSize;
  // Writers with a buffer of at least kWriteBehindFrom bytes hand full
  // chunks of kWriteChunk bytes (or their buffer size, if larger) to a
  // thread of their own and fill the next chunk meanwhile (see
  // TBufferedWriter). The buffer size still bounds a record.
  static constexpr std::int64_t kWriteBehindFrom = TBufferedWriter::kWriteBehindFrom;
  static constexpr std::int64_t kWriteChunk = TBufferedWriter::kWriteChunk;

  // Every file operation goes through Env, which must outlive the object.
  explicit TQxTextFile(platform::Env& Env = platform::DefaultEnv()) : Env(&Env) {}
  // Closes a file that is still open, with the final flush of a writer.
  // Errors of that close are swallowed.
  ~TQxTextFile();
  TQxTextFile(const TQxTextFile&) = delete;
  TQxTextFile& operator=(const TQxTextFile&) = delete;

  // Remembers the file and the record form and allocates the buffer (clamped
  // to 255 .. 1,048,576 bytes); opens nothing. RecordLength < 0 raises
  // TQxAbort "Invalid Record Lenght". `ApplyEofMarker` false makes a final
  // byte 26 ordinary data: the program's own temporary files read back
  // exactly as they were written. Called again on a closed file, it keeps
  // buffers of the same size.
  void Prepare(const std::string& FileName, std::int64_t RecordLength, std::int64_t BufferSize,
               bool ApplyEofMarker = true);

  // Declares the file one the program wrote itself with CR LF line ends
  // from records that hold neither CR nor LF (its runs and merge outputs):
  // a record whose line end is in the buffer is then found by one search,
  // for its LF. A file of another form may read differently. Call after
  // Prepare.
  void ExpectOwnCrLfRecords() { OwnCrLfRecords = true; }
  // Declares a file that is read once, front to back, up to byte Until
  // (-1: its end), and then deleted (a run the merge consumes): as reading
  // goes on, the bytes already consumed are handed back to the system's
  // cache (platform::File::ReleaseCache), so that the files written
  // meanwhile reuse that memory instead of taking fresh memory. Pace, which
  // must outlive the reading, is shared with the job's other readers. Call
  // after Prepare.
  void ReleaseConsumedBytes(THandBackPace& Pace, std::int64_t Until = -1) {
    HandBack.Use(Pace, Until);
  }
  // The last bytes read that are never handed back.
  static constexpr std::int64_t kKeptTail = TCacheHandBack::kKeptTail;

  // Opens for reading from the first byte (or from byte From, which must
  // start a record) and fills the buffer; on a file already open it starts
  // again.
  void OpenRead(std::int64_t From = 0);
  // Creates the file for writing as How says (by default: creates or
  // empties it). LineEndKind 0..3 selects CR LF, LF CR, LF or CR; any other
  // value raises TQxAbort. Messages name FileName also when How makes a
  // file of another name (CreatedName()).
  void OpenWrite(std::int32_t LineEndKind, bool WriteEofMarker,
                 platform::CreateMode How = platform::CreateMode::kReplace);

  // Opens an existing file of the program's own to write records with the
  // line end LineEndKind from byte Offset on, keeping the bytes before it:
  // a second writer fills the later part of a file another one writes.
  void OpenWriteAt(std::int32_t LineEndKind, std::int64_t Offset);
  // Writers of one file that pass the same lock before they open hand
  // their chunks to the system one at a time (see TWriteBehind); null, the
  // default, for a writer on its own. The lock must outlive the writing.
  void ShareWriteLock(std::mutex* Lock) { WriteLock = Lock; }
  // The writer opened next writes behind, on a helper, where Threads
  // allows one; until this is called, it writes on the calling thread.
  // Threads must outlive the writing.
  void AllowWriteBehind(const platform::TThreadBudget& Threads) { WriteThreads = &Threads; }
  // Whether the file opened next for writing will be forced to the disk
  // once complete: the system is then asked to write it to the disk as it
  // goes (platform::File::WriteBackEarly). Off until set.
  void WriteBackEarly(bool Early) { EarlyWriteBack = Early; }

  // True when every byte of the file has been consumed by reads.
  bool EndOfFile() const { return BytesConsumed == FileSize; }

  // The next record without its line end. Call only while !EndOfFile().
  void ReadRecord(std::string& Record);
  // The same, as a view into the buffer that stays valid until the next
  // read, OpenRead or Close of this object.
  std::string_view ReadRecordView() {
    if (RecordLength == 0 && OpenMode == Mode::Reading && BytesConsumed < FileSize &&
        BufferPos <= BufferLast) {
      const char* start = Buffer.get() + BufferPos;
      const char* end = Buffer.get() + BufferLast + 1;
      if (OwnCrLfRecords && !ApplyEofMarker) {
        // The program's own files, record by record: the LF behind the CR
        // that ends the record is in the buffer.
        const void* lf = std::memchr(start, '\n', static_cast<std::size_t>(end - start));
        if (lf != nullptr) {
          const std::int64_t length = static_cast<const char*>(lf) - start - 1;
          if (length >= 0 && start[length] == '\r') {
            BufferPos += length + 2;
            BytesConsumed += length + 2;
            return {start, static_cast<std::size_t>(length)};
          }
        }
      } else {
        // Any text record whose line end, both its bytes, and one byte more
        // are in the buffer: nothing about the end of the buffer or of the
        // file is left to settle then, unless that byte is an end-of-file
        // marker.
        const char* hit = TLineEndSearch::Find(start, end);
        if (end - hit >= 2) {
          const std::int64_t lineEnd = LineEndLengthAt(hit);
          if (end - hit > lineEnd && !(ApplyEofMarker && hit[lineEnd] == kEofMarker)) {
            const std::int64_t length = hit - start;
            FoundLineEndLength = lineEnd;
            BufferPos += length + lineEnd;
            BytesConsumed += length + lineEnd;
            return {start, static_cast<std::size_t>(length)};
          }
        }
      }
    }
    return ReadAnyRecordView();
  }

  // Appends a record (text records: followed by the line end).
  void WriteRecord(std::string_view Record) {
    // A text record that fits the room left in the buffer goes in here.
    const auto size = static_cast<std::int64_t>(Record.size());
    if (RecordLength == 0 && OpenMode == Mode::Writing && Out.Fits(size + LineEndLength) &&
        size + LineEndLength <= BufferSize) {
      char* out = Out.Free();
      if (size > 0) std::memcpy(out, Record.data(), static_cast<std::size_t>(size));
      for (std::int64_t i = 0; i < LineEndLength; ++i)
        out[size + i] = LineEnd[static_cast<std::size_t>(i)];
      Out.Added(size + LineEndLength);
      return;
    }
    WriteAnyRecord(Record);
  }

  // Writes what is pending and closes the file. When the final write (or
  // a write still in flight) fails the file is closed all the same and the
  // error raised.
  void Close();
  // Writes what is pending, as Close does, but hands the file over still
  // open: one made by CreateMode::kUniqueSibling that is yet to take its
  // name (platform::Env::Replace), which it would lose if closed. Call on
  // a writer only.
  std::unique_ptr<platform::File> Finish();

  const std::string& GetFileName() const { return FileName; }
  // The name of the file that OpenWrite created; empty before.
  const std::string& CreatedName() const { return Created; }
  std::int64_t GetRecordLength() const { return RecordLength; }
  std::int64_t GetBufferSize() const { return BufferSize; }
  // The size of the file read, when it was opened.
  std::int64_t GetFileSize() const { return FileSize; }
  std::int64_t GetBytesConsumed() const { return BytesConsumed; }
  std::int64_t GetBytesWritten() const { return Out.BytesWritten(); }
  bool IsOpen() const { return OpenMode != Mode::Closed; }

 private:
  enum class Mode { Closed, Reading, Writing };

  static constexpr char kEofMarker = 26;
  // The length of the line end at At, a CR or LF whose next byte is known:
  // two for CR LF or LF CR, else one.
  static std::int64_t LineEndLengthAt(const char* At) {
    const char next = At[1];
    return next != At[0] && (next == '\r' || next == '\n') ? 2 : 1;
  }

  void FillBuffer(bool FirstFill);
  void SeekToRecordStart();
  void ConsumeTrailingMarker();
  bool FindLineEnd(std::int64_t Start, std::int64_t& P);
  std::string_view ReadTextRecord();
  std::string_view ReadAnyRecordView();
  std::string_view ReadFixedRecord(std::int64_t n);
  void WriteAnyRecord(std::string_view Record);
  void PutBytes(const char* Data, std::int64_t Size, const char* Tail, std::int64_t TailSize);
  void FlushBuffer();
  // Writes what is pending and stops the writer; when that fails the file
  // is closed and the error raised.
  void EndWriting();
  // Waits for the chunk in flight, if any; raises its failure.
  void FinishWriteBehind();
  // File offset just past the last byte held in the buffer. BufferPos and
  // BytesConsumed always advance together, so this is also where the next
  // ReadFile reads from.
  std::int64_t BufferEndOffset() const { return BytesConsumed + (BufferLast - BufferPos + 1); }
  // Reading goes through the window; ReadFile gives -1 when the read
  // fails and raises when a seek before it does.
  std::int64_t ReadFile(char* To, std::int64_t Count);
  [[noreturn]] void RaisePlatformError(const char* What);
  [[noreturn]] void RaiseIOError(const char* What, const char* Detail);
  // Message as its first line, then `File: "<FileName>"` on a line of its
  // own.
  [[noreturn]] void RaiseNamedError(const char* Message);

  platform::Env* Env;
  std::unique_ptr<platform::File> File;
  std::string Created;
  Mode OpenMode = Mode::Closed;
  std::string FileName;
  std::int64_t RecordLength = 0;
  // Bounds a record either way: the read buffer's size, the most a
  // writer's record and line end may take.
  std::int64_t BufferSize = 0;

  // Reading.
  bool ApplyEofMarker = true;
  bool OwnCrLfRecords = false;
  std::unique_ptr<char[]> Buffer;  // the records being read
  std::int64_t BufferLast = -1;    // index of the last byte read into Buffer
  std::int64_t BufferPos = 0;      // index of the next unconsumed byte
  std::int64_t BytesConsumed = 0;
  std::int64_t FileSize = 0;            // size when opened
  std::int64_t FoundLineEndLength = 0;  // of the line end found last
  // A buffer smaller than the window is filled from it.
  TReadWindow Window;
  TCacheHandBack HandBack;

  // Writing.
  std::int32_t LineEndKind = 0;
  std::string LineEnd;
  std::int64_t LineEndLength = 0;  // of LineEnd
  bool WriteEofMarker = false;
  TBufferedWriter Out;
  std::mutex* WriteLock = nullptr;
  const platform::TThreadBudget* WriteThreads = &platform::TThreadBudget::Single();
  bool EarlyWriteBack = false;
};

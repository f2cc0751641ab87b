#include "recordfile/text_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wider search is chosen at run time, so the program still runs on
// processors without it. Only GCC and Clang have the target attribute and
// the processor check it needs; another compiler uses the plain search.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_WIDE_SEARCH 1
#include <immintrin.h>
#else
#define QUARN_WIDE_SEARCH 0
#endif

namespace {

constexpr char kCR = 13;
constexpr char kLF = 10;

// Written after each text record, selected by LineEndKind.
constexpr std::string_view kLineEnds[] = {"\r\n", "\n\r", "\n", "\r"};

// Message constants.
constexpr const char* sinvalidfiletype = "Not a text file or line exceeds buffer size";
constexpr const char* slinetoolarge = "Line too large (exceeds buffer size)";
constexpr const char* srecordtoolarge = "Record too large (exceeds buffer size)";
constexpr const char* sinvalidrecordlength = "Invalid record length";
constexpr const char* sreadpastend = "Read past end of file";
constexpr const char* sinvalidrecordlenght = "Invalid Record Lenght";

// The first CR or LF in [p, end), or end: one pass over the bytes, where a
// search for each byte on its own would read them twice.
const char* FindCrOrLfPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(kCR);
  const __m128i lf = _mm_set1_epi8(kLF);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
    if (hits != 0) return p + std::countr_zero(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < end && *p != kCR && *p != kLF) ++p;
  return p;
}

#if QUARN_WIDE_SEARCH
// The same 32 bytes at a time, on processors that have the instructions.
__attribute__((target("avx2"))) const char* FindCrOrLfWide(const char* p, const char* end) {
  const __m256i cr = _mm256_set1_epi8(kCR);
  const __m256i lf = _mm256_set1_epi8(kLF);
  while (end - p >= 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const unsigned hits = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(bytes, cr), _mm256_cmpeq_epi8(bytes, lf))));
    if (hits != 0) return p + std::countr_zero(hits);
    p += 32;
  }
  return FindCrOrLfPlain(p, end);
}

TQxTextFile::TLineEndSearch ChooseLineEndSearch() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? FindCrOrLfWide : FindCrOrLfPlain;
}
#endif

}  // namespace

// The plain search until the wider one is chosen, before main: a file read
// by another static object's initializer still finds its line ends.
TQxTextFile::TLineEndSearch TQxTextFile::FindCrOrLf = FindCrOrLfPlain;
#if QUARN_WIDE_SEARCH
namespace {
const bool kWideSearchChosen = (TQxTextFile::FindCrOrLf = ChooseLineEndSearch(), true);
}  // namespace
#endif

TQxTextFile::~TQxTextFile() {
  if (OpenMode == Mode::Closed) return;
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the owner that wants errors calls Close.
  }
}

void TQxTextFile::Prepare(const std::string& Name, std::int64_t Length, std::int64_t Size,
                          bool EofMarker) {
  // A new buffer under an open reader would leave its indexes dangling.
  if (OpenMode != Mode::Closed) Close();
  FileName = Name;
  RecordLength = Length;
  ApplyEofMarker = EofMarker;
  OwnCrLfRecords = false;
  HandBack = nullptr;
  if (RecordLength < 0) throw TQxAbort(sinvalidrecordlenght);
  if (Size < kMinBufferSize) Size = kMinBufferSize;
  if (Size > kMaxBufferSize) Size = kMaxBufferSize;
  if (!Buffer || Size != BufferSize) {
    Reallocate(Size);
    SpareBuffer.reset();
  }
  BufferSize = Size;
}

void TQxTextFile::Reallocate(std::int64_t Capacity) {
  Buffer.reset(new char[static_cast<std::size_t>(Capacity)]);
  BufferCapacity = Capacity;
}

void TQxTextFile::OpenRead(std::int64_t From) {
  if (OpenMode != Mode::Closed) Close();
  FileSize = 0;
  BytesConsumed = 0;
  BytesWritten = 0;
  BufferPos = 0;
  BufferLast = -1;
  LineEndLength = 0;
  std::string error;
  File = Env->OpenRead(FileName, error);
  if (!File) RaiseIOError("Cannot open file", error.c_str());
  OpenMode = Mode::Reading;
  if (BufferSize < kWindowSize) {
    if (!Window) Window.reset(new char[static_cast<std::size_t>(kWindowSize)]);
  } else {
    Window.reset();
  }
  WindowStart = WindowEnd = ReadPosition = SystemPosition = 0;
  FileSize = File->Size();
  if (FileSize < 0) {
    FileSize = 0;
    RaisePlatformError("Cannot read file");
  }
  ReleaseBase = From;
  ReleaseMark = From;
  ReleaseFrom = From;
  if (From == 0) {
    FillBuffer(true);
    return;
  }
  if (From > FileSize) RaiseIOError("Cannot seek in file", "Position past the end of the file");
  if (!SeekFile(From)) RaisePlatformError("Cannot seek in file");
  BytesConsumed = From;
  if (From < FileSize) FillBuffer(false);
}

void TQxTextFile::OpenWriteAt(std::int32_t Kind, std::int64_t Offset) {
  OpenWrite(Kind, false, platform::CreateMode::kExisting);
  if (!File->Seek(Offset)) RaisePlatformError("Cannot seek in file");
}

void TQxTextFile::OpenWrite(std::int32_t Kind, bool EofMarker, platform::CreateMode How) {
  if (Kind < 0 || Kind > 3) throw TQxAbort("Invalid line end kind");
  if (OpenMode != Mode::Closed) Close();
  WriteEofMarker = EofMarker;
  LineEndKind = Kind;
  LineEnd = kLineEnds[Kind];
  LineEndLength = static_cast<std::int64_t>(LineEnd.size());
  FileSize = 0;
  BytesConsumed = 0;
  BytesWritten = 0;
  BufferPos = 0;
  BufferLast = -1;
  std::string error;
  File = Env->Create(FileName, How, error);
  if (!File) RaiseIOError("Cannot create file", error.c_str());
  Created = File->Name();
  OpenMode = Mode::Writing;
  WriteCapacity = BufferSize;
  if (BufferSize >= kWriteBehindFrom) {
    Writer = TWriteBehind::Start(*File, WriteLock);
    if (Writer) {
      const std::int64_t chunk = BufferSize > kWriteChunk ? BufferSize : kWriteChunk;
      if (BufferCapacity < chunk) Reallocate(chunk);
      if (!SpareBuffer) SpareBuffer.reset(new char[static_cast<std::size_t>(chunk)]);
      WriteCapacity = chunk;
    }
  }
}

std::int64_t TQxTextFile::ReadFile(char* To, std::int64_t Count) {
  if (!Window) return File->Read(To, Count);
  // A read that reaches the end the file had when it was opened goes to
  // the file itself, so that a file changed meanwhile is noticed there as
  // it would be without the window.
  const bool direct = ReadPosition + Count >= FileSize;
  if (direct || ReadPosition < WindowStart || ReadPosition + Count > WindowEnd) {
    // The system's position follows the window's reads; a read elsewhere
    // seeks first, as the seek that led there would have.
    if (SystemPosition != ReadPosition) {
      if (!File->Seek(ReadPosition)) RaisePlatformError("Cannot seek in file");
      SystemPosition = ReadPosition;
    }
    if (direct) {
      const std::int64_t got = File->Read(To, Count);
      if (got < 0) return -1;
      SystemPosition += got;
      ReadPosition += got;
      return got;
    }
    // Nothing is kept of a fill that failed.
    WindowStart = WindowEnd = ReadPosition;
    const std::int64_t got = File->Read(Window.get(), kWindowSize);
    if (got < 0) return -1;
    SystemPosition += got;
    WindowEnd = ReadPosition + got;
  }
  std::int64_t n = WindowEnd - ReadPosition;
  if (n > Count) n = Count;
  if (n > 0)
    std::memcpy(To, Window.get() + (ReadPosition - WindowStart), static_cast<std::size_t>(n));
  ReadPosition += n;
  return n;
}

bool TQxTextFile::SeekFile(std::int64_t Position) {
  if (!Window) return File->Seek(Position);
  // A position outside the window is sought at once, so that a failure is
  // reported where it was before.
  if (Position < WindowStart || Position > WindowEnd) {
    if (!File->Seek(Position)) return false;
    SystemPosition = Position;
    WindowStart = WindowEnd = Position;
  }
  ReadPosition = Position;
  return true;
}

std::int64_t TQxTextFile::FilePosition() { return Window ? ReadPosition : File->Position(); }

void TQxTextFile::FillBuffer(bool FirstFill) {
  const std::int64_t got = ReadFile(Buffer.get(), BufferSize);
  if (got < 0) RaisePlatformError("Cannot read file");
  BufferLast = got - 1;
  BufferPos = 0;
  if (FirstFill && got == 1 && ApplyEofMarker && Buffer[0] == kEofMarker) {
    // A file holding only the marker has no records.
    BufferPos = 1;
    BytesConsumed += 1;
  }
  if (!FirstFill && got == 0) RaiseNamedError(sreadpastend);
}

// Hands the consumed bytes back to the system's cache a stretch at a time.
// A page not on the disk yet is written there before it is dropped, so a
// reader has one stretch on its way at most, and the readers of a job
// share a few places for them (THandBackPace): where the disk is slower
// than the merge, most bytes simply stay until the file is deleted, which
// writes nothing, rather than the merge waiting for the disk. The last
// stretch read is never handed back: the deletion soon after would wait
// for those bytes to reach the disk, whereas bytes in memory go at once.
void TQxTextFile::HandBackConsumedBytes() {
  constexpr std::int64_t kStretch = std::int64_t{8} << 20;
  // Each hand-back reaches this far back into the previous one, so that a
  // block of the cache lying across their border (the system may keep a
  // file in blocks of up to 2 MiB) is dropped too.
  constexpr std::int64_t kOverlap = std::int64_t{4} << 20;
  if (ReleasePending) {
    // Drops what has reached the disk meanwhile; a byte well inside the
    // stretch tells whether the disk is through with it.
    File->ReleaseCache(ReleaseFrom, ReleaseMark);
    if (File->Cached(ReleaseMark - kOverlap)) return;
    EndHandBack();
  }
  const std::int64_t end = ReleaseUntil < 0 ? FileSize : ReleaseUntil;
  if (BytesConsumed - ReleaseMark < kStretch || BytesConsumed > end - kKeptTail) return;
  if (!HandBack->TryStart()) return;
  // After a wait only the last stretch goes: the bytes consumed meanwhile
  // stay in memory until the file is deleted.
  ReleaseFrom = std::max(std::max(ReleaseMark, BytesConsumed - kStretch) - kOverlap, ReleaseBase);
  File->ReleaseCache(ReleaseFrom, BytesConsumed);
  ReleaseMark = BytesConsumed;
  ReleasePending = true;
}

void TQxTextFile::EndHandBack() {
  if (ReleasePending) HandBack->Finished();
  ReleasePending = false;
}

// Moves the file back to the first unconsumed byte and reads a whole
// buffer from there, so the current record starts at index 0.
void TQxTextFile::SeekToRecordStart() {
  // Reading never goes back before the record it stands at.
  if (HandBack != nullptr) HandBackConsumedBytes();
  if (!SeekFile(BytesConsumed)) RaisePlatformError("Cannot seek in file");
  FillBuffer(false);
}

// Called when a record ended exactly at the end of a full buffer and one
// byte of the file is left: a final marker there must not yield another
// record. The byte is read aside so that the record just returned, which
// still lives in the buffer, stays intact.
void TQxTextFile::ConsumeTrailingMarker() {
  char last;
  const std::int64_t got = ReadFile(&last, 1);
  if (got < 0) RaisePlatformError("Cannot read file");
  if (got == 0) RaiseNamedError(sreadpastend);
  if (last == kEofMarker) {
    BytesConsumed += 1;
    return;
  }
  // Not the marker: put it back for the next refill to read as data.
  if (!SeekFile(BytesConsumed)) RaisePlatformError("Cannot seek in file");
}

bool TQxTextFile::FindLineEnd(std::int64_t Start, std::int64_t& P) {
  LineEndLength = 0;
  P = -1;
  if (Start > BufferLast) return false;
  const char* base = Buffer.get();
  const char* end = base + BufferLast + 1;
  const char* hit = FindCrOrLf(base + Start, end);
  if (hit == end) return false;
  P = hit - base;
  if (P == BufferLast) {
    LineEndLength = 1;  // its partner, if any, is not in the buffer yet
  } else {
    LineEndLength = LineEndLengthAt(hit);
  }
  return true;
}

std::string_view TQxTextFile::ReadTextRecord() {
  if (EndOfFile()) RaiseNamedError(sreadpastend);
  std::int64_t P;
  bool found = FindLineEnd(BufferPos, P);
  // A lone CR or LF in the last buffer byte may be half of a pair.
  if ((!found || P == BufferLast) && BufferEndOffset() < FileSize) {
    if (BufferPos == 0) RaiseNamedError(sinvalidfiletype);
    SeekToRecordStart();
    found = FindLineEnd(0, P);
    if ((!found || P == BufferLast) && BufferEndOffset() < FileSize)
      RaiseNamedError(sinvalidfiletype);
  }

  const char* start = Buffer.get() + BufferPos;
  std::int64_t length;
  std::int64_t after;  // bytes consumed behind the record
  if (found) {
    length = P - BufferPos;
    after = LineEndLength;
    const std::int64_t next = P + LineEndLength;
    if (ApplyEofMarker && next <= BufferLast && Buffer[next] == kEofMarker &&
        BytesConsumed + (next - BufferPos) == FileSize - 1)
      after += 1;
  } else {
    // The buffer holds the end of the file: the rest is the last record.
    const std::int64_t position = FilePosition();
    if (position < 0) RaisePlatformError("Cannot seek in file");
    if (position != FileSize) throw TQxIOError(slinetoolarge);
    length = BufferLast - BufferPos + 1;
    after = 0;
    if (ApplyEofMarker && Buffer[BufferLast] == kEofMarker) {
      length -= 1;
      after = 1;
    }
  }
  BufferPos += length + after;
  BytesConsumed += length + after;
  if (found && ApplyEofMarker && P + LineEndLength == BufferSize && BytesConsumed + 1 == FileSize)
    ConsumeTrailingMarker();
  return {start, static_cast<std::size_t>(length)};
}

std::string_view TQxTextFile::ReadFixedRecord(std::int64_t n) {
  if (n < 1 || n > BufferSize - 1) RaiseNamedError(srecordtoolarge);
  if (EndOfFile()) RaiseNamedError(sreadpastend);
  std::int64_t last = BufferPos + n - 1;
  if (last > BufferLast && BufferEndOffset() < FileSize) {
    SeekToRecordStart();
    last = n - 1;
  }
  if (last > BufferLast) throw TQxIOError(sinvalidrecordlength);
  std::int64_t after = 0;
  if (ApplyEofMarker && BufferEndOffset() >= FileSize && Buffer[BufferLast] == kEofMarker) {
    if (last == BufferLast) throw TQxIOError(sinvalidrecordlength);
    if (last + 1 == BufferLast) after = 1;
  }
  const char* start = Buffer.get() + BufferPos;
  BufferPos = last + 1 + after;
  BytesConsumed += n + after;
  // The marker alone behind a buffer that ended with a record.
  if (ApplyEofMarker && last + 1 == BufferSize && BytesConsumed + 1 == FileSize)
    ConsumeTrailingMarker();
  return {start, static_cast<std::size_t>(n)};
}

std::string_view TQxTextFile::ReadAnyRecordView() {
  if (OpenMode != Mode::Reading) RaiseIOError("Cannot read file", "File not open for reading");
  return RecordLength > 0 ? ReadFixedRecord(RecordLength) : ReadTextRecord();
}

void TQxTextFile::ReadRecord(std::string& Record) { Record.assign(ReadRecordView()); }

void TQxTextFile::WriteAnyRecord(std::string_view Record) {
  if (OpenMode != Mode::Writing) RaiseIOError("Cannot write file", "File not open for writing");
  const std::int64_t size = static_cast<std::int64_t>(Record.size());
  if (RecordLength > 0)
    PutBytes(Record.data(), size, nullptr, 0);
  else
    PutBytes(Record.data(), size, LineEnd.data(), LineEndLength);
}

// The record and its line end go into the buffer together, so a line end is
// never separated from its record by a flush.
void TQxTextFile::PutBytes(const char* Data, std::int64_t Size, const char* Tail,
                           std::int64_t TailSize) {
  const std::int64_t total = Size + TailSize;
  if (total > BufferSize) throw TQxIOError(slinetoolarge);
  if (BufferPos + total > WriteCapacity) FlushBuffer();
  char* out = Buffer.get() + BufferPos;
  if (Size > 0) std::memcpy(out, Data, static_cast<std::size_t>(Size));
  for (std::int64_t i = 0; i < TailSize; ++i) out[Size + i] = Tail[i];
  BufferPos += total;
  BytesWritten += total;
  FileSize = BytesWritten;
}

void TQxTextFile::FlushBuffer() {
  const std::int64_t pending = BufferPos;
  // Dropped even on failure: writing the same bytes again after a partial
  // write would only add garbage to a file that is already broken.
  BufferPos = 0;
  if (pending == 0) return;
  if (!Writer) {
    if (!File->Write(Buffer.get(), pending)) RaisePlatformError("Cannot write file");
    return;
  }
  FinishWriteBehind();
  Writer->Write(Buffer.get(), pending);
  std::swap(Buffer, SpareBuffer);
}

void TQxTextFile::FinishWriteBehind() {
  if (Writer && !Writer->Wait()) RaisePlatformError("Cannot write file");
}

void TQxTextFile::Close() {
  if (HandBack != nullptr) EndHandBack();
  if (OpenMode == Mode::Writing) {
    try {
      if (WriteEofMarker) PutBytes(&kEofMarker, 1, nullptr, 0);
      FlushBuffer();
      FinishWriteBehind();
      Writer.reset();
    } catch (...) {
      // The writing thread ends before the file it writes to is closed.
      Writer.reset();
      OpenMode = Mode::Closed;
      File->Close();
      throw;
    }
  }
  OpenMode = Mode::Closed;
  // Closing what was never opened fails as the system would.
  if (!File) RaiseIOError("Cannot close file", std::strerror(EBADF));
  if (!File->Close()) RaisePlatformError("Cannot close file");
}

void TQxTextFile::RaisePlatformError(const char* What) {
  RaiseIOError(What, File ? File->Error().c_str() : "File not open");
}

void TQxTextFile::RaiseIOError(const char* What, const char* Detail) {
  throw TQxIOError(std::string(What) + " \"" + FileName + "\": " + Detail);
}

void TQxTextFile::RaiseNamedError(const char* Message) {
  throw TQxIOError(std::string(Message) + "\r\nFile: \"" + FileName + "\"");
}

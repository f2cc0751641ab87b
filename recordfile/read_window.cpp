#include "recordfile/read_window.h"

#include <cstring>

void TReadWindow::Open(platform::File& To, std::int64_t Size, bool Used) {
  File = &To;
  FileSize = Size;
  if (Used) {
    if (!Bytes) Bytes.reset(new char[static_cast<std::size_t>(kSize)]);
  } else {
    Bytes.reset();
  }
  Start = End = ReadPosition = SystemPosition = 0;
}

std::int64_t TReadWindow::Read(char* To, std::int64_t Count) {
  if (!Bytes) return File->Read(To, Count);
  // A read that reaches the end the file had when it was opened goes to
  // the file itself, so that a file changed meanwhile is noticed there as
  // it would be without the window.
  const bool direct = ReadPosition + Count >= FileSize;
  if (direct || ReadPosition < Start || ReadPosition + Count > End) {
    // The system's position follows the window's reads; a read elsewhere
    // seeks first, as the seek that led there would have.
    if (SystemPosition != ReadPosition) {
      if (!File->Seek(ReadPosition)) return kSeekFailed;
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
    Start = End = ReadPosition;
    const std::int64_t got = File->Read(Bytes.get(), kSize);
    if (got < 0) return -1;
    SystemPosition += got;
    End = ReadPosition + got;
  }
  std::int64_t n = End - ReadPosition;
  if (n > Count) n = Count;
  if (n > 0) std::memcpy(To, Bytes.get() + (ReadPosition - Start), static_cast<std::size_t>(n));
  ReadPosition += n;
  return n;
}

bool TReadWindow::Seek(std::int64_t Position) {
  if (!Bytes) return File->Seek(Position);
  // A position outside the window is sought at once, so that a failure is
  // reported where it was before.
  if (Position < Start || Position > End) {
    if (!File->Seek(Position)) return false;
    SystemPosition = Position;
    Start = End = Position;
  }
  ReadPosition = Position;
  return true;
}

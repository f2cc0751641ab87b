// TReadWindow: reads a file through a window of kSize bytes read at once.
// A reader with a small buffer steps back to the start of the record it
// stands in at every refill and reads a whole buffer from there, and a
// system call or two per 32 KiB cost more than the copy itself; through
// the window such reads are copies, and the file is read again only when a
// read goes past it. Unused, every read and seek goes to the file itself.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

class TReadWindow {
 public:
  static constexpr std::int64_t kSize = 1048576;
  // What Read gives when the seek before a read failed.
  static constexpr std::int64_t kSeekFailed = -2;

  // Starts reading File, FileSize bytes long when opened, at its first
  // byte. File must stay open while it is read. Used false reads the file
  // directly and frees the window's memory, which is kept otherwise.
  void Open(platform::File& File, std::int64_t FileSize, bool Used);

  // Up to Count bytes from the current position into To; the count, -1
  // when the read failed, kSeekFailed when the seek before it did.
  std::int64_t Read(char* To, std::int64_t Count);
  // Moves the current position; false when the system's seek failed.
  bool Seek(std::int64_t Position);
  // The current position (negative when the system cannot tell).
  std::int64_t Position() { return Bytes ? ReadPosition : File->Position(); }

 private:
  platform::File* File = nullptr;
  std::int64_t FileSize = 0;
  std::unique_ptr<char[]> Bytes;  // null: the file is read directly
  std::int64_t Start = 0;         // file offsets of the bytes in the window
  std::int64_t End = 0;
  std::int64_t ReadPosition = 0;    // where Read takes from next
  std::int64_t SystemPosition = 0;  // the platform file's own position
};

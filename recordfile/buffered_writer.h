// TBufferedWriter: bytes gathered in a buffer and written to a file a
// buffer at a time. From kWriteBehindFrom bytes of buffer on, full chunks
// of kWriteChunk bytes (or the buffer size, if larger) go to a thread of
// their own (TWriteBehind) while the next chunk fills.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "recordfile/write_behind.h"

class TBufferedWriter {
 public:
  static constexpr std::int64_t kWriteBehindFrom = 32768;
  static constexpr std::int64_t kWriteChunk = 1048576;

  TBufferedWriter() = default;
  TBufferedWriter(const TBufferedWriter&) = delete;
  TBufferedWriter& operator=(const TBufferedWriter&) = delete;

  // Makes a buffer of at least BufferSize bytes (one kept from before
  // serves); called before the file is made.
  void Reserve(std::int64_t BufferSize);
  // Starts writing to File, which must stay open until Finish, through
  // the buffer Reserve made: behind, on a helper, where Threads allows one
  // and the buffer is large enough. Writers that pass the same WriteLock
  // (may be null) hand their chunks to the system one at a time.
  void Open(platform::File& To, std::int64_t BufferSize, std::mutex* WriteLock,
            const platform::TThreadBudget& Threads);
  // Frees the buffers.
  void Release();

  // Whether Count more bytes fit before the buffer must be flushed.
  bool Fits(std::int64_t Count) const { return Pending + Count <= Capacity; }
  // Where the next bytes go; Added(Count) takes them in.
  char* Free() { return Buffer.get() + Pending; }
  void Added(std::int64_t Count) {
    Pending += Count;
    Written += Count;
  }
  // The bytes written since Open, the pending ones included.
  std::int64_t BytesWritten() const { return Written; }

  // Writes (or hands over) the pending bytes; false when the write, or
  // one still in flight, failed (File::Error() says why). The bytes are
  // dropped even then: writing them again after a partial write would
  // only add garbage to a file that is already broken.
  [[nodiscard]] bool Flush();
  // Waits for the chunk in flight, if any; false when it failed.
  [[nodiscard]] bool Finish();
  // Ends the writing thread, if any, before its file is closed.
  void Stop() { Writer.reset(); }

 private:
  void Reallocate(std::int64_t Size);

  platform::File* File = nullptr;
  std::unique_ptr<char[]> Buffer;
  std::int64_t BufferCapacity = 0;
  // Bytes Buffer takes before it is flushed.
  std::int64_t Capacity = 0;
  std::int64_t Pending = 0;  // bytes in Buffer not yet written
  std::int64_t Written = 0;
  // Write-behind: the chunk being written while Buffer fills.
  std::unique_ptr<char[]> SpareBuffer;
  std::unique_ptr<TWriteBehind> Writer;
};

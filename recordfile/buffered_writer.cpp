/*
 * Gathers bytes in a buffer and writes them to a file a buffer at a time. Where the budget allows
 * a helper and the buffer is large enough, Flush hands the full buffer to a TWriteBehind thread
 * and swaps in a spare to fill meanwhile. Reserve precedes Open, and Finish waits for the last
 * chunk.
 */
#include "recordfile/buffered_writer.h"

#include <new>
#include <utility>

void TBufferedWriter::Reallocate(std::int64_t Size) {
  Buffer.reset(new char[static_cast<std::size_t>(Size)]);
  BufferCapacity = Size;
}

void TBufferedWriter::Reserve(std::int64_t BufferSize) {
  if (!Buffer || BufferCapacity < BufferSize) Reallocate(BufferSize);
}

void TBufferedWriter::Release() {
  Buffer.reset();
  BufferCapacity = 0;
  SpareBuffer.reset();
}

void TBufferedWriter::Open(platform::File& To, std::int64_t BufferSize, std::mutex* WriteLock,
                           const platform::TThreadBudget& Threads) {
  File = &To;
  Pending = 0;
  Written = 0;
  Capacity = BufferSize;
  if (Threads.AllowsHelpers() && BufferSize >= kWriteBehindFrom) {
    Writer = TWriteBehind::Start(*File, WriteLock);
    if (Writer) {
      // A 65536-byte buffer gives a 1048576-byte chunk, since the chunk is the larger of the two.
      const std::int64_t chunk = BufferSize > kWriteChunk ? BufferSize : kWriteChunk;
      try {
        if (BufferCapacity < chunk) Reallocate(chunk);
        if (!SpareBuffer) SpareBuffer.reset(new char[static_cast<std::size_t>(chunk)]);
        // On bad_alloc Capacity stays BufferSize, which the reserved buffer holds.
        Capacity = chunk;
      } catch (const std::bad_alloc&) {
        // No memory for the helper's buffers: the file is written here, as
        // on one processor, from the buffer the caller reserved.
        Writer.reset();
        SpareBuffer.reset();
      }
    }
  }
}

bool TBufferedWriter::Flush() {
  const std::int64_t pending = Pending;
  Pending = 0;
  if (pending == 0) return true;
  if (!Writer) return File->Write(Buffer.get(), pending);
  // The spare buffer is the chunk in flight, so it must be written before the swap hands it back
  // for filling.
  if (!Finish()) return false;
  Writer->Write(Buffer.get(), pending);
  std::swap(Buffer, SpareBuffer);
  return true;
}

bool TBufferedWriter::Finish() { return !Writer || Writer->Wait(); }

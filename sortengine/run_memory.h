// TRunMemory: the blocks that hold the records of a job's runs. The first
// touch of each page of fresh memory is a page fault, and on a virtual
// machine a fault costs more than copying the page's records into it: a
// large run took longer to fault in than to read. So, while a helper
// thread can be had, the next blocks are made and touched on it, in large
// pages, ahead of the reader, which then finds them ready.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/worker.h"

// One block of run memory; given back to the system when it goes.
struct TRunBlock {
  struct TFree {
    std::size_t Size;
    void operator()(char* Area) const { platform::FreeWorkArea(Area, Size); }
  };
  std::unique_ptr<char, TFree> Data;
  std::size_t Size = 0;
};

class TRunMemory {
 public:
  // The size of a block, unless a record needs more.
  static constexpr std::size_t kBlockSize = 4u << 20;
  // Blocks made ready ahead of their use: enough for the reader to pass a
  // block the helper is still touching, little beside the run.
  static constexpr std::size_t kReadyAhead = 3;
  // Blocks taken without a helper get large pages up to 64 MiB, twice the
  // default run memory: where the system hands free memory back to a
  // virtual machine's host, 2 MiB pieces are what it hands back first, and
  // getting them back for a large run cost the reader more than its pages
  // saved. A helper pays that price off the reader's way.
  static constexpr std::size_t kLargePageBlocks = 16;

  TRunMemory() = default;
  // Stops the helper without raising anything; blocks still ready are
  // given back.
  ~TRunMemory() = default;
  TRunMemory(const TRunMemory&) = delete;
  TRunMemory& operator=(const TRunMemory&) = delete;

  // From now on blocks are made ready on a helper thread, until blocks of
  // Budget bytes in all have been taken or made. Nothing when no thread
  // can be had (blocks are then made as they are taken).
  void PrepareAhead(std::size_t Budget);
  // What Take is told when the caller cannot tell what it will need.
  static constexpr std::size_t kUnknownNeed = ~std::size_t{0};

  // A block of at least Size bytes (kBlockSize unless larger): a ready one
  // where it can, else one made now. Raises std::bad_alloc when the memory
  // cannot be had. StillNeeded, the bytes of blocks the caller expects to
  // take after this one, bounds the blocks kept ready: those beyond it are
  // given back, so that short records, whose index takes more than their
  // blocks, are not joined by blocks they never fill.
  TRunBlock Take(std::size_t Size, std::size_t StillNeeded = kUnknownNeed);
  // Stops the helper and gives back the blocks still ready.
  void Stop();

 private:
  // What the helper and the reader share.
  struct TShared {
    std::deque<TRunBlock> Ready;
    std::size_t Budget = 0;
    std::size_t Taken = 0;             // bytes of blocks taken or made ready
    std::size_t Wanted = kReadyAhead;  // blocks to keep ready
    std::size_t BlocksMade = 0;        // blocks taken, made here or on the helper
  };
  using THelper = platform::THelper<TShared>;

  // Serves PrepareAhead on the helper.
  static void MakeReady(THelper& Helper);
  static TRunBlock Make(std::size_t Size, bool LargePages);
  // Writes a byte into each page, so that the reader meets none fresh.
  static void Touch(const TRunBlock& Block);

  // Made anew by each PrepareAhead, so that a helper stopped before can
  // be followed by another.
  std::unique_ptr<THelper> Helper;
  // Without a helper: the blocks taken so far.
  std::size_t BlocksMade = 0;
};

// The allocator of a run's index: work-area memory in large pages, as the
// in-memory sort reaches the entries at random and an index of millions of
// entries spans many pages.
template <typename T>
struct TRunIndexAllocator {
  using value_type = T;

  TRunIndexAllocator() = default;
  template <typename U>
  TRunIndexAllocator(const TRunIndexAllocator<U>& /*Other*/) noexcept {}

  T* allocate(std::size_t Count) {
    void* area = platform::AllocateWorkArea(Count * sizeof(T), true);
    if (area == nullptr) throw std::bad_alloc();
    return static_cast<T*>(area);
  }
  void deallocate(T* Area, std::size_t Count) noexcept {
    platform::FreeWorkArea(Area, Count * sizeof(T));
  }
  friend bool operator==(const TRunIndexAllocator&, const TRunIndexAllocator&) { return true; }
};

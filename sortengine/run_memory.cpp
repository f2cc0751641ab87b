#include "sortengine/run_memory.h"

#include <array>
#include <utility>

void TRunMemory::PrepareAhead(std::size_t Bytes) {
  if (Helper) return;
  auto helper = std::make_unique<THelper>();
  helper->Shared.Budget = Bytes;
  if (helper->Start(&TRunMemory::MakeReady)) Helper = std::move(helper);
}

TRunBlock TRunMemory::Take(std::size_t Size, std::size_t StillNeeded) {
  const std::size_t size = Size > kBlockSize ? Size : kBlockSize;
  bool largePages = true;
  if (Helper) {
    // Given back once the lock is let go; never more than were kept ready.
    std::array<TRunBlock, kReadyAhead> surplus;
    std::size_t surplusCount = 0;
    std::unique_lock<std::mutex> lock = Helper->Lock();
    TShared& shared = Helper->Shared;
    const std::size_t wanted = StillNeeded / kBlockSize + (StillNeeded % kBlockSize != 0);
    shared.Wanted = wanted < kReadyAhead ? wanted : kReadyAhead;
    const bool fromReady = size == kBlockSize && !shared.Ready.empty();
    TRunBlock block;
    if (fromReady) {
      block = std::move(shared.Ready.front());
      shared.Ready.pop_front();
    }
    while (shared.Ready.size() > shared.Wanted && surplusCount < surplus.size()) {
      surplus[surplusCount++] = std::move(shared.Ready.back());
      shared.Ready.pop_back();
      shared.Taken -= kBlockSize;
    }
    if (fromReady) {
      lock.unlock();
      Helper->Notify();
      return block;
    }
    shared.Taken += size;
  } else {
    largePages = BlocksMade < kLargePageBlocks;
    ++BlocksMade;
  }
  TRunBlock block = Make(size, largePages);
  if (!block.Data) throw std::bad_alloc();
  return block;
}

void TRunMemory::Stop() {
  if (!Helper) return;
  Helper->AskToStop();
  // The helper makes no error of its own: a block it cannot have, or
  // cannot keep, is left for the reader to fail on.
  Helper->Join();
  // The blocks still ready go with it.
  Helper.reset();
}

void TRunMemory::MakeReady(THelper& Helper) {
  TShared& shared = Helper.Shared;
  std::unique_lock<std::mutex> lock = Helper.Lock();
  for (;;) {
    Helper.Wait(lock, [&] {
      return Helper.Stopping() ||
             (shared.Ready.size() < shared.Wanted && shared.Taken + kBlockSize <= shared.Budget);
    });
    if (Helper.Stopping()) return;
    shared.Taken += kBlockSize;
    lock.unlock();
    TRunBlock block = Make(kBlockSize, true);
    if (block.Data) Touch(block);
    lock.lock();
    if (!block.Data) return;
    try {
      shared.Ready.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      return;  // the block goes back; the reader makes its own
    }
  }
}

TRunBlock TRunMemory::Make(std::size_t Size, bool LargePages) {
  TRunBlock block;
  block.Data = std::unique_ptr<char, TRunBlock::TFree>(
      static_cast<char*>(platform::AllocateWorkArea(Size, LargePages)), TRunBlock::TFree{Size});
  block.Size = Size;
  return block;
}

void TRunMemory::Touch(const TRunBlock& Block) {
  // The smallest page of the systems the program runs on.
  constexpr std::size_t kPage = 4096;
  volatile char* bytes = Block.Data.get();
  for (std::size_t at = 0; at < Block.Size; at += kPage) bytes[at] = 0;
}

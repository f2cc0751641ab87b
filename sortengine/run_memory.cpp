#include "sortengine/run_memory.h"

#include <utility>

TRunMemory::~TRunMemory() {
  // The helper is the last member, so it joins first, as it goes, and drops
  // an error it carried: a destructor may run while the job unwinds from an
  // error of its own, and a second one thrown then ends the process.
  AskToStop();
}

void TRunMemory::PrepareAhead(std::size_t Bytes) {
  if (Helper.Started()) return;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Budget = Bytes;
    Stopping = false;
  }
  Helper.Start([this] { MakeReady(); });
}

TRunBlock TRunMemory::Take(std::size_t Size) {
  const std::size_t size = Size > kBlockSize ? Size : kBlockSize;
  bool largePages;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    if (size == kBlockSize && !Ready.empty()) {
      TRunBlock block = std::move(Ready.front());
      Ready.pop_front();
      Changed.notify_all();
      return block;
    }
    Taken += size;
    largePages = Helper.Started() || BlocksMade < kLargePageBlocks;
    ++BlocksMade;
  }
  TRunBlock block = Make(size, largePages);
  if (!block.Data) throw std::bad_alloc();
  return block;
}

void TRunMemory::AskToStop() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Stopping = true;
  }
  Changed.notify_all();
}

void TRunMemory::Stop() {
  AskToStop();
  // The helper makes no error of its own: a block it cannot have, or
  // cannot keep, is left for the reader to fail on.
  Helper.Join();
  std::lock_guard<std::mutex> lock(Mutex);
  Ready.clear();
}

void TRunMemory::MakeReady() {
  std::unique_lock<std::mutex> lock(Mutex);
  for (;;) {
    Changed.wait(lock, [this] {
      return Stopping || (Ready.size() < kReadyAhead && Taken + kBlockSize <= Budget);
    });
    if (Stopping) return;
    Taken += kBlockSize;
    ++BlocksMade;
    lock.unlock();
    TRunBlock block = Make(kBlockSize, true);
    if (block.Data) Touch(block);
    lock.lock();
    if (!block.Data) return;
    try {
      Ready.push_back(std::move(block));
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

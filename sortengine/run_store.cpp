#include "sortengine/run_store.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

char* TRecordKeyList::AllocateFurther(std::size_t Size) {
  while (CurrentBlock < Blocks.size()) {
    TRunBlock& block = Blocks[CurrentBlock];
    if (block.Size - BlockUsed >= Size) {
      char* p = block.Data.get() + BlockUsed;
      BlockUsed += Size;
      return p;
    }
    ++CurrentBlock;
    BlockUsed = 0;
  }
  TRunBlock block = Memory.Take(Size, LikelyStillNeeded());
  // An index entry keeps a place in 48 bits; a block beyond them is as
  // good as none.
  if ((static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block.Data.get())) +
       block.Size) >>
          TRunEntry::kPlaceBits !=
      0)
    throw std::bad_alloc();
  Blocks.push_back(std::move(block));
  CurrentBlock = Blocks.size() - 1;
  BlockUsed = Size;
  return Blocks.back().Data.get();
}

std::size_t TRecordKeyList::LikelyStillNeeded() const {
  if (RunCharged == nullptr || *RunCharged <= 0) return TRunMemory::kUnknownNeed;
  const auto charged = static_cast<std::size_t>(*RunCharged);
  if (charged >= RunBudget) return 0;
  std::size_t held = 0;
  for (const TRunBlock& block : Blocks) held += block.Size;
  // Short records are charged more than they take, long keys less.
  return static_cast<std::size_t>(static_cast<double>(RunBudget - charged) *
                                  static_cast<double>(held) / static_cast<double>(charged));
}

void TRecordKeyList::Add(std::string_view Record, std::string_view Key) {
  char* data = Allocate(HeaderSize(Record.size(), Key.size(), false) + Record.size() + Key.size());
  char* p = PutHeader(data, Record.size(), Key.size(), false);
  if (!Key.empty()) std::memcpy(p, Key.data(), Key.size());
  if (!Record.empty()) std::memcpy(p + Key.size(), Record.data(), Record.size());
  Entries.push_back(TRunEntry::Make(KeyPrefixOf(Key), KeyNextBytesOf(Key), data));
}

void TRecordKeyList::RestoreReadOrder() {
  // Which block a record lies in is looked up by address, among the
  // blocks' starts in address order (a large run has hundreds of blocks).
  struct Start {
    std::uintptr_t Address;
    std::uint64_t Block;
  };
  std::vector<Start> starts;
  starts.reserve(Blocks.size());
  for (std::size_t i = 0; i < Blocks.size(); ++i)
    starts.push_back(Start{reinterpret_cast<std::uintptr_t>(Blocks[i].Data.get()), i});
  std::sort(starts.begin(), starts.end(),
            [](const Start& a, const Start& b) { return a.Address < b.Address; });
  // The prefixes make room for the places for a moment.
  for (TRunEntry& entry : Entries) {
    const auto address = reinterpret_cast<std::uintptr_t>(entry.Data());
    const auto after =
        std::upper_bound(starts.begin(), starts.end(), address,
                         [](std::uintptr_t a, const Start& start) { return a < start.Address; });
    const Start& start = *(after - 1);
    entry.KeyPrefix = (start.Block << 40) | static_cast<std::uint64_t>(address - start.Address);
  }
  std::sort(Entries.begin(), Entries.end(),
            [](const TRunEntry& a, const TRunEntry& b) { return a.KeyPrefix < b.KeyPrefix; });
  for (TRunEntry& entry : Entries) entry.KeyPrefix = KeyPrefixOf(entry.KeyView());
}

void TRecordKeyList::Release() {
  Clear();
  Memory.Stop();
  std::vector<TRunBlock>().swap(Blocks);
  TRunIndex().swap(Entries);
}

void TRecordKeyList::Clear() {
  Entries.clear();
  CurrentBlock = 0;
  BlockUsed = 0;
}

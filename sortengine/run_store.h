// The records of one run and their sort keys, held compactly: the bytes in
// a few large blocks, and per record one small index entry that the
// in-memory sort moves about. Entry i pairs record i with its key.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sortengine/run_memory.h"
#include "sortengine/sort_keys.h"

// The bytes of V in reverse order (std::byteswap comes with C++23).
inline std::uint64_t ByteSwap64(std::uint64_t V) {
#if defined(__GNUC__)
  return __builtin_bswap64(V);
#else
  V = ((V & 0x00FF00FF00FF00FFull) << 8) | ((V >> 8) & 0x00FF00FF00FF00FFull);
  V = ((V & 0x0000FFFF0000FFFFull) << 16) | ((V >> 16) & 0x0000FFFF0000FFFFull);
  return (V << 32) | (V >> 32);
#endif
}

inline std::uint32_t ByteSwap32(std::uint32_t V) {
#if defined(__GNUC__)
  return __builtin_bswap32(V);
#else
  V = ((V & 0x00FF00FFu) << 8) | ((V >> 8) & 0x00FF00FFu);
  return (V << 16) | (V >> 16);
#endif
}

inline std::uint16_t ByteSwap16(std::uint16_t V) {
  return static_cast<std::uint16_t>((V << 8) | (V >> 8));
}

// Asks the processor for the cache line at P ahead of its use; a hint only,
// which a compiler without the builtin drops.
inline void PrefetchLine(const void* P) {
#if defined(__GNUC__)
  __builtin_prefetch(P);
#else
  static_cast<void>(P);
#endif
}

// One record of a run: the first key bytes and where the record lies. The
// record is stored in a block as a small header, its key's bytes (none
// when the record is its own key) and then its bytes, so that a comparison
// that needs more than the prefix finds the key beside the header:
//   u16: bit 15 set when the record is its own key; bits 0..14 the record
//        length, or 0x7FFF when a u32 length follows;
//   u16 key length, or 0xFFFF when a u32 length follows (only with a key
//        of its own).
// 16 bytes an entry keep the index small when records are short: the
// record's place shares its word with two more key bytes (user-space
// addresses need no more than 48 bits), which settle most ties of keys of
// nine or ten bytes, such as numbers with decimals, without a look at the
// record.
struct TRunEntry {
  std::uint64_t KeyPrefix;  // KeyPrefixOf the key
  // The record's header in its block (bits 0..47) and KeyNextBytesOf the
  // key (bits 48..63).
  std::uint64_t Place;

  static constexpr int kPlaceBits = 48;
  static constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << kPlaceBits) - 1;

  static TRunEntry Make(std::uint64_t Prefix, std::uint16_t NextBytes, const char* Header) {
    return TRunEntry{Prefix,
                     (std::uint64_t{NextBytes} << kPlaceBits) |
                         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(Header))};
  }
  const char* Data() const {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(Place & kPlaceMask));
  }
  std::uint16_t NextBytes() const { return static_cast<std::uint16_t>(Place >> kPlaceBits); }

  std::string_view RecordView() const {
    std::uint32_t recordLength;
    std::uint32_t keyLength;
    const char* bytes = Decode(recordLength, keyLength);
    if (keyLength == kSelfKeyed) return {bytes, recordLength};
    return {bytes + keyLength, recordLength};
  }
  std::string_view KeyView() const {
    std::uint32_t recordLength;
    std::uint32_t keyLength;
    const char* bytes = Decode(recordLength, keyLength);
    if (keyLength == kSelfKeyed) return {bytes, recordLength};
    return {bytes, keyLength};
  }

  // Asks the processor for the record's first bytes ahead of their use:
  // in sorted order the records lie all over the run's blocks, and a
  // typical text line spans several cache lines.
  void Prefetch() const {
    const char* data = Data();
    for (int line = 0; line < 4; ++line) PrefetchLine(data + 64 * line);
  }

  static constexpr std::uint32_t kSelfKeyed = 0xFFFFFFFFu;

 private:
  static std::uint16_t Word(const char* p) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static std::uint32_t Long(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // The first byte behind the header; the lengths through the arguments,
  // the key length kSelfKeyed for a record that is its own key.
  const char* Decode(std::uint32_t& RecordLength, std::uint32_t& KeyLength) const {
    const char* p = Data();
    const std::uint16_t first = Word(p);
    p += 2;
    RecordLength = first & 0x7FFFu;
    if (RecordLength == 0x7FFFu) {
      RecordLength = Long(p);
      p += 4;
    }
    if (first & 0x8000u) {
      KeyLength = kSelfKeyed;
      return p;
    }
    KeyLength = Word(p);
    p += 2;
    if (KeyLength == 0xFFFFu) {
      KeyLength = Long(p);
      p += 4;
    }
    return p;
  }
};

inline std::uint64_t KeyPrefixOf(std::string_view Key);
inline bool PrefixSettlesTies(std::uint64_t Prefix);
inline std::uint16_t KeyNextBytesOf(std::string_view Key);

// memcmp's sign for the N bytes at A and B, eight at a time: the bytes
// after equal prefixes are mostly few, where a call costs more than the
// comparison.
inline int CompareBytes(const char* A, const char* B, std::size_t N) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; N >= 8; N -= 8, A += 8, B += 8) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, A, 8);
      std::memcpy(&b, B, 8);
      if (a != b) return ByteSwap64(a) < ByteSwap64(b) ? -1 : 1;
    }
  }
  for (; N != 0; --N, ++A, ++B)
    if (*A != *B) return static_cast<unsigned char>(*A) < static_cast<unsigned char>(*B) ? -1 : 1;
  return 0;
}

// CompareKeys for two keys of 8 bytes or more that agree in their first
// seven (equal prefixes that do not settle the tie).
inline int CompareKeyTails(std::string_view A, std::string_view B) {
  const std::size_t common = A.size() < B.size() ? A.size() : B.size();
  const int c = CompareBytes(A.data() + 7, B.data() + 7, common - 7);
  if (c != 0) return c;
  return A.size() < B.size() ? -1 : (A.size() > B.size() ? 1 : 0);
}

// The key order of CompareKeys, answered from the prefixes and the next
// two key bytes alone unless two keys of 8 bytes or more agree in all of
// them.
inline int CompareEntries(const TRunEntry& A, const TRunEntry& B) {
  if (A.KeyPrefix != B.KeyPrefix) return A.KeyPrefix < B.KeyPrefix ? -1 : 1;
  if (PrefixSettlesTies(A.KeyPrefix)) return 0;
  const std::uint16_t a = A.NextBytes();
  const std::uint16_t b = B.NextBytes();
  if (a != b) return a < b ? -1 : 1;
  // The partition compares the pivot with its own entry at least once.
  if (A.Place == B.Place) return 0;
  return CompareKeyTails(A.KeyView(), B.KeyView());
}

// The index of a run: one entry per record, which the in-memory sort
// reorders.
using TRunIndex = std::vector<TRunEntry, TRunIndexAllocator<TRunEntry>>;

class TRecordKeyList {
 public:
  TRecordKeyList() = default;
  TRecordKeyList(const TRecordKeyList&) = delete;
  TRecordKeyList& operator=(const TRecordKeyList&) = delete;

  // Adds a record with its key (both copied into the list's blocks).
  void Add(std::string_view Record, std::string_view Key);
  // Adds a record that is its own key.
  void AddSelfKeyed(std::string_view Record) {
    char* data = Allocate(HeaderSize(Record.size(), 0, true) + Record.size());
    char* p = PutHeader(data, Record.size(), 0, true);
    if (!Record.empty()) std::memcpy(p, Record.data(), Record.size());
    Entries.push_back(TRunEntry::Make(KeyPrefixOf(Record), KeyNextBytesOf(Record), data));
  }

  std::size_t Count() const { return Entries.size(); }
  // The next record moves the index to a larger place.
  bool Full() const { return Entries.size() == Entries.capacity(); }
  bool Empty() const { return Entries.empty(); }
  TRunIndex& GetEntries() { return Entries; }
  const TRunIndex& GetEntries() const { return Entries; }

  // Puts the entries back in the order their records were added: records
  // are placed block after block, and within a block one after the other.
  void RestoreReadOrder();

  // Has the blocks for the next records made ready on a helper thread, up
  // to Budget bytes of blocks in all (TRunMemory::PrepareAhead). Charged,
  // what the run's records have been charged so far against that budget,
  // is read whenever a block is taken: no more blocks are kept ready than
  // the rest of the run is likely to fill. It must outlive the list.
  void PrepareAhead(std::size_t Budget, const std::int64_t& Charged) {
    RunCharged = &Charged;
    RunBudget = Budget;
    Memory.PrepareAhead(Budget);
  }

  // Forgets all records; keeps the blocks for the next run.
  void Clear();
  // Forgets all records and gives back the blocks and the index, and stops
  // making blocks ready: after the last run the merge needs the memory.
  void Release();
  // Makes room for Count entries at once, so that the index never holds
  // its old and new copy side by side while growing.
  void Reserve(std::size_t Count) { Entries.reserve(Count); }

 private:
  // Size bytes in the current block where it has room (inline: taken for
  // every record), else in the next one.
  char* Allocate(std::size_t Size) {
    if (CurrentBlock < Blocks.size() && Blocks[CurrentBlock].Size - BlockUsed >= Size) {
      char* p = Blocks[CurrentBlock].Data.get() + BlockUsed;
      BlockUsed += Size;
      return p;
    }
    return AllocateFurther(Size);
  }
  char* AllocateFurther(std::size_t Size);
  // The bytes of blocks the rest of the run is likely to fill, from what
  // the blocks taken so far hold against what their records were charged.
  std::size_t LikelyStillNeeded() const;

  // Bytes of the header for the lengths; see TRunEntry.
  static std::size_t HeaderSize(std::size_t RecordLength, std::size_t KeyLength, bool SelfKeyed) {
    std::size_t size = RecordLength < 0x7FFF ? 2 : 6;
    if (!SelfKeyed) size += KeyLength < 0xFFFF ? 2 : 6;
    return size;
  }
  static char* PutWord(char* p, std::uint16_t w) {
    std::memcpy(p, &w, sizeof w);
    return p + sizeof w;
  }
  static char* PutLong(char* p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
  }
  // Writes the header at p; the first byte behind it.
  static char* PutHeader(char* p, std::size_t RecordLength, std::size_t KeyLength, bool SelfKeyed) {
    const std::uint16_t selfKeyed = SelfKeyed ? 0x8000u : 0;
    if (RecordLength < 0x7FFF) {
      p = PutWord(p, static_cast<std::uint16_t>(selfKeyed | RecordLength));
    } else {
      p = PutWord(p, static_cast<std::uint16_t>(selfKeyed | 0x7FFFu));
      p = PutLong(p, static_cast<std::uint32_t>(RecordLength));
    }
    if (SelfKeyed) return p;
    if (KeyLength < 0xFFFF) return PutWord(p, static_cast<std::uint16_t>(KeyLength));
    p = PutWord(p, 0xFFFFu);
    return PutLong(p, static_cast<std::uint32_t>(KeyLength));
  }

  // Run memory comes from the system's work areas (large pages where it
  // has them): the sort and the run writer reach the records at random.
  TRunMemory Memory;
  std::vector<TRunBlock> Blocks;
  std::size_t CurrentBlock = 0;
  std::size_t BlockUsed = 0;
  TRunIndex Entries;
  const std::int64_t* RunCharged = nullptr;  // see PrepareAhead
  std::size_t RunBudget = 0;
};

// The N < 8 bytes at P as the top bytes of a big-endian number, the rest
// zero (little-endian processors). Two loads that overlap where N is not a
// power of two, in registers: copied byte by byte into a word on the stack
// and read back whole, the bytes would stall the read until they are
// stored, and a key is read once per record in every merge step.
inline std::uint64_t ShortKeyBytes(const char* P, std::size_t N) {
  const auto shift = static_cast<unsigned>(64 - 8 * N);  // places the last load's bytes
  if (N >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, P, 4);
    std::memcpy(&last, P + N - 4, 4);
    return (std::uint64_t{ByteSwap32(first)} << 32) | (std::uint64_t{ByteSwap32(last)} << shift);
  }
  if (N >= 2) {
    std::uint16_t first;
    std::uint16_t last;
    std::memcpy(&first, P, 2);
    std::memcpy(&last, P + N - 2, 2);
    return (std::uint64_t{ByteSwap16(first)} << 48) | (std::uint64_t{ByteSwap16(last)} << shift);
  }
  return N == 1 ? std::uint64_t{static_cast<unsigned char>(P[0])} << 56 : 0;
}

// The first seven key bytes, zero-padded, then a last byte, as one
// big-endian number. The last byte is the key length for a key of up to
// seven bytes, and the eighth key byte, raised to 8 if below, for a longer
// one: numbers and fixed-width keys often agree in their first seven bytes
// and differ in the eighth. Prefixes order keys as CompareKeys does
// wherever they differ (a shorter key that matches the longer one's first
// bytes is a proper prefix of it); equal prefixes with a last byte below 8
// mean equal keys, and otherwise two keys of 8 bytes or more that agree in
// their first seven (and mostly in their eighth).
inline std::uint64_t KeyPrefixOf(std::string_view Key) {
  if (std::endian::native == std::endian::little && Key.size() >= 8) {
    std::uint64_t first;
    std::memcpy(&first, Key.data(), 8);
    const std::uint64_t prefix = ByteSwap64(first);
    return (prefix & 0xFF) < 8 ? (prefix & ~std::uint64_t{0xFF}) | 8 : prefix;
  }
  if (std::endian::native == std::endian::little && Key.size() < 8)
    return ShortKeyBytes(Key.data(), Key.size()) | Key.size();
  unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (!Key.empty()) std::memcpy(bytes, Key.data(), Key.size() < 7 ? Key.size() : 7);
  if (Key.size() < 8) {
    bytes[7] = static_cast<unsigned char>(Key.size());
  } else {
    const auto eighth = static_cast<unsigned char>(Key[7]);
    bytes[7] = eighth < 8 ? 8 : eighth;
  }
  std::uint64_t value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

// The ninth and tenth key bytes (zero where the key is shorter), which
// order keys of 8 bytes or more whose prefixes are equal where they differ.
// Zero where the eighth byte is below 8: the prefix does not carry it then,
// and keys equal in their prefixes may still differ there.
inline std::uint16_t KeyNextBytesOf(std::string_view Key) {
  if (Key.size() < 9 || static_cast<unsigned char>(Key[7]) < 8) return 0;
  const auto ninth = static_cast<unsigned char>(Key[8]);
  const auto tenth = Key.size() > 9 ? static_cast<unsigned char>(Key[9]) : 0;
  return static_cast<std::uint16_t>(ninth << 8 | tenth);
}

// Whether two keys with equal prefixes need their bytes compared at all.
inline bool PrefixSettlesTies(std::uint64_t Prefix) { return (Prefix & 0xFF) < 8; }

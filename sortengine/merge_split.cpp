#include "sortengine/merge_split.h"

#include <memory>
#include <string_view>

#include "recordfile/text_file.h"

namespace {

// Reads the merge's own text runs at chosen places: every record there
// ends in CR LF and holds neither byte, and none is longer than the
// longest record of a job, so the byte after any LF starts a record.
class TRunProbe {
 public:
  // The most bytes a record with its line end takes.
  static constexpr std::int64_t kLongestLine = TQxTextFile::kLongestRecord + 2;

  TRunProbe(platform::File& File, std::int64_t Size) : File(File), Size(Size) {}

  // The first record start at or after Position (Size when none); -1 on
  // failure.
  std::int64_t NextRecordStart(std::int64_t Position) {
    if (Position <= 0) return 0;
    const std::int64_t from = Position - 1;
    const std::string_view bytes = Read(from, kLongestLine);
    if (bytes.data() == nullptr) return -1;
    const std::size_t lf = bytes.find('\n');
    if (lf != std::string_view::npos) return from + static_cast<std::int64_t>(lf) + 1;
    return from + static_cast<std::int64_t>(bytes.size()) == Size ? Size : -1;
  }

  // The bytes from Position on, up to Count of them; a null view on
  // failure.
  std::string_view Read(std::int64_t Position, std::int64_t Count) {
    if (Count > Size - Position) Count = Size - Position;
    Buffer.resize(static_cast<std::size_t>(Count));
    if (Count == 0) return {Buffer.data(), 0};
    if (!File.Seek(Position) || File.Read(Buffer.data(), Count) != Count) return {};
    return {Buffer.data(), Buffer.size()};
  }

  // The record that starts at Start; false when it cannot be read whole.
  bool RecordAt(std::int64_t Start, std::string_view& Record) {
    const std::string_view bytes = Read(Start, kLongestLine);
    std::size_t length;
    return bytes.data() != nullptr &&
           FirstRecord(bytes, Start + static_cast<std::int64_t>(bytes.size()) == Size, Record,
                       length);
  }

  // The record at the start of Bytes and the length of its line end; false
  // when Bytes holds no whole record.
  static bool FirstRecord(std::string_view Bytes, bool AtEnd, std::string_view& Record,
                          std::size_t& Length) {
    const std::size_t end = Bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (!AtEnd) return false;
      Record = Bytes;
      Length = Bytes.size();
      return true;
    }
    Record = Bytes.substr(0, end);
    Length = end + 1;
    if (Length < Bytes.size() && Bytes[Length] != Bytes[end] &&
        (Bytes[Length] == '\r' || Bytes[Length] == '\n'))
      ++Length;
    return true;
  }

  platform::File& File;
  const std::int64_t Size;
  std::string Buffer;
};

// The key of Record as the merge compares it.
std::string_view KeyOf(TKeyBuilder& KeyBuilder, std::string_view Record, std::string& Scratch) {
  if (KeyBuilder.Specs().empty()) return Record;
  Scratch.clear();
  KeyBuilder.Append(Record, Scratch);
  return Scratch;
}

// The start of the first record of key at least SplitKey in a sorted run
// (its size when none); -1 when the run cannot be read.
std::int64_t FirstRecordFrom(TRunProbe& Probe, std::string_view SplitKey, TKeyBuilder& KeyBuilder) {
  std::string scratch;
  // Every record before lo has a smaller key; the record at hi (if any)
  // does not.
  std::int64_t lo = 0;
  std::int64_t hi = Probe.Size;
  constexpr std::int64_t kScanned = 65536;
  while (hi - lo > kScanned) {
    const std::int64_t start = Probe.NextRecordStart(lo + (hi - lo) / 2);
    if (start < 0) return -1;
    if (start >= hi) break;  // the middle falls in the record before hi
    std::string_view record;
    if (!Probe.RecordAt(start, record)) return -1;
    if (CompareKeys(KeyOf(KeyBuilder, record, scratch), SplitKey) < 0)
      lo = start;
    else
      hi = start;
  }
  // The rest is read at once and walked record by record.
  const std::string_view bytes = Probe.Read(lo, hi - lo + TRunProbe::kLongestLine);
  if (bytes.data() == nullptr) return -1;
  const bool atEnd = lo + static_cast<std::int64_t>(bytes.size()) == Probe.Size;
  std::size_t at = 0;
  while (lo + static_cast<std::int64_t>(at) < hi) {
    std::string_view record;
    std::size_t length;
    if (!TRunProbe::FirstRecord(bytes.substr(at), atEnd, record, length)) return -1;
    if (CompareKeys(KeyOf(KeyBuilder, record, scratch), SplitKey) >= 0) break;
    at += length;
  }
  return lo + static_cast<std::int64_t>(at);
}

}  // namespace

bool FindMergeSplit(platform::Env& Env, const std::vector<std::string>& Inputs,
                    std::int64_t SplitFrom, TKeyBuilder& KeyBuilder, TMergeSplit& Split) {
  std::vector<std::unique_ptr<platform::File>> files;
  std::vector<TRunProbe> probes;
  files.reserve(Inputs.size());
  probes.reserve(Inputs.size());
  std::int64_t total = 0;
  std::size_t largest = 0;
  for (const std::string& name : Inputs) {
    std::string error;
    files.push_back(Env.OpenRead(name, error));
    if (!files.back()) return false;
    const std::int64_t size = files.back()->Size();
    if (size < 0) return false;
    probes.emplace_back(*files.back(), size);
    total += size;
    if (size > probes[largest].Size) largest = probes.size() - 1;
  }
  if (total < SplitFrom || total == 0) return false;

  TRunProbe& middle = probes[largest];
  const std::int64_t start = middle.NextRecordStart(middle.Size / 2);
  if (start <= 0 || start >= middle.Size) return false;
  std::string_view record;
  if (!middle.RecordAt(start, record)) return false;
  std::string scratch;
  const std::string splitKey(KeyOf(KeyBuilder, record, scratch));

  std::int64_t lowerBytes = 0;
  for (std::size_t k = 0; k < probes.size(); ++k) {
    Split[k] = FirstRecordFrom(probes[k], splitKey, KeyBuilder);
    if (Split[k] < 0) return false;
    lowerBytes += Split[k];
  }
  return lowerBytes > 0 && lowerBytes < total;
}

// How TQxTextFile cuts a file into records, written out plainly on the
// whole file at once: the reference for its tests and its fuzz target.
// Without GoogleTest, which the fuzz target does not link.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline const std::string kNotText = "Not a text file or line exceeds buffer size";
inline const std::string kInvalidLength = "Invalid record length";
inline const std::string kRecordTooLarge = "Record too large (exceeds buffer size)";
inline const std::string kReadPastEnd = "Read past end of file";

// Everything one pass over a file produced: its records, then the message
// of the error that stopped it (empty when the end was reached cleanly).
struct ReadResult {
  std::vector<std::string> records;
  std::string error;
  bool operator==(const ReadResult&) const = default;
};

// Text records: every CR, LF, CR LF or LF CR ends one; a last line without
// a line end is a record too; a final byte 26 is dropped first when it is
// a marker. A record that starts with more than a buffer of the file left
// must end within the first BufferSize - 1 bytes, or reading stops there.
inline ReadResult TextModel(std::string_view File, std::size_t BufferSize, bool ApplyEofMarker) {
  std::string_view bytes = File;
  if (ApplyEofMarker && !bytes.empty() && bytes.back() == 26) bytes.remove_suffix(1);
  ReadResult out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    if (File.size() - start > BufferSize && end - start > BufferSize - 2) {
      out.error = kNotText;
      return false;
    }
    out.records.emplace_back(bytes.substr(start, end - start));
    return true;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') continue;
    if (!take(i)) return out;
    if (i + 1 < bytes.size() && bytes[i + 1] != c && (bytes[i + 1] == '\r' || bytes[i + 1] == '\n'))
      ++i;
    start = i + 1;
  }
  if (start < bytes.size()) take(bytes.size());
  return out;
}

// Fixed-length records: whole records, then optionally one marker; any
// other rest ends with "Invalid record length" at the incomplete (or
// marker-ended) record. A length beyond the buffer fails at once.
inline ReadResult FixedModel(std::string_view File, std::size_t Length, std::size_t BufferSize,
                             bool ApplyEofMarker) {
  ReadResult out;
  const std::size_t size = File.size();
  const bool marker = ApplyEofMarker && size > 0 && File.back() == 26;
  std::size_t whole = size / Length;
  if (marker && (size - 1) % Length == 0) {
    whole = (size - 1) / Length;
  } else if (marker && size % Length == 0) {
    whole -= 1;
    out.error = kInvalidLength;
  } else if (size % Length != 0) {
    out.error = kInvalidLength;
  }
  for (std::size_t i = 0; i < whole; ++i) out.records.emplace_back(File.substr(i * Length, Length));
  const bool anyRead = whole > 0 || !out.error.empty();
  if (Length > BufferSize - 1 && anyRead) return ReadResult{{}, kRecordTooLarge};
  return out;
}

}  // namespace testing_support

#include "sortengine/sort_keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cmdline/fatal_error.h"
#include "platform/platform.h"

namespace {

struct TFoldTable {
  std::array<unsigned char, 256> Map{};
  // Whether Map takes bytes 0..127 as plain ASCII does (a-z to A-Z, the
  // rest to themselves): then eight such bytes fold at once.
  bool AsciiFoldsPlainly = true;

  TFoldTable() {
    platform::BuildUpperCaseTable(Map.data());
    for (int b = 0; b < 128; ++b) {
      const int plain = b >= 'a' && b <= 'z' ? b - 0x20 : b;
      if (Map[static_cast<std::size_t>(b)] != plain) AsciiFoldsPlainly = false;
    }
  }
};

// A function-local static: built once, safely even when two threads ask
// first at the same time.
const TFoldTable& TheFoldTable() {
  static const TFoldTable table;
  return table;
}

}  // namespace

const std::array<unsigned char, 256>& FoldTable() { return TheFoldTable().Map; }

namespace {

const char* const kCrLf = "\r\n";

// The transforms work in place on bytes already appended to the key, so a
// key part costs no string of its own.

// InvertTable's mapping, written so that the compiler turns it into word
// operations: descending keys are inverted in whole.
inline void InvertInPlace(char* p, std::size_t n) {
  auto* u = reinterpret_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) u[i] = static_cast<unsigned char>(~u[i]);
}

// Folds N bytes at P to upper case and, for a descending part, inverts
// them. Case-insensitive keys are mostly ASCII text: eight bytes below 128
// fold in a few word operations, any others byte by byte through the table.
inline void FoldBytes(char* p, std::size_t n, bool invert) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x80 * kOnes;
  const std::uint64_t flip = invert ? ~std::uint64_t{0} : 0;
  // Bytes below 128 plus at most 0x1F stay below 256, so no carry crosses
  // into the next byte: the high bit of each sum tells whether the byte is
  // at least 'a', and whether it is above 'z'.
  auto foldWord = [flip](std::uint64_t w) {
    const std::uint64_t atLeastA = w + (0x80 - 'a') * kOnes;
    const std::uint64_t aboveZ = w + (0x80 - 'z' - 1) * kOnes;
    const std::uint64_t lower = atLeastA & ~aboveZ & kHighBits;
    return (w ^ (lower >> 2)) ^ flip;
  };
  auto* u = reinterpret_cast<unsigned char*>(p);
  // Taken once per part, not per byte.
  const TFoldTable& table = TheFoldTable();
  const unsigned char* fold = table.Map.data();
  auto foldByTable = [u, invert, fold](std::size_t from, std::size_t to) {
    if (invert) {
      for (std::size_t k = from; k < to; ++k) u[k] = InvertTable[fold[u[k]]];
    } else {
      for (std::size_t k = from; k < to; ++k) u[k] = fold[u[k]];
    }
  };
  std::size_t i = 0;
  if (table.AsciiFoldsPlainly && n >= 8) {
    // The last eight bytes as they are now: a tail shorter than a word is
    // folded as part of them, and the bytes they share with the word
    // before get the same value twice.
    std::uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & kHighBits) {
        foldByTable(i, i + 8);
        continue;
      }
      w = foldWord(w);
      std::memcpy(p + i, &w, 8);
    }
    if (i < n && !(last & kHighBits)) {
      last = foldWord(last);
      std::memcpy(p + n - 8, &last, 8);
      i = n;
    }
  }
  foldByTable(i, n);
}

// Rewrites blanks and signs to '0'; true when a minus was among them.
// Without branches: where the sign stands differs from value to value,
// and a jump on it would be mispredicted as often.
inline bool RewriteNumber(char* p, std::size_t n) {
  bool negative = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    const bool minus = c == '-';
    const bool toZero = minus | (c == ' ') | (c == '+');
    negative |= minus;
    p[i] = toZero ? '0' : c;
  }
  return negative;
}

// A part is appended in three steps: BeginPart makes room for what goes
// before its bytes (a numeric part's sign), the caller appends the bytes,
// and EndPart transforms them in place for Spec. Returns where the part's
// bytes start.
inline std::size_t BeginPart(const TSortFieldSpec& Spec, std::string& Key) {
  if (Spec.Numeric) Key.push_back('\0');
  return Key.size();
}

inline void EndPart(const TSortFieldSpec& Spec, std::string& Key, std::size_t Start) {
  const std::size_t m = Key.size() - Start;
  char* p = Key.data() + Start;
  if (Spec.Numeric) {
    const bool negative = RewriteNumber(p, m);
    // Negative digits are inverted; a descending part inverts them (back)
    // as well, so one pass at most.
    if (negative != !Spec.Ascending) InvertInPlace(p, m);
    unsigned char sign = negative ? 0 : 255;
    if (!Spec.Ascending) sign = static_cast<unsigned char>(255 - sign);
    Key[Start - 1] = static_cast<char>(sign);
    return;
  }
  if (m == 0) return;
  if (Spec.CaseInsensitive) {
    FoldBytes(p, m, !Spec.Ascending);
  } else if (!Spec.Ascending) {
    InvertInPlace(p, m);
  }
}

// Appends Value and Pad blanks to Out: the blanks first for a number, so
// that the digits of numbers line up, after it for text.
inline void AppendPadded(std::string_view Value, std::size_t Pad, bool Numeric, std::string& Out) {
  if (Numeric) {
    Out.append(Pad, ' ');
    Out.append(Value);
  } else {
    Out.append(Value);
    Out.append(Pad, ' ');
  }
}

// Appends the part (m bytes at Src) to Key and transforms it for Spec.
inline void AppendPart(const char* Src, std::size_t m, const TSortFieldSpec& Spec,
                       std::string& Key) {
  const std::size_t start = BeginPart(Spec, Key);
  Key.append(Src, m);
  EndPart(Spec, Key, start);
}

std::string Num(std::int64_t Value) { return std::to_string(Value); }

// The error paths build their messages out of line, away from the loop.

[[noreturn]] void ColumnFromBeyondEnd(const TSortFieldSpec& S, std::string_view Record) {
  FatalError("Illegal sort field: From=" + Num(S.FromPos) + " beyond end of line: " + kCrLf +
             std::string(Record));
}

[[noreturn]] void ColumnFromBeforeStart(const TSortFieldSpec& S, std::string_view Record) {
  FatalError("Illegal sort field: From=" + Num(S.FromPos) + " before start of line: " + kCrLf +
             std::string(Record));
}

[[noreturn]] void ColumnLenBeyondEnd(const TSortFieldSpec& S, std::string_view Record) {
  FatalError("Illegal sort field: Len=" + Num(S.Len) + " beyond end of line: " + kCrLf +
             std::string(Record));
}

[[noreturn]] void CsvSplitFailed(std::string_view Record) {
  FatalError("Error Parsing CSV record: " + CsvErrorText + kCrLf + "Column " + Num(CsvErrorPos) +
             " in line:" + kCrLf + std::string(Record));
}

[[noreturn]] void CsvFieldMissing(const TSortFieldSpec& S, char Separator,
                                  std::string_view Record) {
  FatalError(Num(S.CsvField) + "-th CSV field separated with comma char #" +
             Num(static_cast<unsigned char>(Separator)) + " doesn't exist in line:" + kCrLf +
             std::string(Record));
}

[[noreturn]] void CsvFromOutside(const TSortFieldSpec& S, const char* Where, std::string_view Value,
                                 std::string_view Record) {
  FatalError("Illegal sort field: From=" + Num(S.FromPos) + Where + kCrLf + "->" +
             std::string(Value) + "<-" + kCrLf + "Line follows:" + kCrLf + std::string(Record));
}

[[noreturn]] void CsvFromBeyondEnd(const TSortFieldSpec& S, std::string_view Value,
                                   std::string_view Record) {
  CsvFromOutside(S, " beyond end of CSV field (enclosed by -><-):", Value, Record);
}

[[noreturn]] void CsvFromBeforeStart(const TSortFieldSpec& S, std::string_view Value,
                                     std::string_view Record) {
  CsvFromOutside(S, " before start of CSV field (enclosed by -><-):", Value, Record);
}

[[noreturn]] void CsvLenBeyondEnd(const TSortFieldSpec& S, std::string_view Value) {
  FatalError("Illegal sort field: From=" + Num(S.FromPos) + ", Len=" + Num(S.Len) +
             ": Len goes beyond end of CSV field: " + kCrLf + std::string(Value));
}

void AppendColumnPart(std::string_view Record, const TSortFieldSpec& S, std::string& Key) {
  const auto n = static_cast<std::int64_t>(Record.size());
  const std::int64_t from = S.FromPos;
  if (from > n) ColumnFromBeyondEnd(S, Record);
  if (from < 1) ColumnFromBeforeStart(S, Record);
  std::int64_t m;
  if (S.Len == 0) {
    m = n - from + 1;
  } else if (from + S.Len - 1 > n) {
    ColumnLenBeyondEnd(S, Record);
  } else {
    m = S.Len < 0 ? 0 : S.Len;
  }
  AppendPart(Record.data() + (from - 1), static_cast<std::size_t>(m), S, Key);
}

}  // namespace

TKeyBuilder::TKeyBuilder(const TSortSpecs& Specs, const TCsvDialect& Csv)
    : SpecsList(Specs), Csv(Csv), Parser(Csv.Separator, Csv.Quote) {}

void TKeyBuilder::SetAutoWidths(const std::vector<std::int32_t>& Widths) {
  for (std::size_t i = 0; i < SpecsList.size() && i < Widths.size(); ++i)
    if (SpecsList[i].AutoWidth) SpecsList[i].Len = Widths[i];
}

void TKeyBuilder::AppendCsvPart(std::string_view Record, const TSortFieldSpec& S,
                                std::string& Key) {
  if (S.CsvField < 1 || static_cast<std::size_t>(S.CsvField) > Fields.size())
    CsvFieldMissing(S, Csv.Separator, Record);
  std::string_view value = Fields[static_cast<std::size_t>(S.CsvField - 1)];
  std::int64_t n = static_cast<std::int64_t>(value.size());
  const std::int64_t from = S.FromPos;
  if (from < 1) CsvFromBeforeStart(S, value, Record);
  // An auto-width key at position 1 takes short values: padding fills them.
  if (!(S.AutoWidth && from == 1) && from > n) CsvFromBeyondEnd(S, value, Record);

  std::int64_t m;
  if (S.AutoWidth && from == 1 && S.Len > n) {
    // The whole value padded to its width: the blanks go straight into the
    // key.
    const std::size_t start = BeginPart(S, Key);
    AppendPadded(value, static_cast<std::size_t>(S.Len - n), S.Numeric, Key);
    EndPart(S, Key, start);
    return;
  }
  if (S.AutoWidth) {
    if (S.Len > n) {
      PaddedValue.clear();
      AppendPadded(value, static_cast<std::size_t>(S.Len - n), S.Numeric, PaddedValue);
      value = PaddedValue;
      n = S.Len;
    }
    m = n - from + 1;
    // A field empty in every record leaves the padded value empty.
    if (from > n) CsvFromBeyondEnd(S, value, Record);
  } else {
    if (from + S.Len - 1 > n) CsvLenBeyondEnd(S, value);
    m = S.Len < 0 ? 0 : S.Len;
  }
  AppendPart(value.data() + (from - 1), static_cast<std::size_t>(m), S, Key);
}

const std::vector<std::string_view>& TKeyBuilder::SplitFields(std::string_view Record) {
  Parser.SplitLine(Record, Fields, true, Csv.MaxField);
  return Fields;
}

void TKeyBuilder::Append(std::string_view Record, std::string& Key) {
  const TSortSpecs& specs = SpecsList;
  if (!Csv.Mode) {
    if (specs.empty()) {
      Key.append(Record);
      return;
    }
    for (const TSortFieldSpec& S : specs) AppendColumnPart(Record, S, Key);
    return;
  }
  try {
    SplitFields(Record);
  } catch (const TCsvError&) {
    CsvSplitFailed(Record);
  }
  if (specs.empty()) {
    Key.append(Record);
    return;
  }
  for (const TSortFieldSpec& S : specs) AppendCsvPart(Record, S, Key);
}

std::string TKeyBuilder::Extract(std::string_view Record) {
  std::string Key;
  Append(Record, Key);
  return Key;
}

bool TKeyBuilder::IsBlank(std::string_view Record) const {
  std::size_t first = 0;
  std::size_t last = Record.size();
  while (first < last && static_cast<unsigned char>(Record[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(Record[last - 1]) <= 32) --last;
  if (first == last) return true;
  if (!Csv.Mode) return false;
  for (std::size_t i = first; i < last; ++i) {
    const char c = Record[i];
    if (c != ' ' && c != Csv.Separator && c != Csv.Quote) return false;
  }
  return true;
}

std::string FoldCase(std::string_view Text) {
  std::string out(Text);
  FoldBytes(out.data(), out.size(), false);
  return out;
}

std::string InvertBytes(std::string_view Text) {
  std::string out(Text);
  InvertInPlace(out.data(), out.size());
  return out;
}

std::string NumericKey(std::string_view Text) {
  TSortFieldSpec numeric;
  numeric.Numeric = true;
  std::string out;
  AppendPart(Text.data(), Text.size(), numeric, out);
  return out;
}

std::string Blanks(std::int64_t Count) {
  return Count > 0 ? std::string(static_cast<std::size_t>(Count), ' ') : std::string();
}

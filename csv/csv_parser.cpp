#include "csv/csv_parser.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

thread_local std::string CsvErrorText;
constinit thread_local std::int32_t CsvErrorPos = 0;

namespace {

// Adds the bytes of Line from At up to the first Stop to the field; returns
// the index of that Stop, or the line's length when there is none.
std::size_t CollectUntil(TCsvParser& Parser, std::string_view Line, std::size_t At, char Stop) {
  const void* hit = std::memchr(Line.data() + At, Stop, Line.size() - At);
  const std::size_t end =
      hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - Line.data())
                     : Line.size();
  if (end > At) Parser.AddChars(At, end);
  return end;
}

// The separators and quotation signs of a line, 64 bytes at a time as two
// bit masks: the fast lane finds the end of a field with one bit scan, and
// a line's first fields mostly lie in its first window.
class TSignWindow {
 public:
  TSignWindow(std::string_view Line, char Separator, char Quote)
      : Text(Line.data()), Length(Line.size()), Separator(Separator), Quote(Quote) {}

  // The index of the first separator (Quotes false) or quotation sign
  // (Quotes true) at or after At, or the line's length.
  std::size_t Next(std::size_t At, bool Quotes) {
    while (At < Length) {
      if (At < Base || At >= Base + 64) Load(At);
      const std::uint64_t bits = (Quotes ? QuoteBits : SeparatorBits) >> (At - Base);
      if (bits != 0) return At + static_cast<std::size_t>(std::countr_zero(bits));
      At = Base + 64;
    }
    return Length;
  }

 private:
  // A window that holds At: from At, or the line's last 64 bytes; a
  // shorter line is copied whole into a window of its own.
  void Load(std::size_t At) {
    if (Length >= 64) {
      Base = At < Length - 64 ? At : Length - 64;
      MaskWindow(Text + Base);
      return;
    }
    char padded[64] = {};
    std::memcpy(padded, Text, Length);
    Base = 0;
    MaskWindow(padded);
    // The padding is no part of the line, whatever its bytes match.
    const std::uint64_t inLine = (std::uint64_t{1} << Length) - 1;
    SeparatorBits &= inLine;
    QuoteBits &= inLine;
  }

  void MaskWindow(const char* Bytes) {
    SeparatorBits = QuoteBits = 0;
#if defined(__SSE2__)
    // Spread from a register: a byte stored and read back as a word stalls.
    const __m128i separators = _mm_set1_epi32(static_cast<int>(Spread(Separator)));
    const __m128i quotes = _mm_set1_epi32(static_cast<int>(Spread(Quote)));
    for (int k = 0; k < 4; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Bytes + 16 * k));
      const auto separatorMask =
          static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, separators)));
      const auto quoteMask =
          static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quotes)));
      SeparatorBits |= std::uint64_t{separatorMask} << (16 * k);
      QuoteBits |= std::uint64_t{quoteMask} << (16 * k);
    }
#else
    for (std::size_t i = 0; i < 64; ++i) {
      SeparatorBits |= std::uint64_t{Bytes[i] == Separator} << i;
      QuoteBits |= std::uint64_t{Bytes[i] == Quote} << i;
    }
#endif
  }

  // The byte in all four bytes of a word.
  static std::uint32_t Spread(char Byte) { return 0x01010101u * static_cast<unsigned char>(Byte); }

  const char* Text;
  std::size_t Length;
  char Separator;
  char Quote;
  std::size_t Base = SIZE_MAX;  // the window: bytes [Base, Base + 64)
  std::uint64_t SeparatorBits = 0;
  std::uint64_t QuoteBits = 0;
};

}  // namespace

// Called for every field: inline, so that the states take it in their loop.
inline void TCsvParser::EndField() {
  StoreField(FieldBegin, FieldEnd);
  FieldBegin = FieldEnd = 0;
}

// Nothing of the field seen yet: a quotation sign here opens a quoted field.
void TCsvParserFieldStartState::ProcessChar(char Ch, std::int32_t Pos) {
  if (Ch == Parser->GetQuoteChar()) {
    Parser->SetState(TCsvParser::StateKind::ScanQuoted);
  } else if (Ch == Parser->GetSeparator()) {
    Parser->EndField();
  } else {
    Parser->AddChar(Pos);
    Parser->SetState(TCsvParser::StateKind::ScanField);
  }
}

// Unquoted field: only the separator ends it; a quotation sign is data.
// Everything up to the next separator is taken at once.
std::size_t TCsvParserScanFieldState::Scan(std::string_view Line, std::size_t At) {
  const std::size_t end = CollectUntil(*Parser, Line, At, Parser->GetSeparator());
  if (end == Line.size()) return end;
  Parser->EndField();
  Parser->SetState(TCsvParser::StateKind::FieldStart);
  return end + 1;
}

// Quoted field: everything up to the next quotation sign is data,
// separators included, and is taken at once.
std::size_t TCsvParserScanQuotedState::Scan(std::string_view Line, std::size_t At) {
  const std::size_t end = CollectUntil(*Parser, Line, At, Parser->GetQuoteChar());
  if (end == Line.size()) return end;
  Parser->SetState(TCsvParser::StateKind::EndQuoted);
  return end + 1;
}

// After a closing quotation sign only the separator may follow. A doubled
// quotation sign is no escape, so it lands here too.
void TCsvParserEndQuotedState::ProcessChar(char Ch, std::int32_t Pos) {
  if (Ch == Parser->GetSeparator()) {
    Parser->EndField();
    Parser->SetState(TCsvParser::StateKind::FieldStart);
  } else {
    // Not raised yet: when this was the last character, the end of the
    // line reports it as a missing closing quote instead.
    CsvErrorText = "End of quotation sign not followed by separator";
    CsvErrorPos = Pos;
    Parser->SetState(TCsvParser::StateKind::GotError);
  }
}

// The line is already known to be bad; the next character raises.
void TCsvParserGotErrorState::ProcessChar(char /*Ch*/, std::int32_t Pos) {
  throw TCsvError("Error in line at position " + std::to_string(Pos));
}

TCsvParser::TCsvParser(char Separator, char QuoteChar)
    : FieldStartState(std::make_unique<TCsvParserFieldStartState>(this)),
      ScanFieldState(std::make_unique<TCsvParserScanFieldState>(this)),
      ScanQuotedState(std::make_unique<TCsvParserScanQuotedState>(this)),
      EndQuotedState(std::make_unique<TCsvParserEndQuotedState>(this)),
      GotErrorState(std::make_unique<TCsvParserGotErrorState>(this)),
      Separator(Separator),
      QuoteChar(QuoteChar) {}

void TCsvParser::SetState(StateKind Kind) { State = Kind; }

std::size_t TCsvParser::ScanWithState(std::string_view Line, std::size_t At) {
  switch (State) {
    case StateKind::FieldStart:
      return FieldStartState->Scan(Line, At);
    case StateKind::ScanField:
      return ScanFieldState->Scan(Line, At);
    case StateKind::ScanQuoted:
      return ScanQuotedState->Scan(Line, At);
    case StateKind::EndQuoted:
      return EndQuotedState->Scan(Line, At);
    case StateKind::GotError:
      return GotErrorState->Scan(Line, At);
  }
  return At + 1;  // not reached: every kind has its state
}

std::size_t TCsvParser::TakePlainFields(std::int32_t MaxFields) {
  const char* text = Line.data();
  const std::size_t length = Line.size();
  std::size_t at = 0;
  // A limit of 0 stops after the first byte, wherever it falls: the states
  // take that one.
  if (MaxFields == 0) return 0;
  TSignWindow signs(Line, Separator, QuoteChar);
  while (at < length) {
    const char first = text[at];
    if (first == QuoteChar) {
      const std::size_t close = signs.Next(at + 1, true);
      // A missing closing quotation sign, or one followed by anything but
      // a separator, is the states' to report; a quoted last field too, as
      // it counts only when it is not empty.
      if (close + 1 >= length || text[close + 1] != Separator) return at;
      // An empty value starts at the line's start, as the states leave it.
      if (close > at + 1)
        StoreField(at + 1, close);
      else
        StoreField(0, 0);
      at = close + 2;
    } else if (first == Separator) {
      StoreField(0, 0);
      ++at;
    } else {
      const std::size_t end = signs.Next(at + 1, false);
      StoreField(at, end);
      at = end + 1;
    }
    if (MaxFields >= 0 && FieldCount >= MaxFields) return length;
  }
  return length;
}

void TCsvParser::SplitLine(std::string_view Line, std::vector<std::string_view>& Fields,
                           bool UnquoteAfterBlank, std::int32_t MaxFields) {
  this->UnquoteAfterBlank = UnquoteAfterBlank;
  this->Line = Line;
  FieldCount = 0;
  CsvErrorText.clear();
  CsvErrorPos = 0;
  this->Fields = &Fields;
  State = StateKind::FieldStart;
  FieldBegin = FieldEnd = 0;

  try {
    const std::size_t length = Line.size();
    // A fast lane that reaches the limit hands back the line's end, and
    // the states then find nothing left.
    std::size_t at = TakePlainFields(MaxFields);
    while (at < length) {
      // FieldCount changes only when a field ends, which is where a state
      // hands back.
      at = ScanWithState(Line, at);
      if (MaxFields >= 0 && FieldCount >= MaxFields) {
        Fields.resize(static_cast<std::size_t>(FieldCount));
        return;
      }
    }
    if (State == StateKind::ScanQuoted || State == StateKind::GotError) {
      CsvErrorText = "Quote error";
      CsvErrorPos = static_cast<std::int32_t>(length);
      throw TCsvError("Missing closing quote");
    }
    if (FieldEnd != FieldBegin) EndField();
  } catch (...) {
    // Fields then holds just the fields completed before the failure.
    Fields.resize(static_cast<std::size_t>(FieldCount));
    throw;
  }
  Fields.resize(static_cast<std::size_t>(FieldCount));
}

void TCsvParser::SplitLine(std::string_view Line, std::vector<std::string>& Fields,
                           bool UnquoteAfterBlank, std::int32_t MaxFields) {
  // The caller's list keeps its strings from the previous line, so that a
  // file of lines with the same number of fields reuses their storage.
  auto copy = [&] {
    Fields.resize(ViewScratch.size());
    for (std::size_t i = 0; i < ViewScratch.size(); ++i) Fields[i].assign(ViewScratch[i]);
  };
  try {
    SplitLine(Line, ViewScratch, UnquoteAfterBlank, MaxFields);
  } catch (...) {
    copy();
    throw;
  }
  copy();
}

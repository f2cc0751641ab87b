#include "csv/csv_parser.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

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

// The index of the first Stop in [At, End) of Text, or End. Fields are
// mostly a few bytes long: eight bytes are tested at a time in a register,
// where a library call would cost more than the scan.
inline std::size_t FindByte(const char* Text, std::size_t At, std::size_t End, char Stop) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x80 * kOnes;
  const std::uint64_t pattern = kOnes * static_cast<unsigned char>(Stop);
  while (At + 8 <= End) {
    std::uint64_t word;
    std::memcpy(&word, Text + At, 8);
    const std::uint64_t x = word ^ pattern;
    // The lowest high bit set marks the first zero byte of x exactly (a
    // borrow can mark bytes above it only).
    const std::uint64_t zero = (x - kOnes) & ~x & kHighBits;
    if (zero != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return At + static_cast<std::size_t>(std::countr_zero(zero) / 8);
      break;  // the bytes one by one below
    }
    At += 8;
  }
  while (At < End && Text[At] != Stop) ++At;
  return At;
}

}  // namespace

// Called for every field: inline, so that the states take it in their loop.
inline void TCsvParser::EndField() {
  std::string_view field = Line.substr(FieldBegin, FieldEnd - FieldBegin);
  if (UnquoteAfterBlank && field.size() >= 2 && field[0] == ' ' && field[1] == QuoteChar &&
      field.back() == QuoteChar) {
    // " '" alone: its quotation sign is both the opening and the last one.
    field = field.size() == 2 ? std::string_view() : field.substr(2, field.size() - 3);
  }
  auto Index = static_cast<std::size_t>(FieldCount);
  if (Index < Fields->size())
    (*Fields)[Index] = field;
  else
    Fields->push_back(field);
  ++FieldCount;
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
  while (at < length) {
    const char first = text[at];
    if (first == QuoteChar) {
      const std::size_t close = FindByte(text, at + 1, length, QuoteChar);
      // A missing closing quotation sign, or one followed by anything but
      // a separator, is the states' to report; a quoted last field too, as
      // it counts only when it is not empty.
      if (close + 1 >= length || text[close + 1] != Separator) return at;
      if (close > at + 1) AddChars(at + 1, close);
      at = close + 2;
    } else if (first == Separator) {
      ++at;
    } else {
      const std::size_t end = FindByte(text, at + 1, length, Separator);
      AddChars(at, end);
      at = end + 1;
    }
    EndField();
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

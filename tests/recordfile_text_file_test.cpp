// TQxTextFile reading: line ends in any mixture, the end-of-file marker,
// buffer edges, fixed-length records and read errors.
#include "tests/text_file_fixture.h"

namespace {

using testing_support::FixedModel;
using testing_support::TextModel;

// ---------------------------------------------------------------- text reads

struct TextCase {
  std::string bytes;
  Records expected;
};

// "\r\n" and "\n\r" each count as one line end, while "\r\r" and "\n\n" count as two. So
// "a\n\r\nb" is "\n\r" followed by a lone "\n", giving {"a", "", "b"}. A final line end adds no
// record, and NUL and high bytes are data.
TEST_F(TextFileTest, RecognisesEveryLineEndInAnyMixture) {
  const TextCase cases[] = {
      {"", {}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"\r\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\r\nb\nc\rd\n\re", {"a", "b", "c", "d", "e"}},
      {"a\n\rb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"a\r\n\rb", {"a", "", "b"}},
      {"\n", {""}},
      {"\r", {""}},
      {"\n\r", {""}},
      {"\r\r", {"", ""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {std::string("\tx \0y\r\n", 7), {std::string("\tx \0y", 5)}},
      {"\xff\x80\r\n", {"\xff\x80"}},
  };
  // Each case is read with both the smallest buffer and a large one. The split must not depend on
  // buffer size when every line fits.
  for (std::int64_t buffer : {255, 32768}) {
    for (const auto& c : cases) {
      EXPECT_EQ(Show(Read(c.bytes, 0, buffer)), Show(ReadResult{c.expected, ""}))
          << "file: " << Show(c.bytes) << " buffer: " << buffer;
    }
  }
}

struct MarkerCase {
  std::string bytes;
  Records withMarker;     // a file the user gives
  Records withoutMarker;  // the program's own files: byte 26 is data
};

// Only the final byte 26, and only when the marker is asked for, is dropped. For example, "a\n\r"
// + kEof gives {"a"} with the marker and {"a", kEof} without. With two 26s at the end, only the
// last one is the marker.
TEST_F(TextFileTest, FinalByte26IsAMarkerOnlyWhereAsked) {
  const MarkerCase cases[] = {
      {"", {}, {}},
      {kEof, {}, {kEof}},
      {"a\r\n" + kEof, {"a"}, {"a", kEof}},
      {"a\n" + kEof, {"a"}, {"a", kEof}},
      {"a\r" + kEof, {"a"}, {"a", kEof}},
      {"a\n\r" + kEof, {"a"}, {"a", kEof}},
      {"\r\n" + kEof, {""}, {"", kEof}},
      {"b" + kEof, {"b"}, {"b" + kEof}},
      {"a\r\nb" + kEof, {"a", "b"}, {"a", "b" + kEof}},
      {kEof + kEof, {kEof}, {kEof + kEof}},
      {"a\r\n" + kEof + kEof, {"a", kEof}, {"a", kEof + kEof}},
      // Not the last byte of the file: always data.
      {"a" + kEof + "b\r\n", {"a" + kEof + "b"}, {"a" + kEof + "b"}},
      {"a\r\n" + kEof + "b\r\n", {"a", kEof + "b"}, {"a", kEof + "b"}},
      {"a\n" + kEof + "\n", {"a", kEof}, {"a", kEof}},
      {kEof + "\r\n", {kEof}, {kEof}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Read(c.bytes, 0, 255, true)), Show(ReadResult{c.withMarker, ""}))
        << "file: " << Show(c.bytes) << " with marker";
    EXPECT_EQ(Show(Read(c.bytes, 0, 255, false)), Show(ReadResult{c.withoutMarker, ""}))
        << "file: " << Show(c.bytes) << " without marker";
  }
}

// A line end split by the end of the 255-byte buffer: the first line fills
// indexes 0..251, "ab" 252..253, the line end starts at 254.
TEST_F(TextFileTest, LineEndSplitByBufferEndIsJudgedWhole) {
  // first is 250 'p' plus "\r\n", 252 bytes. With "ab" after it, the next line end's first byte is
  // the buffer's last, and its second byte arrives in the next fill. "\r\r" and "\n\n" must still
  // count as two ends.
  const std::string first = Repeat('p', 250) + "\r\n";
  const TextCase cases[] = {
      {first + "ab\r\nc\r\n", {Repeat('p', 250), "ab", "c"}},
      {first + "ab\n\rc\r\n", {Repeat('p', 250), "ab", "c"}},
      {first + "ab\r\rc", {Repeat('p', 250), "ab", "", "c"}},
      {first + "ab\n\nc", {Repeat('p', 250), "ab", "", "c"}},
      {first + "ab\r\n", {Repeat('p', 250), "ab"}},
      {first + "ab\n\r", {Repeat('p', 250), "ab"}},
      {first + "ab\r\n" + kEof, {Repeat('p', 250), "ab"}},
      {first + "ab\r" + kEof, {Repeat('p', 250), "ab"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Read(c.bytes)), Show(ReadResult{c.expected, ""})) << "file: " << Show(c.bytes);
  }
}

// Each case is put behind 0..300 empty lines, so the long line starts at
// every position of the 255-byte buffer.
struct PlacedCase {
  std::string tail;
  Records expected;  // after the empty lines
  std::string error;
};

// A 253-byte line plus a two-byte end fills 255 exactly. 254 bytes with more behind them do not
// fit. At the end of the file, 255 bytes in all are accepted: 254 plus one end byte, 255 data
// bytes, or 254 plus the marker. 256 bytes, or 255 plus the marker, give kNotText.
TEST_F(TextFileTest, LongLinesAtEveryBufferPosition) {
  const PlacedCase cases[] = {
      // Up to 253 bytes always fit, whatever follows.
      {Repeat('a', 253) + "\r\nz\r\n", {Repeat('a', 253), "z"}, ""},
      {Repeat('a', 253) + "\n\rz\n\r", {Repeat('a', 253), "z"}, ""},
      {Repeat('a', 253) + "\nz\n", {Repeat('a', 253), "z"}, ""},
      {Repeat('a', 253) + "\rz\r", {Repeat('a', 253), "z"}, ""},
      {Repeat('a', 253) + "\r\n", {Repeat('a', 253)}, ""},
      // 254 bytes with more of the file behind them never fit.
      {Repeat('a', 254) + "\r\nz\r\n", {}, kNotText},
      {Repeat('a', 254) + "\nz", {}, kNotText},
      {Repeat('a', 254) + "\r\n", {}, kNotText},
      {Repeat('a', 254) + "\r" + kEof, {}, kNotText},
      // At the very end of the file a little more is allowed.
      {Repeat('a', 254) + "\n", {Repeat('a', 254)}, ""},
      {Repeat('a', 254) + "\r", {Repeat('a', 254)}, ""},
      {Repeat('a', 255), {Repeat('a', 255)}, ""},
      {Repeat('a', 254) + kEof, {Repeat('a', 254)}, ""},
      {Repeat('a', 256), {}, kNotText},
      {Repeat('a', 255) + kEof, {}, kNotText},
  };
  for (const auto& c : cases) {
    // Shifting by 0 to 300 empty lines moves the tail past a whole 255-byte buffer.
    for (std::size_t lines = 0; lines <= 300; ++lines) {
      // The expected result is the same number of empty records followed by the case's records,
      // with the case's error.
      ReadResult expected{Records(lines, ""), c.error};
      expected.records.insert(expected.records.end(), c.expected.begin(), c.expected.end());
      const ReadResult got = Read(Repeat('\n', lines) + c.tail);
      // ASSERT_EQ stops at the first failing shift instead of reporting hundreds.
      ASSERT_EQ(Show(got), Show(expected))
          << "tail: " << Show(c.tail) << " after " << lines << " empty lines";
    }
  }
}

// A line end that ends exactly at the end of a full buffer, with one byte
// of the file left behind it: a final 26 there adds no empty record, and
// the record returned must survive the look at that byte.
TEST_F(TextFileTest, LastByteBehindAFullBuffer) {
  for (const std::string prefix : {"", "p\r\n"}) {
    // Without the prefix the line is 253 'a' plus "\r\n", 255 bytes. The prefix also checks the
    // case with a record "p" in front.
    const std::string line = prefix + Repeat('a', 253) + "\r\n";
    Records lines = prefix.empty() ? Records{} : Records{"p"};
    lines.push_back(Repeat('a', 253));
    Records withData = lines;
    withData.push_back(kEof);
    Records withX = lines;
    withX.push_back("x");
    // The same bytes give no extra record with the marker, a kEof record without it, and a record
    // "x" when the last byte is ordinary data.
    EXPECT_EQ(Show(Read(line + kEof, 0, 255, true)), Show(ReadResult{lines, ""})) << prefix;
    EXPECT_EQ(Show(Read(line + kEof, 0, 255, false)), Show(ReadResult{withData, ""})) << prefix;
    EXPECT_EQ(Show(Read(line + "x")), Show(ReadResult{withX, ""})) << prefix;
  }
}

TEST_F(TextFileTest, BinaryDataWithoutLineEndsIsNotText) {
  std::string bytes;
  // The bytes run from 14 to 213, so no '\r' (13) or '\n' (10) appears. The last byte is 213, so
  // no final marker is seen. 1000 bytes with no line end fail in 255 bytes but fit as one record
  // in 32768.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(14 + i % 200);
  EXPECT_EQ(Show(Read(bytes)), Show(ReadResult{{}, kNotText}));
  EXPECT_EQ(Show(Read(bytes, 0, 32768)), Show(ReadResult{{bytes}, ""}));
}

TEST_F(TextFileTest, RandomFilesSplitLikeTheReference) {
  std::mt19937 rng(20240611);
  // The share is the chance that a byte is a letter. Low shares pack line ends and 26s closely,
  // and high ones make long lines.
  const double dataShares[] = {0.3, 0.8, 0.97, 0.995};
  const char others[] = {'\r', '\n', 26};
  for (int round = 0; round < 3000; ++round) {
    const double share = dataShares[round % 4];
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 1500)(rng);
    std::bernoulli_distribution isData(share);
    std::string bytes;
    std::size_t lineLength = 0;
    while (bytes.size() < size) {
      char c = isData(rng) ? static_cast<char>('a' + rng() % 3) : others[rng() % 3];
      // Lines stay within the 253 bytes that always fit.
      if (lineLength == 253) c = '\n';
      lineLength = (c == '\r' || c == '\n') ? 0 : lineLength + 1;
      bytes += c;
    }
    // A third of the files get a final 26, and only when the open line is shorter than 253.
    if (rng() % 3 == 0 && lineLength < 253) bytes += static_cast<char>(26);
    // The buffer is 255, 275 or 295 bytes, and TextModel is given the same buffer and marker
    // choice as the reader.
    const std::int64_t buffer = 255 + static_cast<std::int64_t>(rng() % 3) * 20;
    const bool marker = rng() % 2 == 0;
    ASSERT_EQ(Show(Read(bytes, 0, buffer, marker)),
              Show(TextModel(bytes, static_cast<std::size_t>(buffer), marker)))
        << "round " << round << " buffer " << buffer << " marker " << marker
        << " file: " << Show(bytes);
  }
}

// The file changes between the size taken at open and the reads.
TEST_F(TextFileTest, FileChangedWhileRead) {
  {
    // Grown: the last buffer reaches beyond the size taken at open.
    testing_support::WriteFile(path_, Repeat('a', 100) + "\r\n" + Repeat('b', 157));
    TQxTextFile file;
    file.Prepare(path_, 0, 255);
    file.OpenRead();
    std::ofstream(path_, std::ios::binary | std::ios::app) << Repeat('c', 50);
    EXPECT_EQ(file.ReadRecordView(), Repeat('a', 100));
    EXPECT_EQ(MessageOf<TQxIOError>([&] { file.ReadRecordView(); }), kLineTooLarge);
  }
  {
    // Shrunk: the refill delivers nothing.
    testing_support::WriteFile(path_, Repeat('a', 100) + "\r\n" + Repeat('b', 200));
    // The file has 302 bytes at open. After the rewrite, the first record still reads, and the
    // next refill finds nothing, giving kReadPastEnd named with the path.
    TQxTextFile file;
    file.Prepare(path_, 0, 255);
    file.OpenRead();
    testing_support::WriteFile(path_, Repeat('a', 100) + "\r\n");
    EXPECT_EQ(file.ReadRecordView(), Repeat('a', 100));
    EXPECT_EQ(MessageOf<TQxIOError>([&] { file.ReadRecordView(); }), Named(kReadPastEnd, path_));
    file.Close();
  }
}

// -------------------------------------------------------- fixed-length reads

struct FixedCase {
  std::string bytes;
  std::int64_t length;
  bool applyEofMarker;
  Records expected;
  std::string error;
};

// r3 is 10 bytes that include "\r", "\n" and 26, and all of them are data inside a fixed-length
// record. ending26 is 9 letters plus 26. With the marker on, that 26 is the file's last byte, so
// it is dropped and the record falls one byte short.
TEST_F(TextFileTest, FixedLengthRecordsWhereverTheBufferStarts) {
  // Line ends and a 26 inside a record are data.
  const std::string r1 = "0123456789", r2 = "abcdefghij", r3 = "A\r\nB\n\r" + kEof + "C\rD";
  const std::string ending26 = "ABCDEFGHI" + kEof;
  const FixedCase cases[] = {
      {r1 + r2 + r3, 10, true, {r1, r2, r3}, ""},
      {r1 + r2 + r3 + kEof, 10, true, {r1, r2, r3}, ""},
      {r1 + r2 + r3 + "x", 10, true, {r1, r2, r3}, kInvalidLength},
      {r1 + r2 + r3 + kEof, 10, false, {r1, r2, r3}, kInvalidLength},
      // The third record would end with the marker.
      {r1 + r2 + ending26, 10, true, {r1, r2}, kInvalidLength},
      {r1 + r2 + ending26, 10, false, {r1, r2, ending26}, ""},
      {r1 + r2 + ending26 + kEof, 10, true, {r1, r2, ending26}, ""},
      {r1 + r2 + "abc", 10, true, {r1, r2}, kInvalidLength},
      {"", 10, true, {}, ""},
      {kEof, 10, true, {}, ""},
      {kEof, 10, false, {}, kInvalidLength},
      {kEof, 1, false, {kEof}, ""},
      {"ab" + kEof, 1, true, {"a", "b"}, ""},
      {"ab" + kEof, 1, false, {"a", "b", kEof}, ""},
  };
  for (const auto& c : cases) {
    // Whole records in front move the case to every place in the buffer.
    for (std::size_t ahead = 0; ahead <= 60; ++ahead) {
      std::string bytes;
      ReadResult expected;
      for (std::size_t i = 0; i < ahead; ++i) {
        // Filler letters cycle from 'k' so that records next to each other differ. Each filler is
        // exactly one record long.
        std::string filler(static_cast<std::size_t>(c.length), static_cast<char>('k' + i % 10));
        bytes += filler;
        expected.records.push_back(filler);
      }
      bytes += c.bytes;
      expected.records.insert(expected.records.end(), c.expected.begin(), c.expected.end());
      expected.error = c.error;
      // Every placement is read with both buffer sizes, and ASSERT_EQ stops at the first mismatch.
      for (std::int64_t buffer : {255, 32768}) {
        ASSERT_EQ(Show(Read(bytes, c.length, buffer, c.applyEofMarker)), Show(expected))
            << "case: " << Show(c.bytes) << " length " << c.length << " marker " << c.applyEofMarker
            << " behind " << ahead << " records, buffer " << buffer;
      }
    }
  }
}

// Records that end exactly where a buffer ends (85 * 3 = 255) leave a final
// marker alone for the next fill; it still adds no record.
TEST_F(TextFileTest, FixedLengthMarkerAloneBehindAFullBuffer) {
  const std::string records = Repeat('a', 85) + Repeat('b', 85) + Repeat('c', 85);
  const Records expected = {Repeat('a', 85), Repeat('b', 85), Repeat('c', 85)};
  // Three 85-byte records fill 255 bytes, so the 26 is alone in the next fill. With the marker it
  // is dropped. Without the marker it is a 1-byte partial record and gives kInvalidLength.
  EXPECT_EQ(Show(Read(records + kEof, 85, 255, true)), Show(ReadResult{expected, ""}));
  EXPECT_EQ(Show(Read(records + kEof, 85, 255, false)), Show(ReadResult{expected, kInvalidLength}));
  Records withD = expected;
  withD.push_back(Repeat('d', 85));
  EXPECT_EQ(Show(Read(records + Repeat('d', 85), 85, 255, true)), Show(ReadResult{withD, ""}));
  EXPECT_EQ(Show(Read(records + "x", 85, 255, true)), Show(ReadResult{expected, kInvalidLength}));
}

TEST_F(TextFileTest, RandomFixedLengthFilesSplitLikeTheReference) {
  std::mt19937 rng(7081);
  const char alphabet[] = {'a', 'b', '\r', '\n', 26};
  for (int round = 0; round < 2000; ++round) {
    const std::int64_t buffer = 255 + static_cast<std::int64_t>(rng() % 3) * 20;
    // The record length is 1 to 254. count keeps files near 1500 bytes, and half the files get 0
    // to n extra bytes, which may complete one more record.
    const std::size_t n = 1 + rng() % 254;
    const std::size_t count = rng() % (1 + 1500 / n);
    std::string bytes;
    const std::size_t size = count * n + (rng() % 2 == 0 ? 0 : rng() % (n + 1));
    while (bytes.size() < size) bytes += alphabet[rng() % 5];
    // Half of the non-empty files end in 26, so the marker and the partial-record rules meet.
    if (!bytes.empty() && rng() % 2 == 0) bytes.back() = 26;
    const bool marker = rng() % 2 == 0;
    ASSERT_EQ(Show(Read(bytes, static_cast<std::int64_t>(n), buffer, marker)),
              Show(FixedModel(bytes, n, static_cast<std::size_t>(buffer), marker)))
        << "round " << round << " length " << n << " buffer " << buffer << " marker " << marker
        << " file: " << Show(bytes);
  }
}

// The largest record is one byte below the buffer. 32767 fits in 32768, but 32768 in 32768 does
// not, and neither does 255 in 255.
TEST_F(TextFileTest, FixedRecordLengthLimitIsBufferSizeLessOne) {
  const std::string big = Repeat('x', 32767) + Repeat('y', 32767);
  EXPECT_EQ(Show(Read(big, 32767, 32768)),
            Show(ReadResult{{Repeat('x', 32767), Repeat('y', 32767)}, ""}));
  EXPECT_EQ(Show(Read(big, 32768, 32768)), Show(ReadResult{{}, kRecordTooLarge}));
  EXPECT_EQ(Show(Read(big, 255, 255)), Show(ReadResult{{}, kRecordTooLarge}));
}

// Read errors whose own text says nothing of the file name it on a second
// line (the console shows both).
TEST_F(TextFileTest, ReadErrorsNameTheFile) {
  // readFirst records are read first, so the failing read is the one checked. Named joins the
  // message with the file's path as the expected text.
  const struct {
    const char* name;
    std::string bytes;
    std::int64_t recordLength;
    int readFirst;  // records read before the failing read
    std::string message;
  } cases[] = {
      {"line longer than the buffer", Repeat('a', 300) + "\r\n", 0, 0, kNotText},
      {"record longer than the buffer", Repeat('a', 600), 300, 0, kRecordTooLarge},
      {"read at the end", "a\r\n", 0, 1, kReadPastEnd},
      {"fixed-length read at the end", "abc", 3, 1, kReadPastEnd},
  };
  for (const auto& c : cases) {
    testing_support::WriteFile(path_, c.bytes);
    TQxTextFile file;
    file.Prepare(path_, c.recordLength, 255);
    file.OpenRead();
    for (int i = 0; i < c.readFirst; ++i) file.ReadRecordView();
    EXPECT_EQ(MessageOf<TQxIOError>([&] { file.ReadRecordView(); }), Named(c.message, path_))
        << c.name;
  }
}

// ------------------------------------------------------ Prepare and OpenRead

TEST_F(TextFileTest, PrepareClampsTheBufferSize) {
  // Sizes below 255 are raised to 255, and sizes above 1048576 are lowered to it, including both
  // int64 extremes.
  const struct {
    std::int64_t given, used;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), 255},
      {0, 255},
      {100, 255},
      {254, 255},
      {255, 255},
      {32768, 32768},
      {1048576, 1048576},
      {1048577, 1048576},
      {std::numeric_limits<std::int64_t>::max(), 1048576},
  };
  for (const auto& c : cases) {
    TQxTextFile file;
    file.Prepare(path_, 0, c.given);
    EXPECT_EQ(file.GetBufferSize(), c.used) << "given " << c.given;
  }
}

TEST_F(TextFileTest, NegativeRecordLengthAbortsBeforeOpening) {
  TQxTextFile file;
  // Prepare throws TQxAbort for a negative length. Nothing is opened, and no file is created at
  // the path.
  EXPECT_EQ(MessageOf<TQxAbort>([&] { file.Prepare(path_, -1, 32768); }), "Invalid Record Lenght");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(testing_support::Exists(path_));
}

// A second OpenRead starts again from the first record, both in mid-file and after the end. It
// resets EndOfFile and the bytes consumed, in both text (length 0) and fixed-length (length 3)
// modes.
TEST_F(TextFileTest, SecondOpenReadStartsAgain) {
  for (std::int64_t length : {0, 3}) {
    testing_support::WriteFile(path_, length == 0 ? "abc\r\ndef\r\nghi" : "abcdefghi");
    TQxTextFile file;
    file.Prepare(path_, length, 255);
    file.OpenRead();
    EXPECT_EQ(file.ReadRecordView(), "abc");
    file.OpenRead();
    EXPECT_FALSE(file.EndOfFile());
    EXPECT_EQ(file.GetBytesConsumed(), 0);
    EXPECT_EQ(file.ReadRecordView(), "abc");
    EXPECT_EQ(file.ReadRecordView(), "def");
    EXPECT_EQ(file.ReadRecordView(), "ghi");
    EXPECT_TRUE(file.EndOfFile());
    file.OpenRead();
    EXPECT_FALSE(file.EndOfFile()) << "length " << length;
    EXPECT_EQ(file.ReadRecordView(), "abc") << "length " << length;
    file.Close();
    EXPECT_FALSE(file.IsOpen());
  }
}

}  // namespace

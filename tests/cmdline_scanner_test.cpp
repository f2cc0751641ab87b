// The argument scanner, the character-code and path routines and the small
// string utilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/cmd_parser.h"
#include "cmdline/str_utils.h"
#include "platform/platform.h"
#include "tests/fatal_capture.h"
#include "tests/test_support.h"

namespace {

// Records every dispatched argument as "O:<name>=<value>" or "A:<text>".
class RecordingParser : public TQxCmdParser {
 public:
  // Each option arrives with the name SplitOption gives it and an empty value when none was
  // written, so " /Q" is recorded as "O:Q=".
  void HandleOption(const std::string& Name, const std::string& Value) override {
    Seen.push_back("O:" + Name + "=" + Value);
  }
  void HandleArgument(const std::string& Text) override { Seen.push_back("A:" + Text); }
  std::vector<std::string> Seen;
};

// Makes control bytes visible in failure messages: a TAB becomes <TAB> and any other byte below 32
// becomes its decimal code in angle brackets, so "\r\n" shows as <13><10>; all other bytes are
// copied unchanged.
std::string Show(const std::string& s) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 128 up above 32, so high bytes are copied and not
  // taken for control codes.
  for (unsigned char c : s) {
    if (c == '\t') {
      out += "<TAB>";
    } else if (c < 32) {
      out += '<';
      out += std::to_string(c);
      out += '>';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(CmdParserScan, SplitsArgumentsAtTabsWithTheQuoteRule) {
  struct Case {
    std::string line;
    std::vector<std::string> seen;
  };
  // Each case pairs a whole command line with the full sequence it must dispatch; blanks, TABs and
  // line ends alone dispatch nothing, and an argument of only blanks between two TABs is skipped.
  const Case cases[] = {
      {"", {}},
      {" \t \r\n", {}},
      {"a\t\tb", {"A:a", "A:b"}},
      {"a\t \tb", {"A:a", "A:b"}},
      {" /Q\tx", {"O:Q=", "A:x"}},
      // trailing blanks of an argument stay, except at the very end
      {"a \tb ", {"A:a ", "A:b"}},
      // a quoted argument holds TABs; the byte after the closing quote is
      // the separator
      {"/T=\"c:\\my\tdir\"\tx", {"O:T=\"c:\\my\tdir\"", "A:x"}},
      {"\"a\tb\"", {"A:\"a\tb\""}},
      {"\"a\tb\"c\td", {"A:\"a\tb\"", "A:d"}},  // c is the separator
      // no closing quote: the first TAB still separates
      {"\"a\tb", {"A:\"a", "A:b"}},
      {"a\t\"b\tc\"", {"A:a", "A:\"b\tc\""}},
      // spaces inside an argument are kept
      {"/D=my dup.txt\tin file", {"O:D=my dup.txt", "A:in file"}},
      {"-\t/\tx", {"A:-", "A:/", "A:x"}},
  };
  for (const Case& c : cases) {
    RecordingParser parser;
    parser.Parse(c.line);
    EXPECT_EQ(parser.Seen, c.seen) << "line: " << Show(c.line);
  }
}

TEST(CmdParserScan, NextArgumentLeavesTheRestUntrimmedForTheNextCall) {
  TQxCmdParser parser;
  // The expectations below show that the first call drops the leading blanks and trims the whole
  // end, " \t" included, while the blank before b stays in the rest until the next call removes
  // it.
  std::string remaining = "  a\t b \t";
  EXPECT_EQ(parser.NextArgument(remaining), "a");
  EXPECT_EQ(remaining, " b");  // the end was trimmed with the first call
  EXPECT_EQ(parser.NextArgument(remaining), "b");
  EXPECT_EQ(remaining, "");
  EXPECT_EQ(parser.NextArgument(remaining), "");
}

// A parser that handles one kind of argument only: the base class takes
// the other kind, drops it, and neither stops the parse nor hands it on.
class OptionsOnly : public TQxCmdParser {
 public:
  void HandleOption(const std::string& Name, const std::string& Value) override {
    Seen.push_back(Name + "=" + Value);
  }
  std::vector<std::string> Seen;
};
class ArgumentsOnly : public TQxCmdParser {
 public:
  void HandleArgument(const std::string& Text) override { Seen.push_back(Text); }
  std::vector<std::string> Seen;
};

TEST(CmdParserScan, BaseHandlersDropTheKindNotHandled) {
  const std::string line = "/Q\tx\t/S=1,2\t-\tin file";
  OptionsOnly options;
  options.Parse(line);
  // x, "-" and "in file" never reach HandleOption, yet /S=1,2 after them is still dispatched.
  EXPECT_EQ(options.Seen, (std::vector<std::string>{"Q=", "S=1,2"}));
  ArgumentsOnly arguments;
  arguments.Parse(line);
  // Here both options are dropped; a lone "-" is a plain argument, as in the SplitOption table.
  EXPECT_EQ(arguments.Seen, (std::vector<std::string>{"x", "-", "in file"}));
}

TEST(CmdParserSplitOption, Table) {
  struct Case {
    std::string argument;
    bool isOption;
    std::string name;
    std::string valueOrText;
  };
  // With an '=' the name is everything between the leading / or - and the first '=', upper-cased,
  // and the value is the rest, so "/x=a=b" gives X and a=b; without one the name is the first
  // character alone and the rest is the value, so "/Quiet" gives Q and uiet. A lone / or - is
  // plain text, and so is a slash further into the text.
  const Case cases[] = {
      {"/s=1,3", true, "S", "1,3"},
      {"-SV=2,1,0-", true, "SV", "2,1,0-"},
      {"/Q", true, "Q", ""},
      {"/h5", true, "H", "5"},
      {"/=5", true, "", "5"},
      {"/B", true, "B", ""},
      {"/b", true, "B", ""},
      {"-B", true, "B", ""},
      {"/Bxyz", true, "B", "xyz"},
      {"/Dsorted.dup", true, "D", "sorted.dup"},
      {"/D=Sorted.Dup", true, "D", "Sorted.Dup"},
      {"/Quiet", true, "Q", "uiet"},
      {"/cv=1,2,3", true, "CV", "1,2,3"},
      {"/x=a=b", true, "X", "a=b"},
      {"/\xe4=1", true, "\xe4", "1"},  // only a..z are upper-cased
      {"-", false, "", "-"},
      {"/", false, "", "/"},
      {"data.txt", false, "", "data.txt"},
      {"a/b", false, "", "a/b"},
  };
  TQxCmdParser parser;
  for (const Case& c : cases) {
    TQxCmdParser::SplitResult r = parser.SplitOption(c.argument);
    EXPECT_EQ(r.IsOption, c.isOption) << c.argument;
    if (c.isOption) {
      EXPECT_EQ(r.Name, c.name) << c.argument;
      EXPECT_EQ(r.Value, c.valueOrText) << c.argument;
    } else {
      EXPECT_EQ(r.Text, c.valueOrText) << c.argument;
    }
  }
}

TEST(CmdParserSplitOption, LongValueArrivesWhole) {
  // A 300-byte value, in both the "/D=" and the joined "/D" form, must come back without being cut
  // short.
  const std::string value(300, 'p');
  TQxCmdParser parser;
  TQxCmdParser::SplitResult r = parser.SplitOption("/D=" + value);
  EXPECT_EQ(r.Value, value);
  r = parser.SplitOption("/D" + value);
  EXPECT_EQ(r.Value, value);
}

TEST(ParseCharCode, AcceptedCodes) {
  struct Case {
    std::string text;
    int code;
  };
  // Three forms are accepted: $ with hex digits, # with decimal digits, or one byte standing for
  // itself. "$" alone gives 0, like HexToInt of an empty string below, and "\xff" gives 255
  // because the byte is taken unsigned.
  const Case cases[] = {
      {"$3B", 59},   {"$22", 34}, {"$00", 0},  {"$", 0},   {"$ff", 255}, {"$F", 15}, {"#9", 9},
      {"#255", 255}, {"#0", 0},   {"#009", 9}, {"x", 'x'}, {";", ';'},   {",", ','}, {"\xff", 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCharCode("V", c.text), c.code) << c.text;
  }
}

TEST(ParseCharCode, RejectedCodes) {
  const std::string decimal = " (not a valid decimal character code)";
  const std::string hex = " (not a valid hexadecimal character code)";
  const std::string plain = " (not a valid character)";
  struct Case {
    std::string option;
    std::string text;
    std::string message;
  };
  // A decimal code may have at most three digits and must stay below 256, so "#0009" fails
  // although it means 9; a hex code must stay below 256; a plain code must be exactly one byte, so
  // both "ab" and "" fail. Each kind has its own message naming the option.
  const Case cases[] = {
      {"X", "#", "Invalid parameter /X" + decimal},
      {"V", "#256", "Invalid parameter /V" + decimal},
      {"V", "#1234", "Invalid parameter /V" + decimal},
      {"V", "#0009", "Invalid parameter /V" + decimal},  // too long, though 9
      {"V", "#-1", "Invalid parameter /V" + decimal},
      {"V", "#9a", "Invalid parameter /V" + decimal},
      {"V", "#9 ", "Invalid parameter /V" + decimal},
      {"V", "$1G", "Invalid parameter /V" + hex},
      {"X", "$100", "Invalid parameter /X" + hex},
      {"V", "$-1", "Invalid parameter /V" + hex},
      {"V", "ab", "Invalid parameter /V" + plain},
      {"X", "", "Invalid parameter /X" + plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.text);
    // A rejected code ends through the fatal-error path, not a return value; EXPECT_FATAL catches
    // it and compares the whole message.
    EXPECT_FATAL(ParseCharCode(c.option, c.text), c.message);
  }
}

TEST(PathRoutines, TrailingSeparator) {
  const std::string s(1, platform::PathSeparator());
  EXPECT_EQ(AddTrailingBackslash(""), "");
  EXPECT_EQ(AddTrailingBackslash("tmp"), "tmp" + s);
  EXPECT_EQ(AddTrailingBackslash("tmp" + s), "tmp" + s);
  // A lone separator already ends in one, so nothing is added.
  EXPECT_EQ(AddTrailingBackslash(s), s);
  EXPECT_EQ(RemoveTrailingBackslash(""), "");
  EXPECT_EQ(RemoveTrailingBackslash("tmp"), "tmp");
  EXPECT_EQ(RemoveTrailingBackslash("tmp" + s), "tmp");
  EXPECT_EQ(RemoveTrailingBackslash("tmp" + s + s), "tmp" + s);
}

TEST(StrUtils, SplitLastWord) {
  struct Case {
    std::string text;
    std::string rest;
    std::string last;
  };
  // The text is cut at the last delimiter outside quotes; the rest loses its surrounding blanks
  // and TABs, the quotes around the last word are removed, and blanks at the ends of the whole
  // text go, but a blank the last word starts with stays. A closing quote with no opening one is
  // dropped.
  const Case cases[] = {
      {"a\tb\tc", "a\tb", "c"},     {"a\t\"b c\"", "a", "b c"},
      {"abc", "", "abc"},           {"", "", ""},
      {" \t a\tb \t ", "a", "b"},   {"a \t \tb", "a", "b"},
      {"a\t\"b\tc\"", "a", "b\tc"},  // a quoted last word may hold the delimiter
      {"\"b c\"", "", "b c"},       {"abc\"", "", "abc"},  // closing quote without an opening one
      {"a\t\"\"", "a", ""},         {"a\t b", "a", " b"},  // the last word itself is not trimmed
  };
  for (const Case& c : cases) {
    std::string rest = "junk";
    std::string last = "junk";
    SplitLastWord(c.text, "\t", rest, last);
    EXPECT_EQ(rest, c.rest) << Show(c.text);
    EXPECT_EQ(last, c.last) << Show(c.text);
  }
}

TEST(StrUtils, ReversePos) {
  // The position is 1-based and 0 means not found: the last TAB in "a\tb\tc" is the fourth byte.
  // The pattern is the first argument.
  EXPECT_EQ(ReversePos("\t", "a\tb\tc"), 4u);
  EXPECT_EQ(ReversePos("ab", "abxab"), 4u);
  EXPECT_EQ(ReversePos("a", "a"), 1u);
  EXPECT_EQ(ReversePos("x", "abc"), 0u);
  EXPECT_EQ(ReversePos("abcd", "abc"), 0u);
  EXPECT_EQ(ReversePos("a", ""), 0u);
  EXPECT_EQ(ReversePos("", "abc"), 0u);
}

TEST(StrUtils, HexToInt) {
  EXPECT_EQ(HexToInt(""), 0);
  EXPECT_EQ(HexToInt("3B"), 59);
  EXPECT_EQ(HexToInt("3b"), 59);
  EXPECT_EQ(HexToInt("fF"), 255);
  // INT64_MAX is the largest accepted value; one more hex digit overflows and gives nullopt, as do
  // a blank, a sign or a non-hex digit, while empty text gives 0.
  EXPECT_EQ(HexToInt("7fffffffffffffff"), INT64_MAX);
  EXPECT_EQ(HexToInt("10000000000000000"), std::nullopt);
  EXPECT_EQ(HexToInt("1G"), std::nullopt);
  EXPECT_EQ(HexToInt(" 1"), std::nullopt);
  EXPECT_EQ(HexToInt("-1"), std::nullopt);
}

TEST(StrUtils, StrToInt32) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> value;
  };
  // Leading blanks, one sign and any number of leading zeros are accepted; a TAB in front,
  // anything after the digits, a blank between sign and digits, and values outside the int32 range
  // are rejected.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"  7", 7},
      {" -7", -7},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"00000000000000000000001", 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"7 ", std::nullopt},
      {"- 7", std::nullopt},
      {"1.5", std::nullopt},
      {"$10", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {"\t7", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToInt32(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(StrUtils, TrimControlAndUpperAscii) {
  // The length 10 keeps the leading NUL in the string; every byte up to 32 at either end is
  // removed, NUL included, while the inner blank stays.
  EXPECT_EQ(TrimControl(std::string("\0 \t\x1f"
                                    "a b\x20\r\n",
                                    10)),
            "a b");
  EXPECT_EQ(TrimControl("\x80 x \xff"), "\x80 x \xff");  // high bytes are data
  EXPECT_EQ(TrimControl(" \t "), "");
  EXPECT_EQ(UpperAscii("abz-AZ_\xe4\xff"), "ABZ-AZ_\xe4\xff");
}

}  // namespace

// The README and the manual page describe the program as it is: the option
// letters, the bounds and defaults, the line limit, the exit codes and the
// copyright line are taken from the built program (its help screen, its
// console lines and what it does) and looked up in both documents. Only
// the places are parsed (the README's table rows, the manual page's .TP
// entries), never the wording around the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::SplitLines;
using testing_support::TempDir;
using testing_support::WithCommas;
using testing_support::WriteFile;

using Names = std::set<std::string>;
using Numbers = std::set<long long>;

std::string Document(const std::string& Name) {
  const std::string path = std::string(QUARN_SOURCE_DIR) + "/" + Name;
  const std::string text = ReadFile(path);
  EXPECT_FALSE(text.empty()) << "cannot read " << path;
  return text;
}

RunResult RunQuarn(const std::vector<std::string>& Arguments,
                   const std::vector<std::pair<std::string, std::string>>& Files = {}) {
  TempDir work;
  for (const auto& [name, bytes] : Files) WriteFile(work.File(name), bytes);
  return testing_support::RunQuarnIn(work.Path().string(), Arguments);
}

// Option names (upper case, without the slash) in Text: a slash that does
// not follow a letter or digit ("CR/LF" is no option), then capitals that
// end at "=", a blank, a bracket, a comma or a backquote.
Names OptionNames(const std::string& Text) {
  static const std::regex option(R"((^|[^A-Za-z0-9])/([A-Z]+)(?=[=\s)`,\\]|$))");
  Names names;
  for (std::sregex_iterator it(Text.begin(), Text.end(), option), end; it != end; ++it)
    names.insert((*it)[2].str());
  return names;
}

// Every whole number in Text, thousands separators dropped ("32,766").
Numbers NumbersIn(const std::string& Text) {
  static const std::regex number(R"(\d+(,\d{3})*)");
  Numbers numbers;
  for (std::sregex_iterator it(Text.begin(), Text.end(), number), end; it != end; ++it) {
    std::string digits = it->str();
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    numbers.insert(std::stoll(digits));
  }
  return numbers;
}

// The README's table rows of keys and options: the first cell, which names
// the option, and the second, which says what it does.
struct ReadmeRow {
  std::string option;
  std::string meaning;
};
std::vector<ReadmeRow> ReadmeOptionRows(const std::string& Readme) {
  std::vector<ReadmeRow> rows;
  for (const std::string& line : SplitLines(Readme)) {
    if (line.rfind("| `/", 0) != 0) continue;
    const std::size_t second = line.find('|', 1);
    const std::size_t third = line.find('|', second + 1);
    rows.push_back({line.substr(1, second - 1), line.substr(second + 1, third - second - 1)});
  }
  return rows;
}

// The README row whose option cell starts with Option ("`/W=").
std::string ReadmeMeaning(const std::string& Readme, const std::string& Option) {
  for (const ReadmeRow& row : ReadmeOptionRows(Readme))
    if (row.option.find("`" + Option) == 1) return row.meaning;
  ADD_FAILURE() << "README: no table row for " << Option;
  return "";
}

// The manual page's tagged paragraphs: the tag line after each .TP, and the
// text up to the next paragraph or section.
struct ManEntry {
  std::string tag;
  std::string text;
};
std::vector<ManEntry> ManEntries(const std::string& Page) {
  const std::vector<std::string> lines = SplitLines(Page);
  std::vector<ManEntry> entries;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    ManEntry entry{lines[i + 1], ""};
    for (std::size_t j = i + 2; j < lines.size(); ++j) {
      const std::string& line = lines[j];
      if (line == ".TP" || line == ".PP" || line.rfind(".SH", 0) == 0) break;
      entry.text += line + "\n";
    }
    entries.push_back(entry);
  }
  return entries;
}

// The manual page's entries of options and keys: those whose tag is set in
// bold and starts with a slash.
std::vector<ManEntry> ManOptionEntries(const std::string& Page) {
  static const std::regex optionTag(R"(^\.B[IR]? +/)");
  std::vector<ManEntry> entries;
  for (const ManEntry& entry : ManEntries(Page))
    if (std::regex_search(entry.tag, optionTag)) entries.push_back(entry);
  return entries;
}

std::string ManOptionText(const std::string& Page, const std::string& Option) {
  for (const ManEntry& entry : ManOptionEntries(Page))
    if (entry.tag.find(" " + Option) != std::string::npos) return entry.text;
  ADD_FAILURE() << "manual page: no entry for " << Option;
  return "";
}

// The help screen without the banner (the pause ends at the end of input).
std::string HelpScreen() {
  const RunResult r = RunQuarn({"/?"});
  EXPECT_EQ(0, r.exitCode);
  return r.out;
}

// The budget of one run as the memory line shows it, in bytes.
long long MemoryBudget(const std::vector<std::string>& Options) {
  std::vector<std::string> arguments = Options;
  arguments.insert(arguments.end(), {"in.txt", "out.txt"});
  const RunResult r = RunQuarn(arguments, {{"in.txt", "b\na\n"}});
  EXPECT_EQ(0, r.exitCode) << r.out;
  for (const std::string& line : SplitLines(r.out)) {
    if (line.rfind("Maximum memory used: ", 0) != 0) continue;
    std::string digits;
    for (char c : line)
      if (c >= '0' && c <= '9') digits += c;
    return std::stoll(digits);
  }
  ADD_FAILURE() << "no memory line in:\n" << r.out;
  return -1;
}

TEST(Docs, OptionLettersAreThoseOfTheHelpScreen) {
  Names help = OptionNames(HelpScreen());
  // "/E" on the help screen is the example request, not an option.
  ASSERT_EQ(1u, help.erase("E"));
  ASSERT_TRUE(help.count("NV") && help.count("V") && help.count("X")) << "help screen misread";

  Names readme;
  for (const ReadmeRow& row : ReadmeOptionRows(Document("README.md")))
    for (const std::string& name : OptionNames(row.option)) readme.insert(name);
  EXPECT_EQ(help, readme) << "README tables of keys and options";

  Names page;
  for (const ManEntry& entry : ManOptionEntries(Document("doc/quarn.1")))
    for (const std::string& name : OptionNames(entry.tag)) page.insert(name);
  EXPECT_EQ(help, page) << "manual page entries of keys and options";
}

TEST(Docs, MergeWaysBoundsAndDefaultAreThoseOfTheHelpScreen) {
  const std::string help = HelpScreen();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(help, m, std::regex(R"(\n/W=n .*\((\d+)<=n<=(\d+), default: n=(\d+)\))")))
      << help;
  const Numbers bounds = {std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])};

  // Each document names both bounds and the default, and no other number.
  EXPECT_EQ(bounds, NumbersIn(ReadmeMeaning(Document("README.md"), "/W=")));
  EXPECT_EQ(bounds, NumbersIn(ManOptionText(Document("doc/quarn.1"), "/W=")));

  // And the program holds to them.
  for (long long ways : {*bounds.begin() - 1, *bounds.rbegin() + 1}) {
    const RunResult r =
        RunQuarn({"/W=" + std::to_string(ways), "in.txt", "out.txt"}, {{"in.txt", "a\n"}});
    EXPECT_EQ(1, r.exitCode) << "/W=" << ways;
  }
}

TEST(Docs, MemoryDefaultAndMinimumAreWhatTheProgramUses) {
  const std::string help = HelpScreen();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(help, m, std::regex(R"(\n/M=n .*default: ([\d,]+) KB)"))) << help;
  const std::string defaultOption = "/M=" + std::to_string(*NumbersIn(m[1]).begin());
  const long long defaultBudget = MemoryBudget({});
  EXPECT_EQ(defaultBudget, MemoryBudget({defaultOption}));
  const long long leastBudget = MemoryBudget({"/M=1"});

  const std::string readme = ReadmeMeaning(Document("README.md"), "/M=");
  const std::string page = ManOptionText(Document("doc/quarn.1"), "/M=");
  for (const std::string& text : {readme, page}) {
    EXPECT_NE(std::string::npos, text.find(defaultOption)) << text;
    EXPECT_NE(std::string::npos, text.find(WithCommas(defaultBudget))) << text;
    EXPECT_NE(std::string::npos, text.find(WithCommas(leastBudget))) << text;
  }
}

TEST(Docs, ExitCodesAndLineLimitAreWhatTheProgramGives) {
  // The longest text line the program takes, and one byte more.
  const std::string longest(32766, 'x');
  const RunResult fits = RunQuarn({"/Q", "in.txt", "out.txt"}, {{"in.txt", longest + "\n"}});
  const RunResult badOption = RunQuarn({"/W=9", "in.txt", "out.txt"}, {{"in.txt", "a\n"}});
  const RunResult tooLong = RunQuarn({"/Q", "in.txt", "out.txt"}, {{"in.txt", longest + "x\n"}});
  EXPECT_EQ(0, fits.exitCode) << fits.out;
  EXPECT_NE(0, tooLong.exitCode) << tooLong.out;
  const Numbers codes = {fits.exitCode, badOption.exitCode, tooLong.exitCode};
  ASSERT_EQ(3u, codes.size()) << "success, a user error and an I/O error end alike";

  const std::string readme = Document("README.md");
  const std::string page = Document("doc/quarn.1");
  Numbers readmeCodes;
  static const std::regex exitCode(R"([Ee]xit code (\d+))");
  for (std::sregex_iterator it(readme.begin(), readme.end(), exitCode), end; it != end; ++it)
    readmeCodes.insert(std::stoll((*it)[1]));
  EXPECT_EQ(codes, readmeCodes) << "README's \"exit code n\"";

  // The .TP entries of the EXIT STATUS section.
  const std::size_t from = page.find("\n.SH EXIT STATUS\n");
  ASSERT_NE(std::string::npos, from);
  const std::size_t to = page.find("\n.SH ", from + 1);
  Numbers pageCodes;
  for (const ManEntry& entry : ManEntries(page.substr(from, to - from))) {
    std::smatch m;
    if (std::regex_match(entry.tag, m, std::regex(R"(\.B (\d+))")))
      pageCodes.insert(std::stoll(m[1]));
  }
  EXPECT_EQ(codes, pageCodes) << "manual page EXIT STATUS";

  const std::string limit = WithCommas(static_cast<long long>(longest.size()));
  EXPECT_NE(std::string::npos, readme.find(limit)) << "README: line limit " << limit;
  EXPECT_NE(std::string::npos, page.find(limit)) << "manual page: line limit " << limit;
}

// Text as a reader sees it: the manual page's macros, quoting and escapes
// dropped (".BR \"Can\(aqt rename\" ," reads "Can't rename ,"), the README's
// backquotes dropped, and every run of blanks and line ends one blank.
std::string AsRead(const std::string& Text) {
  std::string text;
  for (std::string line : SplitLines(Text)) {
    if (line.rfind('.', 0) == 0) {
      const std::size_t blank = line.find(' ');
      line = blank == std::string::npos ? "" : line.substr(blank + 1);
      line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
    }
    text += line + " ";
  }
  static const std::pair<std::regex, const char*> escapes[] = {
      {std::regex(R"(\\\(dq)"), "\""},
      {std::regex(R"(\\\(aq)"), "'"},
      {std::regex(R"(\\-)"), "-"},
      {std::regex(R"(\\[%&]|\\f[BIRP]|`)"), ""},
      {std::regex(R"(\s+)"), " "}};
  for (const auto& [pattern, replacement] : escapes)
    text = std::regex_replace(text, pattern, replacement);
  return text;
}

// What the README says of exit code Code: its list item "- **Exit code n**",
// up to the next item or the end of the list.
std::string ReadmeExitCodeItem(const std::string& Readme, int Code) {
  const std::string head = "- **Exit code " + std::to_string(Code) + "**";
  std::string item;
  bool in = false;
  for (const std::string& line : SplitLines(Readme)) {
    if (line.rfind("- ", 0) == 0 || line.empty()) in = line.rfind(head, 0) == 0;
    if (in) item += line + "\n";
  }
  return AsRead(item);
}

// What the manual page's EXIT STATUS says of Code: the text of its entry.
std::string ManExitCodeEntry(const std::string& Page, int Code) {
  const std::size_t from = Page.find("\n.SH EXIT STATUS\n");
  const std::size_t to = Page.find("\n.SH ", from + 1);
  for (const ManEntry& entry : ManEntries(Page.substr(from, to - from)))
    if (entry.tag == ".B " + std::to_string(Code)) return AsRead(entry.text);
  return "";
}

// The messages the documents give as examples of an exit code are the
// program's own, end the job with that code, and stand under no other.
TEST(Docs, ExitCodeExamplesEndWithTheirCode) {
  const std::string longest(32766, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;  // as both documents quote it
  };
  const Case cases[] = {
      {"an output that cannot be created, found before reading",
       {"/Q", "in.txt", "out/x.txt"},
       {{"in.txt", "a\n"}},
       "Cannot create file \"out/x.txt\": "},
      {"a failed merge",
       {"/Q", "in.txt", "out.txt"},
       {{"in.txt", "a\n"}, {"$Quarn.tmp", ""}},
       "Can't merge temporary files into"},
      {"a line too long, followed by more",
       {"/Q", "in.txt", "out.txt"},
       {{"in.txt", longest + "xx\nb\n"}},
       "Not a text file or line exceeds buffer size"},
  };
  const std::string readme = Document("README.md");
  const std::string page = Document("doc/quarn.1");
  for (const Case& c : cases) {
    const RunResult r = RunQuarn(c.arguments, c.files);
    ASSERT_NE(std::string::npos, r.out.find(c.message)) << c.name << ":\n" << r.out;
    EXPECT_NE(std::string::npos, ReadmeExitCodeItem(readme, r.exitCode).find(c.message))
        << c.name << ": README, exit code " << r.exitCode;
    EXPECT_NE(std::string::npos, ManExitCodeEntry(page, r.exitCode).find(c.message))
        << c.name << ": manual page, exit status " << r.exitCode;
    for (int other : {0, 1, 217}) {
      if (other == r.exitCode) continue;
      EXPECT_EQ(std::string::npos, ReadmeExitCodeItem(readme, other).find(c.message))
          << c.name << ": README, exit code " << other;
      EXPECT_EQ(std::string::npos, ManExitCodeEntry(page, other).find(c.message))
          << c.name << ": manual page, exit status " << other;
    }
  }
}

TEST(Docs, CopyrightLineIsTheBanners) {
  std::string banner;
  for (const std::string& line : SplitLines(HelpScreen()))
    if (line.rfind("Copyright", 0) == 0) banner = line;
  ASSERT_FALSE(banner.empty());
  for (const char* name : {"LICENSE", "doc/quarn.1"}) {
    const std::vector<std::string> lines = SplitLines(Document(name));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), banner))
        << name << " lacks the line: " << banner;
  }
}

}  // namespace

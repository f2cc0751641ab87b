// The README's recipes run as written. Each recipe of its Recipes section (a
// comment line and the commands under it) is taken from the README itself and
// run by the shell, with the built program first on PATH, on a small fixture;
// the files it leaves must be what the recipe promises. A recipe the README
// changes, or one the program no longer follows, fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e_support.h"

// The recipes are shell commands (awk, sed, gzip and pipes).
#ifndef _WIN32

namespace {

using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::SplitLines;
using testing_support::TempDir;
using testing_support::WriteFile;

using Files = std::vector<std::pair<std::string, std::string>>;

struct RecipeText {
  std::string title;     // the comment line, without "# "
  std::string commands;  // the lines under it, one command a line
};

// The recipes of the README's Recipes section: its indented lines, each
// comment line starting a recipe.
std::vector<RecipeText> ReadmeRecipes() {
  const std::string readme = ReadFile(std::string(QUARN_SOURCE_DIR) + "/README.md");
  std::vector<RecipeText> recipes;
  bool inSection = false;
  for (const std::string& line : SplitLines(readme)) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Recipes";
    if (!inSection || line.rfind("    ", 0) != 0) continue;
    const std::string code = line.substr(4);
    if (code.rfind("# ", 0) == 0)
      recipes.push_back({code.substr(2), ""});
    else if (!recipes.empty())
      recipes.back().commands += code + "\n";
  }
  return recipes;
}

struct RecipeCase {
  std::string input;  // the file the recipe sorts, which picks it out
  Files before;       // the fixture
  std::string setUp;  // shell commands run before the recipe
  std::string check;  // shell commands run after it, before the comparison
  Files after;        // files and their bytes once the recipe has run
};

const RecipeCase kCases[] = {
    // A comma inside quotes, and names whose order depends on the case.
    {"people.csv",
     {{"people.csv", "id,name,city\r\n1,Bob,Oslo\r\n3,\"carol, jr\",Bern\r\n2,alice,Rome\r\n"}},
     "",
     "",
     {{"people.sorted.csv",
       "id,name,city\r\n2,alice,Rome\r\n1,Bob,Oslo\r\n3,\"carol, jr\",Bern\r\n"}}},
    // A double quote that is data, and numbers of different widths.
    {"sizes.tsv",
     {{"sizes.tsv", "a\tx\t10\nb\t\"y\t9\nc\tz\t100\n"}},
     "",
     "",
     {{"sizes.sorted.tsv", "c\tz\t100\r\na\tx\t10\r\nb\t\"y\t9\r\n"}}},
    // A quoted CR LF, as a spreadsheet writes it, before the last field.
    {"export.csv",
     {{"export.csv", "id,note,n\r\n2,\"two\r\nlines\",x\r\n1,one,y\r\n"}},
     "",
     "",
     {{"export.sorted.csv", "id,note,n\r\n1,one,y\r\n2,\"two lines\",x\r\n"}}},
    {"names.txt",
     {{"names.txt", "carl\r\nanna\nbert\n"}},
     "",
     "",
     {{"names.txt", "anna\nbert\ncarl\n"}}},
    {"hosts.txt",
     {{"hosts.txt", "# hosts\nzeta\n#x\nalpha\n"}},
     "",
     "",
     {{"hosts.sorted.txt", "alpha\r\nzeta\r\n"}}},
    // Whole lines as keys, so that which of the equal ones is kept does not
    // show.
    {"words.txt",
     {{"words.txt", "b\na\nb\nc\na\nb\n"}},
     "",
     "",
     {{"words.unique.txt", "a\r\nb\r\nc\r\n"}, {"repeats.txt", "a\r\nb\r\nb\r\n"}}},
    {"huge.log",
     {{"huge.log", "delta 4\nalpha 1\ncharlie 3\nbravo 2\n"}},
     "",
     "",
     {{"huge.sorted.log", "alpha 1\r\nbravo 2\r\ncharlie 3\r\ndelta 4\r\n"}}},
    {"access.log.gz",
     {{"access.log", "b 2\na 1\n"}},
     "gzip access.log",
     "gzip -dc access.sorted.log.gz > access.sorted.log",
     {{"access.sorted.log", "a 1\r\nb 2\r\n"}}},
};

// The case of Recipe: the one whose input the recipe names.
const RecipeCase* CaseOf(const RecipeText& Recipe) {
  for (const RecipeCase& c : kCases)
    if (Recipe.commands.find(" " + c.input + " ") != std::string::npos) return &c;
  return nullptr;
}

TEST(Recipes, EachReadmeRecipeHasAFixture) {
  const std::vector<RecipeText> recipes = ReadmeRecipes();
  ASSERT_EQ(std::size(kCases), recipes.size()) << "README recipes against the cases here";
  for (const RecipeText& recipe : recipes) {
    EXPECT_FALSE(recipe.commands.empty()) << recipe.title;
    EXPECT_NE(nullptr, CaseOf(recipe)) << "no fixture for the recipe: " << recipe.title;
  }
}

TEST(Recipes, RunAsWritten) {
  for (const char* tool : {"awk", "sed", "gzip", "zcat"})
    if (testing_support::RunShell(std::string("command -v ") + tool + " >/dev/null") != 0)
      GTEST_SKIP() << "the recipes need " << tool;
  if (!std::filesystem::is_directory("/var/tmp")) GTEST_SKIP() << "a recipe needs /var/tmp";

  for (const RecipeText& recipe : ReadmeRecipes()) {
    const RecipeCase* c = CaseOf(recipe);
    if (c == nullptr) continue;  // reported by EachReadmeRecipeHasAFixture
    SCOPED_TRACE(recipe.title);
    TempDir work;
    for (const auto& [name, bytes] : c->before) WriteFile(work.File(name), bytes);
    std::string script = "PATH=\"$(dirname \"$QUARN\"):$PATH\" && export PATH && ";
    if (!c->setUp.empty()) script += c->setUp + " && ";
    script += "(set -e\n" + recipe.commands + ") >\"$OUT\" 2>\"$ERR\"";
    if (!c->check.empty()) script += " && " + c->check;
    const RunResult r = testing_support::RunShellIn(work.Path().string(), script);
    EXPECT_EQ(0, r.exitCode) << recipe.commands << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    if (r.exitCode != 0) continue;
    for (const auto& [name, bytes] : c->after) EXPECT_EQ(bytes, ReadFile(work.File(name))) << name;
  }
}

}  // namespace

#endif

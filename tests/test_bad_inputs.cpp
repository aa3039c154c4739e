// Hostile input, end to end: for each bad input, what secompare and sesuperpose print (against
// stored outputs in tests/data/expected/bad-inputs), their exit status, and that no file is
// written or removed other than the result file. Also a leak check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.hpp"

namespace fs = std::filesystem;
using namespace se::test;
using ::testing::HasSubstr;

namespace {

const std::string secompare = SECOMPARE_EXE;

// The stored outputs the rows are held to, tests/data/expected/bad-inputs/NAME. With
// SE_UPDATE_EXPECTED=1 in the environment the test stores what the tools print instead (review the
// difference before committing it).
void expect_stored(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(SE_EXPECTED_DIR) / "bad-inputs" / name;
  if (const char* update = std::getenv("SE_UPDATE_EXPECTED"); update != nullptr && std::string(update) == "1") {
    fs::create_directories(path.parent_path());
    write_file(path, actual);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "no stored output " << path;
  EXPECT_EQ(actual, read_file(path)) << "stored in " << path;
}

// A row's name as a file name: letters and digits, runs of anything else as one '-'.
std::string slug(const std::string& what) {
  std::string out;
  for (const char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0)
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

const std::string first_prompt = "Please input the first protein SE filename:";
const std::string no_planes_warning = "warning: the energy distribution distance is undefined: ";

// --- the bad inputs, made in the working directory beside copies of 1hpv.se and il2.se ---

void copy_as(const fs::path& dir, const char* sample, const std::string& name) {
  fs::copy_file(dir / sample, dir / name);
}

std::string with_replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Not text at all: an ELF-like start, then every byte value in turn.
std::string binary_bytes() {
  std::string bytes("\x7f" "ELF\x02\x01\x01\0", 8);
  for (int round = 0; round < 64; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// One line of at least 10 MiB. Read in pieces of 99 characters, it holds a code, a count of 3 and
// then a plane line in every piece.
constexpr std::size_t piece = 99;
std::string padded(std::string text) { return text.append(piece - text.size(), ' '); }
constexpr std::size_t long_line_planes = (10 * 1024 * 1024 - 1 + piece - 1) / piece - 2;
std::string long_line() {
  std::string text = padded("Database Code: LONG") + padded("Number of SP planes: 3");
  const std::string plane = padded("(    1.000,    2.000,    3.000) dist.:   4.000 Ene:      5.000");
  text.reserve((long_line_planes + 2) * piece + 1);
  for (std::size_t i = 0; i < long_line_planes; ++i) text += plane;
  return text + "\n";
}

const std::string header_only =
    "Database Code: HDR1\nMolecule name: HEADER ONLY\nClassification: TRUNCATED DOWNLOAD\n"
    "Number of Atoms: 24\nNumber of Ca Atoms: 3\nNumber of SP planes: 3\n";
const std::string big_count = "Database Code: BIG1\nNumber of SP planes: 99999\n";

void to_crlf(const fs::path& file) { write_file(file, with_replaced(read_file(file), "\n", "\r\n")); }

// NUL bytes end what a line gives: inside the code and the name, before a key, after an energy.
void with_nul_bytes(const fs::path& file) {
  std::string text = read_file(file);
  text = with_replaced(text, "Database Code: IL2.", std::string("Database Code: IL2\0.", 20));
  text = with_replaced(text, "Molecule name: UNKNOWN PROTEIN", std::string("Molecule name: UNKNOWN\0 PROTEIN", 31));
  text = with_replaced(text, "Number of Atoms:", std::string("\0Number of Atoms:", 17));
  text = with_replaced(text, "Ene:  17050.561\n", std::string("Ene:  17050.561\0junk\n", 21));
  write_file(file, text);
}

const std::string a130(130, 'a');
const std::string b130(130, 'b');

struct Row {
  std::string what;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> args;
  std::string input;   // standard input
  std::string err;
  int status;
  std::string result;  // the one file written, if any; its text is stored beside the output
};

std::vector<Row> secompare_rows() {
  const auto nothing_made = [](const fs::path&) {};
  const std::string long_warning =
      "warning: long.se: declares 3 SP planes but has " + std::to_string(long_line_planes) + " plane line(s)\n";
  const std::string big_warning = "warning: big.se: declares 99999 SP planes but has 0 plane line(s)\n";
  const std::string end_of_input = "secompare: end of input: no file name given\n";
  return {
      {"empty file", [](const fs::path& d) { write_file(d / "empty.se", ""); }, {"empty.se", "il2.se"}, "",
       no_planes_warning + "empty.se has no SP planes\n", 0, "empty-il2.txt"},
      {"directory as the first file", [](const fs::path& d) { fs::create_directory(d / "adir"); },
       {"adir", "il2.se"}, "", "", 1, ""},
      {"directory as the second file", [](const fs::path& d) { fs::create_directory(d / "adir"); },
       {"il2.se", "adir"}, "", "", 1, ""},
      {"/dev/null", nothing_made, {"il2.se", "/dev/null"}, "", no_planes_warning + "/dev/null has no SP planes\n", 0,
       "il2-null.txt"},
      {"binary file", [](const fs::path& d) { write_file(d / "blob.bin", binary_bytes()); },
       {"blob.bin", "il2.se"}, "", no_planes_warning + "blob.bin has no SP planes\n", 0, "blob-il2.txt"},
      {"one 10 MB line", [](const fs::path& d) { write_file(d / "long.se", long_line()); },
       {"long.se", "il2.se"}, "", long_warning, 0, "long-il2.txt"},
      {"header only", [](const fs::path& d) { write_file(d / "hdr.se", header_only); }, {"hdr.se", "il2.se"}, "",
       "warning: hdr.se: declares 3 SP planes but has 0 plane line(s)\n", 0, "hdr-il2.txt"},
      {"99,999 planes declared, none present", [](const fs::path& d) { write_file(d / "big.se", big_count); },
       {"big.se", "big.se"}, "", big_warning + big_warning, 0, "big-big.txt"},
      // The CR is white space wherever blanks are skipped; the name field takes it as it stands.
      {"CRLF line ends",
       [](const fs::path& d) {
         to_crlf(d / "1hpv.se");
         to_crlf(d / "il2.se");
       },
       {"1hpv.se", "il2.se"}, "", "", 0, "1hpv-il2.txt"},
      {"NUL bytes inside lines", [](const fs::path& d) { with_nul_bytes(d / "il2.se"); }, {"1hpv.se", "il2.se"}, "",
       "", 0, "1hpv-il2.txt"},
      {"SE file in a missing directory", nothing_made, {"nodir/1hpv.se", "il2.se"}, "", "", 1, ""},
      {"a directory where the result file goes", [](const fs::path& d) { fs::create_directory(d / "1hpv-il2.txt"); },
       {"1hpv.se", "il2.se"}, "", "", 1, ""},
      {"result name a symlink into a missing directory",
       [](const fs::path& d) { fs::create_symlink("nodir/result.txt", d / "1hpv-il2.txt"); }, {"1hpv.se", "il2.se"},
       "", "", 1, ""},
      {"result name too long for the file system",
       [](const fs::path& d) {
         copy_as(d, "1hpv.se", a130 + ".se");
         copy_as(d, "il2.se", b130 + ".se");
       },
       {a130 + ".se", b130 + ".se"}, "", "", 1, ""},
      {"result on a full device", [](const fs::path& d) { fs::create_symlink("/dev/full", d / "1hpv-il2.txt"); },
       {"1hpv.se", "il2.se"}, "", "secompare: error writing 1hpv-il2.txt\n", 255, ""},
      {"names with blanks",
       [](const fs::path& d) {
         copy_as(d, "1hpv.se", "my 1hpv.se");
         copy_as(d, "il2.se", "il2 copy.se");
       },
       {"my 1hpv.se", "il2 copy.se"}, "", "", 0, "my 1hpv-il2 copy.txt"},
      {"names with several points",
       [](const fs::path& d) {
         copy_as(d, "1hpv.se", "1hpv.v2.final.se");
         copy_as(d, "il2.se", "il2.x.se");
       },
       {"1hpv.v2.final.se", "il2.x.se"}, "", "", 0, "1hpv-il2.txt"},
      {"names with a leading -",
       [](const fs::path& d) {
         copy_as(d, "1hpv.se", "-1hpv.se");
         copy_as(d, "il2.se", "--il2.se");
       },
       {"-1hpv.se", "--il2.se"}, "", "", 0, "-1hpv---il2.txt"},
      // "α-1hpv.se" and "il2-été.se" in UTF-8.
      {"non-ASCII names",
       [](const fs::path& d) {
         copy_as(d, "1hpv.se", "\xce\xb1-1hpv.se");
         copy_as(d, "il2.se", "il2-\xc3\xa9t\xc3\xa9.se");
       },
       {"\xce\xb1-1hpv.se", "il2-\xc3\xa9t\xc3\xa9.se"}, "", "", 0, "\xce\xb1-1hpv-il2-\xc3\xa9t\xc3\xa9.txt"},
      {"a name that is not UTF-8", [](const fs::path& d) { copy_as(d, "il2.se", "\xff\xfe.se"); },
       {"1hpv.se", "\xff\xfe.se"}, "", "", 0, "1hpv-\xff\xfe.txt"},
      {"an empty name", nothing_made, {"", "il2.se"}, "", "", 1, ""},
      // At a prompt a name is one word.
      {"a name with a blank at a prompt", [](const fs::path& d) { copy_as(d, "1hpv.se", "my 1hpv.se"); }, {},
       "my 1hpv.se\nil2.se\n", "", 1, ""},
      {"odd names at the prompts",
       [](const fs::path& d) {
         copy_as(d, "1hpv.se", "-1hpv.se");
         copy_as(d, "il2.se", "\xce\xb1.x.se");
       },
       {}, "-1hpv.se\n\xce\xb1.x.se\n", "", 0, "-1hpv-\xce\xb1.txt"},
      {"end of input at the first prompt", nothing_made, {}, "", end_of_input, 1, ""},
      {"end of input at the second prompt", nothing_made, {}, "1hpv.se", end_of_input, 1, ""},
  };
}

// Runs `tool` in a fresh directory holding 1hpv.se, il2.se and what the row makes; checks the
// status, the messages, that the directory afterwards holds exactly that plus the row's result
// file, and the result file against its stored text (named `stored` + ".result").
ToolRun run_row(const std::string& tool, const Row& row, TempDir& dir, const std::string& stored) {
  for (const char* sample : {"1hpv.se", "il2.se"}) fs::copy_file(fs::path(SE_EXAMPLES_DIR) / sample, dir.path() / sample);
  row.make(dir.path());
  std::vector<std::string> listing = dir.listing();
  if (!row.result.empty()) listing.push_back(row.result);
  std::sort(listing.begin(), listing.end());
  listing.erase(std::unique(listing.begin(), listing.end()), listing.end());

  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  const ToolRun run = run_tool(argv, dir.path(), row.input);
  // run_tool gives 128 + the signal for a child killed by one; 255 is secompare's own -1.
  EXPECT_FALSE(run.status > 128 && run.status <= 128 + 64) << "killed by signal " << run.status - 128;
  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(dir.listing(), listing);
  if (!row.result.empty()) expect_stored(stored + ".result", read_file(dir.path() / row.result));
  return run;
}

TEST(BadInputs, Secompare) {
  for (const Row& row : secompare_rows()) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string stored = "secompare/" + slug(row.what);
    const ToolRun run = run_row(secompare, row, dir, stored);
    expect_stored(stored + ".stdout", mask_times(run.out));
  }
}

// 250 MB of NUL bytes through a pipe, with the address space limited to 100 MB: the reader
// streams its pieces, so an endless device such as /dev/zero cannot exhaust memory.
TEST(BadInputs, HugeInputInBoundedMemory) {
  if (SE_SANITIZED) GTEST_SKIP() << "the sanitizers need more address space than the limit";
  TempDir dir;
  Row row{"250 MB on a pipe", [](const fs::path&) {},
          {"-c", "ulimit -v 100000 && head -c 250000000 /dev/zero | \"$0\" il2.se /dev/stdin", secompare}, "",
          no_planes_warning + "/dev/stdin has no SP planes\n", 0, "il2-stdin.txt"};
  const std::string stored = "secompare/" + slug(row.what);
  expect_stored(stored + ".stdout", mask_times(run_row("/bin/sh", row, dir, stored).out));
}

#ifdef SESUPERPOSE_EXE
const std::string sesuperpose = SESUPERPOSE_EXE;

// A tiny protein, so that a seeded annealing search stays short.
const std::string tiny =
    "Database Code: TINY\nNumber of SP planes: 3\n"
    "(    1.000,    2.000,    3.000) dist.:   4.000 Ene:    500.000\n"
    "(   -2.000,    0.500,    1.000) dist.:   4.000 Ene:   1500.000\n"
    "(    0.000,   -1.000,    2.500) dist.:   4.000 Ene:   2500.000\n";
const std::vector<std::string> seeded = {"--method", "anneal", "--seed", "1"};

std::vector<std::string> searched(std::vector<std::string> args) {
  args.insert(args.begin(), seeded.begin(), seeded.end());
  return args;
}

std::string nothing_to_superpose(const std::string& name) {
  return "sesuperpose: " + name + " has no SP planes: there is nothing to superpose\n";
}

// Rows that fail before any search give their whole output; a search gives its closing lines,
// checked by the test below.
std::vector<Row> sesuperpose_rows() {
  const auto make_tiny = [](const fs::path& d) { write_file(d / "tiny.se", tiny); };
  const std::string try_help = "Try 'sesuperpose --help' for more information.\n";
  return {
      {"empty file", [](const fs::path& d) { write_file(d / "empty.se", ""); }, searched({"empty.se", "il2.se"}), "",
       nothing_to_superpose("empty.se"), 1, ""},
      {"directory as a file", [](const fs::path& d) { fs::create_directory(d / "adir"); },
       searched({"il2.se", "adir"}), "", "", 1, ""},
      {"/dev/null", [](const fs::path&) {}, searched({"il2.se", "/dev/null"}), "", nothing_to_superpose("/dev/null"),
       1, ""},
      {"binary file", [](const fs::path& d) { write_file(d / "blob.bin", binary_bytes()); },
       searched({"blob.bin", "il2.se"}), "", nothing_to_superpose("blob.bin"), 1, ""},
      {"99,999 planes declared, none present",
       [](const fs::path& d) {
         write_file(d / "big.se", big_count);
         write_file(d / "empty.se", "");
       },
       searched({"big.se", "empty.se"}), "",
       "warning: big.se: declares 99999 SP planes but has 0 plane line(s)\n" + nothing_to_superpose("empty.se"), 1,
       ""},
      {"SE file in a missing directory", [](const fs::path&) {}, searched({"nodir/tiny.se", "il2.se"}), "", "", 1,
       ""},
      {"a name with a leading - taken for an option", make_tiny, searched({"-tiny.se", "tiny.se"}), "",
       "sesuperpose: The following argument was not expected: -tiny.se\n" + try_help, 2, ""},
      {"no names (no prompts)", make_tiny, {}, "tiny.se\ntiny.se\n",
       "sesuperpose: FIRST.se and SECOND.se (or --pairs FILE) is required\n" + try_help, 2, ""},
  };
}

TEST(BadInputs, SesuperposeFailingBeforeTheSearch) {
  for (const Row& row : sesuperpose_rows()) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string stored = "sesuperpose/" + slug(row.what);
    expect_stored(stored + ".stdout", run_row(sesuperpose, row, dir, stored).out);
  }
}

// Inputs a search runs on: the closing lines name the proteins; a line end, NUL bytes or an odd
// name change nothing in the result; the JSON file is the only file written, or none when its
// place cannot be written.
TEST(BadInputs, SesuperposeSearching) {
  const auto tiny_pair = [](std::string first, std::string second, std::string (*change)(std::string)) {
    return [=](const fs::path& d) {
      write_file(d / first, change(tiny));
      write_file(d / second, change(tiny));
    };
  };
  const auto as_is = +[](std::string text) { return text; };
  const auto crlf = +[](std::string text) { return with_replaced(text, "\n", "\r\n"); };
  const auto nul = +[](std::string text) { return with_replaced(text, "\n(", std::string("\0junk\n(", 7)); };
  const std::string tiny_result = "Static protein: TINY, 3 planes\nRotate protein: TINY, 3 planes\nBest score: ";

  // The plain pair, seeded: every row below must print exactly this.
  const Row plain{"plain", tiny_pair("tiny.se", "tiny2.se", as_is), searched({"tiny.se", "tiny2.se"}), "", "", 0, ""};
  TempDir plain_dir;
  const std::string reference = mask_times(run_row(sesuperpose, plain, plain_dir, "").out);
  expect_stored("sesuperpose/tiny-pair.stdout", reference);
  ASSERT_THAT(reference, HasSubstr("\n" + tiny_result));

  const Row rows[] = {
      {"CRLF line ends", tiny_pair("tiny.se", "tiny2.se", crlf), searched({"tiny.se", "tiny2.se"}), "", "", 0, ""},
      {"NUL bytes inside lines", tiny_pair("tiny.se", "tiny2.se", nul), searched({"tiny.se", "tiny2.se"}), "", "", 0,
       ""},
      {"names with blanks and points", tiny_pair("my tiny.v1.se", "tiny 2.se", as_is),
       searched({"--output", "my result.v1.json", "my tiny.v1.se", "tiny 2.se"}), "", "", 0, "my result.v1.json"},
      {"names with a leading - after --", tiny_pair("-tiny.se", "--tiny.se", as_is),
       searched({"--output", "-out.json", "--", "-tiny.se", "--tiny.se"}), "", "", 0, "-out.json"},
      {"non-ASCII names", tiny_pair("\xce\xb1.se", "\xc3\xa9t\xc3\xa9.se", as_is),
       searched({"--output", "r\xc3\xa9sultat.json", "\xce\xb1.se", "\xc3\xa9t\xc3\xa9.se"}), "", "", 0,
       "r\xc3\xa9sultat.json"},
      {"a name that is not UTF-8", tiny_pair("\xff\xfe.se", "tiny2.se", as_is), searched({"\xff\xfe.se", "tiny2.se"}),
       "", "", 0, ""},
      {"JSON file in a missing directory", tiny_pair("tiny.se", "tiny2.se", as_is),
       searched({"--output", "nodir/out.json", "tiny.se", "tiny2.se"}), "",
       "sesuperpose: cannot write nodir/out.json\n", 1, ""},
      {"a directory where the JSON file goes",
       [&](const fs::path& d) {
         tiny_pair("tiny.se", "tiny2.se", as_is)(d);
         fs::create_directory(d / "out.json");
       },
       searched({"--output", "out.json", "tiny.se", "tiny2.se"}), "", "sesuperpose: cannot write out.json\n", 1, ""},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string json = row.result;
    row.result.clear();  // its text is checked below, not against a stored one
    if (!json.empty()) {
      row.make = [make = row.make, name = json](const fs::path& d) {
        make(d);
        write_file(d / name, "an older result, to be replaced\n");
      };
    }
    EXPECT_EQ(mask_times(run_row(sesuperpose, row, dir, "").out), reference);
    if (!json.empty()) {
      const std::string text = read_file(dir.path() / json);
      EXPECT_THAT(text, HasSubstr("\"code\": \"TINY\""));
      EXPECT_THAT(text, HasSubstr("\"seed\": 1"));
    }
  }
}

// A name that is not UTF-8 in the JSON file. Disabled: sesuperpose ends on an uncaught
// nlohmann::json type_error (abort, status 134) while writing it.
TEST(BadInputs, SesuperposeJsonOfANameThatIsNotUtf8) {
  TempDir dir;
  Row row{"a name that is not UTF-8, with --output",
          [](const fs::path& d) {
            write_file(d / "\xff\xfe.se", tiny);
            write_file(d / "tiny2.se", tiny);
            write_file(d / "out.json", "an older result, to be replaced\n");
          },
          searched({"--output", "out.json", "\xff\xfe.se", "tiny2.se"}), "", "", 0, ""};
  run_row(sesuperpose, row, dir, "");
  EXPECT_THAT(read_file(dir.path() / "out.json"), HasSubstr("\"code\": \"TINY\""));
}

// The 10 MB line and the header-only file: the search runs on what they hold.
TEST(BadInputs, SesuperposeOnOddButReadableFiles) {
  const struct {
    std::string what;
    std::string text;
    std::string warning;
  } cases[] = {
      {"one 10 MB line", long_line(),
       "warning: odd.se: declares 3 SP planes but has " + std::to_string(long_line_planes) + " plane line(s)\n"},
      // Three planes, all at the origin: every rotation scores 0.
      {"header only", header_only, "warning: odd.se: declares 3 SP planes but has 0 plane line(s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Row row{c.what, [&](const fs::path& d) { write_file(d / "odd.se", c.text); },
            searched({"odd.se", "odd.se"}), "", c.warning + c.warning, 0, ""};
    expect_stored("sesuperpose/searching-" + slug(c.what) + ".stdout",
                  mask_times(run_row(sesuperpose, row, dir, "").out));
  }
}
#endif

// Leaks, in the normal build (the sanitizer build has LeakSanitizer on): one real comparison and
// one short search under valgrind, in a directory of their own. A leak makes valgrind exit with 99.
class LeakCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SE_SANITIZED) GTEST_SKIP() << "LeakSanitizer covers the sanitizer build";
    const std::string valgrind = SE_VALGRIND;
    if (valgrind.empty() || valgrind.ends_with("NOTFOUND")) GTEST_SKIP() << "valgrind not found";
    memcheck_ = {valgrind, "--quiet", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                 "--error-exitcode=99"};
    for (const char* sample : {"1hpv.se", "il2.se"})
      fs::copy_file(fs::path(SE_EXAMPLES_DIR) / sample, dir_.path() / sample);
  }
  ToolRun under_valgrind(const std::vector<std::string>& args) {
    std::vector<std::string> argv = memcheck_;
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, dir_.path());
  }
  std::vector<std::string> memcheck_;
  TempDir dir_;
};

TEST_F(LeakCheck, Comparison) {
  const ToolRun run = under_valgrind({secompare, "1hpv.se", "il2.se"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(mask_times(run.out), read_file(fs::path(SE_EXPECTED_DIR) / "1hpv-il2.stdout"));
}

#ifdef SESUPERPOSE_EXE
TEST_F(LeakCheck, ShortSearch) {
  // One thread: a live OpenMP pool keeps its threads' memory, which is not a leak. Uninitialised-
  // value tracking is off to keep the 855,125 rotations of the search within seconds.
  write_file(dir_.path() / "one.se", "Database Code: ONE1\nNumber of SP planes: 1\n"
                                     "(    1.000,    2.000,    3.000) dist.:   4.000 Ene:    500.000\n");
  const ToolRun run = under_valgrind({"--undef-value-errors=no", sesuperpose, "--method", "anneal", "--seed", "1",
                                      "--threads", "1", "one.se", "one.se"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("Static protein: ONE1, 1 planes\n"));
}
#endif

}  // namespace

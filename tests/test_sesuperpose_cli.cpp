// End-to-end tests of sesuperpose: seeded searches on the sample proteins, output and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "tool_runner.hpp"

namespace fs = std::filesystem;
using namespace se::test;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string sesuperpose = SESUPERPOSE_EXE;

ToolRun superpose(const std::vector<std::string>& args, const fs::path& cwd = SE_EXAMPLES_DIR) {
  std::vector<std::string> argv = {sesuperpose};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv, cwd);
}

// The reference holds the summaries and report blocks, then "result score=... phi=... ...".
struct Reference {
  std::string console;
  std::string result_line;
};

Reference reference(const char* name) {
  const std::string text = read_file(fs::path(SE_EXPECTED_DIR) / name);
  const std::size_t last = text.rfind("result ");
  return {text.substr(0, last), text.substr(last)};
}

TEST(Sesuperpose, SeededSearchesReproduceTheReference) {
  const struct {
    const char* method;
    const char* reference;
  } cases[] = {{"grid", "grid-seed1-1a8o-il2.txt"}, {"anneal", "anneal-seed1-1a8o-il2.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Reference ref = reference(c.reference);
    const ToolRun r = superpose({"--method", c.method, "--seed", "1", "1a8o.se", "il2.se"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = mask_times(r.out);
    ASSERT_THAT(out, StartsWith(ref.console));
    // "result score=S phi=A theta=B psi=C" against the tool's own closing lines.
    std::string score, phi, theta, psi;
    {
      std::istringstream in(ref.result_line);
      std::string word;
      in >> word >> score >> phi >> theta >> psi;
    }
    const std::string tail = out.substr(ref.console.size());
    EXPECT_THAT(tail, StartsWith("Static protein: IL2., 125 planes\n"
                                 "Rotate protein: 1A8O, 65 planes\n"
                                 "Best score: " + score.substr(6) + "\n"
                                 "Euler angles (rad): " + phi + " " + theta + " " + psi + "\n"
                                 "Euler angles (deg): "));
    EXPECT_THAT(tail, HasSubstr("Rotation matrix (rotated point = M^T p):\n"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Sesuperpose, SameSeedSameResultWhateverTheThreads) {
  const ToolRun one = superpose({"--method", "anneal", "--seed", "-7", "--threads", "1", "1a8o.se", "il2.se"});
  const ToolRun all = superpose({"--method", "anneal", "--seed", "-7", "1a8o.se", "il2.se"});
  const ToolRun two = superpose({"--method", "anneal", "--seed", "-7", "--threads", "2", "1a8o.se", "il2.se"});
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(mask_times(one.out), mask_times(all.out));
  EXPECT_EQ(mask_times(one.out), mask_times(two.out));
}

TEST(Sesuperpose, JsonOutput) {
  TempDir dir;
  const fs::path json_path = dir.path() / "result.json";
  const ToolRun r = superpose({"--method=anneal", "--seed=1", "--centre", "--output", json_path.string(),
                               "1a8o.se", "il2.se"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(read_file(json_path));
  EXPECT_EQ(doc["static"]["code"], "IL2.");
  EXPECT_EQ(doc["static"]["planes"], 125);
  EXPECT_EQ(doc["rotate"]["code"], "1A8O");
  EXPECT_EQ(doc["rotate"]["file"], "1a8o.se");
  EXPECT_EQ(doc["method"], "anneal");
  EXPECT_EQ(doc["seed"], 1);
  EXPECT_EQ(doc["centred"], true);
  EXPECT_EQ(doc["matrix"].size(), 3u);
  char score[64];
  std::snprintf(score, sizeof score, "Best score: %.9g\n", doc["score"].get<double>());
  EXPECT_THAT(r.out, HasSubstr(score));
  EXPECT_NEAR(doc["angles_deg"]["phi"].get<double>(),
              doc["angles_rad"]["phi"].get<double>() * 180.0 / 3.141592653589793, 1e-9);
}

TEST(Sesuperpose, CommandLineErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--method", "simplex", "1a8o.se", "il2.se"}, 2, "Try 'sesuperpose --help'"},
      {{"--seed", "x", "1a8o.se", "il2.se"}, 2, "Try 'sesuperpose --help'"},
      {{"--seed", "4294967296", "1a8o.se", "il2.se"}, 2, "Try 'sesuperpose --help'"},
      {{"--threads", "-1", "1a8o.se", "il2.se"}, 2, "Try 'sesuperpose --help'"},
      {{"1a8o.se"}, 2, "FIRST.se and SECOND.se (or --pairs FILE)"},
      {{"--pairs", "p.tsv", "--sup", "x.pdb"}, 2, "excludes"},
      {{"--bogus", "1a8o.se", "il2.se"}, 2, "Try 'sesuperpose --help'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ToolRun r = superpose(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
  const ToolRun help = superpose({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--method", "--seed", "--threads", "--centre", "--output", "--sup", "--pairs",
                             "--quiet", "M^T p", "phi_deg", "Exit status"})
    EXPECT_THAT(help.out, HasSubstr(option));
  const ToolRun version = superpose({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("sesuperpose "));
}

TEST(Sesuperpose, FilesThatCannotBeSearched) {
  TempDir dir;
  fs::copy_file(fs::path(SE_EXAMPLES_DIR) / "il2.se", dir.path() / "il2.se");
  write_file(dir.path() / "empty.se", "Database Code: NONE\nNumber of SP planes: 0\n");
  const ToolRun missing = superpose({"missing.se", "il2.se"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "cannot open this file.\n");
  const ToolRun empty = superpose({"--seed", "1", "il2.se", "empty.se"}, dir.path());
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("empty.se has no SP planes"));
  // Both summaries, and no search block.
  EXPECT_THAT(empty.out, EndsWith("The number of Plane is 0\n"));
  EXPECT_THAT(empty.out, ::testing::Not(HasSubstr("=====")));
}

// Each HETATM record of a chain, as (x, y, z) read from its fixed columns.
std::vector<std::array<double, 3>> chain_atoms(const std::string& pdb, char chain) {
  std::vector<std::array<double, 3>> atoms;
  std::istringstream in(pdb);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("HETATM", 0) != 0 || line.size() < 78 || line[21] != chain) continue;
    atoms.push_back({std::stod(line.substr(30, 8)), std::stod(line.substr(38, 8)),
                     std::stod(line.substr(46, 8))});
  }
  return atoms;
}

TEST(Sesuperpose, SupWritesTheSuperposedCentresAsPdb) {
  TempDir dir;
  for (const char* name : {"1a8o.se", "il2.se"})
    fs::copy_file(fs::path(SE_EXAMPLES_DIR) / name, dir.path() / name);
  const ToolRun r = superpose({"--method", "anneal", "--seed", "1", "--centre", "--sup", "sup.pdb",
                               "--output", "r.json", "1a8o.se", "il2.se"},
                              dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pdb = read_file(dir.path() / "sup.pdb");
  const auto fixed = chain_atoms(pdb, 'A');
  const auto turned = chain_atoms(pdb, 'B');
  ASSERT_EQ(fixed.size(), 125u);
  ASSERT_EQ(turned.size(), 65u);
  EXPECT_THAT(pdb, ::testing::EndsWith("END\n"));
  EXPECT_THAT(read_file(dir.path() / "sup.pml"), HasSubstr("load sup.pdb, superposition\n"));
  // Chain B is M^T p of the centred rotate set: distances within the chain are those of the
  // untouched protein, and its centroid stays at the origin.
  const auto doc = nlohmann::json::parse(read_file(dir.path() / "r.json"));
  EXPECT_EQ(doc["centred"], true);
  std::array<double, 3> sum{};
  for (const auto& a : turned)
    for (int k = 0; k < 3; ++k) sum[static_cast<std::size_t>(k)] += a[static_cast<std::size_t>(k)];
  for (double c : sum) EXPECT_NEAR(c / 65.0, 0.0, 1e-3);
  const auto dist = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  };
  // First two plane centres of 1a8o.se.
  EXPECT_NEAR(dist(turned[0], turned[1]),
              std::hypot(22.056 - 21.077, 37.331 - 38.819, 26.556 - 24.084), 2e-3);
  // The file is a PDB file for a real parser too, where one is installed.
  if (std::system("/usr/bin/python3 -c 'import gemmi' 2>/dev/null") == 0) {
    const std::string check = "cd '" + dir.path().string() +
                              "' && /usr/bin/python3 -c \"import gemmi; m = gemmi.read_structure('sup.pdb')[0]; "
                              "assert [(c.name, len(c)) for c in m] == [('A', 125), ('B', 65)]\"";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
}

TEST(Sesuperpose, PairsTableRowsEqualSingleRuns) {
  TempDir dir;
  for (const char* name : {"1a8o.se", "il2.se", "2beg.se"})
    fs::copy_file(fs::path(SE_EXAMPLES_DIR) / name, dir.path() / name);
  write_file(dir.path() / "pairs.tsv",
             "# first\tsecond\n1a8o.se\til2.se\n\nmissing.se\til2.se\r\n2beg.se\t1a8o.se\textra\n");
  const ToolRun r = superpose({"--pairs", "pairs.tsv", "--method", "anneal", "--seed", "1"}, dir.path());
  EXPECT_EQ(r.status, 1);  // one pair failed, the others are written
  EXPECT_THAT(r.err, HasSubstr("cannot open missing.se"));
  std::istringstream rows(r.out);
  std::string header, first_row, second_row, extra;
  std::getline(rows, header);
  std::getline(rows, first_row);
  std::getline(rows, second_row);
  EXPECT_FALSE(std::getline(rows, extra));
  EXPECT_THAT(header, StartsWith("#first\tsecond\tstatic_code\trotate_code\t"));
  EXPECT_THAT(first_row, StartsWith("1a8o.se\til2.se\tIL2.\t1A8O\t125\t65\tanneal\t1\t1351.12109\t"));
  EXPECT_THAT(second_row, StartsWith("2beg.se\t1a8o.se\t2BEG\t1A8O\t125\t65\tanneal\t1\t"));
  // The single run of the second pair prints the same score.
  const ToolRun single = superpose({"--method", "anneal", "--seed", "1", "2beg.se", "1a8o.se"}, dir.path());
  const std::size_t at = single.out.find("Best score: ");
  ASSERT_NE(at, std::string::npos);
  const std::string single_score = single.out.substr(at + 12, single.out.find('\n', at) - at - 12);
  EXPECT_THAT(second_row, HasSubstr("\t" + single_score + "\t"));
}

}  // namespace

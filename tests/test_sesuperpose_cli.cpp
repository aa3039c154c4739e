// End-to-end tests of sesuperpose: seeded searches on the sample proteins, output and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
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
      {{"1a8o.se"}, 2, "second is required"},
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
  for (const char* option : {"--method", "--seed", "--threads", "--centre", "--output", "M^T p", "Exit status"})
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

}  // namespace

// sesuperpose: rotational superposition of two proteins' SP-plane centres.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <new>

#include "superpose.hpp"
#include "version.hpp"

namespace {

// Progress on standard error: tasks (grid cells or walks) started, and the elapsed time.
class Progress {
 public:
  explicit Progress(se::SearchMethod method)
      : grid_(method == se::SearchMethod::grid),
        total_(grid_ ? se::grid_pass_count * se::grid_cells_per_pass : se::anneal_walk_count),
        unit_(method == se::SearchMethod::grid ? "cells" : "walks"),
        start_(std::chrono::steady_clock::now()) {}
  ~Progress() {
    if (shown_) std::fputs("\n", stderr);
  }
  void operator()(const se::SearchEvent& e) {
    if (e.kind != se::SearchEventKind::reseed) return;
    const int done = ++started_;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != total_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (grid_)
      std::fprintf(stderr, "\rgrid search: pass %d/%d, %s %d/%d, %.1f s ",
                   (done - 1) / se::grid_cells_per_pass + 1, se::grid_pass_count, unit_, done, total_,
                   seconds);
    else
      std::fprintf(stderr, "\rannealing search: %s %d/%d, %.1f s ", unit_, done, total_, seconds);
  }

 private:
  bool grid_;
  int total_;
  const char* unit_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
  std::atomic<int> started_{0};
  std::mutex mutex_;
  bool shown_ = false;
};

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "sesuperpose: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

// FILE.pdb -> FILE.pml
std::string pml_name(const std::string& pdb) {
  const std::size_t slash = pdb.rfind('/');
  const std::size_t dot = pdb.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_ext ? pdb.substr(0, dot) : pdb) + ".pml";
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Many searches, one table row each; a pair that cannot be read or searched is reported and skipped.
int run_pairs(se::SuperposeRequest request, const std::string& pairs_file, const std::string& json_file,
              bool quiet) {
  std::ifstream in(pairs_file);
  if (!in) {
    std::fprintf(stderr, "sesuperpose: cannot open %s\n", pairs_file.c_str());
    return 1;
  }
  const auto pairs = se::read_pair_list(in);
  std::map<std::string, se::Protein> proteins;  // each file read once
  std::map<std::string, bool> readable;
  const auto load = [&](const std::string& name) -> const se::Protein* {
    if (auto it = readable.find(name); it != readable.end()) return it->second ? &proteins[name] : nullptr;
    try {
      se::Protein p;
      for (const std::string& problem : se::load_se_file(name, p))
        std::fprintf(stderr, "warning: %s: %s\n", name.c_str(), problem.c_str());
      proteins[name] = p;
      readable[name] = true;
      return &proteins[name];
    } catch (const se::FileError&) {
      std::fprintf(stderr, "sesuperpose: cannot open %s\n", name.c_str());
      readable[name] = false;
      return nullptr;
    }
  };
  std::string json = "[\n";
  int status = 0;
  std::fputs(se::pair_table_header().c_str(), stdout);
  std::size_t done = 0;
  for (const auto& [first, second] : pairs) {
    ++done;
    const se::Protein* a = load(first);
    const se::Protein* b = load(second);
    if (a == nullptr || b == nullptr) {
      status = 1;
      continue;
    }
    request.first = first;
    request.second = second;
    try {
      const se::SuperposeOutcome o = se::superpose_proteins(request, *a, *b, nullptr);
      std::fputs(se::pair_table_row(o).c_str(), stdout);
      std::fflush(stdout);
      if (!json_file.empty()) {
        if (json.size() > 2) json += ",\n";
        json += se::superposition_json(o);
      }
    } catch (const se::SuperposeError& e) {
      std::fprintf(stderr, "sesuperpose: %s\n", e.what());
      status = 1;
    }
    if (!quiet && ::isatty(2))
      std::fprintf(stderr, "\rpairs: %zu/%zu %s", done, pairs.size(), done == pairs.size() ? "\n" : "");
  }
  json += "]\n";
  if (!json_file.empty() && !write_text(json_file, json)) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  se::SuperposeRequest request;
  std::string output;
  std::string sup;
  std::string pairs;
  std::string method = "grid";
  std::optional<std::int32_t> seed;
  bool quiet = false;

  CLI::App app{
      "Finds the z-x-z Euler angles (phi, theta, psi) that turn the plane centres of the protein\n"
      "with fewer SP planes (the rotate protein; the second file's on equal counts) onto those of\n"
      "the other (the static protein), minimising the sum over static centres of the distance to\n"
      "the nearest turned centre. The rotation is about the origin: rotated point = M^T p, where\n"
      "M is the printed matrix (rows as printed); no translation (--centre superposes about the\n"
      "centroids). Standard output: both file summaries, the search's report blocks, then the\n"
      "result lines (codes, plane counts, score, angles in radians and degrees, M, settings).\n\n"
      "--pairs table columns (tab-separated, '#' header): first, second, static_code, rotate_code,\n"
      "static_planes, rotate_planes, method, seed, score, phi_deg, theta_deg, psi_deg, m11 .. m33\n"
      "(row by row). Control characters in names and codes are written as blanks.\n\n"
      "Exit status: 0 success; 1 a file cannot be opened or written, a protein has no SP planes\n"
      "(with --pairs: any pair failed, the others are still written); 2 bad command line;\n"
      "3 insufficient virtual memory.",
      "sesuperpose"};
  app.set_version_flag("--version", std::string("sesuperpose ") + se::project_version);
  const auto n = [](auto value) { return std::to_string(value); };
  const std::string grid = n(se::anneal_start_grid);
  app.add_option("--method", method,
                 "grid: coarse-to-fine grid search, " + n(se::grid_pass_count) + " passes of " +
                     n(se::grid_cells_per_pass) + " cells x " + n(se::grid_samples_per_cell) +
                     " random samples;\nanneal: " + n(se::anneal_walk_count) +
                     " simulated-annealing walks from a " + grid + "x" + grid + "x" + grid +
                     " grid of start angles")
      ->check(CLI::IsMember({"grid", "anneal"}))
      ->capture_default_str();
  app.add_option("--seed", seed,
                 "signed 32-bit seed: the k-th reseed of the search uses S + k in place of the\n"
                 "clocks, so results repeat exactly, whatever the thread count (default: clocks)");
  app.add_option("--threads", request.threads, "worker threads; 0 = all cores (OMP_NUM_THREADS honoured)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_flag("--centre", request.centre, "move each set's centroid to the origin before the search");
  app.add_option("--output", output, "also write the result as JSON to this file (with --pairs: an array)");
  auto* sup_option = app.add_option(
      "--sup", sup,
      "write both centre sets as pseudo-atoms to this PDB file (static = chain A, rotated =\n"
      "chain B, in plane order) and a PyMOL script beside it (FILE.pml)");
  auto* pairs_option = app.add_option(
      "--pairs", pairs,
      "run one search per line of this file (two SE file names separated by a tab; '#' lines\n"
      "skipped) and write one table row per pair to standard output instead of the reports");
  pairs_option->excludes(sup_option);
  app.add_flag("--quiet", quiet, "no progress on standard error (shown only when it is a terminal)");
  auto* first_option = app.add_option("first", request.first, "first SE file");
  auto* second_option = app.add_option("second", request.second, "second SE file");
  pairs_option->excludes(first_option);

  try {
    app.parse(argc, argv);
    if (pairs.empty() && second_option->count() == 0)
      throw CLI::RequiredError("FIRST.se and SECOND.se (or --pairs FILE)");
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "sesuperpose: %s\nTry 'sesuperpose --help' for more information.\n", e.what());
    return 2;
  }
  request.seed = seed;
  request.method = method == "grid" ? se::SearchMethod::grid : se::SearchMethod::anneal;

  try {
    if (!pairs.empty()) return run_pairs(request, pairs, output, quiet);

    Progress progress(request.method);
    const bool show_progress = !quiet && ::isatty(2);
    const se::SuperposeOutcome outcome = se::run_superposition(
        request, show_progress ? std::function<void(const se::SearchEvent&)>(std::ref(progress))
                               : std::function<void(const se::SearchEvent&)>());
    se::write_superposition_summary(outcome);
    std::fflush(stdout);
    int status = 0;
    if (!output.empty() && !write_text(output, se::superposition_json(outcome))) status = 1;
    if (!sup.empty() && (!write_text(sup, se::superposition_pdb(outcome)) ||
                         !write_text(pml_name(sup), se::superposition_pml(base_name(sup)))))
      status = 1;
    return status;
  } catch (const se::FileError&) {
    return 1;  // "cannot open this file." is written by the reader
  } catch (const se::SuperposeError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "sesuperpose: %s\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("sesuperpose: insufficient virtual memory\n", stderr);
    return 3;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "sesuperpose: %s\n", e.what());
    return 1;
  }
}

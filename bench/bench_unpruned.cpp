// The unpruned path of a seeded grid or annealing search of two SE files' plane centres (every
// evaluation scored in full), as sesuperpose lays them out: roles by plane count, both sets
// centred unless --no-centre. Run in full when it should end within the limit, and then checked
// against the pruned search bit for bit; otherwise its time is estimated from a timed sample of
// its evaluations spread over the whole search (the unpruned path costs one full score per
// evaluation, and nothing else of weight), and the line says "est.".
//
// Usage: bench_unpruned FIRST.se SECOND.se [--method grid|anneal] [--threads N] [--no-centre]
//                       [--limit SECONDS]
//   --threads N   worker threads (default 1)
//   --limit S     run in full when the estimate is at most S seconds (default 60)
//
// Sample output (one core of the shared 15-core machine; 1hpv.se against bench/data/1tii-a.se,
// then a generated 2000 x 2000 pair; docs/performance.md has the table):
//   grid 196 x 185 centred, 1 thread: unpruned 19.36 s, measured; same as pruned: yes
//   grid 2000 x 2000 centred, 1 thread: unpruned est. 1327.6 s, from 2000 of 1600000 evaluations
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

#include "bench_common.hpp"

namespace {

using se::bench::same;
using se::bench::seconds_since;

// Thrown by the cancellation hook once the sample is complete.
struct SampleDone {};

se::SearchRecord search(bool grid, const se::PointSet& s, const se::PointSet& r,
                        const se::SearchOptions& o) {
  return grid ? se::grid_search(s, r, o) : se::multi_start_anneal(s, r, o);
}

// Seconds per evaluation of the unpruned search, from its first `sample` evaluations (all
// threads together): a pilot that sizes the samples below.
double seconds_per_evaluation(bool grid, const se::PointSet& s, const se::PointSet& r,
                              se::SearchOptions o, std::int64_t sample) {
  std::atomic<std::int64_t> done{0};
  o.cancellation = [&done, sample] {
    if (done.fetch_add(1, std::memory_order_relaxed) >= sample) throw SampleDone{};
  };
  const auto start = std::chrono::steady_clock::now();
  try {
    search(grid, s, r, o);
  } catch (const SampleDone&) {}
  const double seconds = seconds_since(start);
  // The calls that threw scored nothing.
  const std::int64_t scored = std::min(done.load(), sample);
  return seconds / static_cast<double>(scored > 0 ? scored : 1);
}

struct Estimate {
  double seconds = 0.0;
  std::int64_t sampled = 0;  // evaluations timed
};

// The score's cost depends on the rotation (how many pairs the filter leaves), so the sample
// spreads over the whole search: both grid passes on coarser cells with fewer samples per cell
// (about `budget` seconds each), the second pass around the first one's best as the search's is.
Estimate estimate_grid(const se::PointSet& s, const se::PointSet& r, const se::SearchOptions& o,
                       double per_evaluation, double budget) {
  const double wanted = budget / per_evaluation;
  se::GridShape shape;
  const std::int64_t full_cells = se::grid_cells_per_pass;
  if (wanted >= static_cast<double>(full_cells)) {
    shape.samples_per_cell = static_cast<std::int32_t>(
        std::min<double>(se::grid_samples_per_cell, std::floor(wanted / full_cells)));
  } else {
    const auto side = static_cast<std::int32_t>(
        std::clamp(std::floor(std::cbrt(wanted)), 4.0, double{se::grid_cells_per_angle}));
    shape = {side, side, side, 1};
  }
  const double per_pass = static_cast<double>(shape.cells_phi) * shape.cells_theta *
                          shape.cells_psi * shape.samples_per_cell;
  const double scale = static_cast<double>(full_cells) * se::grid_samples_per_cell / per_pass;
  Estimate e;
  se::AngleBox box{0.0, se::angle_two_pi, 0.0, se::angle_pi, 0.0, se::angle_two_pi};
  for (std::int32_t pass = 0; pass < se::grid_pass_count; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    const se::GridPassResult result = se::grid_pass(s, r, box, shape, o, pass * full_cells);
    e.seconds += scale * seconds_since(start);
    e.sampled += static_cast<std::int64_t>(per_pass);
    // The full search's next box: its best -/+ one step of the full grid.
    const double step[3] = {
        static_cast<double>(box.phi_upper - box.phi_lower) / se::grid_cells_per_angle,
        static_cast<double>(box.theta_upper - box.theta_lower) / se::grid_cells_per_angle,
        static_cast<double>(box.psi_upper - box.psi_lower) / se::grid_cells_per_angle};
    box = {result.best.phi - step[0],   result.best.phi + step[0], result.best.theta - step[1],
           result.best.theta + step[1], result.best.psi - step[2], result.best.psi + step[2]};
  }
  return e;
}

// Whole walks spread over the start grid, `threads` at a time, for about `budget` seconds. The
// search hands its walks to the threads as they come free, so it takes about walks / threads
// times a walk's mean time; the sample's own last round would say more of the load on the
// slowest core than of the search.
Estimate estimate_anneal(const se::PointSet& s, const se::PointSet& r, se::SearchOptions o,
                         double per_evaluation, double budget) {
  const int threads = o.threads;
  const double round_seconds =
      per_evaluation * static_cast<double>(se::anneal_walk_evaluations) * threads;
  const std::int64_t walks = std::clamp<std::int64_t>(
      threads * static_cast<std::int64_t>(budget / round_seconds), threads, se::anneal_walk_count);
  o.threads = 1;
  constexpr std::int32_t grid = se::anneal_start_grid;
  const auto start_angle = [](std::int64_t index, double period) {
    return static_cast<float>(static_cast<double>(index) *
                              static_cast<double>(static_cast<float>(period / grid)));
  };
  double walk_seconds = 0.0;
#pragma omp parallel for schedule(dynamic) num_threads(threads) reduction(+ : walk_seconds)
  for (std::int64_t k = 0; k < walks; ++k) {
    const std::int64_t w = k * se::anneal_walk_count / walks;
    const auto start = std::chrono::steady_clock::now();
    se::anneal_walk(s, r, start_angle(w / (grid * grid) + 1, se::angle_two_pi),
                    start_angle(w / grid % grid + 1, se::angle_pi),
                    start_angle(w % grid + 1, se::angle_two_pi), o, static_cast<std::int32_t>(w));
    walk_seconds += seconds_since(start);
  }
  return {walk_seconds / static_cast<double>(walks) * se::anneal_walk_count / threads,
          walks * se::anneal_walk_evaluations};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s FIRST.se SECOND.se [--method grid|anneal] [--threads N] [--no-centre] "
                 "[--limit SECONDS]\n",
                 argv[0]);
    return 2;
  }
  bool grid = true, centre = true;
  int threads = 1;
  double limit = 60.0;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--method" && i + 1 < argc && std::strcmp(argv[i + 1], "grid") == 0)
      grid = true, ++i;
    else if (a == "--method" && i + 1 < argc && std::strcmp(argv[i + 1], "anneal") == 0)
      grid = false, ++i;
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--limit" && i + 1 < argc)
      limit = std::atof(argv[++i]);
    else if (a == "--no-centre")
      centre = false;
    else {
      std::fprintf(stderr, "bench_unpruned: unknown or incomplete option %s\n", a.c_str());
      return 2;
    }
  }
  if (threads < 1) {
    std::fprintf(stderr, "bench_unpruned: --threads must be at least 1\n");
    return 2;
  }
  se::Protein a, b;
  try {
    se::load_se_file(argv[1], a);
    se::load_se_file(argv[2], b);
  } catch (const se::Error& e) {
    std::fprintf(stderr, "bench_unpruned: %s\n", e.what());
    return 1;
  }
  const se::Roles<se::Protein> roles = se::assign_roles(a, b);
  se::PointSet s = se::bench::centres(roles.fixed), r = se::bench::centres(roles.rotate);
  if (centre) {
    se::centre_point_set(s);
    se::centre_point_set(r);
  }

  se::SearchOptions pruned;
  pruned.seed = 1;
  pruned.threads = threads;
  se::SearchOptions unpruned = pruned;
  unpruned.prune = false;
  // Every evaluation is counted, pruned or not, so the count is the search's shape.
  const std::int64_t evaluations =
      grid ? std::int64_t{se::grid_pass_count} * se::grid_cells_per_pass * se::grid_samples_per_cell
           : se::anneal_walk_evaluations * se::anneal_walk_count;

  // A short pilot, then, unless the search is short, a sample of about two seconds spread over it.
  const double per = seconds_per_evaluation(
      grid, s, r, unpruned, std::min<std::int64_t>(evaluations, 500 * std::int64_t{threads}));
  Estimate estimate{per * static_cast<double>(evaluations), 0};
  // The pilot's first evaluations may cost more or less than the search's mean: near the limit
  // the spread sample decides.
  if (estimate.seconds > limit / 4)
    estimate =
        grid ? estimate_grid(s, r, unpruned, per, 1.0) : estimate_anneal(s, r, unpruned, per, 2.0);

  std::printf("%s %zu x %zu %s, %d thread%s: unpruned ", grid ? "grid" : "anneal", s.size(),
              r.size(), centre ? "centred" : "as read", threads, threads == 1 ? "" : "s");
  if (estimate.seconds > limit) {
    std::printf("est. %.1f s, from %lld of %lld evaluations\n", estimate.seconds,
                static_cast<long long>(estimate.sampled), static_cast<long long>(evaluations));
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  const se::SearchRecord full = search(grid, s, r, unpruned);
  const double seconds = seconds_since(start);
  const se::SearchRecord fast = search(grid, s, r, pruned);
  const bool identical = same(full, fast) && full.evaluations == evaluations;
  std::printf("%.2f s, measured; same as pruned: %s\n", seconds, identical ? "yes" : "NO");
  return identical ? 0 : 1;
}

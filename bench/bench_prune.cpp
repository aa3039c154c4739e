// Seeded searches with and without pruning, side by side in one run, on generated sample-like
// sets: wall time of each, the speed-up, the table's build time and size, and whether the two
// results are identical bit for bit.
//
// Usage: bench_prune [--sizes 65x125,196x196,...] [--threads 1,15] [--methods grid,anneal]
//                    [--coincident] [--unpruned-limit SECONDS] [--write-se DIR]
//   --coincident       also the same sizes with every centre repeated 4 times (exact ties)
//   --unpruned-limit   estimate an unpruned search from a timed sample of its evaluations when
//                      its estimate is longer than this (default 60 s); such rows say "est."
//   --write-se DIR     write the generated sets as SE files (DIR/gen-N-SEED.se) and stop
//   --write-adversarial DIR
//                      write sets that stress the exact pruning as SE files and stop: a lattice
//                      (exact ties), points on a sphere (near ties), every point twice, one and
//                      three planes and 400 (a tiny set against a large one), and a set
//                      with coordinates near 1e4; then run --exactness DIR on them
//   --exactness DIR    instead of timing: every pair of the SE files in DIR (and each file with
//                      itself), grid and anneal, seeds 1, 7 and -5, as read and centred: the
//                      unpruned search on all threads against the pruned one on 1 and on all
//                      threads; result, report blocks and final random state must be identical
//   --anneal-counters A.se,B.se [--no-centre]
//                      instead of timing: the seeded (seed 1) multi-start anneal of the two
//                      files' sets on one pruning scorer, walk by walk as the search runs it,
//                      and what its evaluations did: pruned by the bounds alone (and how many
//                      chunks of 16 points that took), pruned among the exact minima, scored in
//                      full (accepted or not), with the exact minima each formed; the best must
//                      be the search's own
//   --anneal-replay A.se,B.se [--no-centre]
//                      the same walk, its first 300,000 evaluations (matrix and limit) kept, then
//                      replayed 9 times on the scorer: ns per evaluation (minimum and median) of
//                      score(), of bounds_reach() (the sum-only pass), and of bounds_reach on
//                      neighbouring pairs, one at a time against both in one loop; the answers
//                      and the chunks bounded of the two must agree
//
// Sample output (15-core Zen 3 shared with other jobs; docs/performance.md has the full table):
//   method  size        sets        thr    unpruned     pruned  speed-up    table  table MB  same
//   grid    196x196     random        1     17.51 s     0.85 s     20.7x   0.05 s       1.9   yes
//   grid    800x800     random       15     19.51 s     0.32 s     61.4x   0.02 s       2.4   yes
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <filesystem>

#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

#include "anneal_walk.hpp"
#include "bench_common.hpp"
#include "kernels.hpp"
#include "pruning.hpp"
#include "sample_sets.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

using se::bench::same;
using se::bench::seconds_since;

struct Size {
  std::int32_t rotate, fixed;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
    parts.push_back(text.substr(at, comma - at));
  parts.push_back(text.substr(at));
  return parts;
}

double run(bool grid, const se::PointSet& s, const se::PointSet& r, const se::SearchOptions& o,
           se::SearchRecord& result) {
  const auto start = clock_type::now();
  result = grid ? se::grid_search(s, r, o) : se::multi_start_anneal(s, r, o);
  return seconds_since(start);
}

// The unpruned search's time from the time of `sample` full evaluations on each of `threads`
// threads: its cost is one full score per evaluation, with nothing else of weight.
double estimate_unpruned(bool grid, const se::PointSet& s, const se::PointSet& r, int threads) {
  const double evaluations = grid ? 1600000.0 : 125.0 * 6841.0;
  const int sample = 4000;
  const auto start = clock_type::now();
#pragma omp parallel num_threads(threads)
  {
    se::PointSet turned = r;
    float sink = 0.0f;
#pragma omp for schedule(static)
    for (int n = 0; n < sample * threads; ++n) {
      const se::RotationMatrix m = se::euler_matrix(0.001f * static_cast<float>(n), 0.5f, 1.0f);
      se::rotate_point_set(r, m, std::span<float>(turned.coords));
      sink += se::nearest_plane_score(s, turned);
    }
    if (sink < 0.0f) std::puts("");
  }
  const double per_evaluation = seconds_since(start) / sample;
  // The annealing search runs 125 walks: with more threads than walks per round the last round
  // leaves threads idle.
  const double rounds = grid ? evaluations / threads : std::ceil(125.0 / threads) * 6841.0;
  return per_evaluation * rounds;
}

bool write_se(const std::string& path, const se::PointSet& set) {
  std::ofstream out(path);
  const std::size_t n = set.size();
  out << "Database Code: GEN" << (n % 10) << "\nMolecule name: GENERATED\n"
      << "Classification: BENCHMARK\nNumber of Atoms: " << 8 * n << "\nNumber of Ca Atoms: " << n
      << "\nNumber of SP planes: " << n << "\n";
  char line[128];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "(%9.3f,%9.3f,%9.3f) dist.:  11.360 Ene:  14558.126\n",
                  static_cast<double>(set.coords[i]), static_cast<double>(set.coords[n + i]),
                  static_cast<double>(set.coords[2 * n + i]));
    out << line;
  }
  out.close();
  return static_cast<bool>(out);
}

// Sets that stress the exact pruning, written to `dir` as SE files.
int write_adversarial(const std::string& dir) {
  std::vector<std::pair<std::string, se::PointSet>> sets;
  const auto from_triples = [](const std::vector<double>& xyz) {
    std::vector<float> f(xyz.begin(), xyz.end());
    return se::point_set_from_centres(f);
  };
  std::vector<double> xyz;
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      for (int c = 0; c < 5; ++c)
        xyz.insert(xyz.end(), {3.8 * a + 12.0, 3.8 * b - 4.0, 3.8 * c + 7.0});
  sets.emplace_back("lattice-125", from_triples(xyz));
  xyz.clear();
  se::UniformSource source;
  se::reseed(source, 5);
  while (xyz.size() < 3 * 150) {
    double d[3], length = 0.0;
    for (double& v : d) {
      v = 2.0 * se::draw_uniform(source) - 1.0;
      length += v * v;
    }
    if (length < 1e-2 || length > 1.0) continue;
    length = std::sqrt(length);
    xyz.insert(xyz.end(), {20.0 + 15.0 * d[0] / length, -10.0 + 15.0 * d[1] / length,
                           5.0 + 15.0 * d[2] / length});
  }
  sets.emplace_back("sphere-150", from_triples(xyz));
  const std::vector<float> base = se::bench::sample_like_centres(60, 21);
  std::vector<float> doubled(base);
  doubled.insert(doubled.end(), base.begin(), base.end());
  sets.emplace_back("twice-120", se::point_set_from_centres(doubled));
  sets.emplace_back("one-1", se::bench::sample_like_set(1, 22));
  sets.emplace_back("three-3", se::bench::sample_like_set(3, 23));
  sets.emplace_back("large-400", se::bench::sample_like_set(400, 24));
  std::vector<float> far = se::bench::sample_like_centres(150, 25);
  for (float& v : far) v += 1e4f;
  sets.emplace_back("far-150", se::point_set_from_centres(far));
  for (const auto& [name, set] : sets) {
    const std::string path = dir + "/" + name + ".se";
    if (!write_se(path, set)) {
      std::fprintf(stderr, "bench_prune: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

se::SearchRecord search_once(bool grid, const se::PointSet& s, const se::PointSet& r,
                             std::int32_t seed, int threads, bool prune) {
  se::SearchOptions o;
  o.seed = seed;
  o.threads = threads;
  o.prune = prune;
  return grid ? se::grid_search(s, r, o) : se::multi_start_anneal(s, r, o);
}

int exactness(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".se") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  int failures = 0, runs = 0;
  const int all = omp_get_max_threads();
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t j = i; j < files.size(); ++j) {
      se::Protein a, b;
      se::load_se_file(files[i], a);
      se::load_se_file(files[j], b);
      const bool a_rotates = a.plane_count < b.plane_count;
      for (bool centre : {false, true}) {
        const auto set_of = [&](const se::Protein& p) {
          se::PointSet set = se::point_set_from_centres(se::plane_centres(p));
          if (centre) se::centre_point_set(set);
          return set;
        };
        const se::PointSet s = set_of(a_rotates ? b : a), r = set_of(a_rotates ? a : b);
        for (bool grid : {true, false})
          for (std::int32_t seed : {1, 7, -5}) {
            const se::SearchRecord plain = search_once(grid, s, r, seed, all, false);
            const bool one = same(search_once(grid, s, r, seed, 1, true), plain);
            const bool many = same(search_once(grid, s, r, seed, all, true), plain);
            ++runs;
            failures += !(one && many);
            std::printf("%-6s %s %s%s seed %d: %s\n", grid ? "grid" : "anneal", files[i].c_str(),
                        files[j].c_str(), centre ? " centred" : "", seed,
                        one && many ? "identical" : "DIFFERENT");
            std::fflush(stdout);
          }
      }
    }
  std::printf("%d of %d searches identical on 1 and %d threads\n", runs - failures, runs, all);
  return failures == 0 ? 0 : 1;
}

// The points of one chunk of the bound pass.
constexpr std::int64_t chunk_points = 16;

// What the evaluations of one class did, summed.
struct Tally {
  std::int64_t count = 0, chunks = 0, refined = 0, certified = 0, listed = 0, scanned = 0;
  void add(const se::PruneCounters& before, const se::PruneCounters& after) {
    ++count;
    chunks += (after.bounded - before.bounded) / chunk_points;
    refined += after.refined - before.refined;
    certified += after.certified - before.certified;
    listed += after.listed - before.listed;
    scanned += after.scanned - before.scanned;
  }
  void print(const char* what, std::int64_t total) const {
    const double n = count > 0 ? static_cast<double>(count) : 1.0;
    std::printf(
        "%-26s %9lld %6.1f %%  chunks %5.2f  minima %6.1f (cert %5.1f list %5.1f scan %4.1f)\n",
        what, static_cast<long long>(count),
        100.0 * static_cast<double>(count) / static_cast<double>(total),
        static_cast<double>(chunks) / n, static_cast<double>(refined) / n,
        static_cast<double>(certified) / n, static_cast<double>(listed) / n,
        static_cast<double>(scanned) / n);
  }
};

struct Trial {
  se::RotationMatrix m;
  se::PruneLimit limit;
};
constexpr std::size_t replay_evaluations = 300000;

// The replay of --anneal-replay (see the top).
int replay(se::PrunedScorer& scorer, const std::vector<Trial>& trials) {
  constexpr int rounds = 9;
  const std::size_t n = trials.size() & ~std::size_t{1};
  std::vector<double> t[4];
  std::int64_t answers[2] = {0, 0}, chunks[2] = {0, 0};
  double check = 0.0;
  for (int r = 0; r < rounds; ++r) {
    auto start = clock_type::now();
    for (std::size_t i = 0; i < n; ++i)
      if (const std::optional<float> score = scorer.score(trials[i].m, trials[i].limit))
        check += *score;
    t[0].push_back(seconds_since(start));
    start = clock_type::now();
    for (std::size_t i = 0; i < n; ++i)
      (void)scorer.bounds_reach(trials[i].m, 0.0, trials[i].limit);
    t[1].push_back(seconds_since(start));
    // Pairs under the first one's limit: alone, then in one loop.
    for (int paired = 0; paired < 2; ++paired) {
      const std::int64_t before = scorer.counters().bounded;
      std::int64_t reached = 0;
      start = clock_type::now();
      for (std::size_t i = 0; i < n; i += 2) {
        const se::PruneLimit limit = trials[i].limit;
        reached +=
            scorer.bounds_reach(trials[i].m, 0.0, limit, paired ? &trials[i + 1].m : nullptr);
        reached += 2 * scorer.bounds_reach(trials[i + 1].m, 0.0, limit);
      }
      t[2 + paired].push_back(seconds_since(start));
      answers[paired] += reached;
      chunks[paired] += scorer.counters().bounded - before;
    }
  }
  const char* what[4] = {"score", "bounds_reach", "pairs, one at a time", "pairs, in one loop"};
  for (int k = 0; k < 4; ++k) {
    std::sort(t[k].begin(), t[k].end());
    std::printf("%-22s min %7.1f ns  median %7.1f ns per evaluation\n", what[k],
                1e9 * t[k][0] / static_cast<double>(n),
                1e9 * t[k][rounds / 2] / static_cast<double>(n));
  }
  const bool agree = answers[0] == answers[1] && chunks[0] == chunks[1];
  std::printf("%zu evaluations replayed (score sum %.3f); pairs agree: %s\n", n, check,
              agree ? "yes" : "NO");
  return agree ? 0 : 1;
}

int anneal_counters(const std::string& files, bool centre, bool replaying = false) {
  const std::vector<std::string> names = split(files);
  if (names.size() != 2) {
    std::fprintf(stderr, "bench_prune: --anneal-counters needs two files, A.se,B.se\n");
    return 2;
  }
  se::Protein a, b;
  se::load_se_file(names[0], a);
  se::load_se_file(names[1], b);
  const bool a_rotates = a.plane_count < b.plane_count;
  const auto set_of = [&](const se::Protein& p) {
    se::PointSet set = se::point_set_from_centres(se::plane_centres(p));
    if (centre) se::centre_point_set(set);
    return set;
  };
  const se::PointSet s = set_of(a_rotates ? b : a), r = set_of(a_rotates ? a : b);
  const se::PruningTable table(s, r, 1);
  if (!table.usable()) {
    std::fprintf(stderr, "bench_prune: the sets give no usable table\n");
    return 1;
  }
  se::PrunedScorer scorer(table);
  std::vector<Trial> kept;
  std::vector<Trial>* const trials = replaying ? &kept : nullptr;
  se::PointSet turned = r;
  Tally by_bounds, by_minima, scored, accepted;
  std::vector<std::int64_t> chunk_histogram(s.size() / chunk_points + 2, 0);
  se::SearchResult best{std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f};
  const float two_pi = se::angle_two_pi, pi = se::angle_pi;
  constexpr std::int32_t grid = se::anneal_start_grid;
  const auto start = [](std::int64_t index, float spacing) {
    return static_cast<float>(static_cast<double>(index) * static_cast<double>(spacing));
  };
  const float phi_spacing = static_cast<float>(static_cast<double>(two_pi) / grid);
  const float theta_spacing = static_cast<float>(static_cast<double>(pi) / grid);
  const auto clock_start = clock_type::now();
  for (std::int32_t w = 0; w < se::anneal_walk_count; ++w) {
    float phi = start(w / (grid * grid) + 1, phi_spacing);
    float theta = start(w / grid % grid + 1, theta_spacing);
    float psi = start(w % grid + 1, phi_spacing);
    se::rotate_point_set(r, se::euler_matrix(phi, theta, psi), std::span<float>(turned.coords));
    se::SearchResult record{se::nearest_plane_score(s, turned), phi, theta, psi};
    se::detail::EulerTerms terms;
    terms.set_phi(phi);
    terms.set_theta(theta);
    terms.set_psi(psi);
    se::UniformSource source;
    se::reseed(source, 1 + w);
    float temperature = se::anneal_start_temperature;
    do {
      for (int move = 0; move < se::anneal_moves_per_level; ++move) {
        const double u = se::draw_uniform(source);
        if (u < static_cast<double>(se::anneal_phi_share)) {
          phi = se::detail::walk_step(phi, u, two_pi);
          terms.set_phi(phi);
        } else if (u < static_cast<double>(se::anneal_theta_share)) {
          theta = se::detail::walk_step(theta, u, pi);
          terms.set_theta(theta);
        } else {
          psi = se::detail::walk_step(psi, u, two_pi);
          terms.set_psi(psi);
        }
        const double t = static_cast<double>(temperature);
        const double record_score = static_cast<double>(record.score);
        se::UniformSource copy = source;
        const double v = static_cast<double>(static_cast<float>(se::draw_uniform(copy)));
        se::PruneLimit limit;
        limit.at_least = se::detail::rejection_limit(record_score, t, v);
        const se::PruneCounters before = scorer.counters();
        const se::RotationMatrix m = se::detail::euler_matrix(terms);
        if (trials && trials->size() < replay_evaluations) trials->push_back({m, limit});
        const std::optional<float> score = scorer.score(m, limit);
        const se::PruneCounters& after = scorer.counters();
        if (!score) {
          if (after.pruned_bounds > before.pruned_bounds) {
            by_bounds.add(before, after);
            ++chunk_histogram[static_cast<std::size_t>((after.bounded - before.bounded) /
                                                       chunk_points)];
          } else {
            by_minima.add(before, after);
          }
          se::draw_uniform(source);
          continue;
        }
        const se::SearchResult trial{*score, phi, theta, psi};
        bool accept = trial.score < record.score;
        if (!accept) {
          const auto v2 = static_cast<float>(se::draw_uniform(source));
          const double e =
              std::exp((static_cast<double>(record.score) - static_cast<double>(trial.score)) / t);
          accept = e > static_cast<double>(v2);
        }
        (accept ? accepted : scored).add(before, after);
        if (accept) record = trial;
      }
      temperature = static_cast<float>(static_cast<double>(temperature) *
                                       static_cast<double>(se::anneal_cooling_factor));
    } while (temperature > se::anneal_stop_temperature);
    if (record.score < best.score) best = record;
  }
  const double seconds = seconds_since(clock_start);
  se::SearchOptions o;
  o.seed = 1;
  o.threads = 1;
  const se::SearchRecord search = se::multi_start_anneal(s, r, o);
  const std::int64_t total = by_bounds.count + by_minima.count + scored.count + accepted.count;
  std::printf(
      "anneal %s x %s%s: %lld planes static, %lld rotate; %lld pruned evaluations, "
      "%.3f s\n",
      names[0].c_str(), names[1].c_str(), centre ? " centred" : "",
      static_cast<long long>(s.size()), static_cast<long long>(r.size()),
      static_cast<long long>(total), seconds);
  by_bounds.print("pruned by the bounds", total);
  by_minima.print("pruned among the minima", total);
  scored.print("scored, rejected", total);
  accepted.print("scored, accepted", total);
  std::printf("chunks bounded when the bounds prune:");
  for (std::size_t c = 0; c < chunk_histogram.size(); ++c)
    if (chunk_histogram[c] > 0)
      std::printf(" %zu:%lld", c, static_cast<long long>(chunk_histogram[c]));
  std::printf("\nbest %.6f, the search's %.6f: %s\n", static_cast<double>(best.score),
              static_cast<double>(search.best.score),
              same(best, search.best) ? "same" : "DIFFERENT");
  if (!same(best, search.best)) return 1;
  return replaying ? replay(scorer, kept) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Size> sizes = {{65, 125}, {196, 196}, {500, 500}, {800, 800}, {2000, 2000}};
  std::vector<int> thread_counts = {1, omp_get_max_threads()};
  std::vector<std::string> methods = {"grid", "anneal"};
  bool coincident = false;
  double unpruned_limit = 60.0;
  std::string write_dir, counter_files;
  bool centre = true, replaying = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const auto value = [&]() -> std::string {
      if (a + 1 >= argc) {
        std::fprintf(stderr, "bench_prune: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++a];
    };
    if (arg == "--sizes") {
      sizes.clear();
      for (const std::string& s : split(value())) {
        const std::size_t x = s.find('x');
        sizes.push_back({std::atoi(s.substr(0, x).c_str()), std::atoi(s.substr(x + 1).c_str())});
      }
    } else if (arg == "--threads") {
      thread_counts.clear();
      for (const std::string& t : split(value())) thread_counts.push_back(std::atoi(t.c_str()));
    } else if (arg == "--methods") {
      methods = split(value());
    } else if (arg == "--coincident") {
      coincident = true;
    } else if (arg == "--unpruned-limit") {
      unpruned_limit = std::atof(value().c_str());
    } else if (arg == "--write-se") {
      write_dir = value();
    } else if (arg == "--anneal-counters") {
      counter_files = value();
    } else if (arg == "--anneal-replay") {
      counter_files = value();
      replaying = true;
    } else if (arg == "--no-centre") {
      centre = false;
    } else if (arg == "--exactness") {
      return exactness(value());
    } else if (arg == "--write-adversarial") {
      return write_adversarial(value());
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--sizes RxS,...] [--threads N,...] [--methods grid,anneal] "
          "[--coincident] [--unpruned-limit SECONDS] [--write-se DIR] [--write-adversarial DIR] "
          "[--exactness DIR] [--anneal-counters|--anneal-replay A.se,B.se [--no-centre]]\n",
          argv[0]);
      return 2;
    }
  }

  if (!counter_files.empty()) return anneal_counters(counter_files, centre, replaying);
  if (!write_dir.empty()) {
    for (const Size& size : sizes)
      for (const auto& [n, seed] : {std::pair{size.rotate, 11}, std::pair{size.fixed, 12}}) {
        const std::string path =
            write_dir + "/gen-" + std::to_string(n) + "-" + std::to_string(seed) + ".se";
        if (!write_se(path, se::bench::sample_like_set(n, seed))) {
          std::fprintf(stderr, "bench_prune: cannot write %s\n", path.c_str());
          return 1;
        }
        std::printf("%s\n", path.c_str());
      }
    return 0;
  }

  std::printf("%-7s %-11s %-10s %4s %11s %10s %9s %8s %9s %5s\n", "method", "size", "sets", "thr",
              "unpruned", "pruned", "speed-up", "table", "table MB", "same");
  for (const Size& size : sizes) {
    for (int variant = 0; variant < (coincident ? 2 : 1); ++variant) {
      const se::PointSet r = variant == 0 ? se::bench::sample_like_set(size.rotate, 11)
                                          : se::bench::coincident_set(size.rotate, 4, 11);
      const se::PointSet s = variant == 0 ? se::bench::sample_like_set(size.fixed, 12)
                                          : se::bench::coincident_set(size.fixed, 4, 12);
      for (const std::string& method : methods) {
        const bool grid = method == "grid";
        for (int threads : thread_counts) {
          se::SearchOptions pruned;
          pruned.seed = 1;
          pruned.threads = threads;
          se::SearchOptions unpruned = pruned;
          unpruned.prune = false;

          const auto table_start = clock_type::now();
          const se::PruningTable table(s, r, threads);
          const double table_seconds = seconds_since(table_start);

          se::SearchRecord with, without;
          const double pruned_seconds = run(grid, s, r, pruned, with);
          double unpruned_seconds = estimate_unpruned(grid, s, r, threads);
          bool estimated = unpruned_seconds > unpruned_limit;
          std::string same = "n/a";
          if (!estimated) {
            unpruned_seconds = run(grid, s, r, unpruned, without);
            same = se::bench::same(with, without) ? "yes" : "NO";
          }
          char size_text[32], unpruned_text[32];
          std::snprintf(size_text, sizeof size_text, "%dx%d", size.rotate, size.fixed);
          std::snprintf(unpruned_text, sizeof unpruned_text, "%s%.2f s", estimated ? "est. " : "",
                        unpruned_seconds);
          std::printf("%-7s %-11s %-10s %4d %11s %8.2f s %8.1fx %6.2f s %9.1f %5s\n",
                      method.c_str(), size_text, variant == 0 ? "random" : "coincident", threads,
                      unpruned_text, pruned_seconds, unpruned_seconds / pruned_seconds,
                      table_seconds, static_cast<double>(table.bytes()) / (1 << 20), same.c_str());
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}

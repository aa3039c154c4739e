// The energy screens side by side with today's path, on one synthetic collection in one run:
//   --top K: the per-row loop of exact distances to every partner (in plane-count order, one term
//            cache per thread) and its partial sort, against nearest_partners, on a sample of rows;
//   all-vs-all: the pair loop in plane-count order against pair_distances, on a slice of pairs.
// Both give the same results (checked here); pairs per second per core, and the extrapolation of
// a whole --top K run to 200,000 and 1,000,000 proteins, are printed.
// Usage: bench_energy_screen N [ROWS] [K] [ALL_PAIRS]   (defaults 50000, 400, 10, 20000000)
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <secompare/energy.hpp>

#include "energy_collection.hpp"

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const std::size_t sample_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 400;
  const std::size_t k = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10;
  const std::uint64_t all_pairs = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20000000;
  const int threads = omp_get_max_threads();
  const se::bench::EnergySamples samples = se::bench::load_samples(SE_EXAMPLES_DIR);

  auto t = std::chrono::steady_clock::now();
  std::vector<se::EnergyProfile> profiles(n);
#pragma omp parallel for schedule(dynamic, 64)
  for (std::size_t i = 0; i < n; ++i)
    profiles[i] = se::energy_profile(se::bench::synthetic_energies(samples, i));
  const se::ProfileSet set(profiles);
  double bins = 0;
  for (const auto& p : profiles) bins += static_cast<double>(p.bin.size());
  std::printf(
      "collection: %zu proteins, %.1f non-empty bins on average, made in %.2f s; ProfileSet %.1f "
      "MiB\n",
      n, bins / static_cast<double>(n), since(t),
      static_cast<double>(set.memory_bytes()) / (1 << 20));
  std::printf("threads: %d\n", threads);

  // Rows spread over the collection.
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < sample_rows && r < n; ++r)
    rows.push_back(r * n / std::min(sample_rows, n));
  std::vector<std::size_t> by_count(n);
  std::iota(by_count.begin(), by_count.end(), std::size_t{0});
  std::stable_sort(by_count.begin(), by_count.end(), [&](std::size_t x, std::size_t y) {
    return profiles[x].count < profiles[y].count;
  });

  // Today's --top: every partner exactly, then the partial sort.
  t = std::chrono::steady_clock::now();
  std::vector<std::vector<se::Partner>> plain(rows.size());
#pragma omp parallel
  {
    se::ProfileTermCache cache;
    std::vector<float> distance(n);
    std::vector<std::size_t> ranked;
#pragma omp for schedule(dynamic, 1)
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::size_t i = rows[r];
      for (const std::size_t j : by_count)
        if (j != i) distance[j] = se::pair_distance(profiles[i], profiles[j], cache);
      ranked.clear();
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) ranked.push_back(j);
      const auto nearer = [&](std::size_t x, std::size_t y) {
        const bool xn = std::isnan(distance[x]), yn = std::isnan(distance[y]);
        if (xn != yn) return yn;
        if (!xn && distance[x] != distance[y]) return distance[x] < distance[y];
        return x < y;
      };
      const std::size_t keep = std::min(k, ranked.size());
      std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                        ranked.end(), nearer);
      for (std::size_t q = 0; q < keep; ++q) plain[r].push_back({ranked[q], distance[ranked[q]]});
    }
  }
  const double plain_s = since(t);

  t = std::chrono::steady_clock::now();
  se::NearestCounts counts;
  const std::vector<std::uint8_t> partner(n, 1);
  const auto fast = se::nearest_partners(set, rows, partner, k, &counts);
  const double fast_s = since(t);
  bool same = true;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    same = same && fast[r].size() == plain[r].size();
    for (std::size_t q = 0; same && q < plain[r].size(); ++q)
      same = fast[r][q].item == plain[r][q].item && fast[r][q].distance == plain[r][q].distance;
  }
  const double row_pairs = static_cast<double>(rows.size()) * static_cast<double>(n - 1);
  const double plain_rate = row_pairs / plain_s / threads / 1e6;
  const double fast_rate = row_pairs / fast_s / threads / 1e6;
  double nearest = 0, median = 0;
  {
    std::vector<float> d;
    se::ProfileTermCache cache;
    for (std::size_t j = 1; j < n; ++j) d.push_back(set.distance(rows[0], j, cache));
    std::sort(d.begin(), d.end());
    nearest = d.front();
    median = d[d.size() / 2];
  }
  std::printf(
      "--top %zu on %zu rows (%.0f pairs): today %.2f s (%.3f M pairs/s/core), screen %.2f s (%.2f "
      "M pairs/s/core), "
      "%.1fx; screened with logarithms %.2f%%, exact sums %.4f%% of pairs; same results: %s\n",
      k, rows.size(), row_pairs, plain_s, plain_rate, fast_s, fast_rate, plain_s / fast_s,
      100.0 * static_cast<double>(counts.log_screened) / static_cast<double>(counts.screened),
      100.0 * static_cast<double>(counts.exact) / static_cast<double>(counts.screened),
      same ? "yes" : "NO");
  std::printf("row 0: nearest partner at %.3f, median partner at %.3f\n", nearest, median);
  for (const double m : {static_cast<double>(n), 200000.0, 1000000.0}) {
    // A row costs n - 1 screened pairs at the measured rate.
    const double core_hours_today = m * (m - 1) / (plain_rate * 1e6) / 3600.0;
    const double core_hours_screen = m * (m - 1) / (fast_rate * 1e6) / 3600.0;
    std::printf(
        "  extrapolated --top %zu over %.0f proteins: today %.1f core-hours, screen %.2f "
        "core-hours "
        "(%.0f s on %d threads)\n",
        k, m, core_hours_today, core_hours_screen, core_hours_screen * 3600.0 / threads, threads);
  }

  // All-vs-all: a slice of the pair list from the start, today's loop against pair_distances.
  const se::PairList pairs = se::PairList::all_vs_all(n);
  const std::uint64_t total = std::min<std::uint64_t>(all_pairs, pairs.size());
  const std::uint64_t piece = 1 << 16;
  const std::uint64_t pieces = (total + piece - 1) / piece;
  std::vector<float> want(total), got(total);
  t = std::chrono::steady_clock::now();
#pragma omp parallel
  {
    se::ProfileTermCache cache;
#pragma omp for schedule(dynamic, 1)
    for (std::uint64_t p = 0; p < pieces; ++p) {
      const std::uint64_t from = p * piece, to = std::min(total, from + piece);
      pairs.for_each_ordered(from, to, by_count,
                             [&](std::uint64_t q, std::size_t i, std::size_t j) {
                               want[q] = se::pair_distance(profiles[i], profiles[j], cache);
                             });
    }
  }
  const double plain_all = since(t);
  // The same loop with the cache-less call (a cache for each pair only).
  std::vector<float> uncached(total);
  t = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(dynamic, 1)
  for (std::uint64_t p = 0; p < pieces; ++p) {
    const std::uint64_t from = p * piece, to = std::min(total, from + piece);
    pairs.for_each_ordered(from, to, by_count, [&](std::uint64_t q, std::size_t i, std::size_t j) {
      uncached[q] = se::pair_distance(profiles[i], profiles[j]);
    });
  }
  const double uncached_all = since(t);
  const std::vector<std::uint8_t> usable(n, 1);
  t = std::chrono::steady_clock::now();
  const se::PairMeasure measure(set, usable);
  // Pieces of whole rows where the rows are short enough, as sematrix makes them.
  const std::uint64_t lane_piece = std::max<std::uint64_t>(piece, 4 * n);
  const std::uint64_t lane_pieces = (total + lane_piece - 1) / lane_piece;
#pragma omp parallel
  {
    se::PairWorkspace work;
#pragma omp for schedule(dynamic, 1)
    for (std::uint64_t p = 0; p < lane_pieces; ++p) {
      const std::uint64_t from = p * lane_piece, to = std::min(total, from + lane_piece);
      measure.measure(pairs, from, to, std::span<float>(got).subspan(from, to - from), work);
    }
  }
  const double fast_all = since(t);
  bool all_same = true;
  for (std::uint64_t q = 0; q < total; ++q)
    all_same = all_same &&
               std::bit_cast<std::uint32_t>(want[q]) == std::bit_cast<std::uint32_t>(got[q]) &&
               std::bit_cast<std::uint32_t>(want[q]) == std::bit_cast<std::uint32_t>(uncached[q]);
  std::printf(
      "all-vs-all, first %llu pairs: today %.2f s (%.3f M pairs/s/core), without a worker's cache "
      "%.2f s "
      "(%.3f M pairs/s/core), PairMeasure %.2f s (%.3f M pairs/s/core); bit-identical: %s\n",
      static_cast<unsigned long long>(total), plain_all, total / plain_all / threads / 1e6,
      uncached_all, total / uncached_all / threads / 1e6, fast_all,
      total / fast_all / threads / 1e6, all_same ? "yes" : "NO");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return same && all_same ? 0 : 1;
}

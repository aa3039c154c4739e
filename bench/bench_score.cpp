// Plain pairwise nearest-plane score against the library's fast one, for equal-sized random sets.
//
// Sample output (RelWithDebInfo, AVX2, pinned to one core with taskset -c 5):
//   BM_PlainScore/35        3496 ns         3495 ns       200789 pairs/s=350.466M/s
//   BM_PlainScore/200     129846 ns       129840 ns         5391 pairs/s=308.071M/s
//   BM_PlainScore/800    1919612 ns      1919458 ns          365 pairs/s=333.427M/s
//   BM_FastScore/35          917 ns          917 ns       764567 pairs/s=1.33552G/s
//   BM_FastScore/200       13721 ns        13721 ns        51014 pairs/s=2.91523G/s
//   BM_FastScore/800      157545 ns       157510 ns         4441 pairs/s=4.06325G/s
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "random.hpp"
#include "rotation.hpp"

namespace {

// The score as defined: one square root per pair.
float plain_score(const float* s, std::int32_t ns, const float* r, std::int32_t nr) {
  const auto distance = [&](std::int32_t i, std::int32_t j) {
    const double dx = static_cast<double>(s[i]) - static_cast<double>(r[j]);
    const double dy = static_cast<double>(s[ns + i]) - static_cast<double>(r[nr + j]);
    const double dz = static_cast<double>(s[2 * ns + i]) - static_cast<double>(r[2 * nr + j]);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  float sum = 0.0f;
  for (std::int32_t i = 0; i < ns; ++i) {
    float minimum = static_cast<float>(distance(i, 0));
    for (std::int32_t j = 1; j < nr; ++j) {
      const double d = distance(i, j);
      if (d < static_cast<double>(minimum)) minimum = static_cast<float>(d);
    }
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(minimum));
  }
  return sum;
}

std::vector<float> random_coords(std::int32_t n, std::int32_t seed) {
  se::UniformSource src;
  se::reseed(src, seed);
  std::vector<float> c(3 * static_cast<std::size_t>(n));
  for (float& v : c) v = static_cast<float>(40.0 * se::draw_uniform(src) - 20.0);
  return c;
}

template <float (*Score)(const float*, std::int32_t, const float*, std::int32_t)>
void run(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  const std::vector<float> s = random_coords(n, 1);
  const std::vector<float> r = random_coords(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(Score(s.data(), n, r.data(), n));
  state.counters["pairs/s"] =
      benchmark::Counter(static_cast<double>(n) * n, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainScore(benchmark::State& state) { run<plain_score>(state); }
void BM_FastScore(benchmark::State& state) { run<se::nearest_plane_score>(state); }

}  // namespace

BENCHMARK(BM_PlainScore)->Arg(35)->Arg(200)->Arg(800);
BENCHMARK(BM_FastScore)->Arg(35)->Arg(200)->Arg(800);
BENCHMARK_MAIN();

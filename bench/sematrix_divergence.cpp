// One pair's divergence: the plain 1000-bin sum against the merge of two profiles' non-empty
// bins, on the sample proteins' histograms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <secompare/energy.hpp>
#include <secompare/protein.hpp>

namespace {

se::EnergyProfile sample(const char* name) {
  se::Protein protein;
  se::load_se_file(std::string(SE_EXAMPLES_DIR) + "/" + name, protein);
  return se::energy_profile(se::plane_energies(protein));
}

void BM_PlainDivergence(benchmark::State& state) {
  const auto p = se::dense_histogram(sample("1hpv.se"));
  const auto q = se::dense_histogram(sample("il2.se"));
  for (auto _ : state) benchmark::DoNotOptimize(se::add_histogram_divergence(p, q, 0.0f));
}
BENCHMARK(BM_PlainDivergence);

void BM_ProfileDivergence(benchmark::State& state) {
  const auto p = sample("1hpv.se");
  const auto q = sample("il2.se");
  for (auto _ : state) benchmark::DoNotOptimize(se::add_profile_divergence(p, q, 0.0f));
}
BENCHMARK(BM_ProfileDivergence);

void BM_PairDistanceSimilarProteins(benchmark::State& state) {
  const auto p = sample("2beg.se");
  const auto q = sample("il2.se");
  for (auto _ : state) benchmark::DoNotOptimize(se::pair_distance(p, q));
}
BENCHMARK(BM_PairDistanceSimilarProteins);

}  // namespace

BENCHMARK_MAIN();

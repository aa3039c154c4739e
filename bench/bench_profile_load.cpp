// Loading a screen's proteins both ways, side by side: N synthetic SE files (energy_collection.hpp)
// read and made into profiles as sematrix reads them (every file parsed, on all threads), against
// one packed profile file of the same proteins read by load_profiles. Checks that both give the
// same profiles. Usage: bench_profile_load DIR N   (DIR is created and left for reuse; the SE files
// are written only if DIR has none)
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <secompare/energy.hpp>
#include <secompare/protein.hpp>

#include "energy_collection.hpp"

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string se_name(const std::filesystem::path& dir, std::size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "s%07zu.se", k);
  return (dir / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_profile_load DIR N\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  std::filesystem::create_directories(dir / "se");
  const se::bench::EnergySamples samples = se::bench::load_samples(SE_EXAMPLES_DIR);
  if (!std::filesystem::exists(se_name(dir / "se", n - 1))) {
    bool failed = false;
#pragma omp parallel for schedule(dynamic, 64)
    for (std::size_t k = 0; k < n; ++k) {
      const std::vector<float> e = se::bench::synthetic_energies(samples, k);
      std::FILE* out = std::fopen(se_name(dir / "se", k).c_str(), "w");
      if (out == nullptr) {
        failed = true;
        continue;
      }
      std::fprintf(out,
                   "Database Code: S%03zu\nMolecule name: SYNTHETIC\nClassification: BENCHMARK\n"
                   "Number of Atoms: %zu\nNumber of Ca Atoms: %zu\nNumber of SP planes: %zu\n",
                   k % 1000, e.size() * 8, e.size(), e.size());
      for (std::size_t j = 0; j < e.size(); ++j)
        std::fprintf(out, "(%9.3f,%9.3f,%9.3f) dist.:%8.3f Ene:%11.3f\n", 1.0 * j, 2.0, 3.0, 4.0,
                     static_cast<double>(e[j]));
      if (std::fclose(out) != 0) failed = true;
    }
    if (failed) {
      std::fprintf(stderr, "bench_profile_load: cannot write the SE files\n");
      return 1;
    }
  }
  std::printf("%zu proteins, %d threads\n", n, omp_get_max_threads());

  // SE files: parse, histogram, profile (as sematrix's loader does).
  auto t = std::chrono::steady_clock::now();
  std::vector<se::EnergyProfile> profiles(n);
  std::vector<se::ProfileEntry> entries(n);
#pragma omp parallel for schedule(dynamic, 4)
  for (std::size_t k = 0; k < n; ++k) {
    se::Protein p;
    se::load_se_file(se_name(dir / "se", k), p);
    entries[k] = {se_name(dir / "se", k), std::string(p.database_code, strnlen(p.database_code, 4)),
                  p.plane_count, p.plane_lines};
    profiles[k] = se::energy_profile(se::plane_energies(p));
  }
  const se::ProfileSet set(profiles);
  const double se_seconds = since(t);

  const std::string file = (dir / "profiles.seprof").string();
  t = std::chrono::steady_clock::now();
  se::save_profiles(file, entries, set);
  const double save_seconds = since(t);
  profiles.clear();
  profiles.shrink_to_fit();

  // Read into memory, then checked and unpacked (as from a pipe), against the mapped file, twice
  // each in turn; the page cache holds the file for both.
  double read_seconds = 1e300;
  double load_seconds = 1e300;
  se::ProfileCollection loaded;
  for (int round = 0; round < 2; ++round) {
    t = std::chrono::steady_clock::now();
    {
      std::FILE* in = std::fopen(file.c_str(), "rb");
      std::vector<unsigned char> bytes(std::filesystem::file_size(file));
      const bool read =
          in != nullptr && std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
      if (in != nullptr) std::fclose(in);
      if (!read) {
        std::fprintf(stderr, "bench_profile_load: cannot read %s\n", file.c_str());
        return 1;
      }
      const se::ProfileCollection c = se::profiles_from_bytes(bytes, file);
    }
    read_seconds = std::min(read_seconds, since(t));
    t = std::chrono::steady_clock::now();
    loaded = se::load_profiles(file);
    load_seconds = std::min(load_seconds, since(t));
  }
  bool same = loaded.profiles.size() == n;
  for (std::size_t k = 0; same && k < n; ++k)
    same = loaded.entries[k].name == entries[k].name && loaded.profiles.count(k) == set.count(k) &&
           std::equal(loaded.profiles.values(k).begin(), loaded.profiles.values(k).end(),
                      set.values(k).begin(), set.values(k).end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "SE files: %.2f s; profile file: written in %.2f s (%.1f MiB), read into memory and "
      "unpacked in %.2f s, mapped and unpacked (load_profiles) in %.2f s (%.1fx the SE files); "
      "same: %s; ProfileSet %.0f MiB; peak RSS %.0f MiB\n",
      se_seconds, save_seconds, static_cast<double>(std::filesystem::file_size(file)) / (1 << 20),
      read_seconds, load_seconds, se_seconds / load_seconds, same ? "yes" : "NO",
      static_cast<double>(set.memory_bytes()) / (1 << 20),
      static_cast<double>(usage.ru_maxrss) / 1024.0);
  return same ? 0 : 1;
}

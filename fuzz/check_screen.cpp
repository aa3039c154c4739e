// The energy screen under arbitrary profiles: normalised histograms of small and huge counts,
// single and full bins, empty proteins (NaN bins) and raw values of any kind.
#include "check_screen.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include <secompare/energy.hpp>

namespace se::fuzz {
namespace {

struct Bytes {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  bool empty() const { return at >= data.size(); }
  std::uint8_t byte() { return empty() ? 0 : data[at++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
};

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

std::string check_screen(std::span<const std::uint8_t> input) {
  Bytes in{input};
  const std::uint8_t flags = in.byte();
  const int proteins = 2 + flags % 5;
  std::vector<EnergyProfile> profiles;
  for (int p = 0; p < proteins; ++p) {
    // Per protein: a kind byte, then entries. Kind 0: counts into a histogram normalised by the
    // total (count from 2 bytes, scaled by a shift for huge counts); kind 1: raw float values;
    // kind 2: an empty protein; kind 3: one bin holding every energy.
    const std::uint8_t kind = in.byte();
    std::vector<float> bins(energy_bin_count, 0.0f);
    std::int32_t count = 0;
    switch (kind % 4) {
      case 0: {
        const int entries = in.byte();
        const int shift = (kind >> 2) % 16;
        std::vector<std::int64_t> counts(energy_bin_count, 0);
        std::int64_t total = 0;
        for (int e = 0; e < entries && !in.empty(); ++e) {
          const unsigned b = in.u16() % energy_bin_count;
          const std::int64_t c = static_cast<std::int64_t>(in.byte() + 1) << shift;
          counts[b] += c;
          total += c;
        }
        if (total > 0x7fffffff) total = 0x7fffffff;
        count = static_cast<std::int32_t>(total);
        for (int b = 0; b < energy_bin_count; ++b)
          bins[b] = static_cast<float>(static_cast<double>(static_cast<float>(counts[b])) /
                                       static_cast<double>(count));
        if (count == 0) std::fill(bins.begin(), bins.end(), 0.0f);
        break;
      }
      case 1: {
        const int entries = in.byte();
        count = static_cast<std::int32_t>(in.u16());
        for (int e = 0; e < entries && !in.empty(); ++e) {
          const unsigned b = in.u16() % energy_bin_count;
          const std::uint32_t raw = in.u32();
          float v;
          std::memcpy(&v, &raw, sizeof v);
          bins[b] = v;
        }
        break;
      }
      case 2:
        bins = energy_histogram({});
        count = 0;
        break;
      default:
        count = static_cast<std::int32_t>(in.u16()) + 1;
        bins[in.u16() % energy_bin_count] = 1.0f;
        break;
    }
    profiles.push_back(make_energy_profile(bins, count));
  }
  const ProfileSet set(profiles);
  std::ostringstream why;
  const std::size_t n = profiles.size();
  std::vector<std::vector<float>> exact(n, std::vector<float>(n, 0.0f));
  ProfileTermCache cache;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const float plain = pair_distance(profiles[i], profiles[j]);
      const float packed = set.distance(i, j, cache);
      if (!same(plain, packed)) {
        why << "pair " << i << "," << j << ": ProfileSet distance " << packed << ", pair_distance "
            << plain;
        return why.str();
      }
      exact[i][j] = plain;
      if (set.screened(i) && set.screened(j)) {
        const ScreenEstimate e = set.screen(i, j);
        if (!(std::fabs(static_cast<double>(plain) - e.estimate) <= e.bound)) {
          why.precision(17);
          why << "pair " << i << "," << j << ": distance " << plain << " outside screen "
              << e.estimate << " +- " << e.bound;
          return why.str();
        }
        const double low = set.lower_screen(i, j);
        if (!(low <= static_cast<double>(plain))) {
          why.precision(17);
          why << "pair " << i << "," << j << ": distance " << plain << " below the lower screen "
              << low;
          return why.str();
        }
      }
    }
  std::vector<std::uint8_t> partner(n, 1);
  if ((flags & 0x80) != 0) partner[n - 1] = 0;
  std::vector<std::size_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = r;
  for (std::size_t k = 1; k <= 3; ++k) {
    const auto found = nearest_partners(set, rows, partner, k);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<Partner> all;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i && partner[j] != 0) all.push_back({j, exact[i][j]});
      std::stable_sort(all.begin(), all.end(), [](const Partner& x, const Partner& y) {
        if (std::isnan(x.distance) != std::isnan(y.distance)) return std::isnan(y.distance);
        return !std::isnan(x.distance) && x.distance < y.distance;
      });
      all.resize(std::min(k, all.size()));
      bool ok = found[i].size() == all.size();
      for (std::size_t r = 0; ok && r < all.size(); ++r)
        ok = found[i][r].item == all[r].item && same(found[i][r].distance, all[r].distance);
      if (!ok) {
        why << "nearest " << k << " of " << i << " differ from the ranking of exact distances";
        return why.str();
      }
    }
  }
  // Every distance at once (the lanes where the proteins allow them), the unusable last protein
  // left as it is.
  const PairList pairs = PairList::all_vs_all(n);
  std::vector<float> all(pairs.size(), -1.0f);
  pair_distances(set, pairs, 0, pairs.size(), partner, all);
  for (std::uint64_t t = 0; t < pairs.size(); ++t) {
    const auto [i, j] = pairs.at(t);
    const float want = partner[i] != 0 && partner[j] != 0 ? exact[i][j] : -1.0f;
    if (!same(all[t], want)) {
      why << "pair_distances of " << i << "," << j << ": " << all[t] << ", exact " << want;
      return why.str();
    }
  }
  return "";
}

}  // namespace se::fuzz

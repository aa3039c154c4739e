// Energy distribution distances for many proteins: profiles of non-empty bins, their exact merged
// divergence and the pair list of a screen.
#include <secompare/energy.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace se {
namespace {

// The two terms of a bin, exactly as add_histogram_divergence forms them.
inline double p_term(double p, double q) { return divergence_term(p, q); }
inline double q_term(double p, double q) { return divergence_term(q, p); }
inline float add_term(float distance, double term) {
  return static_cast<float>(static_cast<double>(distance) + term);
}
inline bool has_term(double v) { return v != 0.0 && !std::isnan(v); }

// Terms of bins met before, by the two bins' counts (their levels). A normalised bin is a function
// of its count and the protein's count, so entries stay valid while both proteins' counts stay the
// same; an entry belongs to the run of calls whose stamp it carries, so nothing needs clearing.
struct TermCache {
  struct Entry {
    double p_term;
    double q_term;
    std::uint64_t stamp;
  };
  Entry entry[profile_levels][profile_levels] = {};
  std::uint64_t stamp = 0;
  std::int32_t static_count = -1;
  std::int32_t rotate_count = -1;
};

thread_local TermCache term_cache;

}  // namespace

EnergyProfile make_energy_profile(std::span<const float> bins, std::int32_t count) {
  if (bins.size() != static_cast<std::size_t>(energy_bin_count))
    throw InvalidArgument("make_energy_profile: " + std::to_string(bins.size()) + " bins given, " +
                          std::to_string(energy_bin_count) + " needed");
  EnergyProfile profile;
  profile.count = count;
  for (int b = 0; b < energy_bin_count; ++b) {
    const float v = bins[b];
    if (v == 0.0f) continue;  // contributes nothing, as p or as q
    profile.bin.push_back(static_cast<std::uint16_t>(b));
    profile.value.push_back(v);
    const double p = v;
    profile.alone.push_back(has_term(p) ? p_term(p, 0.0) : 0.0);
    // The level is the bin's count k when the value is exactly k / count as normalising makes it.
    std::uint8_t level = 0;
    if (count > 0 && std::isfinite(v)) {
      const double k = std::nearbyint(p * static_cast<double>(count));
      const float back = static_cast<float>(k / static_cast<double>(count));
      if (k >= 1.0 && k < profile_levels && std::memcmp(&back, &v, sizeof v) == 0)
        level = static_cast<std::uint8_t>(k);
    }
    profile.level.push_back(level);
  }
  return profile;
}

EnergyProfile energy_profile(std::span<const float> energies) {
  return make_energy_profile(energy_histogram(energies), static_cast<std::int32_t>(energies.size()));
}

std::vector<float> dense_histogram(const EnergyProfile& profile) {
  std::vector<float> bins(energy_bin_count, 0.0f);
  for (std::size_t k = 0; k < profile.bin.size(); ++k) bins[profile.bin[k]] = profile.value[k];
  return bins;
}

float add_profile_divergence(const EnergyProfile& a, const EnergyProfile& b, float distance) {
  TermCache& cache = term_cache;
  if (a.count != cache.static_count || b.count != cache.rotate_count) {
    ++cache.stamp;
    cache.static_count = a.count;
    cache.rotate_count = b.count;
  }
  const std::uint64_t stamp = cache.stamp;
  const std::size_t na = a.bin.size();
  const std::size_t nb = b.bin.size();
  std::size_t i = 0;
  std::size_t j = 0;
  // A bin listed on one side only has 0 on the other: its own term is the precomputed one (the
  // sum with a zero of either sign is exact), and the zero side adds nothing.
  while (i < na && j < nb) {
    const unsigned ba = a.bin[i];
    const unsigned bb = b.bin[j];
    if (ba < bb) {
      if (!std::isnan(a.value[i])) distance = add_term(distance, a.alone[i]);
      ++i;
    } else if (bb < ba) {
      if (!std::isnan(b.value[j])) distance = add_term(distance, b.alone[j]);
      ++j;
    } else {
      const unsigned la = a.level[i];
      const unsigned lb = b.level[j];
      if (la != 0 && lb != 0) {
        // Both values are numbers other than zero, so both terms are taken.
        TermCache::Entry& e = cache.entry[la][lb];
        if (e.stamp != stamp) {
          const double p = a.value[i];
          const double q = b.value[j];
          e.p_term = p_term(p, q);
          e.q_term = q_term(p, q);
          e.stamp = stamp;
        }
        distance = add_term(distance, e.p_term);
        distance = add_term(distance, e.q_term);
      } else {
        const double p = a.value[i];
        const double q = b.value[j];
        if (has_term(p)) distance = add_term(distance, p_term(p, q));
        if (has_term(q)) distance = add_term(distance, q_term(p, q));
      }
      ++i;
      ++j;
    }
  }
  for (; i < na; ++i)
    if (!std::isnan(a.value[i])) distance = add_term(distance, a.alone[i]);
  for (; j < nb; ++j)
    if (!std::isnan(b.value[j])) distance = add_term(distance, b.alone[j]);
  return distance;
}

float pair_distance(const EnergyProfile& first, const EnergyProfile& second) {
  const Roles<EnergyProfile> roles = assign_roles(first, second, first.count, second.count);
  return add_profile_divergence(roles.fixed, roles.rotate, 0.0f);
}

PairList PairList::all_vs_all(std::size_t items) {
  PairList list;
  list.all_ = true;
  list.items_ = items;
  const auto n = static_cast<std::uint64_t>(items);
  list.size_ = n < 2 ? 0 : (n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2));
  return list;
}

PairList PairList::query(std::size_t query_item, std::vector<std::size_t> others) {
  PairList list;
  list.all_ = false;
  list.query_ = query_item;
  list.others_ = std::move(others);
  list.size_ = list.others_.size();
  std::size_t items = query_item + 1;
  for (const std::size_t x : list.others_) items = std::max(items, x + 1);
  list.position_.assign(items, list.size_);
  for (std::size_t t = 0; t < list.others_.size(); ++t) list.position_[list.others_[t]] = t;
  return list;
}

std::pair<std::size_t, std::size_t> PairList::at(std::uint64_t t) const {
  if (!all_) return {query_, others_[t]};
  const auto n = static_cast<std::uint64_t>(items_);
  // Pairs before row i: i (2n - i - 1) / 2; one of the two factors is even.
  const auto row_start = [n](std::uint64_t i) {
    const std::uint64_t f = 2 * n - i - 1;
    return i % 2 == 0 ? (i / 2) * f : i * (f / 2);
  };
  std::uint64_t lo = 0;
  std::uint64_t hi = n - 1;  // row_start(lo) <= t < row_start(hi)
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (row_start(mid) <= t) lo = mid;
    else hi = mid;
  }
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(lo + 1 + (t - row_start(lo)))};
}

std::pair<std::uint64_t, std::uint64_t> pair_slice(std::uint64_t pairs, std::uint64_t index,
                                                   std::uint64_t slices) {
  if (slices == 0 || index == 0 || index > slices)
    throw InvalidArgument("pair_slice: slice " + std::to_string(index) + " of " +
                          std::to_string(slices));
  const std::uint64_t base = pairs / slices;
  const std::uint64_t extra = pairs % slices;
  const std::uint64_t k = index - 1;
  const std::uint64_t first = k * base + std::min(k, extra);
  return {first, first + base + (k < extra ? 1 : 0)};
}

}  // namespace se

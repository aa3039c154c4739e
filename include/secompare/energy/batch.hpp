// Energy distribution distances for many proteins: each protein's histogram is built once and kept
// as its list of non-empty bins, so a pair costs one merge of two short lists, with the very terms
// and rounding of add_histogram_divergence. Included by <secompare/energy.hpp>.
// Pure and thread-safe: no call prints, exits or keeps state of its own; the term cache that
// saves logarithms is an object the caller owns (one per worker).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <secompare/roles.hpp>

namespace se {

// Bin counts below this are levels of the term cache (level 0: terms computed every time).
inline constexpr int profile_levels = 32;

// One protein's normalised 1000-bin histogram, as its non-empty bins in ascending order.
// A bin is non-empty unless it is zero (of either sign): NaN bins (a protein without planes) are
// kept, since they still enter the other histogram's terms.
struct EnergyProfile {
  std::int32_t count = 0;           // number of energies, the normaliser
  std::vector<std::uint16_t> bin;   // 0-based bin numbers
  std::vector<float> value;         // bin values
  std::vector<std::uint8_t> level;  // the bin's count k when value = k / count, k < 32; else 0
};

// The profile of a dense histogram (energy_bin_count bins, else InvalidArgument; any values);
// `count` is the normaliser the bins were divided by, and only values k / count get a cache level.
EnergyProfile make_energy_profile(std::span<const float> bins, std::int32_t count);
// The profile of a list of plane energies (as plane_energies returns them): scaled, counted and
// normalised exactly as energy_distribution_distance does it. The energies are only read.
EnergyProfile energy_profile(std::span<const float> energies);
// The dense histogram back (zero where no bin is listed).
std::vector<float> dense_histogram(const EnergyProfile& profile);

// The terms of bins met before, kept by their two counts (levels) for one worker: a normalised
// bin is a function of its count and its protein's count, so the entries stay valid while the
// two proteins' counts stay the same, and callers that group pairs by counts save most
// logarithms. A cache belongs to one worker (thread) at a time; it never changes a result.
class ProfileTermCache {
 public:
  // Cheap to make (128 bytes are cleared; the terms are written when first met), so a call may
  // make one for itself.
  ProfileTermCache() {}

 private:
  friend struct ProfileTermCacheAccess;  // the merge loops of batch.cpp and screen.cpp
  struct Entry {
    double p_term;
    double q_term;
  };
  // Makes the entries those of this pair of counts.
  void use(std::int32_t static_count, std::int32_t rotate_count) {
    if (static_count != static_count_ || rotate_count != rotate_count_) {
      for (std::uint32_t& word : known_) word = 0;
      static_count_ = static_count;
      rotate_count_ = rotate_count;
    }
  }
  static_assert(profile_levels <= 32);
  std::uint32_t known_[profile_levels] = {};  // bit lb of word la: entry (la, lb) holds its terms
  Entry entry_[profile_levels][profile_levels];
  std::int32_t static_count_ = -1;
  std::int32_t rotate_count_ = -1;
};

// Bit for bit add_histogram_divergence(dense(static_profile), dense(rotate_profile), distance).
// The first form keeps terms for this call only; the second keeps them in the worker's `cache`,
// which saves most logarithms when consecutive calls have the same two counts. Both are
// thread-safe as long as no cache is used by two threads at once.
float add_profile_divergence(const EnergyProfile& static_profile,
                             const EnergyProfile& rotate_profile, float distance);
float add_profile_divergence(const EnergyProfile& static_profile,
                             const EnergyProfile& rotate_profile, float distance,
                             ProfileTermCache& cache);

// The distance secompare prints for `first second`: roles as roles.hpp assigns them by the
// numbers of energies; the divergence starts from 0 with the static one as p.
float pair_distance(const EnergyProfile& first, const EnergyProfile& second);
float pair_distance(const EnergyProfile& first, const EnergyProfile& second,
                    ProfileTermCache& cache);

// The ordered pair list of a screen. All-vs-all over n items: (i, j) for i < j, i-major. Query
// mode: (query, j) for every other item j in order. Item numbers are positions in the input list.
class PairList {
 public:
  static PairList all_vs_all(std::size_t items);
  // `others` are the item numbers paired with the query, in output order.
  static PairList query(std::size_t query_item, std::vector<std::size_t> others);

  std::uint64_t size() const { return size_; }
  // Pair number t (0-based, t < size()).
  std::pair<std::size_t, std::size_t> at(std::uint64_t t) const;
  // Whether this is the all-vs-all list (else query mode), and what it pairs.
  bool all_pairs() const { return all_; }
  std::size_t items() const { return items_; }       // all-vs-all: the number of items
  std::size_t query_item() const { return query_; }  // query mode: the query
  std::span<const std::size_t> others() const { return others_; }  // query mode: in pair order
  // All-vs-all: the number of pairs before row i (pairs (i, i+1) .. (i, items-1) follow).
  std::uint64_t row_start(std::size_t i) const {
    const auto n = static_cast<std::uint64_t>(items_);
    const std::uint64_t f = 2 * n - i - 1;  // one of the two factors is even
    return i % 2 == 0 ? (i / 2) * f : i * (f / 2);
  }
  // Calls f(t, i, j) for the pairs numbered first to last - 1, in order.
  template <class F>
  void for_each(std::uint64_t first, std::uint64_t last, F&& f) const {
    if (first >= last) return;
    if (!all_) {
      for (std::uint64_t t = first; t < last; ++t) f(t, query_, others_[t]);
      return;
    }
    auto [i, j] = at(first);
    for (std::uint64_t t = first; t < last; ++t) {
      f(t, i, j);
      if (++j == items_) j = ++i + 1;
    }
  }
  // Calls f(t, i, j) for the same pairs, but within each row (pairs of one first item) in the order
  // in which their second items stand in `order`, a permutation of all items. Short rows keep
  // list order, where a scan of `order` would cost more than the row.
  template <class F>
  void for_each_ordered(std::uint64_t first, std::uint64_t last,
                        const std::vector<std::size_t>& order, F&& f) const {
    const std::uint64_t scan_cost = order.size() / 16;
    if (!all_) {
      if (last - first <= scan_cost) return for_each(first, last, f);
      for (const std::size_t x : order) {
        const std::uint64_t t = x < position_.size() ? position_[x] : size_;
        if (t >= first && t < last) f(t, query_, x);
      }
      return;
    }
    while (first < last) {
      const auto [i, j0] = at(first);
      const std::uint64_t len = std::min<std::uint64_t>(last - first, items_ - j0);
      if (len <= scan_cost) {
        for (std::uint64_t m = 0; m < len; ++m) f(first + m, i, j0 + m);
      } else {
        for (const std::size_t x : order)
          if (x >= j0 && x - j0 < len) f(first + (x - j0), i, x);
      }
      first += len;
    }
  }

 private:
  bool all_ = true;
  std::size_t items_ = 0;
  std::size_t query_ = 0;
  std::vector<std::size_t> others_;
  std::vector<std::uint64_t> position_;  // query mode: item -> pair number (size_ for none)
  std::uint64_t size_ = 0;
};

// Pair numbers [first, last) of slice `index` (1-based) of `slices` contiguous slices of `pairs`
// pairs; sizes differ by at most one, the larger ones first. InvalidArgument unless
// 1 <= index <= slices.
std::pair<std::uint64_t, std::uint64_t> pair_slice(std::uint64_t pairs, std::uint64_t index,
                                                   std::uint64_t slices);

}  // namespace se

// Screens over many proteins' energy distances: the profiles packed once (ProfileSet), a
// double-precision screen that bounds every exact distance, the K nearest partners of each
// protein, and every distance of a pair list. Every distance returned is the exact one,
// pair_distance's to the bit (what secompare prints for the pair); the screen only decides which
// pairs need it. Included by <secompare/energy.hpp>.
// Thread safety: a ProfileSet is read-only once built, so any number of threads may screen and
// measure with it at once; the functions below run on the calling thread, except
// nearest_partners, which shares its rows among the OpenMP threads (omp_get_max_threads()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <secompare/energy/batch.hpp>

namespace se {

// The screen of a pair: the exact distance d satisfies |d - estimate| <= bound.
struct ScreenEstimate {
  double estimate = 0.0;
  double bound = 0.0;
};

// Many proteins' profiles in flat arrays (about 15 bytes a non-empty bin and 200 a protein), with
// each protein's occupied bins as a 1000-bit map, its bin mass and its constant terms.
class ProfileSet {
 public:
  ProfileSet() = default;
  explicit ProfileSet(std::span<const EnergyProfile> profiles);

  // Appends one protein: its normaliser and its non-empty bins (0-based, strictly ascending,
  // below energy_bin_count; values other than zero), else InvalidArgument. Levels as
  // make_energy_profile gives them.
  void push_back(std::int32_t count, std::span<const std::uint16_t> bins,
                 std::span<const float> values);
  void push_back(const EnergyProfile& profile);
  void reserve(std::size_t proteins, std::size_t bins);

  std::size_t size() const { return head_.size(); }
  std::int32_t count(std::size_t k) const { return head_[k].count; }
  std::span<const std::uint16_t> bins(std::size_t k) const;
  std::span<const float> values(std::size_t k) const;
  // The profile back, as make_energy_profile makes it.
  EnergyProfile profile(std::size_t k) const;
  std::size_t memory_bytes() const;

  // pair_distance(profile(first), profile(second)), bit for bit.
  float distance(std::size_t first, std::size_t second, ProfileTermCache& cache) const;

  // Whether the screen covers pairs with protein k: every listed value a positive normal
  // single-precision number up to 2^100, as in every histogram of a protein with planes. Pairs with other proteins (an empty protein's
  // NaN bins, arbitrary values) are always measured exactly.
  bool screened(std::size_t k) const { return head_[k].screened; }
  // The screen of a pair of screened proteins (symmetric in the two); see the proof in screen.cpp.
  ScreenEstimate screen(std::size_t first, std::size_t second) const;
  // The lower screen of a pair of screened proteins: no logarithm, at most the exact distance. It
  // may stop early, at a smaller value, once that lies above `threshold` (as the nearest-partner
  // screen does); at most the exact distance either way.
  double lower_screen(std::size_t first, std::size_t second,
                      double threshold = std::numeric_limits<double>::infinity()) const;
  // Whether PairMeasure takes protein k's pairs through its lanes: screened, and every value
  // k / count for a count k below profile_levels (as in histograms of up to 31 planes a bin).
  bool laned(std::size_t k) const { return head_[k].laned; }

 private:
  friend class ScreenRow;
  friend class PairMeasure;
  struct Head {
    std::int32_t count = 0;
    bool screened = true;
    bool laned = false;
    std::uint16_t first_bin = 0;           // of its listed bins
    std::uint16_t end_bin = 0;             // its last listed bin + 1
    std::uint32_t bins = 0;                // non-empty bins
    std::uint64_t offset = 0;              // of its first bin in the flat arrays
    double mass = 0.0;                     // sum of its values, at double precision
    double constant = 0.0;                 // sum of value * ln 2: its terms if it shared no bin
    double least = 0.0;                    // its smallest value (0 if it has none)
    std::array<std::uint64_t, 16> map{};   // bit b of word w: bin 64 w + b is listed
    std::array<std::uint16_t, 16> rank{};  // listed bins below word w
  };
  std::vector<Head> head_;
  std::vector<std::uint16_t> bin_;
  std::vector<float> value_;
  std::vector<std::uint8_t> level_;
  std::vector<double> plogp_;  // value * ln(value) for screened proteins, else 0
};

// A partner of a protein and their distance (pair_distance(protein, partner)).
struct Partner {
  std::size_t item = 0;
  float distance = 0.0f;
};

// What a nearest_partners call did: pairs screened without logarithms, pairs screened with them
// (one a shared bin), and pairs measured exactly.
struct NearestCounts {
  std::uint64_t screened = 0;
  std::uint64_t log_screened = 0;
  std::uint64_t exact = 0;
};

// The k nearest partners of each protein in `rows` (item numbers of `set`): partners are the
// items j other than the row with partner[j] != 0 (`partner` holds set.size() entries, else
// InvalidArgument), ranked by pair_distance(row, j), NaN last, ties in item order; min(k, number
// of partners) of them, nearest first. Result r belongs to rows[r]. The same for every thread
// count and every division of the rows into calls (chunks).
std::vector<std::vector<Partner>> nearest_partners(const ProfileSet& set,
                                                   std::span<const std::size_t> rows,
                                                   std::span<const std::uint8_t> partner,
                                                   std::size_t k, NearestCounts* counts = nullptr);

class PairWorkspace;

// Every exact distance of stretches of a pair list, many pairs at once: the partners of a block of
// rows are laid out by their counts in groups of up to 48 lanes whose bins lie side by side, so
// that the running sums of a row against a whole group advance together, bin by bin, each pair's
// in its own order of additions; a table per pair of counts holds the terms. Results are
// set.distance's to the bit. Made once for a set (the order of its proteins by count); `set` and
// `usable` (set.size() entries, else InvalidArgument) must outlive it. measure is thread-safe with
// one workspace per thread.
class PairMeasure {
 public:
  PairMeasure(const ProfileSet& set, std::span<const std::uint8_t> usable);
  // out[t - first] = set.distance(i, j) for every pair t = (i, j) of [first, last) with usable[i]
  // and usable[j]; other entries are left as they are. `out` holds last - first entries, else
  // InvalidArgument.
  void measure(const PairList& pairs, std::uint64_t first, std::uint64_t last, std::span<float> out,
               PairWorkspace& work) const;

 private:
  // A usable laned protein, with its bins and levels copied in this order, so that laying
  // partners out reads memory in order.
  struct Lane {
    std::uint32_t item;
    std::int32_t count;
    std::uint16_t first_bin;
    std::uint16_t end_bin;
    std::uint32_t size;
    std::uint64_t offset;  // into bins_ and levels_
  };
  const ProfileSet* set_;
  std::span<const std::uint8_t> usable_;
  std::vector<Lane> lanes_;  // by count, then middle of the bin range, then item
  std::vector<std::uint16_t> bins_;
  std::vector<std::uint8_t> levels_;
  std::vector<std::uint32_t> unlaned_;   // the other usable ones, by item
  std::vector<std::uint32_t> by_count_;  // every usable protein by count, then item
};

// A worker's scratch memory for PairMeasure (about 1 MB): one per thread.
class PairWorkspace {
 public:
  PairWorkspace();
  ~PairWorkspace();
  PairWorkspace(const PairWorkspace&) = delete;
  PairWorkspace& operator=(const PairWorkspace&) = delete;
  struct Impl;  // the library's own

 private:
  friend class PairMeasure;
  std::unique_ptr<Impl> impl_;
};

// Every distance of pairs [first, last) of `pairs`: out[t - first] = set.distance(i, j) for pair
// t = (i, j) when usable[i] and usable[j] (set.size() entries each), else left as it is. `out`
// holds last - first entries, else InvalidArgument. One PairMeasure call (for many calls over one
// set, make the PairMeasure once); the results are set.distance's.
void pair_distances(const ProfileSet& set, const PairList& pairs, std::uint64_t first,
                    std::uint64_t last, std::span<const std::uint8_t> usable, std::span<float> out);

}  // namespace se

namespace se {

// The packed profile file: every protein of a screen once, its name, code, declared plane count,
// plane lines read and its profile, so that screens over many machines read one file instead of
// parsing every SE file. Little-endian; a 64-byte header (the magic "SEPROFIL", the format
// version, the byte-order mark, the numbers of proteins, bins and text bytes, the payload size
// and a 64-bit checksum of the payload), then per protein a record of 32 bytes, the bin numbers
// (16 bits each), the bin values (single precision) and the names and codes.
inline constexpr std::uint32_t profile_file_version = 1;

// What a profile file says of one protein besides its profile.
struct ProfileEntry {
  std::string name;         // the SE file's name as given
  std::string code;         // database code
  std::int32_t planes = 0;  // declared SP planes
  std::int64_t lines = 0;   // plane lines read
};

struct ProfileCollection {
  std::vector<ProfileEntry> entries;  // entries[k] belongs to profiles' protein k
  ProfileSet profiles;
};

// Writes `entries` (one per protein of `profiles`, else InvalidArgument) to `path`: to a
// temporary file beside it, renamed over `path` once complete, so a failure leaves no partial
// file. FileError when it cannot be written. The caller makes sure `path` is none of its inputs.
void save_profiles(const std::string& path, std::span<const ProfileEntry> entries,
                   const ProfileSet& profiles);

// Reads a profile file written by save_profiles. FileError ("PATH: REASON") for a file that
// cannot be read, is no profile file, has another version or byte order, is truncated or longer
// than its header says, or fails its checksum; nothing is returned then.
// The file is memory-mapped while it is read (read() where it cannot be: pipes, devices); the
// proteins are copied into the collection, so nothing stays mapped. As with any mapping, a file
// that another process truncates during the call ends this one (SIGBUS) rather than being refused.
ProfileCollection load_profiles(const std::string& path);
// The same checks and result for the bytes of a whole profile file in memory; `path` names them
// in the messages.
ProfileCollection profiles_from_bytes(std::span<const unsigned char> bytes,
                                      const std::string& path);

}  // namespace se

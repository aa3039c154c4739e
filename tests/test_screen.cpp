// Unit tests of the energy screens: the packed profiles give pair_distance's distances to the
// bit, every exact distance lies within the screen's bound (random, adversarial and real
// histograms), the nearest partners are the full ranking's first k for every thread count and
// division into chunks, and the tiled all-pairs distances are the plain ones.
#include <gtest/gtest.h>

#include <omp.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <secompare/energy.hpp>
#include <secompare/protein.hpp>

using namespace se;

namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

// Energies of n planes drawn around a few centres, as real proteins' energies cluster.
std::vector<float> clustered_energies(std::mt19937& rng, int n) {
  std::vector<float> e(static_cast<std::size_t>(n));
  const float centre = static_cast<float>(rng() % 60000);
  const float spread = 500.0f + static_cast<float>(rng() % 20000);
  std::normal_distribution<float> g(centre, spread);
  for (float& x : e) x = g(rng);
  return e;
}

// A histogram of counts k / count, count possibly huge (values far below 2^-24).
EnergyProfile counted(const std::vector<std::pair<int, std::int64_t>>& counts) {
  std::vector<float> bins(energy_bin_count, 0.0f);
  std::int64_t total = 0;
  for (const auto& [b, c] : counts) total += c;
  for (const auto& [b, c] : counts)
    bins[b] = static_cast<float>(static_cast<double>(c) / static_cast<double>(total));
  return make_energy_profile(bins,
                             static_cast<std::int32_t>(std::min<std::int64_t>(total, 0x7fffffff)));
}

std::vector<EnergyProfile> random_profiles(std::uint32_t seed, int n, int min_planes,
                                           int max_planes) {
  std::mt19937 rng(seed);
  std::vector<EnergyProfile> out;
  for (int k = 0; k < n; ++k) {
    const int planes =
        min_planes + static_cast<int>(rng() % static_cast<unsigned>(max_planes - min_planes + 1));
    out.push_back(energy_profile(clustered_energies(rng, planes)));
  }
  return out;
}

// The adversarial cases: one bin, all bins, tiny and huge counts, equal and disjoint histograms.
std::vector<EnergyProfile> adversarial_profiles() {
  std::vector<EnergyProfile> out;
  out.push_back(counted({{0, 1}}));
  out.push_back(counted({{999, 1}}));
  out.push_back(counted({{500, 7}}));
  std::vector<std::pair<int, std::int64_t>> all;
  for (int b = 0; b < energy_bin_count; ++b) all.push_back({b, 1});
  out.push_back(counted(all));
  for (auto& [b, c] : all) c = 1 + b % 7;
  out.push_back(counted(all));
  out.push_back(counted({{3, 1}, {4, 1}}));
  out.push_back(counted({{3, 2000000000}, {4, 1}}));  // a value of 5e-10 beside one of 1
  out.push_back(counted({{3, 1}, {900, 2000000000}}));
  std::vector<std::pair<int, std::int64_t>> huge;
  for (int b = 0; b < energy_bin_count; b += 3) huge.push_back({b, 2000000 + b});
  out.push_back(counted(huge));
  for (auto& [b, c] : huge) c = 1 + (b * 7919) % 1000003;
  out.push_back(counted(huge));
  return out;
}

std::vector<EnergyProfile> real_profiles() {
  std::vector<EnergyProfile> out;
  for (const char* name : {"1a8o.se", "1hpv.se", "2beg.se", "il2.se"}) {
    Protein protein;
    load_se_file(std::string(SE_EXAMPLES_DIR) + "/" + name, protein);
    const std::vector<float> energies = plane_energies(protein);
    out.push_back(energy_profile(energies));
    // Every k-th plane: the screen examples' subsets of a real protein.
    for (const std::size_t step : {2u, 3u, 8u}) {
      std::vector<float> part;
      for (std::size_t k = 0; k < energies.size(); k += step) part.push_back(energies[k]);
      out.push_back(energy_profile(part));
    }
  }
  return out;
}

void expect_within_bound(const std::vector<EnergyProfile>& profiles) {
  const ProfileSet set(profiles);
  ProfileTermCache cache;
  for (std::size_t i = 0; i < profiles.size(); ++i)
    for (std::size_t j = 0; j < profiles.size(); ++j) {
      if (i == j) continue;
      const float d = pair_distance(profiles[i], profiles[j]);
      ASSERT_TRUE(same(set.distance(i, j, cache), d)) << i << " " << j;
      ASSERT_TRUE(set.screened(i) && set.screened(j));
      const ScreenEstimate e = set.screen(i, j);
      EXPECT_LE(std::fabs(static_cast<double>(d) - e.estimate), e.bound)
          << "pair " << i << "," << j << ": " << d << " vs " << e.estimate;
      EXPECT_LE(set.lower_screen(i, j), static_cast<double>(d)) << "pair " << i << "," << j;
      // Stopped early at a threshold (the bins one protein occupies alone, then part of the
      // sum), it stays below the distance.
      for (const double threshold : {0.0, 1e-3, 0.5 * d, 0.9 * static_cast<double>(d)})
        EXPECT_LE(set.lower_screen(i, j, threshold), static_cast<double>(d))
            << "pair " << i << "," << j << " at " << threshold;
      // The screen is symmetric, while the exact sum's order follows the roles.
      const ScreenEstimate back = set.screen(j, i);
      EXPECT_EQ(back.bound, e.bound);
      EXPECT_NEAR(back.estimate, e.estimate, 1e-12);
    }
}

TEST(EnergyScreen, BoundsTheExactSumOnRandomHistograms) {
  expect_within_bound(random_profiles(7, 60, 1, 1000));
}

TEST(EnergyScreen, BoundsTheExactSumOnAdversarialHistograms) {
  expect_within_bound(adversarial_profiles());
}

TEST(EnergyScreen, BoundsTheExactSumOnRealHistograms) { expect_within_bound(real_profiles()); }

TEST(EnergyScreen, TheBoundIsTightEnoughToPrune) {
  // About 2^-24 per term: far below the gaps between a protein's neighbours.
  const std::vector<EnergyProfile> profiles = real_profiles();
  const ProfileSet set(profiles);
  for (std::size_t j = 1; j < profiles.size(); ++j) EXPECT_LT(set.screen(0, j).bound, 1e-4);
  // The lower screen within a few per cent of the distance of histograms far apart.
  for (std::size_t j = 1; j < profiles.size(); ++j) {
    const double d = pair_distance(profiles[0], profiles[j]);
    if (d > 0.3) {
      EXPECT_GT(set.lower_screen(0, j), 0.8 * d) << j;
    }
  }
}

TEST(EnergyScreen, ProteinsWithoutPlanesOrWithRawValuesAreMeasuredExactly) {
  std::vector<EnergyProfile> profiles = {energy_profile({}),
                                         energy_profile(std::vector<float>{1000.0f, 3000.0f})};
  std::vector<float> odd(energy_bin_count, 0.0f);
  odd[1] = -0.5f;
  odd[2] = std::numeric_limits<float>::infinity();
  odd[3] = 1e-45f;
  profiles.push_back(make_energy_profile(odd, 3));
  const ProfileSet set(profiles);
  EXPECT_FALSE(set.screened(0));
  EXPECT_TRUE(set.screened(1));
  EXPECT_FALSE(set.screened(2));
  ProfileTermCache cache;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      if (i != j) {
        EXPECT_TRUE(same(set.distance(i, j, cache), pair_distance(profiles[i], profiles[j])));
      }
}

TEST(EnergyScreen, ProfilesComeBackAsGiven) {
  const std::vector<EnergyProfile> profiles = random_profiles(3, 5, 1, 400);
  const ProfileSet set(profiles);
  for (std::size_t k = 0; k < profiles.size(); ++k) {
    const EnergyProfile p = set.profile(k);
    EXPECT_EQ(p.count, profiles[k].count);
    EXPECT_EQ(p.bin, profiles[k].bin);
    EXPECT_EQ(p.level, profiles[k].level);
    EXPECT_EQ(dense_histogram(p), dense_histogram(profiles[k]));
  }
  EXPECT_THROW(
      ProfileSet().push_back(3, std::vector<std::uint16_t>{4, 4}, std::vector<float>{0.5f, 0.5f}),
      InvalidArgument);
  EXPECT_THROW(
      ProfileSet().push_back(3, std::vector<std::uint16_t>{1000}, std::vector<float>{1.0f}),
      InvalidArgument);
  EXPECT_THROW(ProfileSet().push_back(3, std::vector<std::uint16_t>{1}, std::vector<float>{0.0f}),
               InvalidArgument);
}

// The first k of all partners ranked by exact distance, NaN last, ties in item order.
std::vector<Partner> ranked(const std::vector<EnergyProfile>& profiles, std::size_t i,
                            const std::vector<std::uint8_t>& partner, std::size_t k) {
  std::vector<Partner> all;
  for (std::size_t j = 0; j < profiles.size(); ++j)
    if (j != i && partner[j] != 0) all.push_back({j, pair_distance(profiles[i], profiles[j])});
  std::stable_sort(all.begin(), all.end(), [](const Partner& x, const Partner& y) {
    if (std::isnan(x.distance) != std::isnan(y.distance)) return std::isnan(y.distance);
    return !std::isnan(x.distance) && x.distance < y.distance;
  });
  all.resize(std::min(k, all.size()));
  return all;
}

TEST(NearestPartners, AreTheFullRankingsFirstForEveryThreadCountAndChunking) {
  std::vector<EnergyProfile> profiles = random_profiles(11, 150, 20, 300);
  // Exact ties (copies, in both orders of the counts), an empty protein (NaN distances) and
  // proteins that are no partner.
  profiles.push_back(profiles[5]);
  profiles.push_back(profiles[17]);
  profiles.insert(profiles.begin() + 3, profiles[40]);
  profiles.push_back(energy_profile({}));
  profiles.push_back(adversarial_profiles()[0]);
  const ProfileSet set(profiles);
  std::vector<std::uint8_t> partner(profiles.size(), 1);
  partner[7] = 0;
  partner[100] = 0;
  for (const std::size_t k : {1u, 3u, 10u, 200u}) {
    std::vector<std::vector<Partner>> want;
    for (std::size_t i = 0; i < profiles.size(); ++i)
      want.push_back(ranked(profiles, i, partner, k));
    for (const int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      for (const std::size_t chunks : {1u, 4u}) {
        std::vector<std::vector<Partner>> got;
        NearestCounts counts;
        const std::size_t per = (profiles.size() + chunks - 1) / chunks;
        for (std::size_t c = 0; c < chunks; ++c) {
          std::vector<std::size_t> rows;
          for (std::size_t i = c * per; i < std::min(profiles.size(), (c + 1) * per); ++i)
            rows.push_back(i);
          for (auto& r : nearest_partners(set, rows, partner, k, &counts))
            got.push_back(std::move(r));
        }
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(got[i].size(), want[i].size()) << "row " << i << " k " << k;
          for (std::size_t r = 0; r < want[i].size(); ++r) {
            EXPECT_EQ(got[i][r].item, want[i][r].item)
                << "row " << i << " rank " << r << " k " << k;
            EXPECT_TRUE(same(got[i][r].distance, want[i][r].distance));
          }
        }
        if (k == 3) {
          EXPECT_LT(counts.exact, counts.screened / 4);  // the screen does prune
        }
      }
    }
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_THROW(
      nearest_partners(set, std::vector<std::size_t>{0}, std::vector<std::uint8_t>(3, 1), 1),
      InvalidArgument);
}

TEST(PairDistances, AreThePlainDistancesOverAnySliceOfThePairList) {
  std::vector<EnergyProfile> profiles = random_profiles(5, 90, 1, 500);
  profiles.push_back(energy_profile({}));
  const ProfileSet set(profiles);
  std::vector<std::uint8_t> usable(profiles.size(), 1);
  usable[4] = 0;
  const PairList pairs = PairList::all_vs_all(profiles.size());
  for (const auto& slice : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, pairs.size()}, {17, 18}, {100, 3000}, {pairs.size() - 5, pairs.size()}}) {
    const std::uint64_t first =
        slice.first;  // named copies: lambdas cannot capture bindings in clang 14
    const std::uint64_t last = slice.second;
    std::vector<float> out(last - first, -1.0f);
    pair_distances(set, pairs, first, last, usable, out);
    pairs.for_each(first, last, [&](std::uint64_t t, std::size_t i, std::size_t j) {
      const float want = usable[i] && usable[j] ? pair_distance(profiles[i], profiles[j]) : -1.0f;
      ASSERT_TRUE(same(out[t - first], want)) << i << " " << j;
    });
  }
  const PairList query = PairList::query(3, {0, 1, 2, 50, 90});
  std::vector<float> out(5);
  pair_distances(set, query, 0, 5, usable, out);
  EXPECT_TRUE(same(out[3], pair_distance(profiles[3], profiles[50])));
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_THROW(pair_distances(set, pairs, 0, 6, usable, out), InvalidArgument);
}

// Histograms the measure takes through its lanes: every value k / count with k < 32, of few counts
// so that groups of one count fill up and split (more than 48 partners of a count), over the whole
// bin range and in narrow bands (a row's bins before and after a group's), some with levels of 16
// and more; one bin, the first and the last bin, and a protein whose planes all lie outside the
// bins (no bin at all).
std::vector<EnergyProfile> laned_profiles(std::uint32_t seed, int n) {
  std::mt19937 rng(seed);
  const std::int32_t counts[] = {31, 64, 200, 999};
  std::vector<EnergyProfile> out;
  for (int p = 0; p < n; ++p) {
    const std::int32_t count =
        p % 9 == 8 ? 20 + static_cast<std::int32_t>(rng() % 900) : counts[rng() % 4];
    const int top = p % 3 == 0 ? 31 : 15;
    const int centre = static_cast<int>(rng() % energy_bin_count);
    const int width = p % 4 == 0 ? energy_bin_count : 1 + static_cast<int>(rng() % 120);
    std::vector<float> bins(energy_bin_count, 0.0f);
    std::int32_t left = count;
    const int m = 1 + static_cast<int>(rng() % 80);
    for (int k = 0; k < m && left > 0; ++k) {
      const int b =
          std::clamp(centre - width / 2 + static_cast<int>(rng() % width), 0, energy_bin_count - 1);
      if (bins[b] != 0.0f) continue;
      const std::int32_t level = std::min<std::int32_t>(left, 1 + rng() % top);
      left -= level;
      bins[b] = static_cast<float>(static_cast<double>(level) / count);
    }
    out.push_back(make_energy_profile(bins, count));
  }
  out.push_back(counted({{0, 5}, {999, 31}}));
  out.push_back(counted({{999, 1}}));
  out.push_back(counted({{0, 1}}));
  out.push_back(make_energy_profile(std::vector<float>(energy_bin_count, 0.0f), 12));
  return out;
}

TEST(PairMeasure, GivesThePlainDistancesOnLanedRandomAndAdversarialHistograms) {
  std::vector<EnergyProfile> profiles = laned_profiles(21, 260);
  const std::size_t laned = profiles.size();
  for (EnergyProfile& p : random_profiles(6, 30, 1, 600)) profiles.push_back(std::move(p));
  for (EnergyProfile& p : adversarial_profiles()) profiles.push_back(std::move(p));
  profiles.push_back(energy_profile({}));
  profiles.push_back(profiles[7]);  // an exact copy, equal counts in both orders
  profiles.insert(profiles.begin() + 2, profiles[40]);
  const ProfileSet set(profiles);
  for (std::size_t k = 0; k <= laned; ++k) EXPECT_TRUE(set.laned(k)) << k;
  EXPECT_FALSE(set.laned(profiles.size() - 3));  // no planes: NaN bins
  std::vector<std::uint8_t> usable(profiles.size(), 1);
  usable[5] = 0;
  usable[150] = 0;
  const PairMeasure measure(set, usable);
  PairWorkspace work;
  const PairList pairs = PairList::all_vs_all(profiles.size());
  const std::uint64_t n = profiles.size();
  // The whole list, stretches of one row, of a part of a row, across rows and of many rows.
  for (const auto& slice : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, pairs.size()},
           {pairs.row_start(3), pairs.row_start(4)},
           {pairs.row_start(9) + 11, pairs.row_start(9) + 12},
           {pairs.row_start(20) + 5, pairs.row_start(23) + 70},
           {pairs.row_start(40) - 1, pairs.row_start(n - 30)},
           {pairs.size() - 7, pairs.size()}}) {
    const std::uint64_t first = slice.first;
    const std::uint64_t last = slice.second;
    std::vector<float> out(last - first, -1.0f);
    measure.measure(pairs, first, last, out, work);
    pairs.for_each(first, last, [&](std::uint64_t t, std::size_t i, std::size_t j) {
      const float want = usable[i] && usable[j] ? pair_distance(profiles[i], profiles[j]) : -1.0f;
      ASSERT_TRUE(same(out[t - first], want)) << i << " " << j << " slice " << first;
    });
  }
  // Query mode: partners in any order, one given twice, unusable ones, the query itself not laned.
  for (const std::size_t q : {std::size_t{0}, std::size_t{33}, profiles.size() - 3}) {
    std::vector<std::size_t> others;
    for (std::size_t j = profiles.size(); j-- > 0;)
      if (j != q) others.push_back(j);
    others.push_back(others[10]);
    const PairList query = PairList::query(q, others);
    std::vector<float> out(others.size(), -1.0f);
    measure.measure(query, 0, others.size(), out, work);
    for (std::size_t t = 0; t < others.size(); ++t) {
      const float want =
          usable[q] && usable[others[t]] ? pair_distance(profiles[q], profiles[others[t]]) : -1.0f;
      ASSERT_TRUE(same(out[t], want)) << q << " " << others[t];
    }
  }
  EXPECT_THROW(PairMeasure(set, std::vector<std::uint8_t>(3, 1)), InvalidArgument);
  std::vector<float> three(3);
  EXPECT_THROW(measure.measure(pairs, 0, 4, three, work), InvalidArgument);
}

TEST(PairMeasure, GivesThePlainDistancesOverMoreThanOneTileOfPartners) {
  // 3000 partners: the measure lays them out in tiles of 2048.
  const std::vector<EnergyProfile> profiles = laned_profiles(4, 3000);
  const ProfileSet set(profiles);
  const std::vector<std::uint8_t> usable(profiles.size(), 1);
  const PairMeasure measure(set, usable);
  PairWorkspace work;
  const PairList pairs = PairList::all_vs_all(profiles.size());
  const std::uint64_t last = pairs.row_start(3);
  std::vector<float> out(last);
  measure.measure(pairs, 0, last, out, work);
  pairs.for_each(0, last, [&](std::uint64_t t, std::size_t i, std::size_t j) {
    ASSERT_TRUE(same(out[t], pair_distance(profiles[i], profiles[j]))) << i << " " << j;
  });
}

}  // namespace

namespace {

class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("se_profile_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    profiles_ = random_profiles(9, 40, 1, 600);
    profiles_.push_back(energy_profile({}));
    for (std::size_t k = 0; k < profiles_.size(); ++k)
      entries_.push_back({"dir/p" + std::to_string(k) + ".se",
                          k % 3 == 0 ? "" : "C" + std::to_string(k),
                          static_cast<std::int32_t>(k * 3), static_cast<std::int64_t>(k * 3 + 1)});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string saved() {
    const std::string file = path("set.seprof");
    save_profiles(file, entries_, ProfileSet(profiles_));
    return file;
  }
  static std::string bytes_of(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // The reason load_profiles gives for `bytes`, or "" when it reads them.
  std::string refusal(const std::string& bytes) {
    const std::string file = path("bad.seprof");
    write(file, bytes);
    std::string mapped;
    try {
      load_profiles(file);
    } catch (const FileError& e) {
      mapped = e.reason();
    }
    // The same bytes in memory (as a pipe gives them) are refused for the same reason.
    std::string read;
    try {
      profiles_from_bytes({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                          file);
    } catch (const FileError& e) {
      read = e.reason();
    }
    EXPECT_EQ(read, mapped);
    return mapped;
  }
  std::filesystem::path dir_;
  std::vector<EnergyProfile> profiles_;
  std::vector<ProfileEntry> entries_;
};

TEST_F(ProfileFileTest, GivesBackEveryProteinAndTheSameDistances) {
  const ProfileCollection c = load_profiles(saved());
  ASSERT_EQ(c.entries.size(), entries_.size());
  ASSERT_EQ(c.profiles.size(), profiles_.size());
  ProfileTermCache cache;
  for (std::size_t k = 0; k < profiles_.size(); ++k) {
    EXPECT_EQ(c.entries[k].name, entries_[k].name);
    EXPECT_EQ(c.entries[k].code, entries_[k].code);
    EXPECT_EQ(c.entries[k].planes, entries_[k].planes);
    EXPECT_EQ(c.entries[k].lines, entries_[k].lines);
    const EnergyProfile p = c.profiles.profile(k);
    EXPECT_EQ(p.count, profiles_[k].count);
    EXPECT_EQ(p.level, profiles_[k].level);
    EXPECT_EQ(p.bin, profiles_[k].bin);
    for (std::size_t j = 0; j < profiles_.size(); ++j)
      if (j != k) {
        ASSERT_TRUE(
            same(c.profiles.distance(k, j, cache), pair_distance(profiles_[k], profiles_[j])));
      }
  }
  // From a pipe, read rather than mapped.
  const std::string fifo = path("fifo.seprof");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = bytes_of(saved());
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
  const ProfileCollection piped = load_profiles(fifo);
  writer.join();
  ASSERT_EQ(piped.profiles.size(), profiles_.size());
  for (std::size_t k = 0; k < profiles_.size(); ++k) {
    EXPECT_EQ(piped.entries[k].name, entries_[k].name);
    EXPECT_EQ(piped.profiles.profile(k).bin, profiles_[k].bin);
    const std::span<const float> values = piped.profiles.values(k);
    ASSERT_EQ(values.size(), profiles_[k].value.size());
    for (std::size_t b = 0; b < values.size(); ++b)
      EXPECT_TRUE(same(values[b], profiles_[k].value[b]));
  }
  // An empty collection too.
  save_profiles(path("empty.seprof"), {}, ProfileSet());
  EXPECT_EQ(load_profiles(path("empty.seprof")).profiles.size(), 0u);
}

TEST_F(ProfileFileTest, RefusesOtherVersionsTruncatedAndCorruptFiles) {
  const std::string good = bytes_of(saved());
  std::string version = good;
  version[8] = 2;
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  std::string header = good;
  header[16] ^= 1;  // the number of proteins
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {version,
       "profile file version 2; this build reads version 1 (write it again with this build)"},
      {good.substr(0, good.size() - 1),
       "truncated profile file: " + std::to_string(good.size() - 1) + " bytes, its header gives " +
           std::to_string(good.size())},
      {good.substr(0, 40), "truncated profile file: 40 bytes, shorter than its header"},
      {good + "x", "corrupt profile file: 1 bytes after the end its header gives"},
      {flipped, "corrupt profile file: checksum mismatch"},
      {header, "corrupt profile file: inconsistent header"},
      {">header\n1a8o.se\n", "not a profile file (no SEPROFIL header)"},
      {"", "not a profile file (no SEPROFIL header)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.reason);
  EXPECT_THROW(load_profiles(path("missing.seprof")), FileError);
  EXPECT_THROW(load_profiles(dir_.string()), FileError);
}

TEST_F(ProfileFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string file = saved();
  const std::string before = bytes_of(file);
  EXPECT_THROW(save_profiles(path("no/such/dir/x.seprof"), entries_, ProfileSet(profiles_)),
               FileError);
  EXPECT_THROW(save_profiles(file, std::vector<ProfileEntry>(1), ProfileSet(profiles_)),
               InvalidArgument);
  EXPECT_EQ(bytes_of(file), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace

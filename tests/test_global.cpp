// Tests of the certified global search: its box bounds against brute force, certification on the
// sample pairs against the grid and annealing searches, recovery of a turned copy, and thread-count
// independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

#include "point_sets.hpp"

using namespace se;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;

struct Draws {
  UniformSource source;
  explicit Draws(std::int32_t seed) { reseed(source, seed); }
  double operator()() { return draw_uniform(source); }
  double in(double lo, double hi) { return lo + (hi - lo) * (*this)(); }
};

// `n` points uniform in a cube of half-width `spread` around `offset`.
PointSet random_points(std::int32_t n, Draws& draw, double spread, double offset = 0.0) {
  PointSet set;
  for (std::int32_t i = 0; i < 3 * n; ++i)
    set.coords.push_back(static_cast<float>(offset + spread * (2.0 * draw() - 1.0)));
  return set;
}

using test::sample_set;
using test::turned;

// The score as defined, at single-precision angles.
float score_at(const PointSet& s, const PointSet& r, float phi, float theta, float psi) {
  const PointSet t = turned(r, phi, theta, psi);
  return reference_nearest_plane_score(s, t);
}

GlobalSearchResult global(const PointSet& s, const PointSet& r, GlobalSearchOptions o = {}) {
  return global_search(s, r, o);
}

// A single-precision angle in [lo, hi] near `a`.
float inside(double a, double lo, double hi) {
  float f = static_cast<float>(std::clamp(a, lo, hi));
  if (static_cast<double>(f) < lo) f = std::nextafter(f, 8.0f);
  if (static_cast<double>(f) > hi) f = std::nextafter(f, -1.0f);
  return f;
}

// The lowest score over the box's corners, edge and face middles, centre and `random` random
// angle triples; a rotation inside the box scoring below `bound` fails the test.
void expect_bound_holds(const PointSet& s, const PointSet& r, const double lo[3],
                        const double hi[3], double bound, Draws& draw, int random) {
  std::vector<std::array<double, 3>> at;
  for (int n = 0; n < 27; ++n) {
    const int pick[3] = {n / 9, n / 3 % 3, n % 3};
    std::array<double, 3> a;
    for (int k = 0; k < 3; ++k)
      a[static_cast<std::size_t>(k)] = lo[k] + 0.5 * pick[k] * (hi[k] - lo[k]);
    at.push_back(a);
  }
  for (int n = 0; n < random; ++n)
    at.push_back({draw.in(lo[0], hi[0]), draw.in(lo[1], hi[1]), draw.in(lo[2], hi[2])});
  for (const auto& a : at) {
    const float phi = inside(a[0], lo[0], hi[0]);
    const float theta = inside(a[1], lo[1], hi[1]);
    const float psi = inside(a[2], lo[2], hi[2]);
    const float score = score_at(s, r, phi, theta, psi);
    ASSERT_LE(bound, static_cast<double>(score))
        << "box phi [" << lo[0] << ", " << hi[0] << "] theta [" << lo[1] << ", " << hi[1]
        << "] psi [" << lo[2] << ", " << hi[2] << "] at " << phi << " " << theta << " " << psi;
  }
}

// ---------------------------------------------------------------------------------------------
// Box bounds against brute force

struct BoundCase {
  const char* name;
  std::int32_t static_count;
  std::int32_t rotate_count;
  double spread;
  double offset;
};

TEST(GlobalBound, NoSampledRotationScoresBelowIt) {
  const BoundCase cases[] = {
      {"one point each", 1, 1, 10.0, 0.0},     {"one static point", 1, 9, 10.0, 0.0},
      {"one rotate point", 9, 1, 10.0, 0.0},   {"small sets", 7, 5, 20.0, 0.0},
      {"off the origin", 20, 15, 15.0, 25.0},  {"protein-sized", 60, 45, 25.0, 0.0},
      {"tiny coordinates", 12, 12, 1e-3, 0.0}, {"large coordinates", 12, 12, 1e4, 0.0},
  };
  Draws draw(2024);
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PointSet s = random_points(c.static_count, draw, c.spread, c.offset);
    const PointSet r = random_points(c.rotate_count, draw, c.spread);
    const GlobalBounder bounder(s, r);
    for (int box = 0; box < 200; ++box) {
      // Widths from the whole range down to a millionth of a radian.
      const double width = std::pow(10.0, -6.0 * draw());
      double lo[3], hi[3];
      const double range[3] = {two_pi, pi, two_pi};
      for (int k = 0; k < 3; ++k) {
        const double w = std::min(width * range[k], range[k]);
        // Every fourth box touches the ends of the ranges (theta 0 and pi included).
        lo[k] = box % 4 == 0 ? (box % 8 == 0 ? 0.0 : range[k] - w) : draw.in(0.0, range[k] - w);
        hi[k] = lo[k] + w;
      }
      const double bound = bounder.lower_bound(lo, hi);
      ASSERT_GE(bound, 0.0);
      expect_bound_holds(s, r, lo, hi, bound, draw, 40);
    }
  }
}

// Boxes of a few single-precision angles and less, where the bound is at its tightest and the
// rounding allowances alone keep it below the score: random sets against a turned copy of
// themselves (scores near 0, where the allowance for the rounding of the turned coordinates
// decides; far from the origin to make it large) and a large set against one point near the
// origin (long distances whose single-precision sum rounds down by more than the other
// allowances cover). Removing either allowance lets some box's bound exceed the score at its own
// angles.
TEST(GlobalBound, HoldsOnBoxesOfAFewAngles) {
  struct Case {
    const char* name;
    std::int32_t static_count, rotate_count;
    double spread, offset;
    bool copy;  // the static set is the rotate set turned by the box's angles
  };
  const Case cases[] = {
      {"turned copy", 60, 60, 20.0, 0.0, true},
      {"turned copy off the origin", 40, 40, 15.0, 300.0, true},
      {"turned copy, large coordinates", 20, 20, 1e4, 0.0, true},
      {"many against one", 400, 1, 30.0, 0.0, false},
      {"many against one, off the origin", 300, 1, 20.0, 500.0, false},
  };
  Draws draw(99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PointSet r = random_points(c.rotate_count, draw, c.spread, c.copy ? c.offset : 0.0);
    const PointSet many = random_points(c.static_count, draw, c.spread, c.offset);
    for (int turn = 0; turn < (c.copy ? 40 : 1); ++turn) {
      const float at0[3] = {static_cast<float>(draw.in(0.0, two_pi)),
                            static_cast<float>(draw.in(0.0, pi)),
                            static_cast<float>(draw.in(0.0, two_pi))};
      const PointSet s = c.copy ? turned(r, at0[0], at0[1], at0[2]) : many;
      const GlobalBounder bounder(s, r);
      for (int box = 0; box < (c.copy ? 10 : 400); ++box) {
        float at[3];
        for (int k = 0; k < 3; ++k) {
          at[k] = c.copy ? at0[k] : static_cast<float>(draw.in(0.0, k == 1 ? pi : two_pi));
          // A few single-precision steps off the copy's angles, where the score stays near 0.
          for (int step = static_cast<int>(draw.in(0.0, 4.0)); step > 0; --step)
            at[k] = std::nextafter(at[k], 8.0f);
        }
        const double half = box % 5 == 0 ? 0.0 : std::pow(10.0, -8.0 - 4.0 * draw());
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
          lo[k] = static_cast<double>(at[k]) - half;
          hi[k] = static_cast<double>(at[k]) + half;
        }
        const double bound = bounder.lower_bound(lo, hi);
        const float score = score_at(s, r, at[0], at[1], at[2]);
        ASSERT_LE(bound, static_cast<double>(score))
            << "half width " << half << " at " << at[0] << " " << at[1] << " " << at[2];
      }
    }
  }
}

// Point sets from interleaved triples.
PointSet from_triples(const std::vector<std::array<double, 3>>& points) {
  PointSet set;
  set.coords.resize(3 * points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k)
      set.coords[k * points.size() + i] = static_cast<float>(points[i][k]);
  return set;
}

// A lattice of side `side` points with spacing `step`: many exactly equal distances.
PointSet lattice(int side, double step, double offset) {
  std::vector<std::array<double, 3>> p;
  for (int a = 0; a < side; ++a)
    for (int b = 0; b < side; ++b)
      for (int c = 0; c < side; ++c)
        p.push_back({offset + a * step, offset + b * step, offset + c * step});
  return from_triples(p);
}

PointSet on_sphere(int n, double radius, Draws& draw) {
  std::vector<std::array<double, 3>> p;
  while (static_cast<int>(p.size()) < n) {
    const double x = draw.in(-1.0, 1.0), y = draw.in(-1.0, 1.0), z = draw.in(-1.0, 1.0);
    const double l = std::sqrt(x * x + y * y + z * z);
    if (l > 0.1 && l <= 1.0) p.push_back({radius * x / l, radius * y / l, radius * z / l});
  }
  return from_triples(p);
}

PointSet twice(const PointSet& a) {
  const std::size_t n = a.size();
  PointSet set;
  for (std::size_t k = 0; k < 3; ++k)
    for (int copy = 0; copy < 2; ++copy)
      set.coords.insert(set.coords.end(), a.coords.begin() + static_cast<std::ptrdiff_t>(k * n),
                        a.coords.begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
  return set;
}

// The bound takes each static point's rotate points from a grid of the rotate set; the same bound
// over all pairs must come out bit for bit, on boxes wide and narrow, on sets with exact ties,
// duplicates, points on a sphere, coordinates near 1e4 and a tiny set against a large one.
// Every way of finding each static point's candidates (the grid, the runs' lists, the scan, as
// the search chooses by the box's width) gives the bound of the plain scan bit for bit: on exact
// ties, duplicated points, a tiny set against a large one and the other way round, and
// coordinates near 1e4, over boxes from a quarter turn down to 2^-12 rad.
TEST(GlobalBound, EveryWayOfFindingCandidatesAgreesBitForBit) {
  Draws draw(31);
  const PointSet sample = sample_set("1hpv.se", true);
  const PointSet il2 = sample_set("il2.se", true);
  struct Case {
    const char* name;
    PointSet fixed, rotate;
  };
  const Case cases[] = {
      {"sample pair", il2, sample},
      {"sample pair as read", sample_set("2beg.se", false), sample_set("1hpv.se", false)},
      {"lattices with ties", lattice(5, 3.0, -6.0), lattice(6, 3.0, -7.5)},
      {"points on a sphere", on_sphere(80, 15.0, draw), on_sphere(90, 15.0, draw)},
      {"duplicated points", twice(random_points(40, draw, 15.0)),
       twice(random_points(35, draw, 15.0))},
      {"one point against many", random_points(1, draw, 15.0), random_points(300, draw, 20.0)},
      {"three points against many", random_points(3, draw, 15.0), random_points(2000, draw, 30.0)},
      {"many points against few", random_points(600, draw, 30.0), random_points(40, draw, 10.0)},
      {"coordinates near 1e4", random_points(50, draw, 20.0, 1e4),
       random_points(60, draw, 20.0, 1e4)},
  };
  using Way = GlobalBounder::Candidates;
  const Way ways[] = {Way::chosen, Way::grid, Way::runs, Way::scan};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GlobalBounder bounder(c.fixed, c.rotate);
    for (int box = 0; box < 130; ++box) {
      const double width = std::ldexp(1.0, -(box % 13));
      double lo[3], hi[3];
      AngleBox angles;
      const double range[3] = {two_pi, pi, two_pi};
      for (int k = 0; k < 3; ++k) {
        const double w = std::min(width, 0.25 * range[k]);
        lo[k] = draw.in(0.0, range[k] - w);
        hi[k] = lo[k] + w;
        angles.lower(k) = lo[k];
        angles.upper(k) = hi[k];
      }
      const double plain = bounder.lower_bound(angles, Way::plain);
      for (Way way : ways)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(bounder.lower_bound(angles, way)),
                  std::bit_cast<std::uint64_t>(plain))
            << "width " << width << ", way " << static_cast<int>(way) << ": "
            << bounder.lower_bound(angles, way) << " against " << plain;
      // The other forms are the same bound.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(bounder.lower_bound(angles)),
                std::bit_cast<std::uint64_t>(plain));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(bounder.lower_bound(lo, hi)),
                std::bit_cast<std::uint64_t>(plain));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(bounder.lower_bound_scanning_all(lo, hi)),
                std::bit_cast<std::uint64_t>(plain));
      // The diagnostics' bound is the same, and its caps' part (one of the choices the bound
      // takes the best of) is no higher.
      const GlobalBounder::Parts parts = bounder.parts(angles);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(parts.bound), std::bit_cast<std::uint64_t>(plain));
      ASSERT_LE(parts.caps, plain);
    }
  }
}

// Where the bound is tightest: small boxes around the optimum of a protein and of its turned copy,
// whose scores are near 0 and rounding decides.
TEST(GlobalBound, HoldsAndIsTightNearAnOptimum) {
  const PointSet a = sample_set("1a8o.se", true);
  const float phi = 2.2f, theta = 1.3f, psi = 0.4f;
  const PointSet copy = turned(a, phi, theta, psi);
  const PointSet il2 = sample_set("il2.se", true);
  const GlobalSearchResult best = global(il2, a);
  struct Pair {
    const char* name;
    const PointSet* fixed;
    float angle[3];
  };
  const Pair pairs[] = {{"turned copy", &copy, {phi, theta, psi}},
                        {"1a8o on il2", &il2, {best.best.phi, best.best.theta, best.best.psi}}};
  Draws draw(77);
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const GlobalBounder bounder(*pair.fixed, a);
    const float at = score_at(*pair.fixed, a, pair.angle[0], pair.angle[1], pair.angle[2]);
    for (double h : {1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7}) {
      SCOPED_TRACE(h);
      for (int shift = 0; shift < 4; ++shift) {
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
          const double offset = shift == 0 ? 0.0 : h * (2.0 * draw() - 1.0);
          lo[k] = pair.angle[k] + offset - h;
          hi[k] = pair.angle[k] + offset + h;
        }
        const double bound = bounder.lower_bound(lo, hi);
        expect_bound_holds(*pair.fixed, a, lo, hi, bound, draw, 30);
        // Useful as well as safe: within 1 % (plus the rounding) of the score inside once the box
        // is small.
        if (h <= 1e-4 && shift == 0) {
          EXPECT_GE(bound, 0.99 * static_cast<double>(at) - 1e-3 * static_cast<double>(a.size()))
              << at;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The search

struct SamplePair {
  const char* rotate;
  const char* fixed;
  bool centre;
};

void PrintTo(const SamplePair& p, std::ostream* os) {
  *os << p.rotate << " on " << p.fixed << (p.centre ? ", centred" : "");
}

class GlobalOnSamples : public ::testing::TestWithParam<SamplePair> {};

// Certified within the tolerance, exact at its angles, and never above what the samplers find.
TEST_P(GlobalOnSamples, CertifiedAndNoWorseThanGridOrAnneal) {
  const SamplePair pair = GetParam();
  const PointSet r = sample_set(pair.rotate, pair.centre);
  const PointSet s = sample_set(pair.fixed, pair.centre);
  const GlobalSearchResult g = global(s, r);
  EXPECT_TRUE(g.certified);
  EXPECT_LE(g.lower_bound, static_cast<double>(g.best.score));
  EXPECT_LE(g.gap, 1e-3 * static_cast<double>(g.best.score));
  EXPECT_EQ(g.gap, static_cast<double>(g.best.score) - g.lower_bound);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(g.best.score),
            std::bit_cast<std::uint32_t>(score_at(s, r, g.best.phi, g.best.theta, g.best.psi)));
  EXPECT_GE(g.best.phi, 0.0f);
  EXPECT_LE(g.best.phi, two_pi);
  EXPECT_GE(g.best.theta, 0.0f);
  EXPECT_LE(g.best.theta, pi);
  EXPECT_GE(g.best.psi, 0.0f);
  EXPECT_LE(g.best.psi, two_pi);
  for (std::int32_t seed = 1; seed <= 5; ++seed) {
    SearchOptions o;
    o.seed = seed;
    const SearchResult grid = grid_search(s, r, o).best;
    const SearchResult anneal = multi_start_anneal(s, r, o).best;
    EXPECT_LE(g.best.score, grid.score) << "grid seed " << seed;
    EXPECT_LE(g.best.score, anneal.score) << "anneal seed " << seed;
    EXPECT_GE(static_cast<double>(grid.score), g.lower_bound) << "grid seed " << seed;
    EXPECT_GE(static_cast<double>(anneal.score), g.lower_bound) << "anneal seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, GlobalOnSamples,
                         ::testing::Values(SamplePair{"1a8o.se", "il2.se", false},
                                           SamplePair{"2beg.se", "il2.se", true}),
                         [](const auto& info) {
                           return std::string(info.param.rotate).substr(0, 4) + "_" +
                                  std::string(info.param.fixed).substr(0, 3) +
                                  (info.param.centre ? "_centred" : "");
                         });

TEST(GlobalSearch, RecoversATurnedCopy) {
  const PointSet a = sample_set("1a8o.se", true);
  const float phi = 2.2f, theta = 1.3f, psi = 0.4f;
  const PointSet copy = turned(a, phi, theta, psi);
  const float unturned = score_at(copy, a, 0.0f, 0.0f, 0.0f);
  const GlobalSearchResult g = global(copy, a);
  EXPECT_LT(g.best.score, 1e-4f * unturned) << unturned;
  EXPECT_TRUE(g.certified);
  EXPECT_LE(g.lower_bound, static_cast<double>(g.best.score));
  const RotationMatrix want = euler_matrix(phi, theta, psi);
  const RotationMatrix got = euler_matrix(g.best.phi, g.best.theta, g.best.psi);
  for (std::size_t n = 0; n < 9; ++n) EXPECT_NEAR(got.m[n], want.m[n], 1e-4) << n;
}

TEST(GlobalSearch, ASetAgainstItselfIsExactAtTheIdentity) {
  const PointSet a = sample_set("il2.se");
  const GlobalSearchResult g = global(a, a);
  EXPECT_EQ(g.best.score, 0.0f);
  EXPECT_EQ(g.lower_bound, 0.0);
  EXPECT_TRUE(g.certified);
  EXPECT_EQ(g.best.phi, 0.0f);
  EXPECT_EQ(g.best.theta, 0.0f);
  EXPECT_EQ(g.best.psi, 0.0f);
}

// One point against one point at the same distance from the origin: every rotation of a whole
// circle scores 0 in exact arithmetic, none exactly 0 in single precision, so no relative gap can
// ever be met. The search must still end, certified, with a score at the resolution of 0.
TEST(GlobalSearch, AnOptimumOfZeroOnACircleEnds) {
  const PointSet s{{10.0f, 0.0f, 0.0f}};
  const PointSet r{{0.0f, 10.0f, 0.0f}};
  GlobalSearchOptions o;
  o.time_limit = 60.0;  // a regression fails instead of hanging the suite
  o.threads = 2;
  const GlobalSearchResult g = global(s, r, o);
  EXPECT_TRUE(g.certified);
  EXPECT_FALSE(g.timed_out);
  EXPECT_LE(g.best.score, 20.0f * 0x1p-23f);
  EXPECT_GE(g.best.score, 0.0f);
  EXPECT_LE(g.lower_bound, static_cast<double>(g.best.score));
}

TEST(GlobalSearch, SameResultWithAnyThreadCount) {
  Draws draw(5);
  const PointSet s = random_points(40, draw, 20.0);
  const PointSet r = random_points(30, draw, 20.0);
  GlobalSearchOptions o;
  o.tolerance = 1e-2;  // few enough boxes for a run under the thread sanitizer
  o.threads = 1;
  const GlobalSearchResult one = global(s, r, o);
  for (int threads : {2, 3, omp_get_max_threads(), 0}) {
    SCOPED_TRACE(threads);
    o.threads = threads;
    const GlobalSearchResult g = global(s, r, o);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g.best.score),
              std::bit_cast<std::uint32_t>(one.best.score));
    EXPECT_EQ(g.best.phi, one.best.phi);
    EXPECT_EQ(g.best.theta, one.best.theta);
    EXPECT_EQ(g.best.psi, one.best.psi);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.lower_bound),
              std::bit_cast<std::uint64_t>(one.lower_bound));
    EXPECT_EQ(g.boxes, one.boxes);
    EXPECT_EQ(g.evaluations, one.evaluations);
    EXPECT_EQ(g.certified, one.certified);
  }
}

// Boxes cut without a bound (their bound guessed not to close them) leave a certificate as sound
// as the plain search's: both certified, each one's bound below the other's best, and fewer boxes
// bounded. A box so cut must stay open, with its parent's bound, and its halves must be bounded.
TEST(GlobalSearch, BoxesCutUnboundedKeepTheCertificate) {
  Draws draw(9);
  const PointSet random_static = random_points(60, draw, 15.0);
  const PointSet random_rotate = random_points(45, draw, 15.0);
  const PointSet il2 = sample_set("il2.se", true);
  const PointSet a8o = sample_set("1a8o.se", true);
  struct Case {
    const char* name;
    const PointSet& fixed;
    const PointSet& rotate;
  };
  for (const Case& c : {Case{"random 60 x 45", random_static, random_rotate},
                        Case{"1a8o on il2, centred", il2, a8o}}) {
    SCOPED_TRACE(c.name);
    GlobalSearchOptions o;
    o.tolerance = 1e-2;  // few enough boxes for the sanitizers' runs
    o.time_limit = 120.0;
    const GlobalSearchResult guessed = global(c.fixed, c.rotate, o);
    o.bound_every_box = true;
    const GlobalSearchResult plain = global(c.fixed, c.rotate, o);
    EXPECT_TRUE(guessed.certified);
    EXPECT_TRUE(plain.certified);
    EXPECT_LE(guessed.lower_bound, static_cast<double>(plain.best.score));
    EXPECT_LE(plain.lower_bound, static_cast<double>(guessed.best.score));
    EXPECT_LE(guessed.gap, 1e-2 * static_cast<double>(guessed.best.score));
    EXPECT_LT(guessed.boxes, plain.boxes);
  }
}

TEST(GlobalSearch, ToleranceAndTimeLimit) {
  const PointSet r = sample_set("1a8o.se");
  const PointSet s = sample_set("il2.se");
  GlobalSearchOptions o;
  o.tolerance = 0.05;
  const GlobalSearchResult loose = global(s, r, o);
  EXPECT_TRUE(loose.certified);
  EXPECT_LE(loose.gap, 0.05 * static_cast<double>(loose.best.score));
  const GlobalSearchResult tight = global(s, r);
  EXPECT_GT(tight.boxes, loose.boxes);
  EXPECT_GE(static_cast<double>(tight.best.score), loose.lower_bound);
  EXPECT_GE(static_cast<double>(loose.best.score), tight.lower_bound);

  // A limit that ends the search after its first round: best found, a bound, not certified.
  o.tolerance = 1e-3;
  o.time_limit = 1e-9;
  int rounds = 0;
  o.progress = [&](const GlobalProgress& p) {
    ++rounds;
    EXPECT_LE(p.lower_bound, static_cast<double>(p.best_score));
  };
  const GlobalSearchResult cut = global(s, r, o);
  EXPECT_EQ(rounds, 1);
  EXPECT_FALSE(cut.certified);
  EXPECT_TRUE(cut.timed_out);
  EXPECT_FALSE(tight.timed_out);
  EXPECT_LE(cut.lower_bound, static_cast<double>(cut.best.score));
  EXPECT_LE(cut.lower_bound, tight.lower_bound + tight.gap);
  EXPECT_GT(cut.relative_gap, 1e-3);
  EXPECT_EQ(
      std::bit_cast<std::uint32_t>(cut.best.score),
      std::bit_cast<std::uint32_t>(score_at(s, r, cut.best.phi, cut.best.theta, cut.best.psi)));
}

TEST(GlobalSearch, RefusesSetsItCannotBound) {
  const PointSet ok = sample_set("1a8o.se");
  PointSet empty;
  EXPECT_THROW(global(empty, ok), InvalidArgument);
  EXPECT_THROW(global(ok, empty), InvalidArgument);
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e20f}) {
    PointSet broken = ok;
    broken.coords[7] = bad;
    EXPECT_THROW(global(broken, ok), InvalidArgument) << bad;
    EXPECT_THROW(global(ok, broken), InvalidArgument) << bad;
  }
}

// Tolerances no single-precision bound can meet, and values that are not numbers, are refused
// with the allowed range (and the value in a few digits) before any work.
TEST(GlobalSearch, RefusesToleranceItCannotCertify) {
  const PointSet ok = sample_set("1a8o.se");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double tolerance, absolute, time_limit;
    const char* message;
  } cases[] = {
      {nan, 0.0, 0.0,
       "the tolerance must be at least 1e-06 (single-precision scores cannot certify a smaller "
       "relative gap); nan given"},
      {0.0, 0.0, 0.0,
       "at least 1e-06 (single-precision scores cannot certify a smaller relative gap); 0 given"},
      {1e-12, 0.0, 0.0,
       "at least 1e-06 (single-precision scores cannot certify a smaller relative gap); 1e-12 "
       "given"},
      {-1e300, 0.0, 0.0, "; -1e+300 given"},
      {9.99e-7, 1.0, 0.0, "; 9.99e-07 given"},
      {1e-3, nan, 0.0, "the absolute tolerance must be 0 or more; nan given"},
      {1e-3, -1.0, 0.0, "the absolute tolerance must be 0 or more; -1 given"},
      {1e-3, 0.0, nan,
       "the time limit must be a number of seconds (0 or less: no limit); nan given"},
  };
  for (const auto& c : cases) {
    GlobalSearchOptions o;
    o.tolerance = c.tolerance;
    o.absolute_tolerance = c.absolute;
    o.time_limit = c.time_limit;
    bool called = false;
    o.progress = [&](const GlobalProgress&) { called = true; };
    try {
      global(ok, ok, o);
      ADD_FAILURE() << c.message;
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 160u) << e.what();
    }
    EXPECT_FALSE(called);
  }
}

// Sets whose bounds cannot meet the tolerance end, not certified, with the reason and a bound that
// still holds: the floor tolerance on real proteins and lines that only a sum's rounding tells
// apart end at the bound's resolution; a continuum of near-optimal rotations (collinear sets,
// sets 10^6 A from the origin) ends at the open-box limit, in bounded memory.
TEST(GlobalSearch, DegenerateInputsEndWithTheReason) {
  // Points as an SE file holds them (3 decimals).
  const auto line = [](int n, double step, const double d[3], const double o[3]) {
    const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    PointSet set;
    set.coords.resize(3 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k)
        set.coords[static_cast<std::size_t>(k * n + i)] =
            static_cast<float>(std::round((o[k] + i * step * d[k] / norm) * 1e3) * 1e-3);
    return set;
  };
  const double axis_z[3] = {0, 0, 1}, diagonal[3] = {1, 1, 1}, slant[3] = {1, -1, 2};
  const double origin[3] = {0, 0, 0}, beside[3] = {4, 4, 4};
  PointSet z_line = line(12, 3.8, axis_z, origin), slanted = line(12, 3.8, slant, beside),
           diagonal_line = line(12, 3.8, diagonal, origin);
  for (PointSet* set : {&z_line, &slanted, &diagonal_line}) centre_point_set(*set);
  Draws draw(5);
  const PointSet far_static = random_points(20, draw, 20.0, 1e6);
  const PointSet far_rotate = random_points(15, draw, 20.0, 1e6);
  const PointSet il2 = sample_set("il2.se", true), a = sample_set("1a8o.se", true);
  const struct {
    const char* name;
    const PointSet& fixed;
    const PointSet& rotate;
    double tolerance;
    std::int64_t open_box_limit;
    GlobalStopReason stop;
  } cases[] = {
      {"lines", z_line, slanted, 1e-3, global_open_box_limit, GlobalStopReason::bound_resolution},
      {"proteins at the floor", il2, a, global_tolerance_floor, global_open_box_limit,
       GlobalStopReason::bound_resolution},
      {"collinear", diagonal_line, slanted, 1e-3, 20000, GlobalStopReason::box_limit},
      {"far from the origin", far_static, far_rotate, 1e-3, 5000, GlobalStopReason::box_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalSearchOptions o;
    o.tolerance = c.tolerance;
    o.open_box_limit = c.open_box_limit;
    std::int64_t most_open = 0;
    o.progress = [&](const GlobalProgress& p) { most_open = std::max(most_open, p.open_boxes); };
    const GlobalSearchResult g = global(c.fixed, c.rotate, o);
    EXPECT_FALSE(g.certified);
    EXPECT_FALSE(g.timed_out);
    EXPECT_EQ(g.stop, c.stop);
    EXPECT_LT(most_open, c.open_box_limit + 2 * global_boxes_per_round);
    EXPECT_GT(g.relative_gap, c.tolerance);
    EXPECT_LE(g.lower_bound, static_cast<double>(g.best.score));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g.best.score),
              std::bit_cast<std::uint32_t>(
                  score_at(c.fixed, c.rotate, g.best.phi, g.best.theta, g.best.psi)));
    // The bound still holds: no sampled rotation scores below it.
    Draws angles(9);
    for (int n = 0; n < 200; ++n) {
      const auto phi = static_cast<float>(angles.in(0.0, two_pi));
      const auto theta = static_cast<float>(angles.in(0.0, pi));
      const auto psi = static_cast<float>(angles.in(0.0, two_pi));
      EXPECT_GE(static_cast<double>(score_at(c.fixed, c.rotate, phi, theta, psi)), g.lower_bound);
    }
  }
}

// The time limit is checked before every box, so it ends even the first round (here each box is
// made slow by the cancellation hook); a search cut by it answers with its incumbent unpolished,
// which only falls as the rounds go on, so a longer limit never answers worse.
TEST(GlobalSearch, TimeLimitEndsARoundAndLongerNeverAnswersWorse) {
  const PointSet r = sample_set("1a8o.se", true);
  const PointSet s = sample_set("il2.se", true);
  GlobalSearchOptions o;
  o.threads = 1;
  o.time_limit = 0.05;
  o.cancellation = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  const GlobalSearchResult cut = global(s, r, o);
  EXPECT_TRUE(cut.timed_out);
  EXPECT_EQ(cut.stop, GlobalStopReason::time_limit);
  // 256 boxes of 2 ms each would take 0.5 s; each bounded box scores once.
  EXPECT_LT(cut.evaluations, 128);

  // Whatever the clock does, a cut search answers between the incumbents the uncut search has
  // after the cut search's last complete round and after the round it was cut in.
  o = {};
  o.tolerance = 0.05;
  o.threads = 2;
  std::vector<float> incumbents;
  o.progress = [&](const GlobalProgress& p) { incumbents.push_back(p.best_score); };
  const GlobalSearchResult full = global(s, r, o);
  ASSERT_TRUE(full.certified);
  for (double limit : {1e-4, 1e-3, 3e-3, 1e-2, 3e-2}) {
    SCOPED_TRACE(limit);
    std::size_t rounds = 0;
    o.progress = [&](const GlobalProgress&) { ++rounds; };
    o.time_limit = limit;
    const GlobalSearchResult g = global(s, r, o);
    if (!g.timed_out) continue;
    ASSERT_GE(rounds, 1u);
    ASSERT_LE(rounds, incumbents.size());
    EXPECT_GE(g.best.score, incumbents[rounds - 1]);
    if (rounds >= 2) {
      EXPECT_LE(g.best.score, incumbents[rounds - 2]);
    }
    EXPECT_GE(g.best.score, full.best.score);
  }
}

// On sets this large the final pattern search scores its neighbours in parallel; it takes the
// path of scoring them one by one (one thread).
TEST(GlobalSearch, ParallelPolishTakesThePathOfOneThread) {
  Draws draw(17);
  const PointSet s = random_points(520, draw, 200.0);
  PointSet r = turned(s, 1.0f, 2.0f, 3.0f);
  for (float& c : r.coords) c = std::round(c * 10.0f) * 0.1f;  // an optimum above 0
  GlobalSearchOptions o;
  o.open_box_limit = 1;  // one round, then the polish
  o.threads = 1;
  const GlobalSearchResult one = global(s, r, o);
  ASSERT_EQ(one.stop, GlobalStopReason::box_limit);
  o.threads = 4;
  const GlobalSearchResult four = global(s, r, o);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(four.best.score),
            std::bit_cast<std::uint32_t>(one.best.score));
  EXPECT_EQ(four.best.phi, one.best.phi);
  EXPECT_EQ(four.best.theta, one.best.theta);
  EXPECT_EQ(four.best.psi, one.best.psi);
  EXPECT_EQ(four.evaluations, one.evaluations);
  EXPECT_GT(one.evaluations, 256 + 26 * 18);  // the round's boxes and at least a polish step each
}

// A throw from the cancellation hook stops the search inside a round: it is rethrown on the
// calling thread, and few of the first round's 256 boxes are begun after it.
TEST(GlobalSearch, CancellationStopsInsideARound) {
  const PointSet r = sample_set("1a8o.se", true);
  const PointSet s = sample_set("il2.se", true);
  GlobalSearchOptions o;
  o.threads = 4;
  std::atomic<int> calls{0};
  int rounds = 0;
  o.progress = [&](const GlobalProgress&) { ++rounds; };
  o.cancellation = [&] {
    if (++calls == 20) throw std::runtime_error("stop");
  };
  EXPECT_THROW(global(s, r, o), std::runtime_error);
  EXPECT_EQ(rounds, 0);
  // Workers already inside a box may ask a few more times before they see the failure; a search
  // that ran its round out would ask at least once per box.
  EXPECT_LT(calls.load(), global_boxes_per_round);
}

// The time limit and the cancellation hook are asked inside a box's bound too (every 256 static
// points), so a search on large sets stops within a fraction of one box. Here the limit passes
// while the first box is being bounded (the hook's second call waits it out): that box is left
// unbounded, goes back unscored with its parent's bound (none: 0) and is not counted.
TEST(GlobalSearch, TimeLimitStopsInsideABoxBound) {
  Draws draw(29);
  const PointSet s = random_points(600, draw, 30.0);
  const PointSet r = random_points(500, draw, 30.0);
  GlobalSearchOptions o;
  o.threads = 1;
  o.time_limit = 0.2;
  int calls = 0;
  o.cancellation = [&] {
    if (++calls == 2) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  };
  const GlobalSearchResult cut = global(s, r, o);
  EXPECT_TRUE(cut.timed_out);
  EXPECT_EQ(cut.stop, GlobalStopReason::time_limit);
  EXPECT_FALSE(cut.certified);
  EXPECT_EQ(cut.boxes, 0);
  EXPECT_EQ(cut.evaluations, 1);  // the identity, which opens the incumbent
  EXPECT_EQ(cut.lower_bound, 0.0);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(cut.best.score),
            std::bit_cast<std::uint32_t>(score_at(s, r, 0.0f, 0.0f, 0.0f)));
}

// A throw from the hook inside a box's bound (its second call, 256 points into the first box)
// reaches the caller like one between boxes, on one thread and on several: the bound is built in
// several clones, and an exception may not leave one.
TEST(GlobalSearch, CancellationInsideABoxBoundReachesTheCaller) {
  Draws draw(29);
  const PointSet s = random_points(600, draw, 30.0);
  const PointSet r = random_points(500, draw, 30.0);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    GlobalSearchOptions o;
    o.threads = threads;
    std::atomic<int> calls{0};
    o.cancellation = [&] {
      if (++calls == 2) throw std::runtime_error("stop");
    };
    EXPECT_THROW(global(s, r, o), std::runtime_error);
  }
}

}  // namespace

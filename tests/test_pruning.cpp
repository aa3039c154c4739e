// Tests of the pruned score: on random, near-tie, coincident-point and one-point sets every bound
// is at most the exact minimum, every returned score is the plain score bit for bit, and a pruned
// evaluation's exact score really meets its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

#include "point_sets.hpp"

#include "pruning.hpp"

using namespace se;

namespace {

using test::expect_same;
using test::points;
using test::random_points;
using test::sample_set;

// A chain of steps of 3.8 A in random directions: spaced like plane centres of a protein.
PointSet chain(std::int32_t n, std::int32_t seed, double offset = 0.0) {
  UniformSource src;
  reseed(src, seed);
  std::vector<float> xyz;
  double p[3] = {offset, offset / 2, -offset};
  for (std::int32_t i = 0; i < n; ++i) {
    double d[3];
    double len = 0;
    do {
      len = 0;
      for (double& c : d) {
        c = 2.0 * draw_uniform(src) - 1.0;
        len += c * c;
      }
    } while (len > 1.0 || len < 1e-3);
    for (int k = 0; k < 3; ++k) {
      // A pull back to the start keeps the chain compact.
      p[k] += 3.8 * d[k] / std::sqrt(len) - 0.02 * (p[k] - (k == 0   ? offset
                                                            : k == 1 ? offset / 2
                                                                     : -offset));
      xyz.push_back(static_cast<float>(p[k]));
    }
  }
  return point_set_from_centres(xyz);
}

// Points of an integer lattice: many exactly equal distances.
PointSet lattice(std::int32_t side, float spacing, float shift) {
  std::vector<float> xyz;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      for (int k = 0; k < side; ++k)
        for (int c : {i, j, k}) xyz.push_back(static_cast<float>(c) * spacing + shift);
  return point_set_from_centres(xyz);
}

// Every point repeated `times` times, in turn.
PointSet repeated(const PointSet& set, int times) {
  std::vector<float> xyz;
  const std::size_t n = set.size();
  for (int t = 0; t < times; ++t)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < 3; ++k) xyz.push_back(set.coords[k * n + i]);
  return point_set_from_centres(xyz);
}

std::int32_t count(const PointSet& set) { return static_cast<std::int32_t>(set.size()); }

struct Case {
  const char* what;
  PointSet fixed, rotate;
  bool usable;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"random 40 x 25", random_points(40, 1, 20.0), random_points(25, 2, 20.0), true});
  c.push_back(
      {"chains 150 x 120, off the origin", chain(150, 3, 25.0), chain(120, 4, -10.0), true});
  c.push_back({"chains 300 x 300, centred", chain(300, 5), chain(300, 6), true});
  c.push_back({"the same set", chain(90, 7), chain(90, 7), true});
  c.push_back({"near ties: two lattices", lattice(5, 3.0f, -6.0f), lattice(4, 3.0f, -4.5f), true});
  c.push_back({"near ties: points a hair apart", random_points(70, 8, 15.0),
               [] {
                 PointSet p = random_points(80, 9, 15.0);
                 for (std::size_t i = 0; i < 40; ++i) {
                   p.coords[i + 40] = std::nextafter(p.coords[i], 100.0f);
                   p.coords[80 + i + 40] = p.coords[80 + i];
                   p.coords[160 + i + 40] = p.coords[160 + i];
                 }
                 return p;
               }(),
               true});
  c.push_back({"coincident rotate points", chain(100, 10), repeated(chain(30, 11), 4), true});
  c.push_back(
      {"all rotate points identical", chain(60, 12), repeated(points({3, -2, 5}), 70), true});
  c.push_back({"one static point", points({4, 5, 6}), chain(80, 13), true});
  c.push_back({"one rotate point", chain(50, 14), points({1, 2, 3}), true});
  // Tiny rotate sets against large static ones: bounds from clusters of static points and the
  // exact minima summed in double.
  c.push_back({"tiny: 1 rotate point x 600", chain(600, 23, 10.0), points({12, -3, 4}), true});
  c.push_back({"tiny: 3 rotate points x 500", chain(500, 24), chain(3, 25, 5.0), true});
  c.push_back({"tiny: 8 rotate points x 300", random_points(300, 26, 25.0), chain(8, 27), true});
  c.push_back({"tiny: 24 rotate points x 250", random_points(250, 31, 25.0), chain(24, 32), true});
  c.push_back({"tiny: 11 distinct rotate points twice x 64", chain(64, 33),
               repeated(chain(11, 34), 2), true});
  c.push_back({"tiny: every static point 16 times x 1", repeated(chain(40, 28, 20.0), 16),
               points({-7, 2, 9}), true});
  c.push_back({"tiny: collinear static points x 1",
               [] {
                 std::vector<float> xyz;
                 for (int i = 0; i < 400; ++i)
                   xyz.insert(xyz.end(), {0.37f * static_cast<float>(i) - 60.0f, 3.0f, -2.0f});
                 return point_set_from_centres(xyz);
               }(),
               points({5, 3, -2}), true});
  c.push_back({"tiny: 2 rotate points x 200, at the origin", chain(200, 29),
               points({0, 0, 0, 0, 0, 0}), true});
  c.push_back({"one point each, at the origin", points({0, 0, 0}), points({0, 0, 0}), true});
  c.push_back({"one point each", points({7, -1, 2}), points({-3, 2, 2}), true});
  c.push_back({"large coordinates", random_points(60, 15, 5000.0, 20000.0),
               random_points(70, 16, 5000.0, -20000.0), true});
  c.push_back({"tiny coordinates", random_points(30, 17, 1e-3), random_points(30, 18, 1e-3), true});
  c.push_back({"huge coordinates: plain kernel", random_points(20, 19, 1e6),
               random_points(20, 20, 1e6), false});
  c.push_back({"infinite coordinate: plain kernel",
               points({std::numeric_limits<float>::infinity(), 0, 0, 1, 2, 3}), chain(10, 21),
               false});
  c.push_back({"NaN coordinate: plain kernel", chain(10, 22),
               points({std::numeric_limits<float>::quiet_NaN(), 0, 0}), false});
  return c;
}

TEST(PrunedScorer, SelfCheckOnRandomNearTieCoincidentAndOnePointSets) {
  UniformSource src;
  reseed(src, 2026);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate, 2);
    EXPECT_EQ(table.usable(), c.usable);
    // Every form of the bound kernels this CPU runs (8 and 16 lanes), each checked.
    for (const auto& [isa, wide] :
         std::vector<std::pair<detail::KernelIsa, bool>>{{detail::KernelIsa::portable, false},
                                                         {detail::fastest_kernel_isa(), false},
                                                         {detail::fastest_kernel_isa(), true}}) {
      SCOPED_TRACE(std::string(detail::kernel_isa_name(isa)) + (wide ? " wide" : ""));
      PrunedScorer scorer(table, isa, wide);
      int pruned = 0;
      for (int n = 0; n < 60; ++n) {
        const auto phi = static_cast<float>(6.2831855 * draw_uniform(src));
        const auto theta = static_cast<float>(3.1415927 * draw_uniform(src));
        const auto psi = static_cast<float>(6.2831855 * draw_uniform(src));
        RotationMatrix m = euler_matrix(phi, theta, psi);
        if (n == 0) m = euler_matrix(0, 0, 0);
        // Limits around the exact score, strict and not, and none.
        const PrunedScorer::Check plain = scorer.check(m);
        ASSERT_TRUE(plain.ok()) << n;
        ASSERT_FALSE(plain.pruned);
        const double e = static_cast<double>(plain.exact);
        for (double factor : {0.0, 0.5, 0.9, 0.999, 1.0, 1.001, 1.1, 2.0}) {
          for (bool strict : {false, true}) {
            PruneLimit limit;
            (strict ? limit.above : limit.at_least) = e * factor;
            const PrunedScorer::Check check = scorer.check(m, limit);
            ASSERT_TRUE(check.ok())
                << n << " factor " << factor << " strict " << strict << " bounds "
                << check.bounds_hold << " minima " << check.minima_exact << " score "
                << check.score_exact << " justified " << check.prune_justified;
            pruned += check.pruned;
            // A limit at or above the exact score in the strict sense never prunes.
            if (strict && factor >= 1.0 && std::isfinite(e)) {
              EXPECT_FALSE(check.pruned);
            }
          }
        }
      }
      if (c.usable && count(c.fixed) > 1) {
        EXPECT_GT(pruned, 0);
      }
    }
  }
}

// The exact stage takes the loose points first, by how far their minima may lie above their
// bounds, each through the lists, then the certificates and lists of the rest, and tests the sum
// after each minimum: at limits between the bounds' sum and the exact score, where it alone
// decides, every minimum is the plain one, every score bit for bit the plain score and every
// prune justified; and it does prune there. Static points far outside the rotate set (loose),
// coincident rotate points (ties in the lists) and points a hair apart.
TEST(PrunedScorer, ExactStageDecidesBetweenTheBoundsAndTheScore) {
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } sets[] = {
      {"chains 300 x 120, the rotate set off-centre", chain(300, 70), chain(120, 71, 9.0)},
      {"random 200 x 90, the static set twice as wide", random_points(200, 72, 30.0),
       random_points(90, 73, 15.0)},
      {"coincident rotate points", chain(180, 74, 4.0), repeated(chain(40, 75), 3)},
      {"points a hair apart", chain(150, 76),
       [] {
         PointSet p = chain(100, 77);
         for (std::size_t i = 0; i < 50; ++i) {
           p.coords[i + 50] = std::nextafter(p.coords[i], 100.0f);
           p.coords[100 + i + 50] = p.coords[100 + i];
           p.coords[200 + i + 50] = p.coords[200 + i];
         }
         return p;
       }()},
  };
  UniformSource src;
  reseed(src, 2028);
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate, 2);
    ASSERT_TRUE(table.usable());
    for (bool wide : {false, true}) {
      PrunedScorer scorer(table, detail::fastest_kernel_isa(), wide);
      std::int64_t by_minima = 0;
      for (int n = 0; n < 24; ++n) {
        const RotationMatrix m = euler_matrix(static_cast<float>(6.2831855 * draw_uniform(src)),
                                              static_cast<float>(3.1415927 * draw_uniform(src)),
                                              static_cast<float>(6.2831855 * draw_uniform(src)));
        const PrunedScorer::Check plain = scorer.check(m);
        ASSERT_TRUE(plain.ok()) << n;
        const double e = static_cast<double>(plain.exact);
        for (double factor : {0.9, 0.95, 0.97, 0.98, 0.99, 0.995, 0.999, 0.9999, 1.0}) {
          PruneLimit limit;
          limit.at_least = e * factor;
          const PruneCounters before = scorer.counters();
          const PrunedScorer::Check check = scorer.check(m, limit);
          ASSERT_TRUE(check.ok()) << n << " factor " << factor << " bounds " << check.bounds_hold
                                  << " minima " << check.minima_exact << " score "
                                  << check.score_exact << " justified " << check.prune_justified;
          // check() scores twice: as asked, then without a limit (never pruned).
          const PruneCounters& after = scorer.counters();
          by_minima +=
              (after.pruned - before.pruned) - (after.pruned_bounds - before.pruned_bounds);
        }
        // Just above the exact score the evaluation is scored in full, bit for bit.
        PruneLimit above;
        above.at_least = std::nextafter(e, 2.0 * e + 1.0);
        const PrunedScorer::Check check = scorer.check(m, above);
        ASSERT_TRUE(check.ok()) << n;
        EXPECT_FALSE(check.pruned) << n;
      }
      EXPECT_GT(by_minima, 20) << (wide ? "16 lanes" : "8 lanes");
    }
  }
}

// The 16-lane bound pass forms the 8-lane pass's bounds, per-point data and sums bit for bit: on
// rotations and limits around the exact score both scorers give the same answers and take the
// same steps (every count equal), with the table's data and focused on a box, with and without
// the box's floors (the pass that keeps no per-point data), on the sets of the self-check, near
// ties and coincident points included.
TEST(PrunedScorer, SixteenLaneBoundsAreTheEightLaneBounds) {
  if (!__builtin_cpu_supports("avx512f") || !detail::cpu_has_avx2_fma())
    GTEST_SKIP() << "no AVX-512F: both scorers run the 8-lane pass";
  UniformSource src;
  reseed(src, 2027);
  int pruned = 0, scored = 0, focused = 0;
  // With full chunks only, no bounds follow the vector pass: the limit the bounds reach is the
  // sum of one pass (the one without per-point data, under floors) alone.
  std::vector<Case> sets = cases();
  sets.push_back({"chains 320 x 200, full chunks only", chain(320, 40), chain(200, 41), true});
  for (const Case& c : sets) {
    if (!c.usable) continue;
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate, 2);
    PrunedScorer wide(table, detail::KernelIsa::avx2_fma, true);
    PrunedScorer narrow(table, detail::KernelIsa::avx2_fma, false);
    for (int n = 0; n < 48; ++n) {
      // Modes: 0 the table, 1 focused, 2 floors, 3 focused with floors; a box around the
      // rotation for 1 to 3.
      const int mode = n % 4;
      std::array<float, 3> a{};
      for (std::size_t k = 0; k < 3; ++k)
        a[k] = static_cast<float>((k == 1 ? 3.1415927 : 6.2831855) * draw_uniform(src));
      AngleBox box;
      for (std::size_t k = 0; k < 3; ++k) {
        box.lower(static_cast<int>(k)) = a[k] - 0.01f;
        box.upper(static_cast<int>(k)) = a[k] + 0.02f;
      }
      if (mode == 1 || mode == 3) {
        const bool fw = wide.focus(box), fn = narrow.focus(box);
        ASSERT_EQ(fw, fn);
        focused += fw;
      }
      if (mode >= 2) {
        wide.take_floors(box);
        narrow.take_floors(box);
      }
      const RotationMatrix m = euler_matrix(a[0], a[1], a[2]);
      const std::optional<float> full = narrow.score(m);
      ASSERT_TRUE(full.has_value());
      const std::optional<float> same_full = wide.score(m);
      ASSERT_TRUE(same_full.has_value());
      EXPECT_TRUE(test::same_bits(*full, *same_full)) << n;
      // The greatest limit the bounds alone reach, to the last bit (bisected on the bits of
      // doubles in [0, 2 full]): where the two passes' sums part, so do these.
      const auto bound_reach = [&](PrunedScorer& s) {
        std::uint64_t lo = 0, hi = 0;  // pruned by the bounds at lo, not at hi
        const double top = 2.0 * static_cast<double>(*full) + 1.0;
        std::memcpy(&hi, &top, sizeof hi);
        while (hi - lo > 1) {
          const std::uint64_t mid = lo + (hi - lo) / 2;
          PruneLimit limit;
          std::memcpy(&limit.at_least, &mid, sizeof mid);
          const std::int64_t before = s.counters().pruned_bounds;
          (void)s.score(m, limit);
          (s.counters().pruned_bounds > before ? lo : hi) = mid;
        }
        return lo;
      };
      EXPECT_EQ(bound_reach(narrow), bound_reach(wide)) << n << " mode " << mode;
      for (double factor : {0.3, 0.6, 0.8, 0.95, 0.999, 1.0, 1.2}) {
        PruneLimit limit;
        limit.at_least = static_cast<double>(*full) * factor;
        const std::optional<float> x = narrow.score(m, limit), y = wide.score(m, limit);
        ASSERT_EQ(x.has_value(), y.has_value()) << n << " factor " << factor;
        if (x) {
          EXPECT_TRUE(test::same_bits(*x, *y)) << n << " factor " << factor;
          ++scored;
        } else {
          ++pruned;
        }
      }
      wide.clear_floors();
      narrow.clear_floors();
      wide.unfocus();
      narrow.unfocus();
    }
    const PruneCounters &x = narrow.counters(), &y = wide.counters();
    EXPECT_EQ(x.evaluations, y.evaluations);
    EXPECT_EQ(x.pruned, y.pruned);
    EXPECT_EQ(x.pruned_bounds, y.pruned_bounds);
    EXPECT_EQ(x.bounded, y.bounded);
    EXPECT_EQ(x.refined, y.refined);
    EXPECT_EQ(x.certified, y.certified);
    EXPECT_EQ(x.listed, y.listed);
    EXPECT_EQ(x.scanned, y.scanned);
    EXPECT_EQ(x.kernel, y.kernel);
  }
  EXPECT_GT(pruned, 100);
  EXPECT_GT(scored, 100);
  EXPECT_GT(focused, 20);
}

// The 16-lane focus forms the data of the point-by-point one bit for bit (every nearest point,
// x_c and bound on the others): on the sets of the self-check and on tables of coarse cells
// where some lists are over the cap (those points take the point-by-point form inside the
// 16-lane one), for boxes from a point to the widest that focus, in either order, around
// rotations anywhere.
TEST(PrunedScorer, SixteenLaneFocusIsThePointByPointFocus) {
  if (!__builtin_cpu_supports("avx512f") || !detail::cpu_has_avx2_fma())
    GTEST_SKIP() << "no AVX-512F: every scorer focuses point by point";
  UniformSource src;
  reseed(src, 2028);
  struct Table {
    const char* what;
    PointSet fixed, rotate;
    std::int64_t cell_budget;
  };
  std::vector<Table> tables;
  for (Case& c : cases())
    if (c.usable)
      tables.push_back(
          {c.what, std::move(c.fixed), std::move(c.rotate), PruningTable::default_cell_budget});
  tables.push_back({"chains 300 x 300, coarse cells", chain(300, 5), chain(300, 6), 4096});
  tables.push_back({"chains 333 x 61, few coarse cells", chain(333, 42, 8.0), chain(61, 43), 512});
  tables.push_back(
      {"chains 790 x 780, off the origin", chain(790, 44, 30.0), chain(780, 45), 1 << 15});
  // One coarse cell: every scan that does not stop early reads the table's last candidate; over
  // the cap, no point has a list.
  tables.push_back({"one coarse cell, chains 40 x 8", chain(40, 46), chain(8, 47), 8});
  tables.push_back({"one coarse cell over the cap, 50 x 30", chain(50, 48), chain(30, 49), 8});
  int focused = 0;
  for (const Table& c : tables) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate, 2, c.cell_budget);
    PrunedScorer wide(table, detail::KernelIsa::avx2_fma, true);
    PrunedScorer narrow(table, detail::KernelIsa::avx2_fma, false);
    PrunedScorer portable(table, detail::KernelIsa::portable, false);
    const std::size_t ns = c.fixed.size();
    for (int n = 0; n < 60; ++n) {
      const float width = std::array<float, 6>{0.0f, 1e-4f, 3e-3f, 0.01f, 0.03f, 0.08f}[n % 6];
      AngleBox box;
      for (int k = 0; k < 3; ++k) {
        const auto a = static_cast<float>((k == 1 ? 3.1415927 : 6.2831855) * draw_uniform(src));
        box.lower(k) = n % 2 ? a + width : a;
        box.upper(k) = n % 2 ? a : a + width;
      }
      const bool fw = wide.focus(box), fn = narrow.focus(box), fp = portable.focus(box);
      ASSERT_EQ(fw, fn) << n;
      ASSERT_EQ(fw, fp) << n;
      if (!fw) continue;
      ++focused;
      for (const PrunedScorer* other : {&narrow, &portable}) {
        ASSERT_EQ(other->focus_data().size(), 7 * ns);
        EXPECT_EQ(std::memcmp(wide.focus_data().data(), other->focus_data().data(),
                              7 * ns * sizeof(float)),
                  0)
            << n;
        EXPECT_TRUE(std::equal(wide.nearest_data().begin(), wide.nearest_data().begin() + ns,
                               other->nearest_data().begin()))
            << n;
      }
      wide.unfocus();
      narrow.unfocus();
      portable.unfocus();
    }
  }
  EXPECT_GT(focused, 300);
}

// A grid cell's set-up in one step is the three it stands for: the same answer as box_bound's test
// against the pass, and when the box is not above it the same focus and floors as focus and
// take_floors, bit for bit, for passes around the box's bound, in every form of the scorer.
TEST(PrunedScorer, EnteringABoxIsItsBoundFocusAndFloors) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  UniformSource src;
  reseed(src, 2029);
  int above = 0, entered = 0, focused = 0;
  for (const Case& c : cases()) {
    if (!c.usable) continue;
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate, 2);
    for (const auto& [isa, wide] : {std::pair{detail::KernelIsa::avx2_fma, true},
                                    std::pair{detail::KernelIsa::avx2_fma, false},
                                    std::pair{detail::KernelIsa::portable, false}}) {
      PrunedScorer one(table, isa, wide), steps(table, isa, wide);
      for (int n = 0; n < 24; ++n) {
        const float width = std::array<float, 4>{0.0f, 0.01f, 0.03f, 0.3f}[n % 4];
        AngleBox box;
        for (int k = 0; k < 3; ++k) {
          const auto a = static_cast<float>((k == 1 ? 3.1415927 : 6.2831855) * draw_uniform(src));
          box.lower(k) = a;
          box.upper(k) = a + width;
        }
        const double bound = steps.box_bound(box);
        for (const double pass : {0.0, bound * 0.5, std::nextafter(bound, 0.0), bound,
                                  std::nextafter(bound, infinity), bound * 2.0 + 1.0, infinity}) {
          PruneLimit limit;
          limit.above = pass;
          const bool skip = steps.box_bound(box, limit) > pass;
          ASSERT_EQ(one.enter_box(box, pass), skip) << n << " pass " << pass;
          if (skip) {
            ++above;
            continue;
          }
          ++entered;
          steps.focus(box);
          steps.take_floors(box);
          ASSERT_EQ(one.focused(), steps.focused()) << n;
          if (one.focused()) {
            ++focused;
            EXPECT_EQ(one.focus_data(), steps.focus_data()) << n;
          }
          EXPECT_EQ(one.floor_data(), steps.floor_data()) << n << " pass " << pass;
          for (PrunedScorer* s : {&one, &steps}) {
            s->unfocus();
            s->clear_floors();
          }
        }
      }
    }
  }
  EXPECT_GT(above, 100);
  EXPECT_GT(entered, 100);
  EXPECT_GT(focused, 50);
}

// The bound of a whole box of angles is at most the score of every rotation the box holds: the
// samples a grid cell draws and the box's corners, for boxes from a point to half the range, with
// the bounds in either order. A scorer focused on the box stays exact.
TEST(PrunedScorer, BoxBoundsHoldForEveryRotationOfTheBox) {
  UniformSource src;
  reseed(src, 77);
  int useful = 0, focused_checks = 0;
  for (const Case& c : cases()) {
    if (!c.usable) continue;
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate, 2);
    PrunedScorer scorer(table);
    std::vector<PrunedScorer> forms;
    // The portable form and the vector one in 8 and 16 lanes.
    for (const detail::KernelIsa isa : detail::available_kernel_isas()) {
      forms.emplace_back(table, isa, false);
      if (isa != detail::KernelIsa::portable) forms.emplace_back(table, isa, true);
    }
    for (double width : {0.0, 1e-4, 0.01, 0.03, 0.3, 1.5}) {
      for (int b = 0; b < 6; ++b) {
        AngleBox box;
        std::array<float, 3> lo{}, up{};
        for (std::size_t k = 0; k < 3; ++k) {
          lo[k] = static_cast<float>((k == 1 ? 3.1415927 : 6.2831855) * draw_uniform(src));
          up[k] = static_cast<float>(lo[k] + width * (k == 1 ? 0.5 : 1.0));
          if (b % 2 == 1) std::swap(lo[k], up[k]);
          box.lower(static_cast<int>(k)) = lo[k];
          box.upper(static_cast<int>(k)) = up[k];
        }
        const double bound = scorer.box_bound(box);
        useful += bound > 0.0;
        // Each form of the bounds (vector, portable) bounds the box on its own.
        std::vector<double> form_bounds;
        for (const PrunedScorer& form : forms) form_bounds.push_back(form.box_bound(box));
        for (int n = 0; n < 24; ++n) {
          std::array<float, 3> a{};
          for (std::size_t k = 0; k < 3; ++k) {
            const double u = n < 8 ? ((n >> k) & 1) : draw_uniform(src);
            a[k] =
                static_cast<float>((static_cast<double>(up[k]) - static_cast<double>(lo[k])) * u +
                                   static_cast<double>(lo[k]));
          }
          const float exact = reference_nearest_plane_score(
              c.fixed, rotate_point_set(c.rotate, euler_matrix(a[0], a[1], a[2])));
          ASSERT_LE(bound, static_cast<double>(exact))
              << "width " << width << " angles " << a[0] << " " << a[1] << " " << a[2];
          for (const double form_bound : form_bounds)
            ASSERT_LE(form_bound, static_cast<double>(exact)) << "width " << width << " form";
          // With the box's floors for the points an evaluation has not bounded yet (and focused
          // as a grid cell is, where that pays), a limit at the exact score or a hair above it
          // prunes only when the exact score meets it.
          for (PrunedScorer& form : forms) {
            form.take_floors(box);
            const bool focused = form.focus(box);
            const RotationMatrix m = euler_matrix(a[0], a[1], a[2]);
            const double e = static_cast<double>(exact);
            const double above_e =
                static_cast<double>(std::nextafter(exact, std::numeric_limits<float>::infinity()));
            constexpr double inf = std::numeric_limits<double>::infinity();
            for (const PruneLimit at : {PruneLimit{e, inf}, PruneLimit{above_e, inf},
                                        PruneLimit{inf, e}, PruneLimit{inf, above_e}}) {
              const PrunedScorer::Check floored = form.check(m, at);
              EXPECT_TRUE(floored.ok())
                  << "floors, width " << width << " sample " << n << (focused ? " focused" : "");
            }
            if (focused) form.unfocus();
            form.clear_floors();
          }
          // Focused on the box, both ways of forming the bounds pass the self-check on its
          // rotations and, less tight but still valid, on any other.
          for (PrunedScorer& form : forms) {
            PrunedScorer* focused = &form;
            if (!focused->focus(box)) continue;
            ++focused_checks;
            const RotationMatrix m =
                n % 4 == 3
                    ? euler_matrix(static_cast<float>(6.2831855 * draw_uniform(src)), 1.0f, 2.0f)
                    : euler_matrix(a[0], a[1], a[2]);
            const PrunedScorer::Check full = focused->check(m);
            EXPECT_TRUE(full.ok()) << "focused, width " << width << " sample " << n;
            PruneLimit at;
            at.at_least = static_cast<double>(full.exact);
            EXPECT_TRUE(focused->check(m, at).ok())
                << "focused, width " << width << " sample " << n;
            focused->unfocus();
          }
        }
        // With a limit it stops once the bound meets it, never above the full bound.
        PruneLimit limit;
        limit.above = 0.5 * bound;
        const double early = scorer.box_bound(box, limit);
        EXPECT_LE(early, bound);
        if (bound > 0.0) {
          EXPECT_GT(early, limit.above);
        }
      }
    }
  }
  EXPECT_GT(useful, 20);
  EXPECT_GT(focused_checks, 1000);
}

// A tiny rotate set's bound of a narrow box (linear in the box's rotation about its centre) and
// the floors a grid cell takes from it: at most the exact score and the exact sums of the minima
// from each floor on, at every sampled rotation of the box and its corners; evaluations with the
// floors standing prune only what they may. Sets centred and not, 1 to 24 rotate points,
// coincident ones, points at the origin (static and rotate), boxes of width 0 to 0.06, near the
// poles of theta and with their bounds in either order.
TEST(PrunedScorer, TinyBoxBoundsAndFloorsHoldForEveryRotationOfTheBox) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const auto with_origin = [](PointSet set) {
    const std::size_t n = set.size();
    std::vector<float> xyz;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < 3; ++k) xyz.push_back(i % 50 == 0 ? 0.0f : set.coords[k * n + i]);
    return point_set_from_centres(xyz);
  };
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } sets[] = {
      {"1 point x 300", chain(300, 60), points({4, -2, 7})},
      {"1 point at the origin x 200", chain(200, 61), points({0, 0, 0})},
      {"3 points x 400, off the origin", chain(400, 62, 12.0), chain(3, 63, 5.0)},
      {"8 points x 500, centred", chain(500, 64), chain(8, 65)},
      {"8 points with one at the origin x 300", chain(300, 66),
       points({0,  0,  0, 3.8f, 0,  0, -1, 3.7f, 0,  2,  2, 2.9f,
               -3, -2, 1, 5,    -4, 2, 0,  6,    -3, -5, 1, -6})},
      {"24 points x 250", random_points(250, 67, 20.0), chain(24, 68)},
      {"4 distinct points three times x 200", chain(200, 69), repeated(chain(4, 70), 3)},
      {"static points at the origin and on the rotate points x 300", with_origin(chain(300, 71)),
       chain(6, 71)},
  };
  UniformSource src;
  reseed(src, 4242);
  int tight = 0, floors_pruned = 0, boxes = 0;
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate, 2);
    ASSERT_TRUE(table.tiny());
    const std::size_t ns = c.fixed.size(), nr = c.rotate.size();
    for (const detail::KernelIsa isa : detail::available_kernel_isas()) {
      PrunedScorer scorer(table, isa, false);
      for (const double width : {0.0, 1e-4, 0.003, 0.01, 0.03, 0.06}) {
        for (int b = 0; b < 6; ++b) {
          AngleBox box;
          std::array<float, 3> lo{}, up{};
          for (std::size_t k = 0; k < 3; ++k) {
            double a = (k == 1 ? 3.1415927 : 6.2831855) * draw_uniform(src);
            if (k == 1 && b == 4) a = 0.5 * width;  // theta near 0: phi and psi turn together
            if (k == 1 && b == 5) a = 3.1415927 - 0.5 * width;
            lo[k] = static_cast<float>(a);
            up[k] = static_cast<float>(a + width * (k == 1 ? 0.5 : 1.0));
            if (b % 2 == 1) std::swap(lo[k], up[k]);
            box.lower(static_cast<int>(k)) = lo[k];
            box.upper(static_cast<int>(k)) = up[k];
          }
          ++boxes;
          const double bound = scorer.box_bound(box);
          ASSERT_FALSE(scorer.enter_box(box, inf));
          const std::vector<double> floors = scorer.floor_data();
          for (int n = 0; n < 20; ++n) {
            std::array<float, 3> a{};
            for (std::size_t k = 0; k < 3; ++k) {
              const double u = n < 8 ? ((n >> k) & 1) : draw_uniform(src);
              a[k] =
                  static_cast<float>((static_cast<double>(up[k]) - static_cast<double>(lo[k])) * u +
                                     static_cast<double>(lo[k]));
            }
            const RotationMatrix m = euler_matrix(a[0], a[1], a[2]);
            const PointSet turned = rotate_point_set(c.rotate, m);
            const float exact = reference_nearest_plane_score(c.fixed, turned);
            ASSERT_LE(bound, static_cast<double>(exact))
                << "width " << width << " box " << b << " sample " << n;
            if (width <= 0.01 && bound > 0.995 * static_cast<double>(exact)) ++tight;
            // Each floor at most the exact sum of the minima from its first point on.
            std::vector<double> minimum(ns);
            for (std::size_t i = 0; i < ns; ++i) {
              double best = inf;
              for (std::size_t j = 0; j < nr; ++j) {
                const double dx =
                    static_cast<double>(c.fixed.coords[i]) - static_cast<double>(turned.coords[j]);
                const double dy = static_cast<double>(c.fixed.coords[ns + i]) -
                                  static_cast<double>(turned.coords[nr + j]);
                const double dz = static_cast<double>(c.fixed.coords[2 * ns + i]) -
                                  static_cast<double>(turned.coords[2 * nr + j]);
                best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
              }
              minimum[i] = static_cast<double>(static_cast<float>(best));
            }
            double rest = 0.0;
            for (std::size_t i = ns; i-- > 0;) {
              rest += minimum[i];
              if (i % 64 == 0 && i / 64 < floors.size()) {
                ASSERT_LE(floors[i / 64], rest * (1.0 + 1e-15))
                    << "floor from " << i << ", width " << width << " sample " << n;
              }
            }
            // Limits at, a hair above and a little below the exact score, and the cell's
            // usual ones: pruned only when the exact score meets them.
            const double e = static_cast<double>(exact);
            const double above_e =
                static_cast<double>(std::nextafter(exact, std::numeric_limits<float>::infinity()));
            for (const PruneLimit at : {PruneLimit{e, inf}, PruneLimit{above_e, inf},
                                        PruneLimit{inf, e}, PruneLimit{inf, above_e},
                                        PruneLimit{e * 0.999, inf}, PruneLimit{inf, e * 1.001}}) {
              const PrunedScorer::Check check = scorer.check(m, at);
              EXPECT_TRUE(check.ok()) << "width " << width << " box " << b << " sample " << n;
              floors_pruned += check.pruned;
            }
          }
          scorer.clear_floors();
        }
      }
    }
  }
  EXPECT_GT(boxes, 200);
  EXPECT_GT(tight, 200);
  EXPECT_GT(floors_pruned, 200);

  // About a stationary rotation the first-order term vanishes: one rotate point on the z axis,
  // static points on the axis beyond the origin, a box of theta about 0. Every tilt brings the
  // turned point nearer to them all, by up to about 0.08 A each; only the second-order term
  // covers that.
  std::vector<float> axis;
  for (int k = 0; k < 100; ++k) axis.insert(axis.end(), {0.0f, 0.0f, -100.0f - 0.1f * k});
  const PointSet below = point_set_from_centres(axis), top = points({0, 0, 19});
  const PruningTable table(below, top);
  ASSERT_TRUE(table.tiny());
  PrunedScorer scorer(table);
  const AngleBox box{0.0, 0.0, -0.1, 0.1, 0.0, 0.0};
  const double bound = scorer.box_bound(box);
  for (const float theta : {-0.1f, -0.05f, 0.0f, 0.07f, 0.1f}) {
    const float exact =
        reference_nearest_plane_score(below, rotate_point_set(top, euler_matrix(0, theta, 0)));
    EXPECT_LE(bound, static_cast<double>(exact)) << theta;
  }
}

// Rotations that nearly repeat the identity and small turns about each axis: the certificate and
// the lists see points exactly on cell boundaries and centres.
TEST(PrunedScorer, SelfCheckOnAxisTurnsAndGridPoints) {
  const PointSet grid = lattice(6, 1.0f, -2.5f);
  const PointSet other = lattice(5, 2.0f, -4.0f);
  const PruningTable table(grid, other);
  ASSERT_TRUE(table.usable());
  PrunedScorer scorer(table);
  for (float a : {0.0f, 1e-7f, 1e-3f, 0.5f, 1.5707964f, angle_pi}) {
    for (int axis = 0; axis < 3; ++axis) {
      RotationMatrix m =
          euler_matrix(axis == 0 ? a : 0.0f, axis == 1 ? a : 0.0f, axis == 2 ? a : 0.0f);
      const PrunedScorer::Check check = scorer.check(m);
      EXPECT_TRUE(check.ok()) << a << " axis " << axis;
      PruneLimit limit;
      limit.at_least = static_cast<double>(check.exact);
      EXPECT_TRUE(scorer.check(m, limit).ok());
    }
  }
}

// The approximate matrices of the grid's bound pass lie within their stated error of euler_matrix's,
// entry by entry: angles across and beyond the ranges, negative ones, the ends of each range, 2 pi
// as a float, floats next to multiples of pi/2 and pi/4 (where the reduction changes quadrant),
// large angles up to 2^20, and counts that end inside a block. An angle that is not finite or
// beyond 2^20 makes NaN every entry that depends on it, which no bound accepts.
TEST(ApproximateEulerMatrices, WithinTheirStatedErrorOfEulerMatrix) {
  std::vector<float> special = {0.0f,    -0.0f,    1e-30f,       -1e-30f,
                                1e-7f,   angle_pi, angle_two_pi, std::nextafter(angle_two_pi, 7.0f),
                                0x1p20f, -0x1p20f, 1234.5678f};
  for (int k = -16; k <= 16; ++k) {
    const auto at = static_cast<float>(k * 0.78539816339744830962);
    special.insert(special.end(), {at, std::nextafter(at, 100.0f), std::nextafter(at, -100.0f)});
  }
  UniformSource src;
  reseed(src, 31);
  std::vector<float> phi, theta, psi;
  for (int n = 0; n < 300001; ++n) {
    const auto pick = [&](double range) {
      const double u = draw_uniform(src);
      if (n % 5 == 0) return special[static_cast<std::size_t>(u * special.size())];
      if (n % 5 == 1) return static_cast<float>((u - 0.5) * 200.0);
      if (n % 5 == 2) return static_cast<float>((u - 0.5) * 0x1p21);
      return static_cast<float>((u * 1.2 - 0.1) * range);
    };
    phi.push_back(pick(6.2831853071795862));
    theta.push_back(pick(3.1415926535897931));
    psi.push_back(pick(6.2831853071795862));
  }
  std::vector<RotationMatrix> approximate(phi.size());
  detail::approximate_euler_matrices(phi.data(), theta.data(), psi.data(), phi.size(),
                                     approximate.data());
  double worst = 0.0;
  for (std::size_t n = 0; n < phi.size(); ++n) {
    const bool in_range = std::fabs(phi[n]) <= 0x1p20f && std::fabs(theta[n]) <= 0x1p20f &&
                          std::fabs(psi[n]) <= 0x1p20f;
    const RotationMatrix exact = euler_matrix(phi[n], theta[n], psi[n]);
    if (!in_range) {
      ASSERT_TRUE(std::isnan(approximate[n].m[0]) || std::isnan(approximate[n].m[6])) << n;
      continue;
    }
    for (std::size_t e = 0; e < 9; ++e) {
      const double error =
          std::fabs(static_cast<double>(approximate[n].m[e]) - static_cast<double>(exact.m[e]));
      worst = std::max(worst, error);
      ASSERT_LE(error, detail::approximate_euler_error)
          << n << " entry " << e << " angles " << phi[n] << " " << theta[n] << " " << psi[n];
    }
  }
  EXPECT_GT(worst, 0.0);
  // Counts that end inside a block, and angles that are not finite.
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float odd_phi[] = {0.5f, inf, 2.0f, std::numeric_limits<float>::quiet_NaN(),
                           0x1.000002p20f};
  const float odd_rest[] = {0.25f, 0.25f, -inf, 0.25f, 0.25f};
  RotationMatrix odd[5];
  detail::approximate_euler_matrices(odd_phi, odd_rest, odd_rest, 5, odd);
  for (std::size_t e = 0; e < 9; ++e)
    EXPECT_LE(std::fabs(odd[0].m[e] - euler_matrix(0.5f, 0.25f, 0.25f).m[e]),
              detail::approximate_euler_error);
  // Each entry that depends on the angle: phi in entries 0 to 5, theta (triple 2) in all.
  for (std::size_t n = 1; n < 5; ++n)
    for (std::size_t e = 0; e < 9; ++e)
      EXPECT_EQ(std::isnan(odd[n].m[e]), n == 2 || e < 6) << n << " entry " << e;
}

// The bounds alone at an approximate matrix: where they prove a limit, the exact score of every
// matrix within the stated error of it meets that limit. In focus (bounds that move by at most
// |x - x'| when a point moves from x to x'), the greatest limit they prove is at most the one the
// exact matrix's own bounds prove, with the approximation off by half the error in every entry,
// in either direction. That needs the margin: without it the approximate bounds part from the
// exact ones both ways.
TEST(PrunedScorer, ApproximateMatrixBoundsStayBelowTheExactOnes) {
  if (!detail::cpu_has_avx2_fma()) GTEST_SKIP() << "no vector bounds: never pruned";
  UniformSource src;
  reseed(src, 77);
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } sets[] = {
      {"chains 320 x 200, centred", chain(320, 40), chain(200, 41)},
      {"chains 160 x 150, off the origin", chain(160, 42, 30.0), chain(150, 43, -20.0)},
      {"near ties: two lattices", lattice(5, 3.0f, -6.0f), lattice(4, 3.0f, -4.5f)},
  };
  // The greatest at_least that `proves` proves, to the last bit of the doubles in [0, top].
  const auto reach = [](double top, const auto& proves) {
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&hi, &top, sizeof hi);
    while (hi - lo > 1) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      PruneLimit limit;
      std::memcpy(&limit.at_least, &mid, sizeof mid);
      (proves(limit) ? lo : hi) = mid;
    }
    double value = 0.0;
    std::memcpy(&value, &lo, sizeof lo);
    return value;
  };
  constexpr double error = 5e-7;
  int compared = 0, proven = 0;
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate);
    ASSERT_TRUE(table.usable());
    for (bool wide : {false, true}) {
      PrunedScorer scorer(table, detail::KernelIsa::avx2_fma, wide);
      for (int n = 0; n < 40; ++n) {
        std::array<float, 3> a{};
        for (std::size_t k = 0; k < 3; ++k)
          a[k] = static_cast<float>((k == 1 ? 3.1415927 : 6.2831855) * draw_uniform(src));
        AngleBox box;
        for (std::size_t k = 0; k < 3; ++k) {
          box.lower(static_cast<int>(k)) = a[k] - 0.004f;
          box.upper(static_cast<int>(k)) = a[k] + 0.004f;
        }
        const RotationMatrix m = euler_matrix(a[0], a[1], a[2]);
        const float exact = *scorer.score(m);
        const double top = 2.0 * static_cast<double>(exact) + 1.0;
        // Table bounds, with and without the box's floors: the approximation of the library.
        RotationMatrix approximate;
        detail::approximate_euler_matrices(&a[0], &a[1], &a[2], 1, &approximate);
        for (bool floors : {false, true}) {
          if (floors) scorer.take_floors(box);
          const double proved = reach(top, [&](PruneLimit limit) {
            return scorer.bounds_reach(approximate, detail::approximate_euler_error, limit);
          });
          EXPECT_LE(proved, static_cast<double>(exact)) << n;
          proven += proved > 0.0;
          scorer.clear_floors();
        }
        // In focus: an approximation half the error off in each entry.
        if (!scorer.focus(box)) continue;
        RotationMatrix off = m;
        for (float& v : off.m)
          v = static_cast<float>(static_cast<double>(v) +
                                 (draw_uniform(src) < 0.5 ? -0.5 : 0.5) * error);
        const double by_exact = reach(top, [&](PruneLimit limit) {
          const std::int64_t before = scorer.counters().pruned_bounds;
          (void)scorer.score(m, limit);
          return scorer.counters().pruned_bounds > before;
        });
        const double by_approximate =
            reach(top, [&](PruneLimit limit) { return scorer.bounds_reach(off, error, limit); });
        EXPECT_LE(by_approximate, by_exact) << n << (wide ? " wide" : " narrow");
        EXPECT_GT(by_approximate, 0.5 * by_exact) << n;
        ++compared;
        scorer.unfocus();
      }
    }
  }
  EXPECT_GT(compared, 100);
  EXPECT_GT(proven, 100);
}

// The approximate bounds prove nothing where they do not hold: for a matrix farther from a
// rotation than the exact path accepts, for an error beyond what the check allows, for a tiny
// rotate set (the clusters bound it), and with the portable bounds; a rotation proves a limit of
// 0 at once.
// bounds_reach with the next sample's matrix bounds both in one loop and keeps the second answer
// for the call that asks it: every answer, the greatest limit each proves (to the last bit, which
// pins each pass's sum and chunk count) and the counters are those of the one-matrix passes; a
// changed limit, floors or focus, or another matrix, takes the second's own pass.
TEST(PrunedScorer, PairedApproximateBoundsAreEachOnesOwn) {
  if (!detail::cpu_has_avx2_fma()) GTEST_SKIP() << "no vector bounds: never pruned";
  UniformSource src;
  reseed(src, 2028);
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } sets[] = {
      {"chains 320 x 200, centred", chain(320, 40), chain(200, 41)},
      {"chains 160 x 150, off the origin", chain(160, 42, 30.0), chain(150, 43, -20.0)},
      {"near ties: two lattices", lattice(5, 3.0f, -6.0f), lattice(4, 3.0f, -4.5f)},
  };
  constexpr double error = detail::approximate_euler_error;
  int paired = 0, proven = 0;
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate);
    ASSERT_TRUE(table.usable());
    for (bool wide : {false, true}) {
      PrunedScorer two(table, detail::KernelIsa::avx2_fma, wide);
      PrunedScorer one(table, detail::KernelIsa::avx2_fma, wide);
      for (int n = 0; n < 24; ++n) {
        // Two samples of one box, 0.3 rad wide (a first-pass cell) or 0.02 rad (second pass).
        const float width = n % 2 == 0 ? 0.3f : 0.02f;
        std::array<float, 6> a{};
        for (std::size_t k = 0; k < 3; ++k)
          a[k] = static_cast<float>((k == 1 ? 3.1415927 : 6.2831855) * draw_uniform(src));
        for (std::size_t k = 0; k < 3; ++k)
          a[3 + k] = a[k] + width * static_cast<float>(draw_uniform(src));
        AngleBox box;
        for (std::size_t k = 0; k < 3; ++k) {
          box.lower(static_cast<int>(k)) = a[k];
          box.upper(static_cast<int>(k)) = a[k] + width;
        }
        RotationMatrix first, second;
        detail::approximate_euler_matrices(&a[0], &a[1], &a[2], 1, &first);
        detail::approximate_euler_matrices(&a[3], &a[4], &a[5], 1, &second);
        const float exact = *one.score(euler_matrix(a[0], a[1], a[2]));
        (void)two.score(euler_matrix(a[0], a[1], a[2]));
        const double top = 2.0 * static_cast<double>(exact) + 1.0;
        // Modes: 0 the table, 1 floors, 2 entering the box (floors and, if narrow, focus).
        const int mode = n % 3;
        if (mode == 1) {
          two.take_floors(box);
          one.take_floors(box);
        } else if (mode == 2) {
          ASSERT_EQ(two.enter_box(box, top), one.enter_box(box, top));
        }
        // Each call on `two` (the first matrix with the second) and the same call on `one`
        // (each alone): the same answer.
        const auto both = [&](const RotationMatrix& m, PruneLimit limit, bool pair) {
          const bool x = two.bounds_reach(m, error, limit, pair ? &second : nullptr);
          EXPECT_EQ(x, one.bounds_reach(m, error, limit)) << n;
          return x;
        };
        // The greatest at_least each matrix's bounds prove, bisected on the bits: the first's
        // with the second kept under its limit, the second's under its own limits both after a
        // paired pass of that limit and after one of the first's limit (the kept answer not the
        // one asked for).
        std::uint64_t lo[2] = {0, 0}, hi[2] = {0, 0};
        std::memcpy(&hi[0], &top, sizeof top);
        hi[1] = hi[0];
        while (hi[0] - lo[0] > 1 || hi[1] - lo[1] > 1) {
          PruneLimit limit, own;
          const std::uint64_t mid = lo[0] + (hi[0] - lo[0]) / 2;
          const std::uint64_t own_mid = lo[1] + (hi[1] - lo[1]) / 2;
          std::memcpy(&limit.at_least, &mid, sizeof mid);
          std::memcpy(&own.at_least, &own_mid, sizeof own_mid);
          (both(first, limit, true) ? lo[0] : hi[0]) = mid;
          (void)both(second, limit, false);
          (void)both(first, limit, true);
          const bool y = both(second, own, false);
          (void)both(first, own, true);
          EXPECT_EQ(both(second, own, false), y) << n;
          (y ? lo[1] : hi[1]) = own_mid;
          ++paired;
        }
        proven += lo[0] > 0 || lo[1] > 0;
        // A kept answer does not outlive a change of the bounds' state or a call for another
        // matrix. At half the greatest limit, the floors stop a pass early.
        PruneLimit limit;
        std::memcpy(&limit.at_least, &lo[1], sizeof lo[1]);
        limit.at_least *= 0.5;
        (void)both(first, limit, true);
        two.clear_floors();
        one.clear_floors();
        (void)both(second, limit, false);
        (void)both(first, limit, true);
        two.unfocus();
        one.unfocus();
        (void)both(second, limit, false);
        (void)both(first, limit, true);
        ASSERT_EQ(two.focus(box), one.focus(box));
        (void)both(second, limit, false);
        two.unfocus();
        one.unfocus();
        (void)both(first, limit, true);
        (void)both(first, limit, false);
        (void)both(second, limit, false);
      }
      const PruneCounters &x = two.counters(), &y = one.counters();
      EXPECT_EQ(x.evaluations, y.evaluations);
      EXPECT_EQ(x.pruned, y.pruned);
      EXPECT_EQ(x.pruned_bounds, y.pruned_bounds);
      EXPECT_EQ(x.bounded, y.bounded);
    }
  }
  EXPECT_GT(paired, 1000);
  EXPECT_GT(proven, 20);
}

TEST(PrunedScorer, ApproximateBoundsRefuseWhatTheyCannotBound) {
  const PointSet s = chain(64, 30), r = chain(40, 31);
  const PruningTable table(s, r);
  // The table keeps pointers into its sets: they must outlive it.
  const PointSet many = chain(100, 32), three = chain(3, 33);
  const PruningTable tiny(many, three);
  ASSERT_TRUE(tiny.tiny());
  PruneLimit zero;
  zero.at_least = 0.0;
  const RotationMatrix m = euler_matrix(0.3f, 0.2f, 0.1f);
  const double e = detail::approximate_euler_error;
  RotationMatrix stretched = m;
  for (float& v : stretched.m) v *= 1.0f + 1.6e-6f;  // M M^T 3.2e-6 off the identity
  PrunedScorer portable(table, detail::KernelIsa::portable);
  EXPECT_FALSE(portable.bounds_reach(m, e, zero));
  PrunedScorer tiny_scorer(tiny);
  EXPECT_FALSE(tiny_scorer.bounds_reach(m, e, zero));
  if (!detail::cpu_has_avx2_fma()) GTEST_SKIP() << "no vector bounds";
  PrunedScorer scorer(table);
  EXPECT_TRUE(scorer.bounds_reach(m, e, zero));
  EXPECT_TRUE(scorer.bounds_reach(stretched, 0.0, zero));
  EXPECT_FALSE(scorer.bounds_reach(stretched, e, zero));
  EXPECT_FALSE(scorer.bounds_reach(m, 2e-6, zero));
  RotationMatrix nan = m;
  nan.m[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(scorer.bounds_reach(nan, e, zero));
  EXPECT_EQ(scorer.counters().pruned_bounds, 2);
  EXPECT_EQ(scorer.counters().evaluations, 2);
}

// A matrix that is not a rotation is scored by the plain kernel, never bounded.
TEST(PrunedScorer, NonRotationMatricesUseThePlainKernel) {
  const PointSet s = chain(40, 30), r = chain(40, 31);
  const PruningTable table(s, r);
  PrunedScorer scorer(table);
  RotationMatrix m = euler_matrix(0.3f, 0.2f, 0.1f);
  for (float& v : m.m) v *= 1.01f;
  PruneLimit limit;
  limit.at_least = 0.0;
  const std::optional<float> got = scorer.score(m, limit);
  ASSERT_TRUE(got.has_value());
  const PointSet turned = rotate_point_set(r, m);
  EXPECT_EQ(*got, reference_nearest_plane_score(s, turned));
}

// Points on a ray from the one rotate point, at the origin: there the cluster bounds are the exact
// sum of the distances, and the single-precision sum of the score often falls below it. Every
// bound must allow for that.
TEST(PrunedScorer, ClusterBoundsAllowForTheSinglePrecisionSum) {
  int below = 0;
  for (int n = 64; n < 200; ++n) {
    std::vector<float> xyz;
    double exact = 0.0;
    for (int i = 0; i < n; ++i) {
      const float x = 1.0f + 0.1f * static_cast<float>(i);
      xyz.insert(xyz.end(), {x, 0.0f, 0.0f});
      exact += static_cast<double>(x);
    }
    const PointSet s = point_set_from_centres(xyz), r = points({0, 0, 0});
    const PruningTable table(s, r);
    ASSERT_TRUE(table.tiny());
    PrunedScorer scorer(table);
    const PrunedScorer::Check check = scorer.check(euler_matrix(0.3f, 1.2f, 2.0f));
    EXPECT_TRUE(check.ok()) << n;
    below += static_cast<double>(check.exact) < exact;
    // A box's bound too: the turned point stays at the origin.
    const AngleBox box{0.2, 0.4, 1.1, 1.3, 1.9, 2.1};
    EXPECT_LE(scorer.box_bound(box), static_cast<double>(check.exact)) << n;
  }
  EXPECT_GT(below, 0);
}

// A tiny rotate set's evaluation prunes once its bounds prove what the single-precision sum in
// static order will reach, from the limit's own unit in the last place: never at a limit just
// above the score, and within 3e-4 of it below (an allowance of 4u per term, 4.8e-4 at 2000
// points, would never). Among the sets: static points on the turned points themselves (squared
// distances that round below zero), a ray whose float sum falls below the exact one, and
// coordinates far from the origin (the bounds' difference form).
TEST(PrunedScorer, TinySetsPruneAtTheLimitsOwnRounding) {
  const PointSet close = chain(300, 60);
  std::vector<float> ray, on_turned;
  for (int i = 0; i < 150; ++i) ray.insert(ray.end(), {1.0f + 0.1f * static_cast<float>(i), 0, 0});
  for (std::size_t i = 0; i < 3; ++i)
    on_turned.insert(on_turned.end(),
                     {close.coords[i], close.coords[300 + i], close.coords[600 + i]});
  const struct {
    const char* what;
    PointSet fixed, rotate;
    bool identity;
  } cases[] = {
      {"3 x 2000", random_points(2000, 61, 40.0), chain(3, 62), false},
      {"8 x 1000", random_points(1000, 63, 30.0), chain(8, 64), false},
      {"16 x 800", random_points(800, 69, 30.0), chain(16, 70), false},
      {"1 x 500, off the origin", chain(500, 65), points({9, -4, 2}), false},
      {"3 of the static points themselves", close, point_set_from_centres(on_turned), true},
      {"a ray from the one point", point_set_from_centres(ray), points({0, 0, 0}), false},
      {"3 x 400 near 1e4", chain(400, 66, 1e4), chain(3, 67, 1e4), false},
  };
  UniformSource src;
  reseed(src, 68);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate);
    ASSERT_TRUE(table.tiny());
    for (const detail::KernelIsa isa : detail::available_kernel_isas()) {
      PrunedScorer scorer(table, isa);
      int close_below = 0, rotations = 0;
      for (int n = 0; n < 12; ++n, ++rotations) {
        const RotationMatrix m =
            c.identity && n == 0 ? euler_matrix(0, 0, 0)
                                 : euler_matrix(static_cast<float>(6.2831855 * draw_uniform(src)),
                                                static_cast<float>(3.1415927 * draw_uniform(src)),
                                                static_cast<float>(6.2831855 * draw_uniform(src)));
        const PrunedScorer::Check full = scorer.check(m);
        ASSERT_TRUE(full.ok()) << n;
        const double f = static_cast<double>(full.exact);
        const double up = static_cast<double>(std::nextafter(full.exact, 1e30f));
        const double down = static_cast<double>(std::nextafter(full.exact, 0.0f));
        const double inf = std::numeric_limits<double>::infinity();
        const PruneLimit limits[] = {{f * (1 - 3e-4), inf}, {down, inf}, {f, inf}, {up, inf},
                                     {inf, f * (1 - 3e-4)}, {inf, down}, {inf, f}};
        for (const PruneLimit& limit : limits) {
          const PrunedScorer::Check got = scorer.check(m, limit);
          EXPECT_TRUE(got.ok()) << n << " at least " << limit.at_least << " above " << limit.above;
          if (limit.at_least == up || limit.above == f) {
            EXPECT_FALSE(got.pruned);
          }
        }
        close_below += scorer.check(m, limits[0]).pruned && scorer.check(m, limits[4]).pruned;
      }
      EXPECT_EQ(close_below, rotations);
    }
  }
}

// Clusters whose members have different nearest rotate points: pairs of static points, one in
// each rotate point's half of space (the mean a little nearer one of them), spread along z so
// that clusters keep both members of a pair. Only the members' own distances from the mean bound
// such a cluster.
TEST(PrunedScorer, ClustersAcrossTwoNearestPointsUseTheirSpread) {
  std::vector<float> xyz;
  for (int i = 0; i < 32; ++i)
    for (const float x : {-5.0f, 6.0f})
      xyz.insert(xyz.end(), {x, 0.0f, 0.5f * static_cast<float>(i)});
  const PointSet s = point_set_from_centres(xyz), r = points({-5, 0, 8, 5, 0, 8});
  const PruningTable table(s, r);
  ASSERT_TRUE(table.tiny());
  PrunedScorer scorer(table);
  EXPECT_TRUE(scorer.check(euler_matrix(0, 0, 0)).ok());
}

// A large evaluation asks its cancellation hook inside: in the plain kernel between blocks of
// static points, in the pruned score between exact minima, and in the table's build between
// blocks of cells. A hook that throws stops each; one that does not changes no bit.
TEST(PrunedScorer, CancellationIsAskedInsideOneLargeEvaluation) {
  struct Stop {};
  int calls = 0;
  int throw_at = 0;
  const std::function<void()> hook = [&] {
    if (++calls == throw_at) throw Stop{};
  };
  const RotationMatrix m = euler_matrix(0.7f, 1.1f, 2.3f);

  // The plain kernel: 20,000 x 1,000 pairs in three blocks.
  const PointSet big = random_points(20000, 41, 60.0), partner = random_points(1000, 42, 60.0);
  const PointSet turned = rotate_point_set(partner, m);
  const float plain = nearest_plane_score(big, turned);
  throw_at = 0;
  EXPECT_TRUE(test::same_bits(detail::interruptible_score(big, turned, hook), plain));
  EXPECT_GE(calls, 2);
  calls = 0;
  throw_at = 1;
  EXPECT_THROW(detail::interruptible_score(big, turned, hook), Stop);

  // The pruned score without a limit forms every exact minimum: 3,000 of them.
  const PointSet s = random_points(3000, 43, 40.0), r = random_points(200, 44, 40.0);
  const PruningTable table(s, r, 2);
  ASSERT_TRUE(table.usable());
  PrunedScorer quiet(table), asking(table);
  asking.set_cancellation(&hook);
  const std::optional<float> expected = quiet.score(m);
  calls = 0;
  throw_at = 0;
  const std::optional<float> got = asking.score(m);
  ASSERT_TRUE(expected && got);
  EXPECT_TRUE(test::same_bits(*got, *expected));
  EXPECT_GE(calls, 2);
  calls = 0;
  throw_at = 1;
  EXPECT_THROW(asking.score(m), Stop);
  // The scorer is usable again after a throw.
  throw_at = 0;
  const std::optional<float> again = asking.score(m);
  ASSERT_TRUE(again);
  EXPECT_TRUE(test::same_bits(*again, *expected));

  // The table's build, on one thread (the hook counts into a plain int).
  const PointSet many = random_points(6000, 45, 40.0);
  calls = 0;
  throw_at = 0;
  const PruningTable asked(s, many, 1, PruningTable::default_cell_budget, &hook);
  EXPECT_GE(calls, 2);
  PrunedScorer from_asked(asked);
  const PruningTable same(s, many, 1);
  PrunedScorer from_same(same);
  const std::optional<float> a = from_asked.score(m), b = from_same.score(m);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(test::same_bits(*a, *b));
  calls = 0;
  throw_at = 1;
  EXPECT_THROW(PruningTable(s, many, 1, PruningTable::default_cell_budget, &hook), Stop);
}

// ---------------------------------------------------------------------------------------------
// Searches with pruning against the same searches without: result, report text and the random
// source's final state identical.

// The terms a pruning walk keeps (one angle's pair formed again per move) give euler_matrix's
// matrix bit for bit: angles across the whole range, the ends of each range and just past them
// (where a walk wraps), one angle changed at a time as the walk changes them.
TEST(PrunedSearches, WalkTermsFormEulerMatrix) {
  UniformSource src;
  reseed(src, 99);
  float a[3] = {0.0f, 0.0f, 0.0f};
  detail::EulerTerms terms;
  terms.set_phi(a[0]);
  terms.set_theta(a[1]);
  terms.set_psi(a[2]);
  const float ends[] = {0.0f,         -0.0f,
                        1e-30f,       std::nextafter(angle_pi, 0.0f),
                        angle_pi,     std::nextafter(angle_pi, 4.0f),
                        angle_two_pi, std::nextafter(angle_two_pi, 7.0f),
                        1.5707964f,   4.712389f};
  for (int n = 0; n < 200000; ++n) {
    const auto k = static_cast<std::size_t>(n % 3);
    const double u = draw_uniform(src);
    a[k] = n % 7 == 0 ? ends[static_cast<std::size_t>(n / 7) % std::size(ends)]
                      : static_cast<float>(u * (k == 1 ? 3.1415927 : 6.2831855));
    if (k == 0) terms.set_phi(a[0]);
    if (k == 1) terms.set_theta(a[1]);
    if (k == 2) terms.set_psi(a[2]);
    const RotationMatrix expected = euler_matrix(a[0], a[1], a[2]),
                         got = detail::euler_matrix(terms);
    for (std::size_t e = 0; e < 9; ++e)
      ASSERT_TRUE(test::same_bits(expected.m[e], got.m[e]))
          << n << " entry " << e << " angles " << a[0] << " " << a[1] << " " << a[2];
  }
}

// The whole record: the best, each pass's best and the evaluation count.
SearchRecord search(bool grid, const PointSet& fixed, const PointSet& rotate, std::int32_t seed,
                    int threads, bool prune) {
  SearchOptions o;
  o.seed = seed;
  o.threads = threads;
  o.prune = prune;
  return grid ? grid_search(fixed, rotate, o) : multi_start_anneal(fixed, rotate, o);
}

TEST(PrunedSearches, SampleProteinsGiveTheUnprunedResult) {
  const struct {
    const char* fixed;
    const char* rotate;
    bool centre;
    std::vector<std::int32_t> seeds;
  } runs[] = {
#if SE_SANITIZED
    // Sanitized builds run many times slower: one seed here, the rest in the normal build.
    {"il2.se", "1a8o.se", false, {1}},
#else
    {"il2.se", "1a8o.se", false, {1, 7, -5}},
    {"il2.se", "1a8o.se", true, {7}},
#endif
  };
  // Every sample pair, larger sets and more seeds: bench_prune --exactness.
  for (const auto& run : runs) {
    const PointSet fixed = sample_set(run.fixed, run.centre),
                   rotate = sample_set(run.rotate, run.centre);
    for (bool grid : {true, false})
      for (std::int32_t seed : run.seeds) {
        SCOPED_TRACE(std::string(run.fixed) + " " + run.rotate + (grid ? " grid" : " anneal") +
                     " seed " + std::to_string(seed) + (run.centre ? " centred" : ""));
        const SearchRecord plain = search(grid, fixed, rotate, seed, 0, false);
        expect_same(search(grid, fixed, rotate, seed, 0, true), plain);
        if (seed == 7 && !grid) expect_same(search(grid, fixed, rotate, seed, 1, true), plain);
      }
  }
}

// Ties everywhere, sets the table cannot take (the plain kernel runs), and small sets.
TEST(PrunedSearches, TiesFallbacksAndTinySetsGiveTheUnprunedResult) {
  constexpr float inf_f = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } cases[] = {
      {"one rotate point at the origin: every rotation ties", chain(30, 40), points({0, 0, 0})},
      {"identical sets", chain(25, 41), chain(25, 41)},
      {"coincident rotate points", chain(20, 42), repeated(chain(5, 43), 4)},
      {"one point each", points({3, 4, 5}), points({1, 0, 0})},
      {"an infinite static coordinate", points({inf_f, 0, 0, 1, 2, 3}),
       points({3e38f, 3e38f, 3e38f, 0, 0, 0})},
      {"huge coordinates", random_points(12, 44, 1e6), random_points(8, 45, 1e6)},
      // The tiny-rotate-set path: clusters, single-precision and exact minima.
      {"one rotate point against 100", chain(100, 46), points({4, -2, 7})},
      {"three rotate points against 150", chain(150, 47), chain(3, 48, 6.0)},
      {"sixteen rotate points against 120", chain(120, 52), chain(16, 53)},
      {"one rotate point at the origin against 80: every rotation ties", chain(80, 49),
       points({0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool grid : {true, false})
      expect_same(search(grid, c.fixed, c.rotate, -5, 0, true),
                  search(grid, c.fixed, c.rotate, -5, 0, false));
  }
}

// One grid pass pruned (as `o` asks) and unpruned: the same best and evaluations. Returns both.
std::pair<GridPassResult, GridPassResult> expect_unpruned_pass(const PointSet& fixed,
                                                               const PointSet& rotate,
                                                               const AngleBox& box,
                                                               const GridShape& shape,
                                                               SearchOptions o, int pass) {
  const GridPassResult pruned = grid_pass(fixed, rotate, box, shape, o, pass);
  o.prune = false;
  const GridPassResult plain = grid_pass(fixed, rotate, box, shape, o, pass);
  expect_same(pruned.best, plain.best);
  EXPECT_EQ(pruned.evaluations, plain.evaluations);
  return {pruned, plain};
}

// Grid passes over boxes that reach below 0 and past 2 pi and pi, and around multiples of pi/2,
// where the approximate matrices of the bounds change quadrant: the pruned pass is the unpruned
// one.
TEST(PrunedSearches, GridPassesAcrossQuadrantsGiveTheUnprunedResult) {
  const PointSet fixed = sample_set("il2.se", true), rotate = sample_set("1a8o.se", true);
  const PointSet chains = chain(150, 54, 15.0), other = chain(120, 55, -5.0);
  const AngleBox boxes[] = {
      {-0.4, 0.4, -0.2, 0.3, 6.0, 6.6},
      {1.4, 1.75, 3.0, 3.3, 4.6, 4.8},
      {-6.4, -6.1, 1.5, 1.65, -3.3, -3.0},
      {0.0, angle_two_pi, 0.0, angle_pi, 0.0, angle_two_pi},
  };
  const GridShape shape{6, 5, 6, 40};
  for (const AngleBox& box : boxes)
    for (const auto* pair : {&fixed, &chains}) {
      const PointSet& a = *pair;
      const PointSet& b = pair == &fixed ? rotate : other;
      SCOPED_TRACE(std::to_string(box.phi_lower) + " " + std::to_string(box.theta_lower) + " " +
                   std::to_string(box.psi_lower));
      SearchOptions o;
      o.seed = 9;
      const auto [pruned, plain] = expect_unpruned_pass(a, b, box, shape, o, 3);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(pruned.next_box.lower(k), plain.next_box.lower(k));
        EXPECT_EQ(pruned.next_box.upper(k), plain.next_box.upper(k));
      }
    }
}

// The single-precision bounds of a tiny set's minima in 16 lanes and in 8, for static counts
// that leave every remainder (16 lanes, 8 lanes, exact points) in a block: each bound holds and
// prunes only what the exact score justifies, and a seeded wide grid pass (as a search makes it)
// is the unpruned one bit for bit.
TEST(PrunedSearches, TinySetsWideBoundsGiveTheUnprunedResult) {
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } sets[] = {
      {"8 points x 2000, centred", random_points(2000, 90, 25.0), chain(8, 91)},
      {"1 point x 271", random_points(271, 92, 20.0), points({5, -3, 6})},
      {"5 points x 333", random_points(333, 93, 20.0), chain(5, 94)},
      {"24 points x 520", random_points(520, 95, 30.0), chain(24, 96)},
      {"12 points x 64", chain(64, 97), chain(12, 98)},
  };
  UniformSource src;
  reseed(src, 77);
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    const PruningTable table(c.fixed, c.rotate);
    ASSERT_TRUE(table.tiny());
    for (bool wide : {false, true}) {
      PrunedScorer scorer(table, detail::fastest_kernel_isa(), wide);
      for (int n = 0; n < 20; ++n) {
        const RotationMatrix m = euler_matrix(static_cast<float>(6.2831855 * draw_uniform(src)),
                                              static_cast<float>(3.1415927 * draw_uniform(src)),
                                              static_cast<float>(6.2831855 * draw_uniform(src)));
        const double e = static_cast<double>(scorer.check(m).exact);
        for (double factor : {0.97, 0.995, 1.0, 1.005, 1.03}) {
          PruneLimit limit;
          limit.above = e * factor;
          const PrunedScorer::Check check = scorer.check(m, limit);
          ASSERT_TRUE(check.ok()) << (wide ? "16 lanes " : "8 lanes ") << n << " " << factor;
        }
      }
    }
    SearchOptions o;
    o.seed = 11;
    o.threads = 1;
    const AngleBox box{0.0, angle_two_pi, 0.0, angle_pi, 0.0, angle_two_pi};
    expect_unpruned_pass(c.fixed, c.rotate, box, GridShape{6, 5, 6, 20}, o, 0);
  }
}

// Grid passes of tiny rotate sets over narrow boxes, as a search's second pass makes them, where
// whole cells are skipped on their box bounds and evaluations stop on the floors: the pruned pass
// is the unpruned one. Centred and not, 1 to 24 rotate points, coincident ones, one at the
// origin.
TEST(PrunedSearches, TinySetsNarrowGridPassesGiveTheUnprunedResult) {
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } sets[] = {
      {"1 point x 300", chain(300, 80, 4.0), points({5, -3, 6})},
      {"3 points x 400, centred", chain(400, 81), chain(3, 82)},
      {"8 points x 400, centred", chain(400, 83), chain(8, 84)},
      {"8 points x 300, off the origin", chain(300, 85, 15.0), chain(8, 86, -4.0)},
      {"24 points x 200", chain(200, 87), chain(24, 88)},
      {"3 distinct points twice and the origin x 250", chain(250, 89),
       points({0, 0, 0, 3.8f, 0, 0, 0, 3.8f, 0, 3.8f, 0, 0, 0, 3.8f, 0, -2, 2, 3})},
  };
  const GridShape shape{8, 8, 8, 12};
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PruningTable(c.fixed, c.rotate).tiny());
    SearchOptions o;
    o.seed = 5;
    o.threads = 1;
    // The best of a coarse pass, then narrow boxes around it and elsewhere.
    const GridPassResult coarse =
        grid_pass(c.fixed, c.rotate, {0.0, angle_two_pi, 0.0, angle_pi, 0.0, angle_two_pi},
                  GridShape{10, 10, 10, 4}, o, 0);
    const AngleBox boxes[] = {
        coarse.next_box,
        {coarse.best.phi - 0.1, coarse.best.phi + 0.1, coarse.best.theta - 0.05,
         coarse.best.theta + 0.05, coarse.best.psi - 0.1, coarse.best.psi + 0.1},
        {1.0, 1.3, 0.0, 0.15, 4.0, 4.3}};
    for (const AngleBox& box : boxes) expect_unpruned_pass(c.fixed, c.rotate, box, shape, o, 3);
  }
}

// Each walk of a pruned annealing search takes the unpruned walk's path: the same draws in every
// walk (a trial that is not below the record takes one more), the same best, on sets with exact
// and near ties, where bounds meet limits within their margins. An observer of draws leaves
// pruning on.
TEST(PrunedSearches, EveryAnnealWalkTakesTheUnprunedPath) {
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } cases[] = {
      {"near ties: two lattices half a step apart", lattice(4, 3.0f, -6.0f),
       lattice(4, 3.0f, -4.5f)},
      {"chains 70 x 60", chain(70, 60, 5.0), chain(60, 61)},
      {"every rotate point twice", chain(50, 62), repeated(chain(30, 63), 2)},
      // Enough rotate points for the exact minima (not the plain kernel) after the bounds.
      {"chains 140 x 90, the rotate set off-centre", chain(140, 64), chain(90, 65, 6.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = [&](bool prune) {
      std::vector<std::atomic<std::int64_t>> draws(static_cast<std::size_t>(anneal_walk_count));
      SearchOptions o;
      o.seed = 11;
      o.prune = prune;
      o.observed = event_bit(SearchEventKind::draw);
      o.observer = [&](const SearchEvent& e) {
        if (e.kind == SearchEventKind::draw) ++draws[static_cast<std::size_t>(e.task)];
      };
      const SearchRecord record = multi_start_anneal(c.fixed, c.rotate, o);
      std::vector<std::int64_t> counts;
      for (const auto& d : draws) counts.push_back(d.load());
      return std::make_pair(record, counts);
    };
    const auto [pruned, pruned_draws] = run(true);
    const auto [plain, plain_draws] = run(false);
    expect_same(pruned, plain);
    EXPECT_EQ(pruned_draws, plain_draws);
  }
}

// An observer of every evaluation sees every evaluation; one of reseeds only leaves pruning on
// and sees every cell.
TEST(PrunedSearches, ObserversSayWhichEventsTheyNeed) {
  const PointSet fixed = chain(40, 50), rotate = chain(30, 51);
  const unsigned draws = event_bit(SearchEventKind::reseed) | event_bit(SearchEventKind::draw);
  for (unsigned observed : {all_search_events, event_bit(SearchEventKind::reseed), draws}) {
    SearchOptions o;
    o.seed = 3;
    std::atomic<std::int64_t> evaluations{0}, reseeds{0}, drawn{0};
    o.observer = [&](const SearchEvent& e) {
      if (e.kind == SearchEventKind::evaluation) ++evaluations;
      if (e.kind == SearchEventKind::reseed) ++reseeds;
      if (e.kind == SearchEventKind::draw) ++drawn;
    };
    o.observed = observed;
    grid_search(fixed, rotate, o);
    EXPECT_EQ(reseeds.load(), 16000);
    EXPECT_EQ(evaluations.load(), observed == all_search_events ? 1600000 : 0);
    // Cells skipped whole by their box bound still draw their samples' angles.
    EXPECT_EQ(drawn.load(), observed == event_bit(SearchEventKind::reseed) ? 0 : 4800000);
  }
}

}  // namespace

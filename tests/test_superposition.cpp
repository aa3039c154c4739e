// Tests of the rotation matrix, the nearest-plane score, the random source and the searches.
// The plain pairwise score below is the reference for the library's fast score.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

#include "point_sets.hpp"

using namespace se;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The score exactly as defined: every pair's distance with its own square root, the first rotated
// point opening the minimum, replaced only by a strictly smaller distance.
float plain_score(const PointSet& fixed, const PointSet& rotated) {
  const float* s = fixed.coords.data();
  const float* r = rotated.coords.data();
  const auto ns = static_cast<std::int32_t>(fixed.size());
  const auto nr = static_cast<std::int32_t>(rotated.size());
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

// Scores agree as the same bits, or both NaN.
bool same_score(float a, float b) {
  return test::same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

float score_of(const PointSet& s, const PointSet& r) { return nearest_plane_score(s, r); }

// The kernels this machine can run, each named for the traces.
struct Kernel {
  ScoreKernel kernel;
  const char* name;
};
std::vector<Kernel> kernels() {
  std::vector<Kernel> out;
  for (const Kernel k :
       {Kernel{ScoreKernel::automatic, "automatic"}, Kernel{ScoreKernel::plain, "plain"},
        Kernel{ScoreKernel::double_min, "double_min"},
        Kernel{ScoreKernel::avx2_filter, "avx2_filter"},
        Kernel{ScoreKernel::few_rotated, "few_rotated"}})
    if (score_kernel_available(k.kernel)) out.push_back(k);
  return out;
}

// Every available kernel gives the plain loop's score bit for bit.
::testing::AssertionResult kernels_equal_the_plain_loop(const PointSet& s, const PointSet& r) {
  const float want = plain_score(s, r);
  for (const Kernel& k : kernels()) {
    const float got = score_with_kernel(k.kernel, s, r);
    if (!same_score(got, want))
      return ::testing::AssertionFailure()
             << k.name << " gives " << got << ", the plain loop " << want;
  }
  return ::testing::AssertionSuccess();
}

using test::expect_same;
using test::points;
using test::random_points;
using test::sample_set;
using test::turned;

// A search's best rotation and its whole record.
struct SearchRun {
  SearchResult result;
  SearchRecord record;
};

enum class Method { grid, anneal };

SearchRun search(Method method, const PointSet& fixed, const PointSet& rotate,
                 const SearchOptions& options) {
  SearchRun run;
  run.record = method == Method::grid ? grid_search(fixed, rotate, options)
                                      : multi_start_anneal(fixed, rotate, options);
  run.result = run.record.best;
  return run;
}

SearchOptions seeded(std::int32_t seed, int threads = 0) {
  SearchOptions o;
  o.seed = seed;
  o.threads = threads;
  return o;
}

// Collects events from any thread.
struct Recorder {
  std::mutex lock;
  std::vector<SearchEvent> events;
  void attach(SearchOptions& o) {
    o.observer = [this](const SearchEvent& e) {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back(e);
    };
  }
  std::vector<SearchEvent> of(SearchEventKind kind) const {
    std::vector<SearchEvent> out;
    for (const SearchEvent& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Point sets

TEST(PointSet, FromCentresAndCentring) {
  PointSet set = points({1, 2, 3, 3, 6, 9});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.coords, (std::vector<float>{1, 3, 2, 6, 3, 9}));
  centre_point_set(set);
  EXPECT_EQ(set.coords, (std::vector<float>{-1, 1, -2, 2, -3, 3}));
  PointSet empty = point_set_from_centres({});
  centre_point_set(empty);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.coords.empty());
}

// ---------------------------------------------------------------------------------------------
// Euler matrix and turning

TEST(EulerMatrix, ZeroAnglesGiveTheIdentity) {
  const RotationMatrix m = euler_matrix(0, 0, 0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(matrix_entry(m, r, c), r == c ? 1.0f : 0.0f);
  const PointSet p = random_points(5, 7);
  const PointSet out = rotate_point_set(p, m);
  EXPECT_EQ(out.coords, p.coords);
}

// Special angle pairs reduce the z-x-z rotation to one plane rotation (up to float rounding).
TEST(EulerMatrix, SingleAxisCases) {
  const struct {
    float phi, theta, psi;
  } cases[] = {{0.3f, 0.0f, 0.9f}, {2.0f, 0.0f, -1.1f}, {0.0f, 0.7f, 0.0f}, {0.0f, 2.9f, 0.0f}};
  const PointSet p = random_points(6, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.phi << " " << c.theta << " " << c.psi);
    const PointSet q = turned(p, c.phi, c.theta, c.psi);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double x = p.coords[i], y = p.coords[6 + i], z = p.coords[12 + i];
      double ex, ey, ez;
      if (c.theta == 0.0f) {  // about z by phi + psi
        const double a = static_cast<double>(c.phi) + static_cast<double>(c.psi);
        ex = x * std::cos(a) - y * std::sin(a);
        ey = x * std::sin(a) + y * std::cos(a);
        ez = z;
      } else {  // about x by theta
        const double t = c.theta;
        ex = x;
        ey = y * std::cos(t) - z * std::sin(t);
        ez = y * std::sin(t) + z * std::cos(t);
      }
      EXPECT_NEAR(q.coords[i], ex, 1e-4);
      EXPECT_NEAR(q.coords[6 + i], ey, 1e-4);
      EXPECT_NEAR(q.coords[12 + i], ez, 1e-4);
    }
  }
}

TEST(EulerMatrix, OrthonormalWithDeterminantOne) {
  UniformSource src;
  reseed(src, 2024);
  for (int n = 0; n < 200; ++n) {
    const auto angle = [&](double range) {
      return static_cast<float>((2 * draw_uniform(src) - 1) * range);
    };
    const float phi = angle(10), theta = angle(10), psi = angle(10);
    const RotationMatrix m = euler_matrix(phi, theta, psi);
    const auto e = [&](int r, int c) { return static_cast<double>(matrix_entry(m, r, c)); };
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        const double dot = e(0, a) * e(0, b) + e(1, a) * e(1, b) + e(2, a) * e(2, b);
        EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-6);
      }
    const double det = e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) -
                       e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
                       e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
    EXPECT_NEAR(det, 1.0, 1e-6);
  }
}

// A point p turns into M^T p: the rotated x is the first column of M dotted with p.
TEST(RotatePointSet, UsesTheTransposeAndPreservesDistances) {
  const RotationMatrix m = euler_matrix(0.4f, 1.1f, -0.8f);
  const PointSet unit = points({1, 0, 0, 0, 1, 0, 0, 0, 1});
  const PointSet out = rotate_point_set(unit, m);
  for (int point = 0; point < 3; ++point)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(out.coords[static_cast<std::size_t>(3 * k + point)], matrix_entry(m, point, k));

  const PointSet p = random_points(10, 3);
  const PointSet q = turned(p, 2.5f, 0.3f, 4.0f);
  for (std::int32_t i = 0; i < 10; ++i)
    for (std::int32_t j = 0; j < 10; ++j) {
      const auto d = [&](const PointSet& s) {
        const double dx = s.coords[i] - s.coords[j], dy = s.coords[10 + i] - s.coords[10 + j],
                     dz = s.coords[20 + i] - s.coords[20 + j];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
      };
      EXPECT_NEAR(d(q), d(p), 1e-4);
    }
}

// ---------------------------------------------------------------------------------------------
// Nearest-plane score

TEST(NearestPlaneScore, SmallCases) {
  const struct {
    const char* what;
    PointSet fixed, rotated;
    float score;
  } cases[] = {
      {"identical sets", random_points(40, 5), random_points(40, 5), 0.0f},
      {"far static point adds its distance", points({0, 0, 0, 10, 0, 0}), points({0, 0, 0}), 10.0f},
      {"rotated point near nothing adds nothing", points({0, 0, 0}), points({0, 0, 0, 10, 0, 0}),
       0.0f},
      {"one static point: its nearest distance", points({0, 0, 0}),
       points({9, 0, 0, 3, 4, 0, 0, 0, 6}), 5.0f},
      {"empty static set", points({}), points({1, 2, 3}), 0.0f},
      {"empty rotated set", points({1, 2, 3}), points({}), inf},
      {"both empty", points({}), points({}), 0.0f},
      {"first rotated point NaN opens every minimum", points({0, 0, 0}),
       points({nan, 0, 0, 1, 0, 0}), nan},
      {"later NaN never replaces", points({0, 0, 0}), points({2, 0, 0, nan, 0, 0, 3, 0, 0}), 2.0f},
      {"infinite static point", points({inf, 0, 0, 1, 0, 0}), points({0, 0, 0}), inf},
      {"infinite minus infinite", points({inf, 0, 0}), points({inf, 0, 0, 5, 0, 0}), nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const float s = score_of(c.fixed, c.rotated);
    EXPECT_TRUE(same_score(s, c.score)) << s;
    if (c.rotated.size() > 0) {
      EXPECT_TRUE(same_score(s, plain_score(c.fixed, c.rotated)));
    }
  }
}

// Every kernel must give the plain score bit for bit, in every range of coordinates: near the
// origin, far from it (many near ties), subnormal differences, and magnitudes past the range of the
// single-precision filter.
TEST(NearestPlaneScore, EveryKernelEqualsThePlainLoopBitForBit) {
  if (!score_kernel_available(ScoreKernel::avx2_filter))
    std::fprintf(stderr, "note: no AVX2 and FMA here; the filter kernel is not tested\n");
  const std::int32_t sizes[] = {1, 2, 3, 7, 8, 9, 33, 200, 801};
  const struct {
    double spread, offset;
  } ranges[] = {{30.0, 0.0}, {30.0, 1e4}, {1e-39, 0.0}, {1e19, 0.0}, {1e38, -1e38}};
  std::int32_t seed = 100;
  for (const auto& range : ranges)
    for (std::int32_t ns : sizes)
      for (std::int32_t nr : sizes) {
        SCOPED_TRACE(testing::Message() << ns << " x " << nr << " spread " << range.spread
                                        << " offset " << range.offset);
        const PointSet s = random_points(ns, ++seed, range.spread, range.offset);
        const PointSet r = random_points(nr, ++seed, range.spread, range.offset);
        EXPECT_TRUE(kernels_equal_the_plain_loop(s, r));
      }
}

// Rotated points on a sphere around the static points: their squared distances agree to about
// single precision, so the float and the double orders of the pairs often differ.
TEST(NearestPlaneScore, EveryKernelEqualsThePlainLoopOnNearTies) {
  UniformSource src;
  reseed(src, 77);
  const auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * draw_uniform(src); };
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    const double c[3] = {uniform(-50, 50), uniform(-50, 50), uniform(-50, 50)};
    const double radius = uniform(0.5, 20);
    const std::int32_t n = trial % 100 == 99 ? 1100 : 8 + trial % 60;  // some span two chunks
    // Copies of the centre, so that every lane of a vector meets the near ties.
    const std::int32_t copies = 1 + trial % 20;
    PointSet s;
    for (int k = 0; k < 3; ++k) s.coords.insert(s.coords.end(), copies, static_cast<float>(c[k]));
    PointSet r;
    r.coords.resize(3 * static_cast<std::size_t>(n));
    for (std::int32_t j = 0; j < n; ++j) {
      double d[3] = {uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
      const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (int k = 0; k < 3; ++k)
        r.coords[static_cast<std::size_t>(k * n + j)] =
            static_cast<float>(c[k] + radius * d[k] / norm);
    }
    ASSERT_TRUE(kernels_equal_the_plain_loop(s, r));
  }
}

TEST(NearestPlaneScore, EveryKernelEqualsThePlainLoopOnProteinsAndTies) {
  std::vector<std::pair<PointSet, PointSet>> pairs;
  const PointSet a = sample_set("1a8o.se"), b = sample_set("il2.se"), c = sample_set("1hpv.se");
  pairs.push_back({b, a});
  pairs.push_back({a, b});
  pairs.push_back({c, turned(a, 1.0f, 2.0f, 3.0f)});
  // Ties: every rotated point twice, and a set scored against itself doubled.
  PointSet doubled = points({});
  const PointSet r = random_points(50, 9, 5.0, 1e4);
  for (int k = 0; k < 3; ++k)
    for (int copy = 0; copy < 2; ++copy)
      doubled.coords.insert(doubled.coords.end(), r.coords.begin() + 50 * k,
                            r.coords.begin() + 50 * (k + 1));
  pairs.push_back({random_points(70, 10, 5.0, 1e4), doubled});
  pairs.push_back({r, doubled});
  for (const auto& [s, rot] : pairs) {
    EXPECT_TRUE(kernels_equal_the_plain_loop(s, rot));
  }
}

// Coincident points, which the filter checks once per run of equal rows: all at the origin, all at
// one point, runs of repeats between distinct points, repeats that are not adjacent, both signs of
// zero, and sizes that span several chunks of rotated points. Every kernel, bit for bit.
TEST(NearestPlaneScore, EveryKernelEqualsThePlainLoopOnCoincidentPoints) {
  const auto repeated = [](const std::vector<std::array<float, 3>>& pattern, std::size_t n) {
    PointSet set;
    set.coords.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < 3; ++k) set.coords[k * n + i] = pattern[i % pattern.size()][k];
    return set;
  };
  const std::vector<std::vector<std::array<float, 3>>> patterns = {
      {{0.0f, 0.0f, 0.0f}},
      {{12.5f, -3.25f, 7.0f}},
      {{0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f, -0.0f}},
      {{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, {-4.0f, 0.5f, 2.0f}},
      {{1.0f, 2.0f, 3.0f}, {-1.0f, -2.0f, -3.0f}},  // equal distances from the origin
      {{1e4f, 1e4f, 1e4f}, {1e4f, 1e4f, 1e4f + 0.001f}},
  };
  const std::size_t sizes[] = {1, 5, 16, 17, 300, 700};
  std::int32_t seed = 500;
  for (std::size_t p = 0; p < patterns.size(); ++p)
    for (const std::size_t nr : sizes)
      for (const std::size_t ns : {std::size_t{1}, std::size_t{16}, std::size_t{40}}) {
        SCOPED_TRACE(testing::Message() << "pattern " << p << ", " << ns << " x " << nr);
        const PointSet r = repeated(patterns[p], nr);
        for (const PointSet& s :
             {repeated(patterns[p], ns), random_points(static_cast<std::int32_t>(ns), ++seed)}) {
          EXPECT_TRUE(kernels_equal_the_plain_loop(s, r));
          EXPECT_TRUE(kernels_equal_the_plain_loop(r, s));
        }
        // Repeats mixed into distinct points.
        PointSet mixed = random_points(static_cast<std::int32_t>(nr), ++seed);
        for (std::size_t i = 0; i < nr; i += 3)
          for (std::size_t k = 0; k < 3; ++k) mixed.coords[k * nr + i] = patterns[p][0][k];
        EXPECT_TRUE(kernels_equal_the_plain_loop(
            random_points(static_cast<std::int32_t>(ns), ++seed), mixed));
      }
}

// ---------------------------------------------------------------------------------------------
// Uniform random source

// The generator written with plain 64-bit modular products, as an independent reference.
double reference_draw(std::int64_t& s1, std::int64_t& s2) {
  s1 = 40014 * s1 % 2147483563;
  s2 = 40692 * s2 % 2147483399;
  std::int64_t z = s1 - s2;
  if (z < 1) z += 2147483562;
  return static_cast<double>(z) / 2147483648.0;
}

TEST(UniformSource, DrawsFromTheInitialStates) {
  UniformSource src;
  EXPECT_EQ(src.s1, 2147483562);
  EXPECT_EQ(src.s2, 2147483398);
  EXPECT_EQ(draw_uniform(src), 3.9208680391311646e-07);
  EXPECT_EQ(draw_uniform(src), 0.025480441749095917);
  EXPECT_EQ(draw_uniform(src), 0.3525161473080516);
}

TEST(UniformSource, MatchesTheReferenceGenerator) {
  for (std::int32_t v : {0, 1, -1, 12345, -987654, 2147483647, -2147483647 - 1}) {
    UniformSource src;
    reseed(src, v);
    std::int64_t s1 = src.s1, s2 = src.s2;
    for (int n = 0; n < 2000; ++n) {
      const double u = draw_uniform(src);
      ASSERT_EQ(u, reference_draw(s1, s2)) << "v=" << v << " draw " << n;
      ASSERT_GT(u, 0.0);
      ASSERT_LT(static_cast<float>(u), 1.0f);
    }
  }
}

TEST(UniformSource, ReseedSwapsHalvesAndFixesRanges) {
  const struct {
    std::int32_t v, s1, s2;
  } cases[] = {
      {0x12345678, 0x56781234, 0x67812345},
      {0x00010000, 1, 16},
      {0, 2147483562, 2147483398},  // zero states are replaced by the bounds
      {-2, 171, 499},               // halves swapped with sign fill, two subtractions
      {0x00008000, 86, 492},        // a sign bit moved into a by the swap
      {2147483647, 2147450965, 499},
      {-2147483647 - 1, 2147450966, 499},
      {static_cast<std::int32_t>(0xFF54FFFFu), 2147483562, 499},  // a = 2 * bound: one subtraction
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    UniformSource src;
    reseed(src, c.v);
    EXPECT_EQ(src.s1, c.s1);
    EXPECT_EQ(src.s2, c.s2);
  }
}

// Over a spread of values, the extremes among them, both states stay in [1, modulus - 1].
TEST(UniformSource, ReseedKeepsStatesInRange) {
  std::vector<std::int32_t> values = {0,          1,          -1, 0x7FFFFFFF, -0x7FFFFFFF - 1,
                                      0x0000FFFF, -0x00010000};
  for (std::int64_t step = 0; step < 70000; ++step)
    values.push_back(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(step * 61357 + step * step * 7)));
  for (const std::int32_t v : values) {
    UniformSource src;
    reseed(src, v);
    ASSERT_GE(src.s1, 1) << v;
    ASSERT_LE(src.s1, uniform_modulus_1 - 1) << v;
    ASSERT_GE(src.s2, 1) << v;
    ASSERT_LE(src.s2, uniform_modulus_2 - 1) << v;
  }
}

// A reseed keeps only the upper 16 bits of a negative value (what sesuperpose's --seed help warns
// of): negative values that share them give one source; non-negative neighbours do not.
TEST(UniformSource, NegativeValuesSharingTheirUpperHalfReseedAlike) {
  const auto draws = [](std::int32_t v) {
    UniformSource src;
    reseed(src, v);
    std::vector<double> out;
    for (int n = 0; n < 8; ++n) out.push_back(draw_uniform(src));
    return out;
  };
  EXPECT_EQ(draws(-70000), draws(-70001));
  EXPECT_EQ(draws(-70000), draws(-69000));
  EXPECT_NE(draws(-70000), draws(-140000));
  EXPECT_NE(draws(70000), draws(70001));
}

// ---------------------------------------------------------------------------------------------
// Box sampler

TEST(SampleBox, DrawsThreeTimesPerSampleAfterOneReseed) {
  const PointSet s = random_points(6, 1), r = random_points(4, 2);
  for (std::int32_t samples : {1, 7, 100}) {
    SearchOptions o = seeded(42);
    Recorder rec;
    rec.attach(o);
    const SearchResult result =
        sample_box(s, r, {0.0f, 1.0f, 2.0f, 3.0f, -1.0f, 0.0f}, samples, o, 5);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.front().kind, SearchEventKind::reseed);
    EXPECT_EQ(rec.events.front().seed, 47);  // seed + reseed index
    EXPECT_EQ(rec.of(SearchEventKind::reseed).size(), 1u);
    EXPECT_EQ(rec.of(SearchEventKind::draw).size(), 3u * static_cast<std::size_t>(samples));
    const auto evaluations = rec.of(SearchEventKind::evaluation);
    ASSERT_EQ(evaluations.size(), static_cast<std::size_t>(samples));
    // The angles come from the draws of the reseeded source, in the order phi, theta, psi.
    UniformSource src;
    reseed(src, 47);
    for (const SearchEvent& e : evaluations) {
      EXPECT_EQ(e.phi, static_cast<float>(1.0 * draw_uniform(src) + 0.0));
      EXPECT_EQ(e.theta, static_cast<float>(1.0 * draw_uniform(src) + 2.0));
      EXPECT_EQ(e.psi, static_cast<float>(1.0 * draw_uniform(src) + -1.0));
      EXPECT_GE(e.phi, 0.0f);
      EXPECT_LE(e.phi, 1.0f);
    }
    // The best sample: smallest score, the first of equals.
    SearchEvent best = evaluations.front();
    for (const SearchEvent& e : evaluations)
      if (e.score < best.score) best = e;
    expect_same(result, {best.score, best.phi, best.theta, best.psi});
  }
}

// Without a seed the reseed value is the clock value at the call.
TEST(SampleBox, UnseededReseedsFromTheClocks) {
  const PointSet s = random_points(3, 1), r = random_points(2, 2);
  SearchOptions o;
  Recorder rec;
  rec.attach(o);
  const std::int32_t before = clock_seed();
  sample_box(s, r, {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f}, 4, o);
  const std::int32_t after = clock_seed();
  const auto reseeds = rec.of(SearchEventKind::reseed);
  ASSERT_EQ(reseeds.size(), 1u);
  EXPECT_GE(reseeds[0].seed, before);
  EXPECT_LE(reseeds[0].seed, after);
}

TEST(SampleBox, FixedBoxesAndEqualScoresKeepTheFirstSample) {
  const PointSet s = random_points(5, 3);
  const struct {
    const char* what;
    PointSet rotate;
    AngleBox box;
  } cases[] = {
      {"all bounds equal", random_points(4, 4), {0.5f, 0.5f, 1.0f, 1.0f, 2.0f, 2.0f}},
      {"a point at the origin scores the same for every rotation",
       points({0, 0, 0}),
       {0, 6, 0, 3, 0, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SearchOptions o = seeded(3);
    Recorder rec;
    rec.attach(o);
    const SearchResult result = sample_box(s, c.rotate, c.box, 20, o);
    const SearchEvent first = rec.of(SearchEventKind::evaluation).front();
    expect_same(result, {first.score, first.phi, first.theta, first.psi});
  }
}

// Rotations that carry the rotated point (3e38, 3e38, 3e38) to x = +infinity meet the static point
// at x = +infinity in a NaN distance; all others score +infinity. A NaN never takes over.
PointSet nan_static() { return points({inf, 0, 0}); }
PointSet nan_rotate() { return points({3e38f, 3e38f, 3e38f, 0, 0, 0}); }

TEST(SampleBox, ANaNScoreNeverBecomesTheBest) {
  const PointSet s = nan_static(), r = nan_rotate();
  // The first reseed index whose first sample scores +infinity and a later one NaN.
  for (std::int32_t k = 0;; ++k) {
    ASSERT_LT(k, 50) << "no such case";
    SearchOptions o = seeded(1);
    Recorder rec;
    rec.attach(o);
    const SearchResult result = sample_box(s, r, {0, 6.28f, 0, 3.14f, 0, 6.28f}, 50, o, k);
    const auto ev = rec.of(SearchEventKind::evaluation);
    std::size_t nans = 0;
    for (const SearchEvent& e : ev) nans += std::isnan(e.score);
    if (ev.front().score != inf || nans == 0) continue;
    expect_same(result, {inf, ev.front().phi, ev.front().theta, ev.front().psi});
    break;
  }

  const SearchOptions o = seeded(1);
  // With a NaN first sample the result stays that NaN sample.
  const PointSet all_nan = points({nan, 0, 0});
  const SearchResult result = sample_box(all_nan, r, {0, 1, 0, 1, 0, 1}, 10, o);
  EXPECT_TRUE(std::isnan(result.score));
}

// ---------------------------------------------------------------------------------------------
// Grid search

TEST(GridPass, CellsInTableOrderAndTheNewBox) {
  const PointSet s = random_points(5, 8), r = random_points(3, 9);
  SearchOptions o = seeded(10, 1);
  Recorder rec;
  rec.attach(o);
  const GridPassResult pass =
      grid_pass(s, r, {0.0f, 2.0f, 1.0f, 1.6f, -1.0f, 1.0f}, {2, 3, 4, 5}, o, 100);
  const SearchResult& result = pass.best;
  const AngleBox& next = pass.next_box;
  EXPECT_EQ(pass.evaluations, 24 * 5);
  const auto reseeds = rec.of(SearchEventKind::reseed);
  ASSERT_EQ(reseeds.size(), 24u);
  const auto ev = rec.of(SearchEventKind::evaluation);
  ASSERT_EQ(ev.size(), 24u * 5u);
  const float step[3] = {1.0f, 0.2f, 0.5f};  // 2/2, 0.6/3 and 2/4, rounded
  for (std::int32_t c = 0; c < 24; ++c) {
    EXPECT_EQ(reseeds[static_cast<std::size_t>(c)].task, 100 + c);
    EXPECT_EQ(reseeds[static_cast<std::size_t>(c)].seed, 110 + c);
    // psi fastest, phi slowest; every sample inside its cell.
    const int i = c / 12, j = c / 4 % 3, k = c % 4;
    for (int n = 0; n < 5; ++n) {
      const SearchEvent& e = ev[static_cast<std::size_t>(5 * c + n)];
      EXPECT_GE(e.phi, 0.0f + static_cast<float>(i) * step[0]);
      EXPECT_LE(e.phi, 0.0f + static_cast<float>(i + 1) * step[0]);
      EXPECT_GE(e.theta, static_cast<float>(1.0 + j * static_cast<double>(0.6f / 3)) - 1e-6f);
      EXPECT_LE(e.theta, static_cast<float>(1.0 + (j + 1) * static_cast<double>(0.6f / 3)) + 1e-6f);
      EXPECT_GE(e.psi, -1.0f + static_cast<float>(k) * step[2]);
      EXPECT_LE(e.psi, -1.0f + static_cast<float>(k + 1) * step[2]);
    }
  }
  SearchEvent best = ev.front();
  for (const SearchEvent& e : ev)
    if (e.score < best.score) best = e;
  expect_same(result, {best.score, best.phi, best.theta, best.psi});
  const float theta_step = static_cast<float>((1.6 - static_cast<double>(1.0f)) / 3);
  EXPECT_EQ(next.phi_lower, static_cast<float>(static_cast<double>(best.phi) - 1.0));
  EXPECT_EQ(next.phi_upper, static_cast<float>(static_cast<double>(best.phi) + 1.0));
  EXPECT_EQ(next.theta_lower,
            static_cast<float>(static_cast<double>(best.theta) - static_cast<double>(theta_step)));
  EXPECT_EQ(next.theta_upper,
            static_cast<float>(static_cast<double>(best.theta) + static_cast<double>(theta_step)));
  EXPECT_EQ(next.psi_lower, static_cast<float>(static_cast<double>(best.psi) - 0.5));
  EXPECT_EQ(next.psi_upper, static_cast<float>(static_cast<double>(best.psi) + 0.5));
}

TEST(GridPass, EqualAndNaNScoresKeepTheFirstCell) {
  const struct {
    const char* what;
    PointSet fixed, rotate;
    bool first_is_inf;
  } cases[] = {
      {"every rotation scores the same", random_points(4, 1), points({0, 0, 0}), false},
      {"NaN cells after an infinite first cell", nan_static(), nan_rotate(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SearchOptions o = seeded(4, 3);
    Recorder rec;
    rec.attach(o);
    const SearchResult result =
        grid_pass(c.fixed, c.rotate, {0, 6.28f, 0, 3.14f, 0, 6.28f}, {3, 3, 3, 2}, o).best;
    SearchEvent first{};
    std::size_t nans = 0;
    for (const SearchEvent& e : rec.of(SearchEventKind::evaluation)) {
      if (e.task == 0 && first.kind != SearchEventKind::evaluation) first = e;
      nans += std::isnan(e.score);
    }
    if (c.first_is_inf) {
      ASSERT_EQ(first.score, inf);
      ASSERT_GT(nans, 0u);
    }
    // Cell 1 with its first sample (its second has an equal or NaN score, never a smaller one).
    expect_same(result, {first.score, first.phi, first.theta, first.psi});
  }
}

TEST(GridSearch, TwoPassesOf8000Cells) {
  const PointSet s = random_points(3, 21), r = random_points(2, 22);
  SearchOptions o = seeded(-5, 1);
  std::int64_t evaluations = 0;
  std::vector<std::int32_t> reseeds;
  o.observer = [&](const SearchEvent& e) {
    if (e.kind == SearchEventKind::evaluation) ++evaluations;
    if (e.kind == SearchEventKind::reseed) {
      EXPECT_EQ(e.seed, -5 + e.task);
      reseeds.push_back(e.task);
    }
  };
  const SearchRun run = search(Method::grid, s, r, o);
  EXPECT_EQ(evaluations, 1600000);
  ASSERT_EQ(reseeds.size(), 16000u);
  for (std::int32_t k = 0; k < 16000; ++k) ASSERT_EQ(reseeds[static_cast<std::size_t>(k)], k);
  // Each pass's best, the last one the search's best.
  ASSERT_EQ(run.record.passes.size(), 2u);
  expect_same(run.record.passes.back(), run.result);
  EXPECT_EQ(run.record.evaluations, 1600000);
}

// ---------------------------------------------------------------------------------------------
// Annealing

TEST(AnnealWalk, LevelsMovesAndEvaluations) {
  const struct {
    const char* what;
    PointSet fixed;
  } cases[] = {{"random sets", random_points(6, 31)},
               {"empty static set: every trial is taken", points({})}};
  const PointSet r = random_points(4, 32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SearchOptions o = seeded(77);
    Recorder rec;
    rec.attach(o);
    const SearchResult result = anneal_walk(c.fixed, r, 0.5f, 1.0f, 6.0f, o, 3);
    // Start evaluation, then the reseed, then the first draw.
    ASSERT_GE(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[0].kind, SearchEventKind::evaluation);
    EXPECT_EQ(rec.events[0].phi, 0.5f);
    EXPECT_EQ(rec.events[1].kind, SearchEventKind::reseed);
    EXPECT_EQ(rec.events[1].seed, 80);
    EXPECT_EQ(rec.events[2].kind, SearchEventKind::draw);
    EXPECT_EQ(rec.of(SearchEventKind::level).size(), 342u);
    const auto ev = rec.of(SearchEventKind::evaluation);
    EXPECT_EQ(ev.size(), 6841u);
    // Levels fall after every 20 moves.
    std::size_t moves_since_level = 0;
    for (std::size_t n = 2; n < rec.events.size(); ++n) {
      if (rec.events[n].kind == SearchEventKind::evaluation) ++moves_since_level;
      if (rec.events[n].kind == SearchEventKind::level) {
        EXPECT_EQ(moves_since_level, 20u);
        moves_since_level = 0;
      }
    }
    // Each move changes exactly one angle by a positive step, wrapped into its period.
    for (std::size_t n = 1; n < ev.size(); ++n) {
      const int changed = (ev[n].phi != ev[n - 1].phi) + (ev[n].theta != ev[n - 1].theta) +
                          (ev[n].psi != ev[n - 1].psi);
      EXPECT_LE(changed, 1);
      EXPECT_GE(ev[n].phi, 0.0f);
      EXPECT_LE(ev[n].phi, angle_two_pi);
      EXPECT_GE(ev[n].theta, 0.0f);
      EXPECT_LE(ev[n].theta, angle_pi);
    }
    if (c.fixed.size() == 0) {
      // Every trial ties with the record: one v per move, and the last trial is the result.
      EXPECT_EQ(rec.of(SearchEventKind::draw).size(), 2u * 6840u);
      expect_same(result, {0.0f, ev.back().phi, ev.back().theta, ev.back().psi});
    } else {
      EXPECT_GT(rec.of(SearchEventKind::draw).size(), 6840u);
    }
  }
}

TEST(AnnealWalk, NaNTrialsNeverEnterTheRecord) {
  const PointSet s = points({nan, 0, 0}), r = random_points(3, 5);
  const SearchResult result = anneal_walk(s, r, 1.0f, 2.0f, 3.0f, seeded(9));
  EXPECT_TRUE(std::isnan(result.score));
  EXPECT_EQ(result.phi, 1.0f);
  EXPECT_EQ(result.theta, 2.0f);
  EXPECT_EQ(result.psi, 3.0f);
}

TEST(AnnealWalk, OutOfRangeStartsComeBackOnePeriodAtATime) {
  const PointSet s = points({}), r = points({1, 0, 0});
  SearchOptions o = seeded(12, 1);
  Recorder rec;
  rec.attach(o);
  anneal_walk(s, r, -7.0f, 0.0f, 0.0f, o);
  const auto ev = rec.of(SearchEventKind::evaluation);
  // The first change of phi adds one period at most: still negative.
  for (std::size_t n = 1; n < ev.size(); ++n)
    if (ev[n].phi != ev[n - 1].phi) {
      EXPECT_LT(ev[n].phi, 0.0f);
      EXPECT_GT(ev[n].phi, -7.0f + angle_two_pi - 1e-6f);
      break;
    }
}

const float start_grid_phi[5] = {1.2566371f, 2.5132742f, 3.7699113f, 5.0265484f, 6.2831855f};
const float start_grid_theta[5] = {0.62831855f, 1.2566371f, 1.8849556f, 2.5132742f, 3.1415927f};

TEST(MultiStartAnneal, WalksInGridOrderAndNoPasses) {
  const PointSet s = random_points(2, 41), r = random_points(2, 42);
  SearchOptions o = seeded(1000, 1);
  std::vector<SearchEvent> starts;
  std::int64_t evaluations = 0;
  o.observer = [&](const SearchEvent& e) {
    if (e.kind != SearchEventKind::evaluation) return;
    if (evaluations++ % 6841 == 0) starts.push_back(e);
  };
  const SearchRun run = search(Method::anneal, s, r, o);
  EXPECT_EQ(evaluations, 125 * 6841);
  ASSERT_EQ(starts.size(), 125u);
  for (std::size_t w = 0; w < 125; ++w) {
    EXPECT_EQ(starts[w].task, static_cast<std::int32_t>(w));
    EXPECT_EQ(starts[w].phi, start_grid_phi[w / 25]);
    EXPECT_EQ(starts[w].theta, start_grid_theta[w / 5 % 5]);
    EXPECT_EQ(starts[w].psi, start_grid_phi[w % 5]);
  }
  EXPECT_TRUE(run.record.passes.empty());
}

TEST(MultiStartAnneal, TheBestWalkAndTheFirstOfEquals) {
  const struct {
    const char* what;
    PointSet fixed, rotate;
  } cases[] = {
      {"random sets", random_points(5, 51), random_points(3, 52)},
      {"every rotation scores the same", random_points(5, 53), points({0, 0, 0})},
      {"empty static set", points({}), random_points(3, 54)},
      {"infinite and NaN scores", nan_static(), nan_rotate()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SearchOptions o = seeded(-300);
    const SearchRun run = search(Method::anneal, c.fixed, c.rotate, o);
    // Each walk alone, from its start and with its reseed index; the first strictly smallest wins.
    SearchResult best;
    for (std::int32_t w = 0; w < 125; ++w) {
      const SearchResult walk =
          anneal_walk(c.fixed, c.rotate, start_grid_phi[w / 25], start_grid_theta[w / 5 % 5],
                      start_grid_phi[w % 5], o, w);
      if (w == 0 || walk.score < best.score) best = walk;
    }
    expect_same(run.result, best);
  }
}

// ---------------------------------------------------------------------------------------------
// Repeatability, threads, recovery of a known turn

TEST(Searches, SeededRunsRepeatWithAnyThreadCount) {
  const PointSet s = random_points(10, 61), r = random_points(6, 62);
  const int all = omp_get_max_threads();
  for (Method method : {Method::grid, Method::anneal}) {
    SCOPED_TRACE(method == Method::grid ? "grid" : "anneal");
    const SearchRun reference = search(method, s, r, seeded(8, 1));
    for (int threads : {2, all, 0}) {
      SCOPED_TRACE(threads);
      const SearchRun run = search(method, s, r, seeded(8, threads));
      expect_same(run.result, reference.result);
      ASSERT_EQ(run.record.passes.size(), reference.record.passes.size());
      for (std::size_t p = 0; p < run.record.passes.size(); ++p)
        expect_same(run.record.passes[p], reference.record.passes[p]);
      EXPECT_EQ(run.record.evaluations, reference.record.evaluations);
    }
    const SearchRun other = search(method, s, r, seeded(9));
    EXPECT_NE(other.result.phi, reference.result.phi);
  }
}

TEST(Searches, RecoverTheTurnOfAProtein) {
  const PointSet a = sample_set("1a8o.se", true);
  const float phi = 2.2f, theta = 1.3f, psi = 0.4f;
  const PointSet copy = turned(a, phi, theta, psi);
  const float unturned = score_of(copy, a);
  const SearchRun run = search(Method::grid, copy, a, seeded(5));
  EXPECT_LT(run.result.score, 0.05f * unturned) << unturned;
  const RotationMatrix want = euler_matrix(phi, theta, psi);
  const RotationMatrix got = euler_matrix(run.result.phi, run.result.theta, run.result.psi);
  for (std::size_t n = 0; n < 9; ++n) EXPECT_NEAR(got.m[n], want.m[n], 0.03) << n;
}

// ---------------------------------------------------------------------------------------------
// Records, preconditions, early stops and concurrent searches

TEST(Searches, RecordsWithTheFastAndTheReferenceScoreAreIdentical) {
  const PointSet s = random_points(4, 71), r = random_points(3, 72);
  SearchOptions reference = seeded(123);
  reference.score = reference_nearest_plane_score;
  const SearchRecord grid = grid_search(s, r, seeded(123));
  expect_same(grid, grid_search(s, r, reference));
  ASSERT_EQ(grid.passes.size(), static_cast<std::size_t>(grid_pass_count));
  expect_same(grid.best, grid.passes.back());
  EXPECT_EQ(grid.evaluations, 1600000);
  EXPECT_GE(grid.cpu_seconds, 0.0f);

  const SearchRecord anneal = multi_start_anneal(s, r, seeded(123));
  expect_same(anneal, multi_start_anneal(s, r, reference));
  EXPECT_TRUE(anneal.passes.empty());
  EXPECT_EQ(anneal.evaluations, 125 * 6841);
}

TEST(Searches, TwoSearchesInTwoThreadsEqualTheirSequentialResults) {
  const PointSet s = random_points(6, 81), r = random_points(4, 82);
  const SearchRecord grid_alone = grid_search(s, r, seeded(5, 2));
  const SearchRecord anneal_alone = multi_start_anneal(s, r, seeded(6, 2));
  SearchRecord grid_together, anneal_together;
  std::thread a([&] { grid_together = grid_search(s, r, seeded(5, 2)); });
  std::thread b([&] { anneal_together = multi_start_anneal(s, r, seeded(6, 2)); });
  a.join();
  b.join();
  expect_same(grid_together.best, grid_alone.best);
  ASSERT_EQ(grid_together.passes.size(), 2u);
  expect_same(grid_together.passes[0], grid_alone.passes[0]);
  expect_same(anneal_together.best, anneal_alone.best);
}

// An observer stops a search by throwing: the search rethrows it on the calling thread, and the
// tasks not yet begun are skipped.
TEST(Searches, AnObserverThatThrowsStopsTheSearch) {
  struct Stop {};
  const PointSet s = random_points(5, 91), r = random_points(4, 92);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::atomic<std::int64_t> evaluations{0};
    SearchOptions o = seeded(1, threads);
    o.observer = [&](const SearchEvent& e) {
      if (e.kind == SearchEventKind::evaluation && ++evaluations == 1000) throw Stop{};
    };
    EXPECT_THROW(grid_search(s, r, o), Stop);
    // At most the cells in flight finish: far fewer than a pass.
    EXPECT_LT(evaluations.load(), 100000);
    evaluations = 0;
    EXPECT_THROW(multi_start_anneal(s, r, o), Stop);
    EXPECT_LT(evaluations.load(), 10 * 6841);
  }
}

// The cancellation hook is asked before every evaluation: a throw from it stops a search inside
// its first grid cell or annealing level, with pruning on or off, and a hook that does not throw
// changes no result.
TEST(Searches, ACancellationThrowStopsInsideACellOrLevel) {
  struct Stop {};
  const PointSet s = random_points(12, 93), r = random_points(9, 94);
  for (bool prune : {true, false}) {
    SCOPED_TRACE(prune);
    SearchOptions o = seeded(1, 1);
    o.prune = prune;
    int cells = 0, levels = 0, calls = 0;
    o.observed = event_bit(SearchEventKind::reseed) | event_bit(SearchEventKind::level);
    o.observer = [&](const SearchEvent& e) {
      if (e.kind == SearchEventKind::reseed) ++cells;
      if (e.kind == SearchEventKind::level) ++levels;
    };
    int stop_at = grid_samples_per_cell / 2;
    o.cancellation = [&] {
      if (++calls == stop_at) throw Stop{};
    };
    EXPECT_THROW(grid_search(s, r, o), Stop);
    EXPECT_EQ(cells, 1);  // the first cell's reseed, and no other cell begun
    EXPECT_EQ(calls, stop_at);
    cells = calls = 0;
    stop_at = anneal_moves_per_level / 2;  // the start and the first moves of the first walk
    EXPECT_THROW(multi_start_anneal(s, r, o), Stop);
    EXPECT_EQ(cells, 1);
    EXPECT_EQ(levels, 0);
    EXPECT_EQ(calls, stop_at);

    o.threads = 0;
    o.observer = nullptr;  // it counts into plain ints, for one thread only
    o.observed = 0;
    std::atomic<std::int64_t> asked{0};
    o.cancellation = [&] { ++asked; };
    const SearchRecord grid_checked = grid_search(s, r, o),
                       anneal_checked = multi_start_anneal(s, r, o);
    o.cancellation = nullptr;
    const SearchRecord grid_plain = grid_search(s, r, o),
                       anneal_plain = multi_start_anneal(s, r, o);
    expect_same(grid_checked.best, grid_plain.best);
    expect_same(anneal_checked.best, anneal_plain.best);
    EXPECT_EQ(grid_checked.evaluations, grid_plain.evaluations);
    EXPECT_EQ(anneal_checked.evaluations, anneal_plain.evaluations);
  }
}

// One evaluation of a large set asks the hook inside too: a hook that throws on its second call
// (the first is the one before the evaluation) stops the first evaluation of a grid search and of
// an annealing walk before it ends, so no evaluation event is ever seen.
TEST(Searches, ACancellationThrowStopsInsideOneLargeEvaluation) {
  struct Stop {};
  const PointSet s = random_points(20000, 95, 60.0), r = random_points(1000, 96, 60.0);
  SearchOptions o = seeded(1, 1);
  o.prune = false;
  int evaluations = 0, calls = 0;
  o.observed = event_bit(SearchEventKind::evaluation);
  o.observer = [&](const SearchEvent&) { ++evaluations; };
  o.cancellation = [&] {
    if (++calls == 2) throw Stop{};
  };
  EXPECT_THROW(grid_search(s, r, o), Stop);
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_THROW(multi_start_anneal(s, r, o), Stop);
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(calls, 2);
}

// The axis accessors reach the named bounds: phi 0, theta 1, psi 2.
TEST(AngleBox, AxesAreTheNamedBounds) {
  AngleBox box{1, 2, 3, 4, 5, 6};
  const AngleBox& seen = box;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(seen.lower(k), 2.0 * k + 1);
    EXPECT_EQ(seen.upper(k), 2.0 * k + 2);
    box.lower(k) = -box.lower(k);
    box.upper(k) += 10.0;
  }
  EXPECT_EQ(box.phi_lower, -1.0);
  EXPECT_EQ(box.theta_lower, -3.0);
  EXPECT_EQ(box.psi_lower, -5.0);
  EXPECT_EQ(box.phi_upper, 12.0);
  EXPECT_EQ(box.theta_upper, 14.0);
  EXPECT_EQ(box.psi_upper, 16.0);
}

TEST(Searches, BrokenPreconditionsAreErrors) {
  const PointSet s = random_points(3, 1), r = random_points(2, 2);
  const AngleBox box{0, 1, 0, 1, 0, 1};
  EXPECT_THROW(sample_box(s, r, box, 0), InvalidArgument);
  EXPECT_THROW(sample_box(s, r, box, -5), InvalidArgument);
  for (const GridShape shape : {GridShape{0, 1, 1, 1}, GridShape{1, 0, 1, 1}, GridShape{1, 1, 0, 1},
                                GridShape{1, 1, 1, 0}, GridShape{2, 2, -1, 3}}) {
    EXPECT_THROW(grid_pass(s, r, box, shape), InvalidArgument);
  }
  const std::vector<float> four(4);
  EXPECT_THROW(PointSetView{std::span<const float>(four)}, InvalidArgument);
  EXPECT_THROW(point_set_from_centres(std::vector<float>(5)), InvalidArgument);
  std::vector<float> out(3);
  EXPECT_THROW(rotate_point_set(r, euler_matrix(0, 0, 0), out), InvalidArgument);
  PointSet odd = s;
  odd.coords.push_back(1.0f);
  EXPECT_THROW(grid_search(odd, r), InvalidArgument);
  SearchOptions no_score;
  no_score.score = nullptr;
  EXPECT_THROW(grid_search(s, r, no_score), InvalidArgument);
  EXPECT_THROW(multi_start_anneal(s, r, no_score), InvalidArgument);
  EXPECT_THROW(anneal_walk(s, r, 0, 0, 0, no_score), InvalidArgument);
}

}  // namespace

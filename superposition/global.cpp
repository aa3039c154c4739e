// The certified global search: box bounds and the branch and bound over Euler-angle boxes.
//
// A rotation turns rotate point r into M^T r = D^T C^T B^T r, where B^T turns by psi about z, C^T by
// theta about x and D^T by phi about z. Over a box with centre angles (phi0, theta0, psi0) and half
// widths (hphi, htheta, hpsi), each factor moves a point by at most the chord of its own angle, so
// every turned copy of r lies within
//   rho = 2 sin(hpsi/2) dist_z(r) + 2 sin(htheta/2) dist_x(B0^T r) + 2 sin(hphi/2) dist_z(C0^T B0^T r)
// of c = M0^T r, and on the sphere of radius |r|: in a spherical cap around c. The distance from a
// static point to that cap bounds its distance to every turned copy; the smallest over the rotate
// points bounds its nearest distance, and the sum over the static points bounds the score.
#include <secompare/stopwatch.hpp>
#include <secompare/superposition/global.hpp>
#include <secompare/threads.hpp>

#include "kernels.hpp"
#include "pruning.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace se {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double unit_roundoff = 0x1p-24;  // single precision
// Boxes per round (each split box gives two): fixed, so the order of work does not depend on the
// thread count.
constexpr std::size_t boxes_per_round = static_cast<std::size_t>(global_boxes_per_round);
// A range with at most this many single-precision angles is not split again; a box of such ranges
// is scored at every angle triple it holds.
constexpr std::uint32_t floats_per_leaf_range = 4;
// Ranges this narrow are not split again either (near 0 the floats are too dense to list).
constexpr double narrowest_range = 0x1p-26;

// What ends work early: the time limit and the caller's cancellation hook. Workers ask before each
// box, every few hundred static points inside a box's bound, and before each score; the hook's
// first exception is kept and rethrown once the workers are done.
class Stopper {
 public:
  Stopper(const GlobalSearchOptions& options, std::chrono::steady_clock::time_point start)
      : hook_(options.cancellation), limited_(options.time_limit > 0.0) {
    if (limited_) {
      // A limit beyond any clock is no limit.
      const double limit = std::min(options.time_limit, 1e9);
      deadline_ = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limit));
    }
  }
  // Whether the work should stop now; calls the hook (which may throw).
  bool stop() const {
    if (hook_) hook_();
    return past_deadline();
  }
  // stop() for a function built in several clones: GCC gives a call to one no handler in its
  // caller, so an exception leaving it ends the process. The hook's exception is kept in `caught`
  // for the caller to rethrow.
  bool stop_keeping(std::exception_ptr& caught) const noexcept {
    try {
      return stop();
    } catch (...) {
      caught = std::current_exception();
      return true;
    }
  }
  bool past_deadline() const { return limited_ && std::chrono::steady_clock::now() >= deadline_; }

 private:
  const std::function<void()>& hook_;
  bool limited_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// The first exception of the workers of a parallel loop (exceptions may not leave one).
class Failure {
 public:
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  void keep() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!failure_) failure_ = std::current_exception();
    failed_ = true;
  }
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex lock_;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
};

// The rotate points in their own frame, sorted into cubic cells, so that a box's bound can take,
// per static point, only the rotate points that can matter to it instead of all of them. Cell
// (i, j, k) is ((i * n[1] + j) * n[2] + k): a run of k is contiguous in `index`.
struct RotateGrid {
  bool usable = false;
  double low[3] = {0.0, 0.0, 0.0};
  double h = 1.0;
  std::int32_t n[3] = {1, 1, 1};
  std::vector<std::uint32_t> start;    // per cell, its first entry in `index` (one more at the end)
  std::vector<std::uint32_t> index;    // rotate point indices by cell, ascending within a cell
  std::vector<std::uint32_t> nearest;  // per cell, the rotate point nearest to its centre
  std::int32_t cell(int axis, double v) const {
    const double t = std::floor((v - low[axis]) / h);
    return static_cast<std::int32_t>(std::clamp(t, 0.0, static_cast<double>(n[axis] - 1)));
  }
};

// Runs of consecutive static points that lie close together (chain neighbours, for a protein), so
// that on boxes too wide for the grid one pass over the rotate points per run, from a point near
// the run, lists the few that any of its static points can need.
struct StaticGroups {
  std::vector<std::uint32_t> end;  // per run, one past its last static point; the runs tile 0..ns
  std::vector<double> x, y, z;     // per run, a point near it (the middle of its bounding box)
  std::vector<double> radius;      // per run, at least the distance of each of its points from it
  std::vector<double> cap_error;   // per run, the largest cap error of its points
};

struct Problem {
  std::size_t ns = 0;
  std::size_t nr = 0;
  PointSetView fixed;  // the sets as given, for the tool's own score
  PointSetView rotate;
  std::vector<double> sx, sy, sz, snorm, cap_error;
  std::vector<double> rx, ry, rz, rnorm, rxy, turn_error;
  double sum_factor = 1.0;  // covers the single-precision rounding of the minima and of the sum
  double sum_slack = 0.0;   // covers the double rounding of first-order sums with negative terms
  double rmax = 0.0;        // the largest |r|
  double turn_max = 0.0;    // the largest turn error
  // Diagnostics only (GlobalBounder::parts): first-order bounds without their remainder, which
  // bound nothing.
  bool no_remainder = false;
  RotateGrid grid;
  StaticGroups groups;
};

// Per-thread work arrays of the bound and of the score.
struct Scratch {
  // Per rotate point: the centre's copy c, the cap (radius, 1 - cos, sin and cos of its half
  // angle), the derivatives of the turned point by phi, theta and psi, and the squared distances
  // to the current static point.
  std::vector<double> cx, cy, cz, rho, one_minus_cos, sine, cosine, e;
  std::vector<double> derivative;  // 9 per point: d/dphi, d/dtheta, d/dpsi, each x, y, z
  // 18 per point: the second derivatives by phi phi, theta theta, psi psi (each times h_k^2 / 2)
  // and by phi theta, phi psi, theta psi (each times h_k h_l), each x, y, z.
  std::vector<double> curvature;
  // 9 per static point: its cap bound and its lowest first-order bound at the 8 corners.
  std::vector<double> corner_bounds;
  std::vector<double> reach;      // cap radius plus turn error
  std::vector<double> remainder;  // how far a turned point may be from its first-order estimate
  std::vector<std::size_t> near, candidates;
  std::vector<double> ball;  // per listed point, |s - c| less its reach (the ball bound)
  std::vector<float> rotated;
  std::vector<std::uint64_t> taken;     // per rotate point, whether the grid query returned it
  std::vector<std::uint32_t> gathered;  // the points it returned, ascending
  // Per rotate point, whether the scan lists it (1 or 0), padded with zeros to whole words of 8.
  std::vector<std::uint8_t> listing;
  // The rotate points a run of static points may need, ascending; per rotate point its squared
  // distance from the run's point; per listed point its squared distance from the static point.
  std::vector<std::uint32_t> run_list;
  std::vector<double> run_distance, run_e;
  // Where the search has a pruning table: the cheap proof that a box's centre scores at least a
  // given value, else its exact score.
  std::optional<PrunedScorer> scorer;
  explicit Scratch(const Problem& p, const PruningTable* table = nullptr)
      : cx(p.nr),
        cy(p.nr),
        cz(p.nr),
        rho(p.nr),
        one_minus_cos(p.nr),
        sine(p.nr),
        cosine(p.nr),
        e(p.nr),
        derivative(9 * p.nr),
        curvature(18 * p.nr),
        corner_bounds(9 * p.ns),
        reach(p.nr),
        remainder(p.nr),
        near(p.nr),
        candidates(p.nr),
        ball(p.nr),
        rotated(3 * p.nr),
        taken((p.nr + 63) / 64, 0),
        gathered(p.nr),
        listing((p.nr + 7) / 8 * 8, 0),
        run_list(p.nr),
        run_distance(p.nr),
        run_e(p.nr) {
    if (table) scorer.emplace(*table);
  }
};

// Sorts the rotate points into cells of about 0.6 times their mean spacing (at most 8 per point,
// so the grid costs little memory), with a rotate point near each cell's centre. Small sets, and
// sets whose coordinates are too large for cells of a useful size, are scanned whole instead.
void build_grid(Problem& p) {
  RotateGrid& g = p.grid;
  if (p.nr < 16 || !(p.rmax <= 0x1p20)) return;
  double lo[3], hi[3];
  const std::vector<double>* coord[3] = {&p.rx, &p.ry, &p.rz};
  for (int k = 0; k < 3; ++k) {
    lo[k] = *std::min_element(coord[k]->begin(), coord[k]->end());
    hi[k] = *std::max_element(coord[k]->begin(), coord[k]->end());
  }
  double widest = 0.0, volume = 1.0;
  for (int k = 0; k < 3; ++k) widest = std::max(widest, hi[k] - lo[k]);
  if (!(widest > 0.0)) return;
  for (int k = 0; k < 3; ++k) volume *= std::max(hi[k] - lo[k], widest / 64.0);
  double h = std::max(0.6 * std::cbrt(volume / static_cast<double>(p.nr)), widest / 128.0);
  const auto cells_for = [&](double side) {
    std::int64_t cells = 1;
    for (int k = 0; k < 3; ++k) cells *= static_cast<std::int64_t>((hi[k] - lo[k]) / side) + 1;
    return cells;
  };
  const std::int64_t most = 8 * static_cast<std::int64_t>(p.nr) + 512;
  while (cells_for(h) > most) h *= 1.25;
  g.h = h;
  for (int k = 0; k < 3; ++k) {
    g.low[k] = lo[k];
    g.n[k] = static_cast<std::int32_t>((hi[k] - lo[k]) / h) + 1;
  }
  const std::size_t cells = static_cast<std::size_t>(g.n[0]) * static_cast<std::size_t>(g.n[1]) *
                            static_cast<std::size_t>(g.n[2]);
  std::vector<std::uint32_t> cell_of(p.nr);
  g.start.assign(cells + 1, 0);
  for (std::size_t j = 0; j < p.nr; ++j) {
    cell_of[j] = static_cast<std::uint32_t>(
        (static_cast<std::size_t>(g.cell(0, p.rx[j])) * static_cast<std::size_t>(g.n[1]) +
         static_cast<std::size_t>(g.cell(1, p.ry[j]))) *
            static_cast<std::size_t>(g.n[2]) +
        static_cast<std::size_t>(g.cell(2, p.rz[j])));
    ++g.start[cell_of[j] + 1];
  }
  for (std::size_t c = 0; c < cells; ++c) g.start[c + 1] += g.start[c];
  g.index.resize(p.nr);
  std::vector<std::uint32_t> fill(g.start.begin(), g.start.end() - 1);
  for (std::size_t j = 0; j < p.nr; ++j)
    g.index[fill[cell_of[j]]++] = static_cast<std::uint32_t>(j);
  // A rotate point near each cell's centre: the nearest of the first ring of cells around it that
  // holds any, and of the ring after (any point would do: it only sets how far a query reaches).
  g.nearest.resize(cells);
  for (std::int32_t a = 0; a < g.n[0]; ++a)
    for (std::int32_t b = 0; b < g.n[1]; ++b)
      for (std::int32_t c = 0; c < g.n[2]; ++c) {
        const double at[3] = {g.low[0] + (a + 0.5) * h, g.low[1] + (b + 0.5) * h,
                              g.low[2] + (c + 0.5) * h};
        double best = std::numeric_limits<double>::infinity();
        std::uint32_t nearest = 0;
        for (std::int32_t ring = 0, last = -1; last < 0 || ring <= last; ++ring) {
          const std::int32_t from[3] = {std::max(a - ring, 0), std::max(b - ring, 0),
                                        std::max(c - ring, 0)};
          const std::int32_t to[3] = {std::min(a + ring, g.n[0] - 1),
                                      std::min(b + ring, g.n[1] - 1),
                                      std::min(c + ring, g.n[2] - 1)};
          for (std::int32_t i = from[0]; i <= to[0]; ++i)
            for (std::int32_t j = from[1]; j <= to[1]; ++j) {
              const std::size_t row =
                  (static_cast<std::size_t>(i) * static_cast<std::size_t>(g.n[1]) +
                   static_cast<std::size_t>(j)) *
                  static_cast<std::size_t>(g.n[2]);
              for (std::uint32_t e = g.start[row + static_cast<std::size_t>(from[2])];
                   e < g.start[row + static_cast<std::size_t>(to[2]) + 1]; ++e) {
                const std::uint32_t r = g.index[e];
                const double dx = p.rx[r] - at[0], dy = p.ry[r] - at[1], dz = p.rz[r] - at[2];
                const double q = dx * dx + dy * dy + dz * dz;
                if (q < best) {
                  best = q;
                  nearest = r;
                }
              }
            }
          if (last < 0 && best < std::numeric_limits<double>::infinity()) last = ring + 1;
        }
        g.nearest[(static_cast<std::size_t>(a) * static_cast<std::size_t>(g.n[1]) +
                   static_cast<std::size_t>(b)) *
                      static_cast<std::size_t>(g.n[2]) +
                  static_cast<std::size_t>(c)] = nearest;
      }
  g.usable = true;
}

// Cuts the static points, in their order, into runs of at most 16 whose bounding box has a half
// diagonal of at most a tenth of the rotate set's widest extent (a run ends early where the next
// point would widen it more). Sets of fewer than 32 rotate points are scanned whole instead.
void build_groups(Problem& p) {
  StaticGroups& g = p.groups;
  if (p.nr < 32) return;
  double widest = 0.0;
  for (const std::vector<double>* c : {&p.rx, &p.ry, &p.rz})
    widest = std::max(
        widest, *std::max_element(c->begin(), c->end()) - *std::min_element(c->begin(), c->end()));
  const double most = 0.1 * widest;
  const double* coord[3] = {p.sx.data(), p.sy.data(), p.sz.data()};
  for (std::size_t i = 0; i < p.ns;) {
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = coord[k][i];
    std::size_t end = i + 1;
    for (; end < p.ns && end - i < 16; ++end) {
      double half_diagonal = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double side = std::max(hi[k], coord[k][end]) - std::min(lo[k], coord[k][end]);
        half_diagonal += 0.25 * side * side;
      }
      if (!(std::sqrt(half_diagonal) <= most)) break;
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], coord[k][end]);
        hi[k] = std::max(hi[k], coord[k][end]);
      }
    }
    const double m[3] = {0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};
    double radius = 0.0, cap_error = 0.0;
    for (std::size_t n = i; n < end; ++n) {
      const double dx = p.sx[n] - m[0], dy = p.sy[n] - m[1], dz = p.sz[n] - m[2];
      radius = std::max(radius, std::sqrt(dx * dx + dy * dy + dz * dz));
      cap_error = std::max(cap_error, p.cap_error[n]);
    }
    // The distances are formed with relative errors of a few 2^-53: 2^-40 covers them.
    g.radius.push_back(radius * (1.0 + 0x1p-40) + 0x1p-100);
    g.cap_error.push_back(cap_error);
    g.x.push_back(m[0]);
    g.y.push_back(m[1]);
    g.z.push_back(m[2]);
    g.end.push_back(static_cast<std::uint32_t>(end));
    i = end;
  }
}

Problem prepare(PointSetView fixed, PointSetView rotate) {
  if (fixed.empty() || rotate.empty())
    throw InvalidArgument("global search: both point sets need at least one point");
  const float* static_coords = fixed.x();
  const float* rotate_coords = rotate.x();
  Problem p;
  p.ns = fixed.size();
  p.nr = rotate.size();
  p.fixed = fixed;
  p.rotate = rotate;
  if (!(static_cast<double>(detail::largest_magnitude(static_coords, 3 * p.ns)) <= 1e15) ||
      !(static_cast<double>(detail::largest_magnitude(rotate_coords, 3 * p.nr)) <= 1e15))
    throw InvalidArgument(
        "global search: coordinates must be finite and at most 1e15 in magnitude");
  const auto copy = [](const float* c, std::size_t n, std::size_t k) {
    return std::vector<double>(c + k * n, c + (k + 1) * n);
  };
  p.sx = copy(static_coords, p.ns, 0);
  p.sy = copy(static_coords, p.ns, 1);
  p.sz = copy(static_coords, p.ns, 2);
  p.rx = copy(rotate_coords, p.nr, 0);
  p.ry = copy(rotate_coords, p.nr, 1);
  p.rz = copy(rotate_coords, p.nr, 2);
  p.snorm.resize(p.ns);
  p.rnorm.resize(p.nr);
  p.rxy.resize(p.nr);
  double rmax = 0.0;
  for (std::size_t j = 0; j < p.nr; ++j) {
    p.rxy[j] = std::sqrt(p.rx[j] * p.rx[j] + p.ry[j] * p.ry[j]);
    p.rnorm[j] = std::sqrt(p.rx[j] * p.rx[j] + p.ry[j] * p.ry[j] + p.rz[j] * p.rz[j]);
    rmax = std::max(rmax, p.rnorm[j]);
  }
  // The tool turns a point with the single-precision matrix (each entry within 2u of the exact
  // one, u = 2^-24) and rounds each coordinate once: the turned point lies within
  // sqrt(3) (2 sqrt(3) + 1) u |r| < 7.8u |r| of the exact turn, taken as 10u |r|.
  p.turn_error.resize(p.nr);
  for (std::size_t j = 0; j < p.nr; ++j)
    p.turn_error[j] = 10.0 * unit_roundoff * p.rnorm[j] + 0x1p-120;
  // A cap distance formed in double precision is within 2^-24.5 (|s| + |r|) of the real one (its
  // square within 16 * 2^-53 (|s| + |r|)^2).
  p.cap_error.resize(p.ns);
  for (std::size_t i = 0; i < p.ns; ++i) {
    p.snorm[i] = std::sqrt(p.sx[i] * p.sx[i] + p.sy[i] * p.sy[i] + p.sz[i] * p.sz[i]);
    p.cap_error[i] = unit_roundoff * (p.snorm[i] + rmax) + 0x1p-120;
  }
  // Each minimum is rounded once and each of the ns non-negative additions rounds down by at most
  // a factor (1 - u); the double sum of the bounds adds less than ns * 2^-53.
  p.sum_factor = 1.0 - (static_cast<double>(p.ns) + 8.0) * unit_roundoff;
  // A first-order term is at most |s| + |r| (1 + 4pi) in magnitude, so the double sum of ns of
  // them, whatever their signs, is within ns 2^-53 of that sum of magnitudes.
  for (std::size_t i = 0; i < p.ns; ++i) p.sum_slack += p.snorm[i] + 14.0 * rmax;
  p.sum_slack *= 0x1p-40;
  p.rmax = rmax;
  for (double t : p.turn_error) p.turn_max = std::max(p.turn_max, t);
  build_grid(p);
  build_groups(p);
  return p;
}

// What bounding a box found: the bound and the angle (0 phi, 1 theta, 2 psi) whose range moves
// the points most, the one to split.
struct BoxBound {
  double value = 0.0;
  double caps = 0.0;                    // the caps' part alone (a bound too, for diagnostics)
  float reach[3] = {0.0f, 0.0f, 0.0f};  // how far the ranges of phi, theta, psi move the points
  bool interrupted = false;             // `stopper` ended it: value is 0, not a bound of the box
  std::exception_ptr failure;           // what the cancellation hook threw, if it ended it
};

// 8 bytes of 0 or 1 as one word, the first in the lowest byte (one load where the machine is
// little-endian).
inline std::uint64_t eight_bytes(const std::uint8_t* b) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, b, sizeof word);
  } else {
    for (int k = 0; k < 8; ++k) word |= static_cast<std::uint64_t>(b[k]) << (8 * k);
  }
  return word;
}

// The corners' offsets from the box centre, in units of the half widths: corner n takes + for phi
// where bit 2 of n is set, for theta bit 1, for psi bit 0.
alignas(64) constexpr double corner_sign[3][8] = {{-1.0, -1.0, -1.0, -1.0, 1.0, 1.0, 1.0, 1.0},
                                                  {-1.0, -1.0, 1.0, 1.0, -1.0, -1.0, 1.0, 1.0},
                                                  {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0}};

// Static points bounded between two questions to the stopper inside a box bound: on the largest
// sets one point takes some 100 us, on small ones a whole box takes less than a question costs.
constexpr std::size_t points_per_stop_check = 256;

// A static point with more candidates than this takes its cap: the lowest of that many first-order
// bounds hardly ever beats it (on wide boxes), and forming them would cost most of the bound.
constexpr std::size_t most_candidates = 128;

// How many choices of cap or first-order bound per static point a box bound tries.
constexpr int corner_choice_trials = 8;

// Lower bound of the score over the box. Two bounds, the larger is taken:
// - caps: the sum over the static points of the distance to the nearest cap;
// - first order: the rotate points whose caps come within the farthest any copy of the nearest
//   one can be are the only ones that can be nearest anywhere in the box. For each of them the
//   distance from s to a copy x is at least |s - c| + g.(x - c), g the unit vector from s to c
//   (the distance is convex in x), and x - c = J d + e for the angle offsets d, where J holds the
//   derivatives of the turned point at the centre; g.e is bounded below by a constant over the
//   box (the larger of -|e|'s bound from the axis distances and the box minimum of the
//   second-order term less a third-order remainder; see the rotate point loop). The smallest of
//   these linear bounds over the candidates is concave in d, and so is the sum over the static
//   points, each taking its linear bound or its cap bound (the best of several such choices is
//   kept): its minimum over the box lies at one of the 8 corners. It keeps the cancellation
//   between points that the caps lose.
// Stops early, with a partial cap sum that is still a bound, once the caps reach `enough`; asks
// `stopper` (when given) every points_per_stop_check static points and gives up when it says so.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(SE_NO_IFUNC)
__attribute__((target_clones("avx2", "default")))
#endif
// Per static point, the rotate points that can matter are those within `upper` below of it (with
// the box's centre turn): the grid hands over a superset of them, the points of the cells that
// the cube of that radius meets, in ascending order, and so does a run's list (below); the test
// that selects them is the one a scan over all points makes, on the same numbers. So the bound is
// the same bit for bit every way (`way` picks one, for the tests that bind them; `plain` is the
// scan formed one point at a time, as the bound was first written).
BoxBound
box_bound(const Problem& p, const AngleBox& angles, Scratch& w,
          double enough = std::numeric_limits<double>::infinity(),
          GlobalBounder::Candidates way = GlobalBounder::Candidates::chosen,
          const Stopper* stopper = nullptr) {
  using Candidates = GlobalBounder::Candidates;
  const bool plain = way == Candidates::plain;
  const double lo[3] = {angles.phi_lower, angles.theta_lower, angles.psi_lower};
  const double hi[3] = {angles.phi_upper, angles.theta_upper, angles.psi_upper};
  double centre[3], half[3], chord[3];
  for (int k = 0; k < 3; ++k) {
    centre[k] = 0.5 * (lo[k] + hi[k]);
    // Any angle of the box is within this of the (rounded) centre.
    half[k] = std::max(hi[k] - centre[k], centre[k] - lo[k]) * (1.0 + 0x1p-40) +
              0x1p-52 * std::fabs(centre[k]);
    chord[k] = half[k] >= pi ? 2.0 : 2.0 * std::sin(0.5 * half[k]) * (1.0 + 0x1p-40);
  }
  const double spread = half[0] + half[1] + half[2];
  // Every third derivative of the turned point is a product of turns and unit generators applied
  // to r, so the second-order Taylor estimate is within |r| spread^3 / 6 of it.
  const double third_order = spread * spread * spread / 6.0 * (1.0 + 0x1p-40);
  // The second-order term over the box: d_k^2 at most h_k^2, |d_k d_l| at most h_k h_l.
  const double curvature_weight[6] = {0.5 * half[0] * half[0], 0.5 * half[1] * half[1],
                                      0.5 * half[2] * half[2], half[0] * half[1],
                                      half[0] * half[2],       half[1] * half[2]};
  const double c1 = std::cos(centre[0]), s1 = std::sin(centre[0]);
  const double c2 = std::cos(centre[1]), s2 = std::sin(centre[1]);
  const double c3 = std::cos(centre[2]), s3 = std::sin(centre[2]);
  const std::size_t nr = p.nr;
  double reach_by_angle[3] = {0.0, 0.0, 0.0};
  double rho_max = 0.0, reach_max = 0.0;
  for (std::size_t j = 0; j < nr; ++j) {
    const double x = p.rx[j], y = p.ry[j], z = p.rz[j];
    const double qx = c3 * x - s3 * y, qy = s3 * x + c3 * y, qz = z;
    const double wx = qx, wy = c2 * qy - s2 * qz, wz = s2 * qy + c2 * qz;
    const double cx = c1 * wx - s1 * wy, cy = s1 * wx + c1 * wy, cz = wz;
    w.cx[j] = cx;
    w.cy[j] = cy;
    w.cz[j] = cz;
    double* dj = w.derivative.data() + 9 * j;
    // phi: z x c.
    dj[0] = -cy;
    dj[1] = cx;
    dj[2] = 0.0;
    // theta: D^T (x x w), with x x w = (0, -wz, wy).
    dj[3] = s1 * wz;
    dj[4] = -c1 * wz;
    dj[5] = wy;
    // psi: D^T C^T (z x q), with z x q = (-qy, qx, 0).
    const double vx = -qy, vy = c2 * qx, vz = s2 * qx;
    dj[6] = c1 * vx - s1 * vy;
    dj[7] = s1 * vx + c1 * vy;
    dj[8] = vz;
    // The second derivatives: a product of the three turns with the unit generators of the two
    // angles put in, z (x) and x (x), e.g. by theta and psi D^T (x (x) C^T (z (x) q)).
    double* hj = w.curvature.data() + 18 * j;
    const auto turn_phi = [&](double* out, double ax, double ay, double az) {
      out[0] = c1 * ax - s1 * ay;
      out[1] = s1 * ax + c1 * ay;
      out[2] = az;
    };
    hj[0] = -cx;  // phi phi: z x (z x c)
    hj[1] = -cy;
    hj[2] = 0.0;
    turn_phi(hj + 3, 0.0, -wy, -wz);            // theta theta: D^T (x x (x x w))
    turn_phi(hj + 6, -qx, -c2 * qy, -s2 * qy);  // psi psi: D^T C^T (z x (z x q))
    hj[9] = -dj[4];                             // phi theta: z x (d/dtheta)
    hj[10] = dj[3];
    hj[11] = 0.0;
    hj[12] = -dj[7];  // phi psi: z x (d/dpsi)
    hj[13] = dj[6];
    hj[14] = 0.0;
    turn_phi(hj + 15, 0.0, -s2 * qx, c2 * qx);  // theta psi: D^T (x x (C^T (z x q)))
    for (int k = 0; k < 6; ++k)
      for (int m = 0; m < 3; ++m) hj[3 * k + m] *= curvature_weight[k];
    // Each factor's axis distance of the vector it turns: dist_z(w), dist_x(q), dist_z(r).
    const double a_phi = std::sqrt(wx * wx + wy * wy);
    const double a_theta = std::sqrt(qy * qy + qz * qz);
    const double a_psi = p.rxy[j];
    const double by_psi = chord[2] * a_psi;
    const double by_theta = chord[1] * a_theta;
    const double by_phi = chord[0] * a_phi;
    reach_by_angle[0] += by_phi;
    reach_by_angle[1] += by_theta;
    reach_by_angle[2] += by_psi;
    // The remainder of the first-order estimate, telescoped as the cap is: with offsets d of at
    // most `half`,
    //   x - c = D^T C^T (B^T - B0^T) r + D^T (C^T - C0^T) q + (D^T - D0^T) w.
    // A turn by d about an axis moves a vector at distance a from it to within a d^2 / 2 of its
    // first-order estimate (the second derivative of the turn has length a), and within |d| a of
    // where it was. The first-order terms of the first two parts are turned further by the outer
    // factors' offsets: |d_theta| (theta: x (x) w) moved by the phi offset at most
    // |d_phi| |d_theta| |w_z|, and |d_psi| (z (x) q) by the theta and phi offsets at most
    // |d_psi| (|d_theta| |q_x| + |d_phi| sqrt(q_y^2 + cos^2 theta0 q_x^2)) (their distances from
    // the axes). So x - c - J d is at most
    //   (hphi^2 a_phi + htheta^2 a_theta + hpsi^2 a_psi) / 2
    //     + hphi htheta |w_z| + hpsi (htheta |q_x| + hphi sqrt(q_y^2 + cos^2 theta0 q_x^2)),
    // each distance at most |r|, so the whole at most |r| (hphi + htheta + hpsi)^2 / 2.
    w.remainder[j] =
        (0.5 *
             (half[0] * half[0] * a_phi + half[1] * half[1] * a_theta + half[2] * half[2] * a_psi) +
         half[0] * half[1] * std::fabs(wz) +
         half[2] * (half[1] * std::fabs(qx) + half[0] * std::sqrt(qy * qy + c2 * c2 * qx * qx))) *
        (1.0 + 0x1p-40);
    const double rho = (by_psi + by_theta + by_phi) * (1.0 + 0x1p-40);
    w.rho[j] = rho;
    w.reach[j] = rho + p.turn_error[j];
    rho_max = std::max(rho_max, rho);
    reach_max = std::max(reach_max, w.reach[j]);
    // The cap's half angle a: sin(a/2) = rho / 2|r|.
    const double t = p.rnorm[j] > 0.0 ? rho / (2.0 * p.rnorm[j]) : 0.0;
    if (t >= 1.0) {
      w.one_minus_cos[j] = 2.0;
      w.sine[j] = 0.0;
      w.cosine[j] = -1.0;
    } else {
      w.one_minus_cos[j] = 2.0 * t * t;
      w.sine[j] = 2.0 * t * std::sqrt(1.0 - t * t);
      w.cosine[j] = 1.0 - 2.0 * t * t;
    }
  }
  BoxBound out;
  for (int k = 0; k < 3; ++k) out.reach[k] = static_cast<float>(reach_by_angle[k]);

  // The first-order sums at the corners (offsets +-half, corner n taking + for phi where bit 2
  // of n is set, for theta bit 1, for psi bit 0).
  double* kept = w.corner_bounds.data();
  double caps = 0.0;
  const double* cx = w.cx.data();
  const double* cy = w.cy.data();
  const double* cz = w.cz.data();
  double* e = w.e.data();
  std::size_t* candidate = w.candidates.data();
  std::size_t* near = w.near.data();
  bool complete = true;
  const RotateGrid& grid = p.grid;
  // The grid pays where a query's cube is well inside the set's extent, the runs' lists on wider
  // boxes, while a list holds at most a third of the rotate set, and the scan on the widest and
  // on rotate sets of a few hundred points, where a contiguous pass over all of them is cheaper
  // than gathering a part (measured: bench_global --bounds).
  const bool large = nr >= 256;
  const bool use_grid =
      grid.usable &&
      (way == Candidates::grid ||
       (way == Candidates::chosen && large &&
        rho_max + reach_max <
            0.1 * grid.h * static_cast<double>(std::max({grid.n[0], grid.n[1], grid.n[2]}))));
  // Otherwise runs of static points take their rotate points from lists (where the sets are
  // large enough to have them).
  const bool use_runs = !use_grid && !p.groups.end.empty() &&
                        ((way == Candidates::chosen && large) || way == Candidates::runs);
  std::size_t run = 0, run_length = 0;
  bool run_listed = false;
  const std::uint32_t* run_list = w.run_list.data();
  double* run_e = w.run_e.data();
  const double* reach_of = w.reach.data();
  std::uint64_t* taken = w.taken.data();
  std::uint32_t* gathered = w.gathered.data();
  for (std::size_t i = 0; i < p.ns; ++i) {
    if (stopper != nullptr && i % points_per_stop_check == points_per_stop_check - 1 &&
        stopper->stop_keeping(out.failure)) {
      out.interrupted = true;
      return out;
    }
    if (use_runs && (i == 0 || i == p.groups.end[run])) {
      if (i != 0) ++run;
      // The rotate points any static point of this run may list. With m the run's point, a its
      // radius (each of its static points s within a of m) and D the distance from m to its
      // nearest centre's copy: a point s of the run lists j only if, exactly,
      //   |s - c_j| <= |slack + reach_j| (1 + 2^-40)
      // (the listing test, e_j <= limit^2 (1 + 2^-40), with e_j within 2^-50 of |s - c_j|^2), and
      //   |slack| <= ((D + a + max rho) (1 + 2^-36) + 2^-59 + e_s) (1 + 2^-40) + max t = S:
      // slack is (sqrt(q*) + rho_n) (1 + 2^-40) + 2^-60 - t_n + e_s, q* is at most s's squared
      // distance to m's nearest copy, itself at most (D + a)^2 up to a few 2^-53, and -slack is at
      // most t_n. So |m - c_j| <= |s - c_j| + a <= (S + reach_j) (1 + 2^-40) + a, below
      //   R_j = (S + reach_j + a) (1 + 2^-36) + 2^-60,
      // whose square covers the rounding of |m - c_j|^2 with room. The nearest copy of s (and
      // every copy at the same distance) lies within sqrt(q*) <= S as well. So the run's list, in
      // ascending order, holds every point s lists and its first nearest one.
      const StaticGroups& g = p.groups;
      const double mx = g.x[run], my = g.y[run], mz = g.z[run], radius = g.radius[run];
      double* to_run = w.run_distance.data();
      double closest = std::numeric_limits<double>::infinity();
#pragma omp simd reduction(min : closest)
      for (std::size_t j = 0; j < nr; ++j) {
        const double dx = mx - cx[j], dy = my - cy[j], dz = mz - cz[j];
        const double q = dx * dx + dy * dy + dz * dz;
        to_run[j] = q;
        closest = q < closest ? q : closest;
      }
      const double most_slack =
          ((std::sqrt(closest) + radius + rho_max) * (1.0 + 0x1p-36) + 0x1p-59 + g.cap_error[run]) *
              (1.0 + 0x1p-40) +
          p.turn_max;
      std::uint8_t* flag = w.listing.data();
#pragma omp simd
      for (std::size_t j = 0; j < nr; ++j) {
        const double r = (most_slack + reach_of[j] + radius) * (1.0 + 0x1p-36) + 0x1p-60;
        flag[j] = to_run[j] <= r * r ? 1 : 0;
      }
      run_length = 0;
      for (std::size_t block = 0; block < nr; block += 8) {
        std::uint64_t bytes = eight_bytes(flag + block);
        while (bytes != 0) {
          w.run_list[run_length++] = static_cast<std::uint32_t>(
              block + static_cast<std::size_t>(std::countr_zero(bytes)) / 8);
          bytes &= bytes - 1;
        }
      }
      run_listed = way == Candidates::runs || 3 * run_length <= nr;
    }
    const double sx = p.sx[i], sy = p.sy[i], sz = p.sz[i], sn = p.snorm[i];
    double best = std::numeric_limits<double>::infinity();
    std::size_t nearest_index = 0;
    std::size_t nearest_in_run = 0;
    std::size_t count_gathered = nr;
    const bool by_run = use_runs && run_listed;
    if (by_run) {
      // The scan's numbers over the run's list: the same squared distances, their minimum and its
      // first point (the list is ascending), stored by point for the caps and bounds below.
#pragma omp simd reduction(min : best)
      for (std::size_t n = 0; n < run_length; ++n) {
        const std::size_t j = run_list[n];
        const double dx = sx - cx[j], dy = sy - cy[j], dz = sz - cz[j];
        const double q = dx * dx + dy * dy + dz * dz;
        run_e[n] = q;
        best = q < best ? q : best;
      }
      std::size_t block = 0;
      for (; block + 8 <= run_length; block += 8) {
        bool hit = false;
        for (std::size_t k = 0; k < 8; ++k) hit |= run_e[block + k] == best;
        if (hit) break;
      }
      nearest_in_run = block;
      while (run_e[nearest_in_run] != best) ++nearest_in_run;
      nearest_index = run_list[nearest_in_run];
      for (std::size_t n = 0; n < run_length; ++n) e[run_list[n]] = run_e[n];
    } else if (use_grid) {
      // s in the rotate set's frame: the inverse of the centre's turn.
      const double ax = c1 * sx + s1 * sy, ay = c1 * sy - s1 * sx;
      const double by = c2 * ay + s2 * sz, bz = c2 * sz - s2 * ay;
      const double at[3] = {c3 * ax + s3 * by, c3 * by - s3 * ax, bz};
      // Some rotate point's distance bounds the nearest one's, and with it every radius below.
      const std::uint32_t guess = grid.nearest[(static_cast<std::size_t>(grid.cell(0, at[0])) *
                                                    static_cast<std::size_t>(grid.n[1]) +
                                                static_cast<std::size_t>(grid.cell(1, at[1]))) *
                                                   static_cast<std::size_t>(grid.n[2]) +
                                               static_cast<std::size_t>(grid.cell(2, at[2]))];
      const double gx = sx - cx[guess], gy = sy - cy[guess], gz = sz - cz[guess];
      const double upper = (std::sqrt(gx * gx + gy * gy + gz * gz) + rho_max) * (1.0 + 0x1p-40) +
                           0x1p-60 + p.cap_error[i] + reach_max;
      // |at - r| and the distance from s to the centre's copy of r differ by a few 2^-53 (|s| + |r|)
      // (the rounding of the two turns); 1e-9 (|s| + |r| + 1) covers that with room.
      const double radius = upper * (1.0 + 0x1p-38) + 1e-9 * (sn + p.rmax + 1.0);
      std::int32_t from[3], to[3];
      for (int k = 0; k < 3; ++k) {
        from[k] = grid.cell(k, at[k] - radius);
        to[k] = grid.cell(k, at[k] + radius);
      }
      // Marked in a bit per rotate point, so that they come out in ascending order; runs of
      // indices in one word (neighbours along the chain lie in one cell) are marked at once.
      for (std::int32_t a = from[0]; a <= to[0]; ++a)
        for (std::int32_t b = from[1]; b <= to[1]; ++b) {
          const std::size_t row =
              (static_cast<std::size_t>(a) * static_cast<std::size_t>(grid.n[1]) +
               static_cast<std::size_t>(b)) *
              static_cast<std::size_t>(grid.n[2]);
          std::uint32_t n = grid.start[row + static_cast<std::size_t>(from[2])];
          const std::uint32_t end = grid.start[row + static_cast<std::size_t>(to[2]) + 1];
          if (n == end) continue;
          std::uint32_t word = grid.index[n] >> 6;
          std::uint64_t bits = 0;
          for (; n < end; ++n) {
            const std::uint32_t j = grid.index[n];
            if (j >> 6 != word) {
              taken[word] |= bits;
              word = j >> 6;
              bits = 0;
            }
            bits |= std::uint64_t{1} << (j & 63);
          }
          taken[word] |= bits;
        }
      count_gathered = 0;
      const auto words = static_cast<std::uint32_t>(w.taken.size());
      for (std::uint32_t word = 0; word < words; ++word) {
        std::uint64_t bits = taken[word];
        taken[word] = 0;
        while (bits != 0) {
          const std::uint32_t j = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
          bits &= bits - 1;
          const double dx = sx - cx[j], dy = sy - cy[j], dz = sz - cz[j];
          const double q = dx * dx + dy * dy + dz * dz;
          e[j] = q;
          gathered[count_gathered++] = j;
          if (q < best) {
            best = q;
            nearest_index = j;
          }
        }
      }
    } else {
#pragma omp simd reduction(min : best)
      for (std::size_t j = 0; j < nr; ++j) {
        const double dx = sx - cx[j], dy = sy - cy[j], dz = sz - cz[j];
        const double q = dx * dx + dy * dy + dz * dz;
        e[j] = q;
        best = q < best ? q : best;
      }
      // The first point at the minimum: the block of 8 that holds it, then the point.
      std::size_t block = 0;
      for (; !plain && block + 8 <= nr; block += 8) {
        bool hit = false;
        for (std::size_t k = 0; k < 8; ++k) hit |= e[block + k] == best;
        if (hit) break;
      }
      nearest_index = block;
      while (e[nearest_index] != best) ++nearest_index;
    }
    // Every copy of the nearest centre's point is within `reach`. Where the tool puts a point
    // is known within its turn error, so a rotate point can be nearest only if its cap, less that
    // error, comes within reach less the nearest one's error; the others cannot lower the minimum.
    const double reach = (std::sqrt(best) + w.rho[nearest_index]) * (1.0 + 0x1p-40) + 0x1p-60;
    const double slack = reach - p.turn_error[nearest_index] + p.cap_error[i];
    double nearest = std::numeric_limits<double>::infinity();
    // The rotate points whose caps may come that near, listed without branches.
    std::size_t listed = 0;
    if (by_run) {
      std::uint8_t* flag = w.listing.data();
#pragma omp simd
      for (std::size_t n = 0; n < run_length; ++n) {
        const double limit = slack + reach_of[run_list[n]];
        flag[n] = run_e[n] <= limit * limit * (1.0 + 0x1p-40) ? 1 : 0;
      }
      flag[nearest_in_run] = 1;
      for (std::size_t n = run_length; n % 8 != 0; ++n) flag[n] = 0;
      for (std::size_t block = 0; block < run_length; block += 8) {
        std::uint64_t bytes = eight_bytes(flag + block);
        while (bytes != 0) {
          near[listed++] = run_list[block + static_cast<std::size_t>(std::countr_zero(bytes)) / 8];
          bytes &= bytes - 1;
        }
      }
    } else if (use_grid || plain) {
      const std::size_t from_list = use_grid ? count_gathered : nr;
      for (std::size_t n = 0; n < from_list; ++n) {
        const std::size_t j = use_grid ? gathered[n] : n;
        const double limit = slack + reach_of[j];
        near[listed] = j;
        listed += (e[j] <= limit * limit * (1.0 + 0x1p-40)) | (j == nearest_index);
      }
    } else {
      // The same test on every point, formed side by side into a byte per point; the listed
      // ones are then read off 8 bytes at a time, in ascending order.
      std::uint8_t* flag = w.listing.data();
#pragma omp simd
      for (std::size_t j = 0; j < nr; ++j) {
        const double limit = slack + reach_of[j];
        flag[j] = e[j] <= limit * limit * (1.0 + 0x1p-40) ? 1 : 0;
      }
      flag[nearest_index] = 1;
      for (std::size_t block = 0; block < nr; block += 8) {
        std::uint64_t bytes = eight_bytes(flag + block);
        while (bytes != 0) {
          near[listed++] = block + static_cast<std::size_t>(std::countr_zero(bytes)) / 8;
          bytes &= bytes - 1;
        }
      }
    }
    // The nearest centre's point first: its cap opens the minimum. A point whose ball bound
    // (|s - c| less its cap radius) is no lower than the minimum so far cannot lower it, and is
    // kept as a candidate without its cap (a longer list only weakens the linear bound).
    std::size_t count = 0;
    const auto cap_distance = [&](std::size_t j) {
      const double sc = sx * cx[j] + sy * cy[j] + sz * cz[j];
      double d2;
      if (sc >= w.cosine[j] * sn * p.rnorm[j]) {
        const double radial = sn - p.rnorm[j];
        d2 = radial * radial;
      } else {
        const double ux = sy * cz[j] - sz * cy[j];
        const double uy = sz * cx[j] - sx * cz[j];
        const double uz = sx * cy[j] - sy * cx[j];
        const double cross = std::sqrt(ux * ux + uy * uy + uz * uz);
        d2 = e[j] + 2.0 * (w.one_minus_cos[j] * sc - w.sine[j] * cross);
      }
      return std::sqrt(std::max(d2, 0.0)) - p.turn_error[j];
    };
    // The point's first-order bound by rotate point j: base + slope . d at offset d.
    const auto first_order = [&](std::size_t j, double slope[3]) __attribute__((always_inline)) {
      const double d = std::sqrt(e[j]);
      slope[0] = slope[1] = slope[2] = 0.0;
      double second = -w.remainder[j];
      if (d > 0.0) {
        // g = (c - s) / d, the direction of the distance.
        const double inverse = 1.0 / d;
        const double ux = cx[j] - sx, uy = cy[j] - sy, uz = cz[j] - sz;
        const double* dj = w.derivative.data() + 9 * j;
        for (int k = 0; k < 3; ++k)
          slope[k] = (ux * dj[3 * k] + uy * dj[3 * k + 1] + uz * dj[3 * k + 2]) * inverse;
        // g . (x - c - J d) is at least -remainder, and also at least the lowest over the box of
        // the second-order term d^T A d / 2, A_kl = g . (d^2 x / dk dl), less the third-order
        // remainder: the diagonal terms only where A_kk < 0, the others at -|A_kl| h_k h_l.
        const double* hj = w.curvature.data() + 18 * j;
        double a[6];
        for (int k = 0; k < 6; ++k) a[k] = ux * hj[3 * k] + uy * hj[3 * k + 1] + uz * hj[3 * k + 2];
        const double quadratic = (std::min(a[0], 0.0) + std::min(a[1], 0.0) + std::min(a[2], 0.0) -
                                  std::fabs(a[3]) - std::fabs(a[4]) - std::fabs(a[5])) *
                                 inverse;
        // Its terms are formed with relative errors of a few 2^-53 of |r| h_k h_l each.
        second = std::max(second, quadratic * (1.0 + 0x1p-40) - third_order * p.rnorm[j] -
                                      0x1p-40 * p.rnorm[j] * spread * spread);
      }
      // The distance and the slopes are formed with relative errors of a few 2^-53 (no
      // cancellation): 2^-40 (|s| + |r|) (1 + spread) covers them with room.
      if (p.no_remainder) second = 0.0;
      return d + second - p.turn_error[j] - 0x1p-40 * (sn + p.rnorm[j]) * (1.0 + spread);
    };
    nearest = cap_distance(nearest_index);
    candidate[count++] = nearest_index;
    double* ball_of = w.ball.data();
    if (!plain) {
#pragma omp simd
      for (std::size_t n = 0; n < listed; ++n) {
        const std::size_t j = near[n];
        ball_of[n] = std::sqrt(e[j]) * (1.0 - 0x1p-50) - reach_of[j];
      }
    }
    for (std::size_t n = 0; n < listed; ++n) {
      const std::size_t j = near[n];
      if (j == nearest_index) continue;
      const double ball = plain ? std::sqrt(e[j]) * (1.0 - 0x1p-50) - reach_of[j] : ball_of[n];
      if (ball >= nearest) {
        candidate[count] = j;
        count += ball <= slack;
        continue;
      }
      const double d = cap_distance(j);
      nearest = d < nearest ? d : nearest;
      if (d <= slack) candidate[count++] = j;
    }
    const double cap = std::max(nearest - p.cap_error[i], 0.0);
    caps += cap;
    if (caps * p.sum_factor >= enough) {
      complete = false;
      break;
    }
    // The slopes cancel over the corners, so the corners' mean of the lowest linear bound is at
    // most the nearest one's constant term: when even that is no better than the cap, the cap
    // is taken without forming the linear bounds.
    double nearest_slope[3];
    double* point_bounds = kept + 9 * i;
    point_bounds[0] = cap;
    const double nearest_base = first_order(nearest_index, nearest_slope);
    if (nearest_base <= cap) {
      for (int c = 0; c < 8; ++c) point_bounds[1 + c] = cap;
      continue;
    }
    // The point's first-order bound at each corner: the lowest over its candidates.
    double lowest[8];
    for (double& l : lowest) l = std::numeric_limits<double>::infinity();
    // candidate[0] is the nearest centre's point, whose bound is formed already. Once the lowest
    // first-order bound is no better than the cap at any corner (more candidates only lower it),
    // the cap stands for it at every corner: on wide boxes that ends long candidate lists early.
    bool useful = count <= most_candidates;
    for (std::size_t n = 0; n < count && useful; ++n) {
      double slope[3] = {nearest_slope[0], nearest_slope[1], nearest_slope[2]};
      const double base = n == 0 ? nearest_base : first_order(candidate[n], slope);
      // base + slope . corner with corner_k = +-half_k, summed in that order.
      if (plain) {
        double v[8];
        for (int c = 0; c < 8; ++c) {
          double d[3];
          for (int k = 0; k < 3; ++k) d[k] = (c >> (2 - k) & 1) ? half[k] : -half[k];
          v[c] = base + slope[0] * d[0] + slope[1] * d[1] + slope[2] * d[2];
        }
        double highest = -std::numeric_limits<double>::infinity();
        for (int c = 0; c < 8; ++c) {
          lowest[c] = v[c] < lowest[c] ? v[c] : lowest[c];
          highest = lowest[c] > highest ? lowest[c] : highest;
        }
        useful = highest > cap;
      } else {
        // The same sums with the products formed once: slope_k (-half_k) is -(slope_k half_k)
        // exactly, and so is -1 times it. The highest corner is above the cap exactly when some
        // corner is. All 8 corners side by side.
        const double a0 = slope[0] * half[0], a1 = slope[1] * half[1], a2 = slope[2] * half[2];
        int above = 0;
#pragma omp simd reduction(| : above)
        for (int c = 0; c < 8; ++c) {
          const double vc =
              base + corner_sign[0][c] * a0 + corner_sign[1][c] * a1 + corner_sign[2][c] * a2;
          lowest[c] = vc < lowest[c] ? vc : lowest[c];
          above |= lowest[c] > cap ? 1 : 0;
        }
        useful = above != 0;
      }
    }
    for (int c = 0; c < 8; ++c) point_bounds[1 + c] = useful ? lowest[c] : cap;
  }
  double value = caps;
  if (complete) {
    // Each static point takes either its cap (a constant) or its lowest first-order bound
    // (concave): whichever it takes, the sum is concave and bounds the score, so its smallest
    // corner value does, and the best of several choices too. The choice weighs each point's
    // corners by weights over the corners: first equal (a point takes its first-order bound
    // where their mean beats its cap), then the mean of the corners found lowest so far, which
    // moves the choice towards the corners that decide the bound.
    double weight[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    double total_weight = 8.0;
    double any_choice[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int trial = 0; trial < corner_choice_trials; ++trial) {
      double at_corner[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
      for (std::size_t i = 0; i < p.ns; ++i) {
        const double* b = kept + 9 * i;
        double mean = 0.0;
        for (int c = 0; c < 8; ++c) mean += weight[c] * b[1 + c];
        if (mean > b[0] * total_weight) {
          for (int c = 0; c < 8; ++c) at_corner[c] += b[1 + c];
        } else {
          for (int c = 0; c < 8; ++c) at_corner[c] += b[0];
        }
        if (trial == 0)
          for (int c = 0; c < 8; ++c) any_choice[c] += std::max(b[0], b[1 + c]);
      }
      const int lowest_corner =
          static_cast<int>(std::min_element(at_corner, at_corner + 8) - at_corner);
      value = std::max(value, at_corner[lowest_corner] - p.sum_slack);
      // No choice gives more at a corner than each point's larger bound there: when even that
      // cannot reach `enough` (the box stays open whatever the choice), the first is kept. So is
      // a bound that reaches it.
      if (trial == 0 && enough < std::numeric_limits<double>::infinity() &&
          *std::min_element(any_choice, any_choice + 8) * p.sum_factor < enough)
        break;
      if (value * p.sum_factor >= enough) break;
      if (trial == 0) {
        for (double& x : weight) x = 0.0;
        total_weight = 0.0;
      }
      weight[lowest_corner] += 1.0;
      total_weight += 1.0;
    }
  }
  out.value = value * p.sum_factor;
  out.caps = caps * p.sum_factor;
  return out;
}

float score_at(const Problem& p, float phi, float theta, float psi, Scratch& w) {
  rotate_point_set(p.rotate, euler_matrix(phi, theta, psi), w.rotated);
  return nearest_plane_score(p.fixed, PointSetView(std::span<const float>(w.rotated)));
}

// The single-precision angles in [lo, hi] (all angles here are >= 0, where the order of floats
// is the order of their bits).
struct FloatRange {
  float first = 0.0f;
  float last = -1.0f;
  std::uint32_t count() const {
    if (!(first <= last)) return 0;
    return std::bit_cast<std::uint32_t>(last) - std::bit_cast<std::uint32_t>(first) + 1;
  }
};

FloatRange floats_in(double lo, double hi) {
  FloatRange r;
  r.first = static_cast<float>(lo);
  if (static_cast<double>(r.first) < lo) r.first = std::nextafter(r.first, 4.0f);
  r.last = static_cast<float>(hi);
  if (static_cast<double>(r.last) > hi) r.last = std::nextafter(r.last, 0.0f);
  return r;
}

struct Box {
  AngleBox angles;
  double lb = 0.0;
  std::uint64_t key = 0;
  float reach[3] = {1.0f, 1.0f, 1.0f};  // the range that moves the points most is split next
  // Until the box is bounded, its parent's centre score less the parent's bound (NaN: bound this
  // box); once bounded, its own (NaN: it was cut unbounded), which its halves then take.
  float gap = std::numeric_limits<float>::quiet_NaN();
};

struct LaterBox {
  bool operator()(const Box& a, const Box& b) const {
    return a.lb != b.lb ? a.lb > b.lb : a.key > b.key;
  }
};

// A box being bounded in a round, with what bounding found.
struct Work {
  Box box;
  bool closed = false;  // needs no further splitting
  bool scored = false;
  bool bounded = false;  // its bound was formed (a box stopped before that keeps its parent's)
  bool stopped = false;  // left (wholly or partly) unbounded by the time limit: back to the queue
  float score = 0.0f;
  float angle[3] = {0.0f, 0.0f, 0.0f};
  std::int64_t evaluations = 0;
};

bool splittable(double lo, double hi) {
  return hi - lo > narrowest_range && floats_in(lo, hi).count() > floats_per_leaf_range;
}

// The share of its parent's gap (centre score less bound) that a box keeps when it is cut in half,
// or less: measured on real pairs it is 0.55 to 0.95 at every depth, so a box whose centre score
// less this share of its parent's gap is below the threshold will almost never be closed by its
// bound.
constexpr double kept_gap_share = 0.6;

// Bounds one box against the threshold `prune` (boxes whose bound reaches it are closed unscored).
// Stops when `stopper` says so (work.stopped): a box stopped inside its bound keeps its parent's
// bound and is not counted as bounded.
// With `guess`, a box whose bound would almost surely not close it is not bounded: it is scored
// at its centre and goes back to the queue with its parent's bound, to be cut. Wide boxes are
// the costly ones and nearly all of them are cut anyway; a wrong guess costs the bounds of the
// two halves, which are always bounded (a box cut unbounded has no gap of its own to pass on).
void bound_box(const Problem& p, Work& work, double prune, Scratch& scratch, const Stopper& stopper,
               bool guess) {
  Box& b = work.box;
  if (stopper.stop()) {
    work.stopped = true;
    return;
  }
  FloatRange range[3];
  std::uint64_t triples = 1;
  for (int k = 0; k < 3; ++k) {
    range[k] = floats_in(b.angles.lower(k), b.angles.upper(k));
    triples *= range[k].count();
  }
  if (triples == 0) {  // no single-precision angle triple: nothing to bound
    work.closed = true;
    work.bounded = true;
    b.lb = std::numeric_limits<double>::infinity();
    return;
  }
  // The upper bound: the score at the single-precision angles nearest the centre.
  for (int k = 0; k < 3; ++k) {
    float a = static_cast<float>(0.5 * (b.angles.lower(k) + b.angles.upper(k)));
    a = std::clamp(a, range[k].first, range[k].last);
    work.angle[k] = a;
  }
  const double parent_gap = b.gap;
  b.gap = std::numeric_limits<float>::quiet_NaN();
  bool centre_scored = false;
  if (guess && !std::isnan(parent_gap)) {
    bool cut = false;
    for (int k = 0; k < 3; ++k) cut = cut || splittable(b.angles.lower(k), b.angles.upper(k));
    if (cut) {
      // The box is cut unbounded when its centre scores below `below`. The table's bounds prove
      // most centres above it at a fraction of a score; the decision is the exact comparison
      // either way, so it does not depend on the machine's bound kernels.
      const double below = prune + kept_gap_share * parent_gap;
      work.evaluations = 1;
      std::optional<float> score;
      if (scratch.scorer)
        score = scratch.scorer->score(euler_matrix(work.angle[0], work.angle[1], work.angle[2]),
                                      PruneLimit{below});
      else
        score = score_at(p, work.angle[0], work.angle[1], work.angle[2], scratch);
      if (score) {
        work.score = *score;
        centre_scored = true;
        if (static_cast<double>(*score) < below) {
          work.scored = true;
          return;
        }
      }
    }
  }
  const BoxBound bound =
      box_bound(p, b.angles, scratch, prune, GlobalBounder::Candidates::chosen, &stopper);
  if (bound.interrupted) {  // the box goes back to the queue with its parent's bound
    if (bound.failure) std::rethrow_exception(bound.failure);
    work.stopped = true;
    return;
  }
  work.bounded = true;
  b.lb = std::max(b.lb, bound.value);
  for (int k = 0; k < 3; ++k) b.reach[k] = bound.reach[k];
  if (b.lb >= prune) {
    work.closed = true;  // unscored, as without the guess
    return;
  }
  bool leaf = true;
  for (int k = 0; k < 3; ++k) leaf = leaf && !splittable(b.angles.lower(k), b.angles.upper(k));
  if (leaf && triples <= 125) {
    // Every triple scored: the box's minimum is exact.
    work.closed = true;
    work.scored = true;
    for (float a = range[0].first; a <= range[0].last; a = std::nextafter(a, 8.0f))
      for (float t = range[1].first; t <= range[1].last; t = std::nextafter(t, 8.0f))
        for (float c = range[2].first; c <= range[2].last; c = std::nextafter(c, 8.0f)) {
          if (stopper.stop()) {
            // The scores so far are real; the box's bound stands, and it goes back to the queue.
            work.closed = false;
            work.stopped = true;
            return;
          }
          const float s = score_at(p, a, t, c, scratch);
          if (work.evaluations++ == 0 || s < work.score) {
            work.score = s;
            work.angle[0] = a;
            work.angle[1] = t;
            work.angle[2] = c;
          }
        }
    const double minimum = work.score;
    b.lb = std::max(b.lb, minimum);
    return;
  }
  if (leaf) work.closed = true;  // too many floats to list (ranges near 0): its bound stands
  if (!centre_scored)
    work.score = score_at(p, work.angle[0], work.angle[1], work.angle[2], scratch);
  work.evaluations = 1;
  work.scored = true;
  b.gap = static_cast<float>(static_cast<double>(work.score) - b.lb);
}

// The single-precision angle nearest `angle` in [0, 2pi) (wrapped) or in [0, pi] (clamped).
float periodic_angle(double angle) {
  angle = std::fmod(angle, two_pi);
  if (angle < 0.0) angle += two_pi;
  float a = static_cast<float>(angle);
  while (static_cast<double>(a) >= two_pi) a = std::nextafter(a, 0.0f);
  return a;
}
float polar_angle(double angle) {
  float a = static_cast<float>(std::clamp(angle, 0.0, pi));
  while (static_cast<double>(a) > pi) a = std::nextafter(a, 0.0f);
  return a;
}

// Pattern search from `best`: moves to the lowest of its 26 neighbours at the current step (ties:
// the first in table order) while that is strictly lower, else halves the step. The bounds only
// say how far the incumbent may be from the optimum; this brings it down to a local minimum,
// usually the global one, at little cost. The neighbours are scored in parallel and chosen in
// table order, so the path is that of scoring them one by one. Stops, keeping the lowest score
// met, when `stopper` says so.
void polish(const Problem& p, SearchResult& best, std::vector<Scratch>& scratch,
            std::int64_t& evaluations, const Stopper& stopper) {
  // Small sets score faster than the threads start.
  const bool parallel = static_cast<double>(p.ns) * static_cast<double>(p.nr) >= 0x1p18;
  const int threads = parallel ? static_cast<int>(std::min<std::size_t>(scratch.size(), 26)) : 1;
  for (double step = 0x1p-7; step >= 0x1p-24; step *= 0.5) {
    for (;;) {
      SearchResult trial[27];
      bool done[27] = {};
      Failure failure;
      std::atomic<bool> stopped{false};
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
      for (int n = 0; n < 27; ++n) {
        if (n == 13 || failure.failed() || stopped.load(std::memory_order_relaxed)) continue;
        try {
          if (stopper.stop()) {
            stopped = true;
            continue;
          }
          const double d[3] = {(n / 9 - 1) * step, (n / 3 % 3 - 1) * step, (n % 3 - 1) * step};
          const float phi = periodic_angle(static_cast<double>(best.phi) + d[0]);
          const float theta = polar_angle(static_cast<double>(best.theta) + d[1]);
          const float psi = periodic_angle(static_cast<double>(best.psi) + d[2]);
          trial[n] = {
              score_at(p, phi, theta, psi, scratch[static_cast<std::size_t>(omp_get_thread_num())]),
              phi, theta, psi};
          done[n] = true;
        } catch (...) {
          failure.keep();
        }
      }
      failure.rethrow();
      SearchResult trial_best = best;
      for (int n = 0; n < 27; ++n) {
        if (!done[n]) continue;
        ++evaluations;
        if (trial[n].score < trial_best.score) trial_best = trial[n];
      }
      const bool lower = trial_best.score < best.score;
      if (lower) best = trial_best;
      if (stopped) return;
      if (!lower) break;
    }
  }
}

}  // namespace

struct GlobalBounder::Impl {
  Problem problem;
  mutable Scratch scratch;
  // The same sets without the rounding allowances, for diagnostics only (made on first use).
  mutable std::unique_ptr<Problem> unrounded;
  explicit Impl(Problem p) : problem(std::move(p)), scratch(problem) {}
};

GlobalBounder::GlobalBounder(PointSetView fixed, PointSetView rotate)
    : impl_(std::make_unique<Impl>(prepare(fixed, rotate))) {}

GlobalBounder::~GlobalBounder() = default;

double GlobalBounder::lower_bound(const AngleBox& box) const {
  return box_bound(impl_->problem, box, impl_->scratch).value;
}

double GlobalBounder::lower_bound(const AngleBox& box, Candidates way) const {
  return box_bound(impl_->problem, box, impl_->scratch, std::numeric_limits<double>::infinity(),
                   way)
      .value;
}

GlobalBounder::Parts GlobalBounder::parts(const AngleBox& box) const {
  Problem& p = impl_->problem;
  if (!impl_->unrounded) {
    impl_->unrounded = std::make_unique<Problem>(p);
    Problem& u = *impl_->unrounded;
    for (double& t : u.turn_error) t = 0.0;
    for (double& e : u.cap_error) e = 0.0;
    for (double& e : u.groups.cap_error) e = 0.0;
    u.turn_max = 0.0;
    u.sum_factor = 1.0;
    u.sum_slack = 0.0;
  }
  const BoxBound b = box_bound(p, box, impl_->scratch);
  Parts parts;
  parts.bound = b.value;
  parts.caps = b.caps;
  parts.unrounded = box_bound(*impl_->unrounded, box, impl_->scratch).value;
  impl_->unrounded->no_remainder = true;
  parts.tangent = box_bound(*impl_->unrounded, box, impl_->scratch).value;
  impl_->unrounded->no_remainder = false;
  return parts;
}

double GlobalBounder::lower_bound(const double lower[3], const double upper[3]) const {
  return lower_bound(AngleBox{lower[0], upper[0], lower[1], upper[1], lower[2], upper[2]});
}

namespace {

// A number for a message: %g, so that 1e-300 does not print 300 digits.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

void check_global_search_options(const GlobalSearchOptions& options) {
  if (!(options.tolerance >= global_tolerance_floor))
    throw InvalidArgument("global search: the tolerance must be at least " +
                          number(global_tolerance_floor) +
                          " (single-precision scores cannot certify a smaller relative gap); " +
                          number(options.tolerance) + " given");
  if (!(options.absolute_tolerance >= 0.0))
    throw InvalidArgument("global search: the absolute tolerance must be 0 or more; " +
                          number(options.absolute_tolerance) + " given");
  if (std::isnan(options.time_limit))
    throw InvalidArgument(
        "global search: the time limit must be a number of seconds (0 or less: "
        "no limit); nan given");
}

double GlobalBounder::lower_bound_scanning_all(const AngleBox& box) const {
  return lower_bound(box, Candidates::scan);
}

double GlobalBounder::lower_bound_scanning_all(const double lower[3], const double upper[3]) const {
  return lower_bound_scanning_all(
      AngleBox{lower[0], upper[0], lower[1], upper[1], lower[2], upper[2]});
}

GlobalSearchResult global_search(PointSetView fixed, PointSetView rotate,
                                 const GlobalSearchOptions& options) {
  check_global_search_options(options);
  const CpuStopwatch stopwatch;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const Stopper stopper(options, start);
  const Problem p = prepare(fixed, rotate);
  const int threads = worker_threads(options.threads);
  std::vector<Scratch> scratch;
  scratch.reserve(static_cast<std::size_t>(threads));
  // The pruning table (milliseconds to build for a few hundred points) proves most box centres
  // too high to be cut unbounded without scoring them.
  std::optional<PruningTable> table;
  if (!options.bound_every_box) {
    table.emplace(fixed, rotate, threads, PruningTable::default_cell_budget,
                  options.cancellation ? &options.cancellation : nullptr);
    if (!table->usable()) table.reset();
  }
  for (int t = 0; t < threads; ++t) scratch.emplace_back(p, table ? &*table : nullptr);

  GlobalSearchResult result;
  // The incumbent of the branch and bound. The identity opens it: it is exact for a set against
  // itself.
  SearchResult incumbent{score_at(p, 0.0f, 0.0f, 0.0f, scratch[0]), 0.0f, 0.0f, 0.0f};
  result.evaluations = 1;
  float& best = incumbent.score;
  // A best score this close to 0 cannot be told from 0 by any bound: the rounding of the turned
  // coordinates alone moves each distance by about 2^-24 (|s| + |r|). Such a search is done (an
  // optimum of 0 on a continuum of rotations, e.g. one point against one point at the same
  // distance from the origin, would otherwise never meet a relative gap).
  double largest_static = 0.0, largest_rotate = 0.0;
  for (double n : p.snorm) largest_static = std::max(largest_static, n);
  for (double n : p.rnorm) largest_rotate = std::max(largest_rotate, n);
  const double zero_resolution =
      static_cast<double>(p.ns) * 0x1p-23 * (largest_static + largest_rotate);
  // What the bound gives away to rounding even on a box of one rotation: the rounding of the sum,
  // the cap errors and the turn errors. A gap this small cannot be closed by splitting, only by
  // listing every angle of ever more boxes: the search stops there (not certified) when the
  // tolerance asks for less.
  double largest_turn_error = 0.0;
  for (double e : p.turn_error) largest_turn_error = std::max(largest_turn_error, e);
  double fixed_allowance = p.sum_slack;
  for (double e : p.cap_error) fixed_allowance += e + largest_turn_error;
  const auto bound_resolution = [&] {
    return fixed_allowance + (1.0 - p.sum_factor) * static_cast<double>(best);
  };
  const auto threshold = [&] {
    const double u = best;
    return u - std::max(options.tolerance * u, options.absolute_tolerance);
  };

  std::priority_queue<Box, std::vector<Box>, LaterBox> open;
  double closed_bound = std::numeric_limits<double>::infinity();
  std::uint64_t next_key = 0;
  std::vector<Work> round;
  GlobalStopReason stop = GlobalStopReason::angle_resolution;

  // The first round: 8 x 4 x 8 boxes of pi/4 on a side.
  for (int a = 0; a < 8; ++a)
    for (int t = 0; t < 4; ++t)
      for (int c = 0; c < 8; ++c) {
        Work w;
        const double step = two_pi / 8.0;
        w.box.angles = {a * step, a == 7 ? two_pi : (a + 1) * step,
                        t * step, t == 3 ? pi : (t + 1) * step,
                        c * step, c == 7 ? two_pi : (c + 1) * step};
        round.push_back(w);
      }

  for (;;) {
    const double prune = threshold();
    Failure failure;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (std::size_t n = 0; n < round.size(); ++n) {
      if (failure.failed()) continue;
      try {
        bound_box(p, round[n], prune, scratch[static_cast<std::size_t>(omp_get_thread_num())],
                  stopper, !options.bound_every_box);
      } catch (...) {
        failure.keep();
      }
    }
    failure.rethrow();
    // Merge in round order: the incumbent changes only on a strictly lower score.
    bool stopped = false;
    for (const Work& w : round) {
      result.evaluations += w.evaluations;
      stopped = stopped || w.stopped;
      if (w.scored && w.score < best) {
        best = w.score;
        incumbent.phi = w.angle[0];
        incumbent.theta = w.angle[1];
        incumbent.psi = w.angle[2];
      }
    }
    for (const Work& w : round) result.boxes += w.bounded ? 1 : 0;
    const double keep = threshold();
    for (Work& w : round) {
      if (w.closed || w.box.lb >= keep) {
        closed_bound = std::min(closed_bound, w.box.lb);
      } else {
        w.box.key = next_key++;
        open.push(w.box);
      }
    }
    round.clear();

    const double now = elapsed();
    const auto current_bound = [&] {
      double l = std::min(closed_bound, static_cast<double>(best));
      if (!open.empty()) l = std::min(l, open.top().lb);
      return l;
    };
    if (options.progress) {
      GlobalProgress g;
      g.best_score = best;
      g.lower_bound = current_bound();
      g.boxes = result.boxes;
      g.evaluations = result.evaluations;
      g.open_boxes = static_cast<std::int64_t>(open.size());
      g.seconds = now;
      options.progress(g);
    }
    if (open.empty() || open.top().lb >= keep || best <= zero_resolution) break;
    if (stopped || (options.time_limit > 0.0 && now >= options.time_limit)) {
      result.timed_out = true;
      stop = GlobalStopReason::time_limit;
      break;
    }
    if (static_cast<double>(best) - current_bound() <= bound_resolution()) {
      stop = GlobalStopReason::bound_resolution;
      break;
    }
    if (static_cast<std::int64_t>(open.size()) >= options.open_box_limit) {
      stop = GlobalStopReason::box_limit;
      break;
    }
    // The next round: the open boxes with the lowest bounds, each cut in two halves along the
    // range that moves the points most, of those that may still be split.
    while (!open.empty() && round.size() < boxes_per_round && open.top().lb < keep) {
      const Box b = open.top();
      open.pop();
      int axis = -1;
      for (int k = 0; k < 3; ++k)
        if (splittable(b.angles.lower(k), b.angles.upper(k)) &&
            (axis < 0 || b.reach[k] > b.reach[axis]))
          axis = k;
      const double mid = 0.5 * (b.angles.lower(axis) + b.angles.upper(axis));
      Work low, high;
      low.box = b;
      // A half cut unbounded splits by its parent's reach, the cut angle's halved.
      low.box.reach[axis] *= 0.5f;
      high.box = low.box;
      low.box.angles.upper(axis) = mid;
      high.box.angles.lower(axis) = mid;
      round.push_back(low);
      round.push_back(high);
    }
  }
  // A search that ends by its own rules polishes its incumbent (until the time limit). One that
  // the time limit ends answers with its incumbent as it stands: the incumbent only falls as the
  // rounds go on, so a longer limit never answers worse (a polish from an earlier incumbent may
  // reach a lower local minimum than the polish from a later one).
  result.best = incumbent;
  if (!result.timed_out) polish(p, result.best, scratch, result.evaluations, stopper);
  double lower = std::min(closed_bound, static_cast<double>(best));
  if (!open.empty()) lower = std::min(lower, open.top().lb);
  const float answer = result.best.score;
  result.lower_bound = std::max(std::min(lower, static_cast<double>(answer)), 0.0);
  result.gap = static_cast<double>(answer) - result.lower_bound;
  result.relative_gap = answer > 0.0f ? result.gap / static_cast<double>(answer) : 0.0;
  const bool met = result.gap <= std::max(options.tolerance * static_cast<double>(answer),
                                          options.absolute_tolerance);
  const bool zero = static_cast<double>(answer) <= zero_resolution;
  result.certified = met || zero;
  result.stop = met ? GlobalStopReason::tolerance : zero ? GlobalStopReason::zero : stop;
  result.seconds = elapsed();
  result.cpu_seconds = stopwatch.seconds();
  return result;
}

}  // namespace se

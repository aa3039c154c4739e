// Exact pruning of score evaluations: a search asks for the score of a rotation together with a
// limit that says when the score cannot change what the search does, and gets either the exact
// score (bit for bit nearest_plane_score of the turned set) or "pruned", once a proven lower bound
// of that single-precision score reaches the limit.
//
// The bounds come from a table over the rotate set's own frame: for a static point s and the
// rotation M, x = M s lies as far from the rotate points as s lies from the turned ones, up to the
// rounding of M and of the turned coordinates, which the margin `mu` covers. Each cell of the
// table (1 A, coarser for large sets) holds the rotate point nearest to its centre and the
// distance from the centre to the next one (rounded down), so every static point gets a lower
// bound from one lookup and its real distance to that point. Exact minima, where needed, come
// from a nearest-point certificate, else a candidate list of the 2 x 2 x 2 block of cells, else all points,
// always with the score's own double arithmetic.
//
// Internal to the searches; not installed.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <secompare/superposition/rotation.hpp>

#include "kernels.hpp"

namespace se {

// Storage in 2 MiB pages where the system offers them: the table is read at random, and with
// 4 KiB pages nearly every lookup would also miss the address translation cache.
template <typename T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }
};
void* allocate_large_pages(std::size_t bytes);
template <typename T>
T* LargePageAllocator<T>::allocate(std::size_t n) {
  return static_cast<T*>(allocate_large_pages(n * sizeof(T)));
}

// When an evaluation may stop: once its lower bound L satisfies L >= at_least or L > above.
// The defaults never prune.
struct PruneLimit {
  double at_least = std::numeric_limits<double>::infinity();
  double above = std::numeric_limits<double>::infinity();
};

// The read-only part, built once per search from the two sets (column layout) before the workers
// start; any number of PrunedScorers may then use it from any threads. Sets with a coordinate
// that is not finite or larger than 2^16 in magnitude, an empty set, or more than 65534
// rotate points give a table that is not `usable()`: its scorers then run the plain kernel.
class PruningTable {
 public:
  // At most `cell_budget` cells of 1 A, coarser cells beyond (the bounds stay valid, looser). The
  // default, 1 MiB of cells, keeps the table in the caches: measured, that beats finer cells for
  // large sets (a 2000-point anneal twice as fast as with 2^21 cells) and costs small ones nothing.
  // The table keeps pointers into the two sets' storage: it must not outlive them. `cancellation`,
  // when given, is asked from the building threads between blocks of cells (a large set's table
  // takes seconds); what it throws leaves the constructor.
  static constexpr std::int64_t default_cell_budget = std::int64_t{1} << 18;
  PruningTable(PointSetView fixed, PointSetView rotate, int threads = 1,
               std::int64_t cell_budget = default_cell_budget,
               const std::function<void()>* cancellation = nullptr);

  bool usable() const { return usable_; }
  // Whether evaluations bound the score from nested clusters of static points (a rotate set of at
  // most `tiny_rotate_set` points against at least `tiny_static_set`): there a per-point bound
  // costs more than the exact minimum it bounds.
  bool tiny() const { return !levels_.empty(); }
  static constexpr std::int32_t tiny_rotate_set = 24;
  static constexpr std::int32_t tiny_static_set = 64;
  // The rounding margin in A: |M s - p| and the score's |s - float(M^T p)| differ by at most this.
  double margin() const { return mu_; }
  // Table cells and bytes held, for diagnostics and benchmarks.
  std::int64_t cells() const { return static_cast<std::int64_t>(cells_.size()); }
  std::int64_t bytes() const;

 private:
  friend class PrunedScorer;
  // 4 bytes, so that the cells that M s reaches stay in the caches. With c the cell's centre, n
  // the rotate point nearest to c and D2 the distance from c to the nearest point at other
  // coordinates, every x (inside the cell or not) lies at least
  //   min(|x - n|, D2 - |x - c|)
  // from every rotate point: n itself is |x - n| away, every other point at least D2 - |x - c|
  // (triangle inequality). The bound is formed with the real distances of x, less mu and the
  // rounding of forming them. `others` is the code k of D2 - mu (value k * code_step_ -
  // code_offset_, rounded down); `nearest` is n's index in the set. A default cell bounds
  // nothing (cells outside the shell that M s can reach).
  struct Cell {
    std::uint16_t others = 0;
    std::uint16_t nearest = 0;
  };

  double centre(std::int32_t index) const { return low_ + (static_cast<double>(index) + 0.5) * h_; }
  // The 2h cell (candidate list) that holds the table cell (i, j, k).
  std::size_t coarse_index(std::int32_t i, std::int32_t j, std::int32_t k) const {
    const auto cn = static_cast<std::size_t>(coarse_n_);
    return (static_cast<std::size_t>(i / 2) * cn + static_cast<std::size_t>(j / 2)) * cn +
           static_cast<std::size_t>(k / 2);
  }
  // What the table cell holding x (the nearest one, outside the grid) says of x: the cell, its
  // nearest rotate point, the distance to it, and the bound D2 - mu - |x - c| on every other
  // rotate point, before the rounding of forming a bound (`rounding_`).
  struct Lookup {
    std::int32_t i, j, k;
    std::uint32_t nearest;
    double near, others;
  };
  Lookup lookup(double x, double y, double z) const;
  // A lower bound of dist(x, rotate set) - mu at a point x, from that lookup.
  double bound_at(double x, double y, double z) const;
  void build(int threads, const std::function<void()>* cancellation);
  // For the four centres (x, y, z[k]): the squared distances of the two nearest points of
  // `near` (indices into px_) and the first nearest one. Equal to a plain scan in order.
  void two_nearest(double x, double y, const std::array<double, 4>& z,
                   const std::vector<std::uint16_t>& near, std::array<double, 4>& q1,
                   std::array<double, 4>& q2, std::array<std::uint16_t, 4>& nearest) const;

  // Static points in clusters, each level a partition of the set into clusters of at most a
  // given size (coarse to fine), from one k-d split of the set. Per cluster: the mean of its k
  // members (double), k, `radius` (every member within it of the mean), `spread` (the sum of the
  // members' distances from the mean), both rounded up, and `slack` (k times how far the
  // computed mean may lie from the exact one).
  struct ClusterLevel {
    std::vector<double> x, y, z, count, radius, spread, slack;
  };
  void build_clusters();
  // The expanded form of the single-precision minima of a tiny rotate set: per static point s,
  // |s|^2 less what forming |s|^2 + min_p (|p|^2 - 2 s.p) in single precision may round away
  // (8u (|s| + the largest turned |p|)^2, u = 2^-24), rounded down. Empty when the coordinates are
  // so large that the difference form is tighter (then it runs instead).
  std::vector<float> tiny_square_;

  bool usable_ = false;
  std::vector<ClusterLevel> levels_;
  const float* static_coords_ = nullptr;
  std::int32_t static_count_ = 0;
  const float* rotate_coords_ = nullptr;
  std::int32_t rotate_count_ = 0;
  double mu_ = 0.0;
  double rho_s_ = 0.0;  // the largest |s| of a static point
  // What forming a bound in single precision may round away, in A.
  double rounding_ = 0.0;
  // Distinct rotate points (column layout, exactly as stored in the set).
  std::vector<float> px_, py_, pz_;
  std::vector<std::uint16_t> representative_;  // a rotate point (its index in the set) of each
  // The grid: n_ cells of h_ A per axis from low_; cell (i, j, k) at (i * n_ + j) * n_ + k.
  double low_ = 0.0;
  double h_ = 1.0;
  std::int32_t n_ = 0;
  std::vector<Cell, LargePageAllocator<Cell>> cells_;
  double code_step_ = 1.0;
  double code_offset_ = 0.0;
  // Candidate lists of the 2h cells (n_ / 2 per axis): offsets into `candidates_`; a list is
  // empty when its cell has none stored (outside the shell, or too long to pay off).
  std::int32_t coarse_n_ = 0;
  std::vector<std::uint32_t> list_start_;
  std::vector<std::uint16_t> candidates_;
  std::vector<float> candidate_distance_;  // from the coarse centre, rounded down; lists ascend
  // Per 2h cell with a list: every rotate point not in it lies farther than this from the
  // coarse centre (rounded down).
  std::vector<float> list_reach_;
  double coarse_radius_ = 0.0;  // half-diagonal of a 2h cell, with the placement allowance
  double placement_ = 0.0;      // how far outside its cell a lookup may place M s
  // Distances from the origin between which cells hold data (where M s can fall, with margins).
  double shell_low_ = 0.0;
  double shell_high_ = 0.0;
};

// What an evaluation did, for the benchmarks and the self-check.
struct PruneCounters {
  std::int64_t evaluations = 0;
  std::int64_t pruned = 0;
  std::int64_t kernel = 0;         // finished by the plain kernel
  std::int64_t certified = 0;      // minima by the certificate
  std::int64_t listed = 0;         // minima from a candidate list
  std::int64_t scanned = 0;        // minima over all points
  std::int64_t bounded = 0;        // per-point bounds formed
  std::int64_t refined = 0;        // exact minima formed
  std::int64_t pruned_bounds = 0;  // pruned before any exact minimum
};

// The per-thread part: scratch sized once. Not thread-safe; one per worker.
class PrunedScorer {
 public:
  // `isa` is the form of the bound kernels; the portable one forms the bounds without AVX2 even
  // where it is available, as machines without it do (the tests run every available form).
  // `wide`: with the AVX2 form, the bounds of each 16 static points in one 16-lane (AVX-512F) pass
  // where the CPU has it: the same bounds, data and sums bit for bit as the 8-lane pass, in less
  // time (docs/performance.md); for a tiny rotate set, the single-precision bounds of its minima
  // in 16 lanes, another proven lower bound (not the same bits), in less time. Scores are the
  // same either way. false keeps the 8-lane pass (for the tests).
  explicit PrunedScorer(const PruningTable& table,
                        detail::KernelIsa isa = detail::fastest_kernel_isa(), bool wide = true);

  // The score of the rotated set M^T p for the matrix `m` of euler_matrix, bit for bit
  // nearest_plane_score, or nothing when a proven lower bound of it meets `limit`.
  std::optional<float> score(const RotationMatrix& m, PruneLimit limit = {});

  // Whether the vector bounds alone prove that the score of a matrix M of euler_matrix meets
  // `limit`, given only `approximate`, an approximation of M within `entry_error` of it entry by
  // entry (detail::approximate_euler_matrices): the bounds at `approximate`, less the 3
  // entry_error |s| by which it may place each static point s away from M s. A grid sample needs
  // nothing more when this holds (nearly always); false proves nothing, and score(M) follows. It
  // counts as an evaluation (pruned) only when it holds. False, without bounds, for a tiny
  // rotate set, without the vector bounds, for an unusable table or an `approximate` that is not
  // within 3e-6 of a rotation (M M^T could then be off by more than score() accepts).
  // With `next`, the matrix of the sample likely asked next under the same limit, both are bounded
  // in one loop (twice the loads in flight) and next's answer is kept for that call, which gives
  // it if its matrix, error and limit are bit for bit these and the bounds' state (floors, focus)
  // has not changed: the answer of its own pass either way.
  bool bounds_reach(const RotationMatrix& approximate, double entry_error, PruneLimit limit,
                    const RotationMatrix* next = nullptr);
  // Whether bounds_reach can prove anything with this scorer (else it always says false).
  bool bounds_approximations() const;

  // Below this many rotate points, evaluations that the bounds do not prune go to the plain
  // kernel, which is then faster than point-by-point minima.
  static constexpr std::int32_t kernel_below = 64;

  // Self-check of one evaluation against the plain pairwise score: every per-point bound at most
  // the exact minimum, the certificate and the lists never wrong, the returned score bit for bit
  // the plain one, and a pruned evaluation's bound really at most the exact score.
  struct Check {
    bool bounds_hold = true;
    bool minima_exact = true;
    bool score_exact = true;
    bool prune_justified = true;
    bool pruned = false;
    float exact = 0.0f;
    bool ok() const { return bounds_hold && minima_exact && score_exact && prune_justified; }
  };
  Check check(const RotationMatrix& m, PruneLimit limit = {});

  // A lower bound of the score of every matrix euler_matrix(phi, theta, psi) with each angle
  // between the box's bounds (in either order): the bounds at the exact rotation of the
  // box's centre, less how far a rotation of the box can move each static point from there. One
  // table lookup per static point for all the rotations of the box. It stops, with a bound that
  // meets `limit`, as soon as one does; 0 when the table is not usable.
  double box_bound(const AngleBox& box, PruneLimit limit = {}) const;

  // Takes, until `unfocus`, each static point's bound data from one reference rotation instead of
  // the table: the rotate point nearest to where that rotation places the point, that place x_c,
  // and a bound on every other rotate point from there, so that an evaluation's bound is
  // min(|x - nearest|, others - |x - x_c|) without a table lookup. Valid for every rotation,
  // tight for those near the reference: the centre of the box of angles given. Returns false, and
  // leaves the scorer unfocused, when the box is too wide for that to beat the table (its
  // rotations could move a static point by more than `focus_reach` A).
  bool focus(const AngleBox& box);
  void unfocus() {
    focused_ = false;
    paired_.valid = false;
  }
  static constexpr double focus_reach = 2.5;
  // The focus's data (7 rows of the static count: the nearest point's x, y, z, x_c's x, y, z, the
  // bound on the others) and each static point's nearest rotate point, until the next evaluation:
  // for the tests, which bind the focus's forms to each other.
  const std::vector<float>& focus_data() const { return focus_; }
  const std::vector<std::uint32_t>& nearest_data() const { return nearest_of_; }
  bool focused() const { return focused_; }

  // Until `clear_floors`, every evaluation's rotation is one of the box's (euler_matrix of angles
  // between its bounds): the bounds of the points not yet bounded in an evaluation are then
  // taken from the box (as box_bound forms them), so that an evaluation stops before it has
  // bounded every point. Nothing changes without the vector bounds; for a tiny rotate set, the
  // floors are per floor_block static points, for narrow boxes only. Scoring a rotation outside
  // the box meanwhile may prune it wrongly.
  void take_floors(const AngleBox& box);
  void clear_floors();
  // The floors (per chunk of chunk_order_, then the points after the full chunks), for the tests.
  const std::vector<double>& floor_data() const { return floor_after_; }

  // What a grid cell does before its samples, with one box bound for all: true when every score
  // of the box's rotations is above `pass` (box_bound(box, {.above = pass}) > pass); otherwise
  // focus(box) and take_floors(box), the floors from that box bound's terms.
  bool enter_box(const AngleBox& box, double pass);

  // The exact rotation at the centre of a box of Euler angles, in the layout of euler_matrix
  // (M = Rz(psi) Rx(theta) Rz(phi) up to the order of the entries), and how far a rotation of the
  // box can move a point per A of its distance from the origin.
  struct BoxCentre {
    double m[9];
    double reach;
  };

  const PruneCounters& counters() const { return counters_; }

  // A hook that evaluations ask every few thousand exact minima (and the plain kernel between
  // blocks of static points), so that one evaluation of a large set can be cancelled; what it
  // throws leaves score(). It must outlive the scorer. nullptr: none.
  void set_cancellation(const std::function<void()>* hook) { cancellation_ = hook; }

 private:
  // The squared distance from static point i to its cell's nearest rotate point (rotated_), in
  // the score's arithmetic; whether the distance d to it is i's minimum for sure (the
  // certificate); the minimum of a point whose certificate failed, from that squared distance.
  double nearest_square(std::size_t i) const;
  bool certified(std::size_t i, double d) const;
  float listed_minimum(std::size_t i, double q);
  // The 2h cell of static point i's M s (its candidate list), or 2^32 - 1 outside the grid.
  std::uint32_t coarse_of(std::size_t i) const;
  // Asks the caches for the list data that listed_minimum(i) reads: the list's start (`start`,
  // after which coarse_of_[i] holds i's cell), else the list itself.
  void prefetch_list(std::size_t i, bool start);
  // The lower bound of the score (before the single-precision sum factor) from one level of
  // clusters, with the rotate points at `turned` (column layout, `reach` A of freedom each: 0 for
  // the exact turned set of an evaluation).
  double cluster_bound(const PruningTable::ClusterLevel& level, const double* turned,
                       const double* reach) const;
  // The score of a tiny rotate set from the exact minima, or nothing once their partial sum
  // reaches the limit (`reached`).
  template <typename Reached>
  std::optional<float> tiny_score(const std::vector<double>& turned, Reached reached);
  // The factor that turns a lower bound of the exact sum of the minima into one of their
  // single-precision sum.
  double sum_factor() const;
  // What the exact sum of `count` single-precision minima must reach (>= for PruneLimit::at_least,
  // > for PruneLimit::above) to prove that their single-precision sum in order meets `limit`.
  static double sum_needed(double limit, std::size_t count);
  // The turned coordinates of the distinct rotate points (column layout), from rotated_.
  std::vector<double> distinct_turned() const;
  // The bounds of the chunks of chunk_order_ in turn, eight points at a time, until their sum (times
  // `shrink`) reaches the limit: returns that sum and sets `done` to the number of chunks bounded.
  // `keep`: store each point's data (nearest_of_, others_of_, loose_, very_loose_, bound_) for
  // the exact minima; else only the sum. `extra` (A) is taken from every point's bound on top of
  // the table's rounding allowance, from both of its terms; with 0 the bounds are the plain ones.
  template <bool keep>
  double bounds_avx2(PruneLimit limit, double shrink, std::size_t& done, double extra);
  template <bool keep>
  double focused_bounds_avx2(PruneLimit limit, double shrink, std::size_t& done, double extra);
  // The same in 16 lanes, one pass per chunk (AVX-512F): bit for bit the 8-lane forms.
  template <bool keep>
  double bounds_avx512(PruneLimit limit, double shrink, std::size_t& done, double extra);
  template <bool keep>
  double focused_bounds_avx512(PruneLimit limit, double shrink, std::size_t& done, double extra);
  // bounds_avx512 for `matrix` from chunk `from` of chunk_order_ on, `total` the sum before it.
  template <bool keep>
  double chunks_avx512(const RotationMatrix& matrix, std::size_t from, double total,
                       PruneLimit limit, double shrink, std::size_t& done, double extra);
  // bounds_avx512<false> for m_ and for `second` in one loop: each one's sum in totals[k] and
  // its chunks in done[k], as its own pass forms them.
  void bounds_avx512_two(const RotationMatrix& second, PruneLimit limit, double shrink,
                         std::size_t* done, double* totals, double extra);
  // Whether bounds_reach takes `approximate`, within `entry_error` of a matrix M, as near enough
  // to a rotation.
  static bool near_rotation(const RotationMatrix& approximate, double entry_error);
  // The form this scorer runs: 16 lanes when wide_, the focus's data when focused_.
  template <bool keep>
  double bound_pass(PruneLimit limit, double shrink, std::size_t& done, double extra = 0.0);
  // With `chunk_sums`, each chunk's sum goes there (chunk_order_'s order).
  double box_bounds_avx2(const RotationMatrix& matrix, double reach, PruneLimit limit,
                         double shrink, std::size_t& done, double* chunk_sums) const;
  // The focus's data of static point i for the box centre's matrix `m` (BoxCentre layout), and
  // the same for every static point, 16 at a time (AVX-512F; bit for bit focus_point).
  void focus_point(std::size_t i, const double* m);
  void focus_avx512(const double* m);
  // focus for the box's centre.
  bool focus_at(const BoxCentre& box);
  // The terms of a box bound that the floors take: each full chunk's sum (chunk_order_'s order)
  // and the sum over the points after the full chunks, once the bound has formed them all.
  struct BoxFloors {
    double* chunk_sums;
    double rest = 0.0;
    bool complete = false;
  };
  double box_bound_at(const BoxCentre& box, PruneLimit limit, BoxFloors* floors) const;
  // A tiny rotate set's box bound for a narrow box, before the sum factor: from the rotate points
  // turned by the centre's rotation (`turned`, column layout, `reach` A of freedom each), and
  // each block's floor (the sum over its static points of their distance bounds) into `floors`.
  double narrow_tiny_bound(const BoxCentre& box, const double* turned, const double* reach,
                           BoxFloors* floors) const;
  bool tiny_floors_fit() const;
  // The floors from each full chunk's sum in floor_after_ and `rest`.
  void sum_floors(double rest);
  void rotate_all();
  PointSetView static_view() const;
  PointSetView rotate_view() const;
  float kernel_score();

  const PruningTable& t_;
  RotationMatrix m_;
  double md_[9] = {};                      // the matrix entries as doubles, m_ order
  std::vector<double> bound_;              // lower bound per static point
  std::vector<std::uint32_t> nearest_of_;  // the cell's nearest rotate point
  std::vector<float> others_of_;           // a lower bound of every other point's exact distance
  // Per 8 static points, a bit for each whose bound is the one on the other points: its exact
  // minimum may lie well above the bound, unlike the rest (within 2 mu of it).
  std::vector<std::uint8_t> loose_;
  std::vector<std::uint8_t> very_loose_;  // the same, by more than 1 A
  std::vector<float> minimum_;            // exact minima
  // The exact stage's scratch: per static point without a certificate, nearest_square and how
  // far its minimum may lie above its bound (a class, widest 0); those points, and in class order.
  std::vector<double> near_square_;
  std::vector<std::uint8_t> gap_class_;
  std::vector<std::uint32_t> pending_, order_, coarse_of_;
  // Full chunks of 16 static points, farthest from the centre first: their bounds are the
  // largest when a rotation is wrong, so the sum reaches a limit sooner.
  std::vector<std::uint32_t> chunk_order_;
  std::vector<float> rotated_;  // the whole turned set, when needed
  // The rotate points as x, y, z, 0 quadruples: the vector bounds load a point's coordinates
  // at once, which beats three gathers.
  std::vector<float> quads_;
  // Per static point, |s| rounded up: a rotation within r of another moves it at most r |s|.
  std::vector<double> radius_;
  // For chunk c of chunk_order_, a lower bound of the sum over the points of chunks c, c + 1, ...
  // and the points after the full chunks, from take_floors; all 0 otherwise.
  std::vector<double> floor_after_;
  bool floored_ = false;  // whether take_floors set floor_after_
  // The second matrix of bounds_reach's last paired pass, its error and limit, and its pass's
  // chunks and sum; valid until anything else changes the bounds' state.
  struct Paired {
    bool valid = false;
    RotationMatrix matrix;
    double entry_error = 0.0, at_least = 0.0, above = 0.0;
    std::size_t done = 0;
    double sum = 0.0;
  };
  Paired paired_;
  bool rotated_ready_ = false;
  PruneCounters counters_;
  detail::KernelIsa isa_ = detail::KernelIsa::portable;
  bool wide_ = false;  // the 16-lane bound pass
  // The focus: per static point (column layout) the nearest rotate point's coordinates, x_c, and
  // the bound on every other rotate point at x_c, less mu and the rounding.
  bool focused_ = false;
  std::vector<float> focus_;
  const std::function<void()>* cancellation_ = nullptr;
  // Whether the clusters pruned the last evaluation that tried them, a count of evaluations since
  // and how many to skip (a tiny rotate set's evaluations try them while they prune).
  bool clusters_pruned_ = true;
  std::uint32_t cluster_interval_ = 8;
  // A tiny rotate set's last exact score and the distinct turned points it was formed from.
  bool last_scored_ = false;
  std::vector<double> last_turned_;
  float last_score_ = 0.0f;
  double checked_lower_ = 0.0;  // the single-precision bound of the last tiny evaluation
  std::uint32_t cluster_probe_ = 0;
  bool checking_ = false;
  bool used_kernel_ = false;
  bool check_failed_ = false;
};

}  // namespace se

// The certified global search: branch and bound over boxes of z-x-z Euler angles that returns the
// best rotation found, its exact score and a proven lower bound on the score of every rotation.
// Angles are radians; point sets are in column layout (rotation.hpp); lower scores are better.
//
// Thread safety: a search prints nothing and shares no state; it runs its boxes on its own worker
// threads, each with its own scratch, and only reads the point sets. Searches may run at once in
// several threads. The progress callback is called on the calling thread, the cancellation hook on
// the worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <secompare/error.hpp>
#include <secompare/superposition/rotation.hpp>

namespace se {

// Boxes bounded in parallel per round (after the first round of 256): the most worker threads
// a search can keep busy.
inline constexpr std::int32_t global_boxes_per_round = 4096;

// What the search has done so far; handed to the progress callback between rounds.
struct GlobalProgress {
  float best_score = 0.0f;       // the incumbent: the lowest score evaluated
  double lower_bound = 0.0;      // no rotation scores below it
  std::int64_t boxes = 0;        // boxes bounded (one cut inside its bound is not counted)
  std::int64_t evaluations = 0;  // scores computed
  std::int64_t open_boxes = 0;   // boxes still to be split
  double seconds = 0.0;          // wall-clock time since the search started
};

// The smallest relative tolerance a search accepts: single-precision scores carry about 7
// significant digits, so a relative gap below 1e-6 is within a few units in the last place of the
// score and no bound on single-precision scores can certify it. A larger set may stop short of a
// tolerance above the floor too (GlobalStopReason::bound_resolution).
inline constexpr double global_tolerance_floor = 1e-6;

// Open boxes a search may hold by default (about 80 bytes each, up to twice that while the queue
// grows: some 170 MB): a search that would hold more stops with GlobalStopReason::box_limit, so
// memory stays bounded on inputs whose bounds cannot close on a continuum of near-optimal
// rotations (collinear sets, sets far from the origin).
inline constexpr std::int64_t global_open_box_limit = std::int64_t{1} << 20;

struct GlobalSearchOptions {
  // The search stops once best_score - lower_bound <= max(tolerance * best_score,
  // absolute_tolerance), or once best_score is within the single-precision resolution of 0
  // (static count * 2^-23 * (largest |s| + largest |r|)), where no bound can tell it from 0.
  // tolerance >= global_tolerance_floor, absolute_tolerance >= 0 (else InvalidArgument).
  double tolerance = 1e-3;
  double absolute_tolerance = 0.0;
  // Wall-clock seconds after which the search stops with what it has; 0 or less: no limit (NaN:
  // InvalidArgument). The limit is checked before every box, every 256 static points inside a
  // box's bound, before every score of a box whose angles are all listed and every step of the
  // final pattern search; so the search ends within about one score of it (a box cut inside its
  // bound stays open with its parent's bound).
  double time_limit = 0.0;
  // Worker threads; 0: the OpenMP default (all cores, or OMP_NUM_THREADS). The result, the bound
  // and the counts are the same with any number of threads unless the time limit ends the search.
  int threads = 0;
  // Bound every box. By default a box whose bound would almost surely not close it (its centre's
  // score less 60 % of its parent's gap, centre score less bound, is below the threshold) is cut
  // without a bound, its halves always bounded: a certificate as sound from some 20 % fewer
  // bounds, and the same decisions on every machine. True is the plain search, for comparisons.
  bool bound_every_box = false;
  // Open boxes after which the search stops (GlobalStopReason::box_limit); tests lower it.
  std::int64_t open_box_limit = global_open_box_limit;
  // Called on the calling thread after every round of boxes.
  std::function<void(const GlobalProgress&)> progress;
  // Called on the worker threads before every box bound, every 256 static points inside it and
  // before every score outside the rounds' own order (so it must be thread-safe and cheap): it
  // stops the search by throwing, and the first
  // such exception is rethrown by global_search on the calling thread once every worker has
  // stopped. Empty: never called.
  std::function<void()> cancellation;
};

// Why a search stopped.
enum class GlobalStopReason {
  tolerance,         // the gap met the tolerance (certified)
  zero,              // the best score is within the resolution of 0 (certified)
  time_limit,        // the time limit ended the search
  angle_resolution,  // boxes narrower than 2^-26 rad near an angle of 0 kept bounds too low
  bound_resolution,  // the gap is within the rounding allowance of the bound itself
  box_limit,         // the open boxes reached global_open_box_limit
};

// Throws InvalidArgument, with a message that names the allowed range, for a tolerance that is
// NaN or below global_tolerance_floor, an absolute tolerance that is NaN or negative, or a time
// limit that is NaN. global_search calls it first; a tool may call it before reading any input.
void check_global_search_options(const GlobalSearchOptions& options);

struct GlobalSearchResult {
  // The best rotation: score is nearest_plane_score at exactly these single-precision angles,
  // with phi, psi in [0, 2pi] and theta in [0, pi].
  SearchResult best;
  // A lower bound on nearest_plane_score (the single-precision value the tool computes, rounding
  // included) at every single-precision angle triple with phi, psi in [0, 2pi] and theta in
  // [0, pi], hence of every rotation up to that rounding. Never above best.score.
  // It holds for the score of the single-precision point sets the search is given (for the tool,
  // the centred coordinates rounded to single precision), not for a score formed otherwise: on the
  // unrounded coordinates in double precision a rotation may score below it by the rounding of
  // the coordinates and of the score (about 2^-24 (|s| + |r|) per static point).
  double lower_bound = 0.0;
  double gap = 0.0;           // best.score - lower_bound, >= 0
  double relative_gap = 0.0;  // gap / best.score (0 when both are 0)
  // The gap met the tolerance, or the best score is within the resolution of 0. Otherwise
  // `stop` says why the search ended first: the time limit (timed_out too), boxes narrower than
  // 2^-26 rad near an angle of 0, where the angles are too dense to list, that kept bounds below
  // the tolerance, a gap within the bound's own rounding allowance, or the open-box limit.
  bool certified = false;
  bool timed_out = false;
  GlobalStopReason stop = GlobalStopReason::tolerance;
  std::int64_t boxes = 0;  // boxes bounded (one cut inside its bound is not counted)
  std::int64_t evaluations = 0;
  double seconds = 0.0;      // wall-clock time of the search
  float cpu_seconds = 0.0f;  // processor time of the search (all threads; CpuStopwatch)
};

// The branch and bound. Boxes are cut in two along the angle that moves the points most until
// their bound is within the tolerance of the best score or they hold only a few single-precision
// angles (then every triple is scored, so the box's minimum is exact). Rounds of a fixed number of
// the boxes with the lowest bounds (ties: the earlier box) are bounded in parallel against the
// best score of the previous round, so neither the order nor the result depends on the thread
// count. A pattern search from the best rotation found ends a search that stops by its own rules
// (it lowers the score, never the bound); a search the time limit ends answers with its best
// rotation as it stands, so a longer limit never gives a worse best.
// Throws InvalidArgument for an empty set or a coordinate that is not finite or beyond 1e15 in
// magnitude (the bounds need finite sums).
GlobalSearchResult global_search(PointSetView fixed, PointSetView rotate,
                                 const GlobalSearchOptions& options = {});

// Box bounds, for tests and diagnostics, over a box of angles with lower <= upper on each axis. The result is at most nearest_plane_score at every single-precision
// angle triple in the box. It copies the sets; one bounder must not be used by two threads at
// once (it keeps its scratch). Throws as global_search does.
class GlobalBounder {
 public:
  GlobalBounder(PointSetView fixed, PointSetView rotate);
  ~GlobalBounder();
  GlobalBounder(const GlobalBounder&) = delete;
  GlobalBounder& operator=(const GlobalBounder&) = delete;
  double lower_bound(const AngleBox& box) const;
  // How a bound finds, per static point, the rotate points that can be nearest to it somewhere in
  // the box: as the search does (by the box's width: a grid of the rotate set, lists per run of
  // nearby static points, or a scan of all of them), always the grid, always the runs' lists,
  // always the scan, or the scan formed one point at a time (the reference the others are bound
  // to). Every way gives the same bound bit for bit.
  enum class Candidates { chosen, grid, runs, scan, plain };
  double lower_bound(const AngleBox& box, Candidates way) const;
  // The same bound formed by scanning every rotate point for every static point instead of
  // taking them from a grid of the rotate set: equal to lower_bound bit for bit.
  double lower_bound_scanning_all(const AngleBox& box) const;
  // The same with the box as phi, theta, psi arrays of lower and of upper bounds.
  double lower_bound(const double lower[3], const double upper[3]) const;
  // Diagnostics of where a bound gives away: the bound, its caps' part alone (the sum over the
  // static points of the distance to the nearest cap), the bound formed without its rounding
  // allowances and that again with the first-order bounds' remainders left out (the tangent
  // planes at the box centre alone). The last two bound nothing; they measure the allowances.
  struct Parts {
    double bound = 0.0, caps = 0.0, unrounded = 0.0, tangent = 0.0;
  };
  Parts parts(const AngleBox& box) const;
  double lower_bound_scanning_all(const double lower[3], const double upper[3]) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace se

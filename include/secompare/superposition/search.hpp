// The rotational superposition searches: random sampling of an angle box, the coarse-to-fine grid
// search, the annealing walk and the multi-start annealing search. Angles are z-x-z Euler angles in
// radians; point sets are in column layout (rotation.hpp); lower scores are better.
//
// Thread safety: the searches print nothing and share no state. Each call owns its random sources
// (one per grid cell or walk, reseeded as documented) and its scratch, so searches may run at once
// in several threads of one process, each giving exactly what it gives alone. The point sets are
// only read. The observer and the score are called from the worker threads (see SearchOptions).
#pragma once

#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <vector>

#include <secompare/error.hpp>
#include <secompare/superposition/random.hpp>
#include <secompare/superposition/rotation.hpp>

namespace se {

// The periods of the angles as the searches use them (single precision): phi and psi in
// [0, 2pi], theta in [0, pi]. pi rounded to single precision; doubling it is exact.
inline constexpr float angle_pi = std::numbers::pi_v<float>;
inline constexpr float angle_two_pi = 2.0f * std::numbers::pi_v<float>;
// The values every seeded search result and golden output was computed with.
static_assert(angle_pi == 3.1415927f && angle_two_pi == 6.2831855f);

// The grid search: passes of cells x cells x cells cells of `samples` random rotations each, from
// the whole angle range; after each pass the box becomes the best angles -/+ one cell.
inline constexpr std::int32_t grid_cells_per_angle = 20;
inline constexpr std::int32_t grid_samples_per_cell = 100;
inline constexpr std::int32_t grid_cells_per_pass =
    grid_cells_per_angle * grid_cells_per_angle * grid_cells_per_angle;
// Passes run until the theta cell width is at most 0.01: pi/20 after the first pass, and each
// pass's box is two cells wide, so the width shrinks by 10 whatever the scores: two passes.
inline constexpr std::int32_t grid_pass_count = 2;

// The annealing walk: from the start temperature, `moves` moves per level, the temperature
// multiplied by the factor after each level until it is no longer above the stop temperature.
inline constexpr float anneal_start_temperature = 10.0f;
inline constexpr float anneal_cooling_factor = 0.98f;
inline constexpr float anneal_stop_temperature = 0.01f;
inline constexpr int anneal_moves_per_level = 20;
inline constexpr int anneal_level_count = 342;  // what the three numbers above give
// A move draws u; u < 0.33 moves phi, u < 0.67 theta, else psi, by u * period * step fraction.
inline constexpr float anneal_phi_share = 0.33f;
inline constexpr float anneal_theta_share = 0.67f;
inline constexpr float anneal_step_fraction = 0.05f;
// Evaluations of one walk: the start, then one per move.
inline constexpr std::int64_t anneal_walk_evaluations =
    1 + static_cast<std::int64_t>(anneal_level_count) * anneal_moves_per_level;
// The multi-start search: walks from a start_grid^3 grid of angles (i * 2pi/5, j * pi/5,
// k * 2pi/5 for i, j, k = 1..5, psi fastest).
inline constexpr std::int32_t anneal_start_grid = 5;
inline constexpr std::int32_t anneal_walk_count =
    anneal_start_grid * anneal_start_grid * anneal_start_grid;

// What a search did, for observers (tests, progress, early stops). `task` is the reseed index k of
// the sampler call or walk; `seed` is the reseed value (reseed only); the angles and the score
// belong to an evaluation.
enum class SearchEventKind { reseed, draw, evaluation, level };
struct SearchEvent {
  SearchEventKind kind = SearchEventKind::draw;
  std::int32_t task = 0;
  std::int32_t seed = 0;
  float score = 0.0f;
  float phi = 0.0f;
  float theta = 0.0f;
  float psi = 0.0f;
};

// One bit per event kind, for SearchOptions::observed.
constexpr unsigned event_bit(SearchEventKind kind) { return 1u << static_cast<unsigned>(kind); }
inline constexpr unsigned all_search_events =
    event_bit(SearchEventKind::reseed) | event_bit(SearchEventKind::draw) |
    event_bit(SearchEventKind::evaluation) | event_bit(SearchEventKind::level);

// The score of a rotation: the static set against the turned rotate set.
using ScoreFunction = std::function<float(PointSetView fixed, PointSetView rotated)>;

struct SearchOptions {
  // With a seed S, the reseed with index k uses S + k (32-bit wrap-around) in place of the clock
  // value. The k are numbered in sequential order: one per cell and pass of the grid search (pass 1
  // uses 0..7999, pass 2 8000..15999), one per walk of the annealing search (0..124).
  std::optional<std::int32_t> seed;
  // Worker threads for the cells of a pass and the walks; 0: the OpenMP default (all cores, or
  // OMP_NUM_THREADS). A seeded search gives the same result with any number of threads.
  int threads = 0;
  // Called for every event of an observed kind (below) when set, from the worker threads, so it must be thread-safe unless
  // threads is 1. It may stop a search early by throwing: the exception ends the task it was
  // thrown in, the tasks not yet begun are skipped, and the first such exception is rethrown by
  // the search call on the calling thread once every worker has stopped.
  std::function<void(const SearchEvent&)> observer;
  // Called from the worker threads before every evaluation, when set (so it must be thread-safe
  // and cheap: the test of an atomic flag, say); with the library's score also inside one
  // evaluation (every few milliseconds of scoring or of building the pruning table). It stops a
  // search by throwing, as the observer does, so a search ends within milliseconds of the
  // request, whatever the size of the sets. It does not change any result.
  std::function<void()> cancellation;
  // The events the observer needs (event_bit of each kind). Evaluation events carry every score,
  // so asking for them turns pruning off; progress needs only reseeds.
  unsigned observed = all_search_events;
  // The grid and annealing searches skip evaluations whose score cannot change their result,
  // once a proven lower bound shows it: the results stay exactly those of evaluating everything
  // (the evaluation counts included). false evaluates everything (benchmarks compare the two).
  bool prune = true;
  // The score of every evaluation, called from the worker threads (so it must be thread-safe); an
  // exception it throws ends the search as the observer's does. Empty: InvalidArgument. The
  // reference pairwise loop gives the same numbers, slower; benchmarks and tests swap it in. Any
  // score but nearest_plane_score turns pruning off.
  ScoreFunction score = nearest_plane_score;
};

// The best of `samples` (> 0, else InvalidArgument) rotations drawn uniformly inside the box
// (three draws per sample: phi, theta, psi; angle = (upper - lower) * u + lower). Ties keep the
// earlier sample; a NaN score never takes over from the first. Reseeds once before the first draw
// with index `reseed_index`.
SearchResult sample_box(PointSetView fixed, PointSetView rotate, const AngleBox& box,
                        std::int32_t samples, const SearchOptions& options = {},
                        std::int32_t reseed_index = 0);

// The cells of a grid pass: cells_phi x cells_theta x cells_psi (psi fastest), each sampled
// samples_per_cell times. Every number must be positive (else InvalidArgument).
struct GridShape {
  std::int32_t cells_phi = grid_cells_per_angle;
  std::int32_t cells_theta = grid_cells_per_angle;
  std::int32_t cells_psi = grid_cells_per_angle;
  std::int32_t samples_per_cell = grid_samples_per_cell;
};

// One pass of a grid search: the best cell (ties: first in cell order), the box of the next pass
// (best angle -/+ the pass's step, not clamped) and the number of evaluations.
struct GridPassResult {
  SearchResult best;
  AngleBox next_box;
  std::int64_t evaluations = 0;
};

// Cuts `box` into the cells of `shape` and samples every cell. The cell in table position c
// (from 0) reseeds with index first_reseed + c.
GridPassResult grid_pass(PointSetView fixed, PointSetView rotate, const AngleBox& box,
                         const GridShape& shape, const SearchOptions& options = {},
                         std::int32_t first_reseed = 0);

// What a whole search gives.
struct SearchRecord {
  SearchResult best;                 // the best rotation
  std::vector<SearchResult> passes;  // grid search: each pass's best, in order; anneal: none
  float cpu_seconds = 0.0f;          // processor time of the search (all threads; CpuStopwatch)
  std::int64_t evaluations = 0;      // rotations scored
};

// From phi, psi in [0, 2pi] and theta in [0, pi], grid_pass_count passes of the default
// GridShape; the best is the best cell of the last pass.
SearchRecord grid_search(PointSetView fixed, PointSetView rotate,
                         const SearchOptions& options = {});

// One annealing walk from (phi, theta, psi): anneal_level_count temperature levels from the start
// temperature down by the cooling factor, anneal_moves_per_level moves each. Every move adds a
// positive step to one angle (wrapped once into its period) and the walker goes on from there; the
// record takes the trial when it is strictly better or passes the exp test. Reseeds once, after
// the start evaluation, with index `reseed_index`.
SearchResult anneal_walk(PointSetView fixed, PointSetView rotate, float phi, float theta, float psi,
                         const SearchOptions& options = {}, std::int32_t reseed_index = 0);

// anneal_walk_count walks from the start grid, walk w with reseed index w; the best walk in grid
// order (ties: earliest) is the best.
SearchRecord multi_start_anneal(PointSetView fixed, PointSetView rotate,
                                const SearchOptions& options = {});

}  // namespace se

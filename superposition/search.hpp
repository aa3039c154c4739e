// The rotational superposition searches: random sampling of an angle box, the coarse-to-fine grid
// search, the annealing walk and the multi-start annealing search. Angles are z-x-z Euler angles in
// radians; point sets are in column layout (rotation.hpp); lower scores are better.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#include "random.hpp"
#include "rotation.hpp"

namespace se {

// Bounds of a box of Euler angles, radians. No order between a lower and an upper bound is
// required; equal bounds fix that angle.
struct AngleBox {
  float phi_lower = 0.0f;
  float phi_upper = 0.0f;
  float theta_lower = 0.0f;
  float theta_upper = 0.0f;
  float psi_lower = 0.0f;
  float psi_upper = 0.0f;
};

// What a search did, for observers (tests and diagnostics). `task` is the reseed index k of the
// sampler call or walk; `seed` is the reseed value (reseed only); the angles and the score belong
// to an evaluation.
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

struct SearchOptions {
  // With a seed S, the reseed with index k uses S + k (32-bit wrap-around) in place of the clock
  // value. The k are numbered in sequential order: one per cell and pass of the grid search (pass 1
  // uses 0..7999, pass 2 8000..15999), one per walk of the annealing search (0..124).
  std::optional<std::int32_t> seed;
  // Worker threads for the cells of a pass and the walks; 0: the OpenMP default (all cores, or
  // OMP_NUM_THREADS). A seeded search gives the same result with any number of threads.
  int threads = 0;
  // Where the report blocks go; nullptr writes none.
  std::FILE* report = stdout;
  // Called for every event when set; from the worker threads, so it must be thread-safe unless
  // threads is 1.
  std::function<void(const SearchEvent&)> observer;
  // The score of every evaluation. The reference pairwise loop gives the same numbers, slower;
  // benchmarks swap it in to measure the fast path against it.
  float (*score)(const float*, std::int32_t, const float*, std::int32_t) = nearest_plane_score;
};

// The best of `samples` rotations drawn uniformly inside the box (three draws per sample: phi,
// theta, psi; angle = (upper - lower) * u + lower). Ties keep the earlier sample; a NaN score never
// takes over from the first. Reseeds once before the first draw with index `reseed_index`; the
// process-wide source is left as a sequential run would leave it.
void sample_box(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                std::int32_t rotate_count, const AngleBox& box, std::int32_t samples,
                SearchResult& result, const SearchOptions& options = {},
                std::int32_t reseed_index = 0);
void sample_box(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                std::int32_t rotate_count, float phi_lower, float phi_upper, float theta_lower,
                float theta_upper, float psi_lower, float psi_upper, std::int32_t samples,
                SearchResult& result, const SearchOptions& options = {},
                std::int32_t reseed_index = 0);

// One pass of the grid search: cuts the box into cells_phi x cells_theta x cells_psi cells (psi
// fastest), samples every cell, writes the best cell (ties: first in cell order) to `result` with
// its five-record report block, and replaces the box by best angle -/+ the pass's step (not
// clamped). The cell in table position c (from 0) reseeds with index first_reseed + c.
void grid_pass(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
               std::int32_t rotate_count, AngleBox& box, std::int32_t cells_phi,
               std::int32_t cells_theta, std::int32_t cells_psi, std::int32_t samples_per_cell,
               SearchResult& result, const SearchOptions& options = {},
               std::int32_t first_reseed = 0);
void grid_pass(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
               std::int32_t rotate_count, float& phi_lower, float& phi_upper, float& theta_lower,
               float& theta_upper, float& psi_lower, float& psi_upper, std::int32_t cells_phi,
               std::int32_t cells_theta, std::int32_t cells_psi, std::int32_t samples_per_cell,
               SearchResult& result, const SearchOptions& options = {},
               std::int32_t first_reseed = 0);

// From phi, psi in [0, 2pi] and theta in [0, pi], 20 x 20 x 20 cells of 100 samples, passes until
// the theta cell width is at most 0.01 (two passes); then the timing block. `result` is the best
// cell of the last pass. Returns 1.
int grid_search(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                std::int32_t rotate_count, SearchResult& result, const SearchOptions& options = {});

// One annealing walk from (phi, theta, psi): 342 temperature levels from 10 down by 0.98 with 20
// moves each. Every move adds a positive step to one angle (wrapped once into its period) and the
// walker goes on from there; the record takes the trial when it is strictly better or passes the
// exp test. Reseeds once, after the start evaluation, with index `reseed_index`.
void anneal_walk(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                 std::int32_t rotate_count, float phi, float theta, float psi, SearchResult& result,
                 const SearchOptions& options = {}, std::int32_t reseed_index = 0);

// 125 walks from the 5 x 5 x 5 start grid (i * 2pi/5, j * pi/5, k * 2pi/5 for i, j, k = 1..5, psi
// fastest); the best walk in grid order (ties: earliest) goes to `result`. Writes only the timing
// block. Returns 1.
int multi_start_anneal(const float* static_coords, std::int32_t static_count,
                       const float* rotate_coords, std::int32_t rotate_count, SearchResult& result,
                       const SearchOptions& options = {});

}  // namespace se

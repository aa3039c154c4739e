// Energy distribution distance: plane energies scaled by 1/200000, counted into 1000 bins,
// normalised, and compared by the sum of both Kullback-Leibler divergences from the mean
// histogram (natural logarithm; 0 for equal histograms, at most 2 ln 2).
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "report.hpp"

namespace se {

inline constexpr int energy_bin_count = 1000;
inline constexpr float energy_scale_divisor = 200000.0f;
inline constexpr float energy_bin_width = 0.001f;  // 0.0010000000474974513 as stored

// The bin (1 to 1000) of a scaled energy, or 0 when it is not a number and is not counted.
// Index = trunc(scaled / bin width) at double precision; index 0 and below go to bin 1,
// indices above 1000 to bin 1000.
int energy_bin(float scaled_energy);

// Divides every energy by 200000 in place, each quotient rounded to single precision.
// A count of 0 or less scales nothing.
void scale_energies(float* energies, std::int32_t count);

// Counts scaled energies into `bins` (1000 entries; bin k at index k-1), then divides every bin
// by `count` at double precision. With a count of 0 every bin becomes NaN (0/0).
void fill_energy_histogram(const float* scaled_energies, std::int32_t count, std::span<float> bins);

// The term of bin value a beside the other histogram's b: a ln(2a/(a+b)), at double precision in
// that order. Every divergence of the project is made of these terms.
inline double divergence_term(double a, double b) { return a * std::log((2.0 * a) / (a + b)); }

// Adds, bin by bin in order, p ln(2p/(p+q)) for p non-zero and a number, then q ln(2q/(q+p)) for
// q likewise, to `distance`; the running value is rounded to single precision after every term.
float add_histogram_divergence(std::span<const float> static_bins, std::span<const float> rotate_bins,
                               float distance);

// The whole comparison: scales both energy arrays in place, builds both histograms, adds the
// divergence to `distance` (not reset) and writes its four-record report block to `out`.
// Throws std::bad_alloc when the histograms cannot be obtained (arrays still unscaled).
void energy_distribution_distance(float* static_energies, std::int32_t static_count,
                                  float* rotate_energies, std::int32_t rotate_count, float& distance,
                                  std::FILE* out = stdout);

}  // namespace se

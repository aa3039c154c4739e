// Energy distribution distance between two lists of plane energies.
#include "energy.hpp"

#include <cmath>

namespace se {

int energy_bin(float scaled_energy) {
  const double index = static_cast<double>(scaled_energy) / static_cast<double>(energy_bin_width);
  if (std::isnan(index)) return 0;
  // Compare before converting: truncating an out-of-range double to int is undefined.
  if (index < 2.0) return 1;  // indices 1, 0 and every negative index
  if (index >= static_cast<double>(energy_bin_count + 1)) return energy_bin_count;
  return static_cast<int>(index);
}

void scale_energies(float* energies, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i)
    energies[i] = static_cast<float>(static_cast<double>(energies[i]) /
                                     static_cast<double>(energy_scale_divisor));
}

void fill_energy_histogram(const float* scaled_energies, std::int32_t count, std::span<float> bins) {
  for (float& bin : bins) bin = 0.0f;
  for (std::int32_t i = 0; i < count; ++i) {
    const int bin = energy_bin(scaled_energies[i]);
    if (bin != 0) bins[static_cast<std::size_t>(bin - 1)] += 1.0f;
  }
  const double n = static_cast<double>(count);
  for (float& bin : bins) bin = static_cast<float>(static_cast<double>(bin) / n);
}

float add_histogram_divergence(std::span<const float> static_bins, std::span<const float> rotate_bins,
                               float distance) {
  for (std::size_t b = 0; b < static_bins.size(); ++b) {
    const double p = static_bins[b];
    const double q = rotate_bins[b];
    if (p != 0.0 && !std::isnan(p))
      distance = static_cast<float>(static_cast<double>(distance) + divergence_term(p, q));
    if (q != 0.0 && !std::isnan(q))
      distance = static_cast<float>(static_cast<double>(distance) + divergence_term(q, p));
  }
  return distance;
}

void energy_distribution_distance(float* static_energies, std::int32_t static_count,
                                  float* rotate_energies, std::int32_t rotate_count, float& distance,
                                  std::FILE* out) {
  read_stopwatch();  // starts the timing
  // Both histograms are obtained before anything is scaled, so a failed allocation leaves the
  // caller's arrays as they were.
  std::vector<float> static_bins(energy_bin_count, 0.0f);
  std::vector<float> rotate_bins(energy_bin_count, 0.0f);
  scale_energies(static_energies, static_count);
  scale_energies(rotate_energies, rotate_count);
  fill_energy_histogram(static_energies, static_count, static_bins);
  fill_energy_histogram(rotate_energies, rotate_count, rotate_bins);
  distance = add_histogram_divergence(static_bins, rotate_bins, distance);
  const float seconds = read_stopwatch();

  write_report_record({report_separator}, out);
  write_report_record({report_timing_label, seconds}, out);
  write_report_record({}, out);
  write_report_record({"the energy distance between two proteins is", distance}, out);
}

}  // namespace se

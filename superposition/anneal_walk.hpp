// The annealing walk's own arithmetic, shared by the search and the benchmarks that replay its
// walks, so that both take the same steps and limits bit for bit. Internal; not installed.
#pragma once

#include <cmath>

#include <secompare/superposition/search.hpp>

namespace se::detail {

// One change of an angle: a positive step of u * period * anneal_step_fraction, then one wrap
// into [0, period].
inline float walk_step(float angle, double u, float period) {
  const double step = u * static_cast<double>(period) * static_cast<double>(anneal_step_fraction);
  float a = static_cast<float>(step + static_cast<double>(angle));
  if (a < 0.0f)
    a = static_cast<float>(static_cast<double>(period) - (0.0 - static_cast<double>(a)));
  else if (a > period)
    a = static_cast<float>((static_cast<double>(a) - static_cast<double>(period)) + 0.0);
  return a;
}

// A trial is rejected when it is not below the record and exp((record - trial) / T) <= v for its
// acceptance draw v (as a float), that is when trial >= record + T (-ln v): the score a pruned
// evaluation must reach, with a margin for the rounding of exp, log and the division.
inline double rejection_limit(double record_score, double temperature, double v) {
  return record_score + temperature * -std::log(v) + temperature * 1e-6 +
         1e-9 * (std::fabs(record_score) + 25.0 * temperature);
}

}  // namespace se::detail

// Seeded random point sets shared by the score and pruning tests.
#pragma once

#include <cstdint>

#include <secompare/superposition.hpp>

namespace se::test {

// `n` points uniform in a cube of half-width `spread` around `offset`, from a fixed seed.
inline PointSet random_points(std::int32_t n, std::int32_t seed, double spread = 30.0,
                              double offset = 0.0) {
  UniformSource src;
  reseed(src, seed);
  PointSet set;
  for (std::int32_t i = 0; i < 3 * n; ++i)
    set.coords.push_back(static_cast<float>(offset + spread * (2.0 * draw_uniform(src) - 1.0)));
  return set;
}

}  // namespace se::test

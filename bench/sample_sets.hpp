// Point sets shaped like SP-plane centres of real proteins, for the benchmarks: a chain of 3.8 A
// steps that stays inside a globule of the protein's size, its centroid some 20 A off the origin
// (as PDB coordinates lie). Deterministic for a given seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <secompare/superposition.hpp>

namespace se::bench {

// Interleaved x, y, z triples of `count` chain points.
inline std::vector<float> sample_like_centres(std::int32_t count, std::int32_t seed) {
  UniformSource source;
  reseed(source, seed);
  const auto uniform = [&] { return 2.0 * draw_uniform(source) - 1.0; };
  // Globule radius for the plane density of the sample proteins (196 planes: about 19 A).
  const double radius = 3.25 * std::cbrt(static_cast<double>(count));
  double centre[3] = {20.0 * uniform(), 20.0 * uniform(), 20.0 * uniform()};
  double at[3] = {0.0, 0.0, 0.0};
  std::vector<float> xyz;
  xyz.reserve(3 * static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    for (int attempt = 0;; ++attempt) {
      double d[3], length = 0.0;
      do {
        length = 0.0;
        for (double& c : d) {
          c = uniform();
          length += c * c;
        }
      } while (length > 1.0 || length < 1e-4);
      double next[3], from_centre = 0.0;
      for (int k = 0; k < 3; ++k) {
        next[k] = at[k] + 3.8 * d[k] / std::sqrt(length);
        from_centre += next[k] * next[k];
      }
      if (std::sqrt(from_centre) <= radius || attempt > 50) {
        for (int k = 0; k < 3; ++k) at[k] = next[k];
        break;
      }
    }
    for (int k = 0; k < 3; ++k) xyz.push_back(static_cast<float>(centre[k] + at[k]));
  }
  return xyz;
}

inline PointSet sample_like_set(std::int32_t count, std::int32_t seed) {
  const std::vector<float> xyz = sample_like_centres(count, seed);
  return point_set_from_centres(xyz);
}

// A set of `count` points with only count / copies distinct centres, each repeated `copies`
// times: many exactly equal distances.
inline PointSet coincident_set(std::int32_t count, std::int32_t copies, std::int32_t seed) {
  const std::int32_t distinct = (count + copies - 1) / copies;
  const std::vector<float> base = sample_like_centres(distinct, seed);
  std::vector<float> xyz;
  for (std::int32_t i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) xyz.push_back(base[3 * static_cast<std::size_t>(i % distinct) + k]);
  return point_set_from_centres(xyz);
}

}  // namespace se::bench

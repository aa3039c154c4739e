// A turned copy of a point set as an SE file would hold it: M^T p with the z-x-z matrix of the
// angles in double precision, each coordinate written to 3 decimals.
#pragma once

#include <cmath>
#include <cstddef>

#include <secompare/superposition/rotation.hpp>

namespace se::bench {

inline PointSet turned_copy(const PointSet& set, double phi, double theta, double psi) {
  const double c1 = std::cos(phi), s1 = std::sin(phi), c2 = std::cos(theta), s2 = std::sin(theta);
  const double c3 = std::cos(psi), s3 = std::sin(psi);
  const double m[3][3] = {{c3 * c1 - c2 * s1 * s3, c3 * s1 + c2 * c1 * s3, s3 * s2},
                          {-s3 * c1 - c2 * s1 * c3, -s3 * s1 + c2 * c1 * c3, c3 * s2},
                          {s2 * s1, -s2 * c1, c2}};
  const std::size_t n = set.size();
  PointSet out = set;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      double v = 0.0;
      for (std::size_t r = 0; r < 3; ++r) v += static_cast<double>(set.coords[r * n + i]) * m[r][k];
      out.coords[k * n + i] = static_cast<float>(std::round(v * 1000.0) / 1000.0);
    }
  return out;
}

}  // namespace se::bench

// Euler rotation matrices, turning of point sets and the nearest-plane score: the geometric core
// of the superposition searches. All operations are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace se {

// N points in column layout: the N x values, then the N y values, then the N z values, so point i
// (from 0) is (coords[i], coords[N + i], coords[2N + i]). The interleaved triples of plane_centres
// hold the same numbers grouped per point.
struct PointSet {
  std::int32_t count = 0;
  std::vector<float> coords;  // 3 * count values
};

// M(row, column), rows and columns 1 to 3, stored column by column:
// M(1,1), M(2,1), M(3,1), M(1,2), ... M(3,3). A point p turns into M^T p.
struct RotationMatrix {
  std::array<float, 9> m{};
};

// Entry of `matrix` at zero-based `row` and `column`.
inline float matrix_entry(const RotationMatrix& matrix, int row, int column) {
  return matrix.m[static_cast<std::size_t>(column * 3 + row)];
}

// Best rotation found by a search: its score and z-x-z Euler angles in radians.
struct SearchResult {
  float score = 0.0f;
  float phi = 0.0f;
  float theta = 0.0f;
  float psi = 0.0f;
};

// Interleaved x, y, z triples of `count` points into a column-layout set.
PointSet point_set_from_centres(const float* xyz, std::int32_t count);
// Moves the centroid (summed and divided at double precision) to the origin; each coordinate is
// rounded to single precision once.
void centre_point_set(PointSet& set);

// The z-x-z Euler matrix of `phi`, `theta`, `psi` (radians). Sines and cosines are taken at double
// precision; c1, c2, s2 and the product s1*s3 are rounded to single precision before use, the
// rest stays double, and each entry is rounded to single precision when stored.
void euler_matrix(float phi, float theta, float psi, RotationMatrix& matrix);

// Writes M^T p for each of the `count` points of `in` (column layout) to `out` (same layout, not
// overlapping `in`): coordinate k = x*M(1,k) + y*M(2,k) + z*M(3,k), summed in that order at double
// precision and rounded once.
void rotate_point_set(const float* in, std::int32_t count, const RotationMatrix& matrix,
                      float* out);
// The same for whole sets; `out` is resized to the size of `in`.
void rotate_point_set(const PointSet& in, const RotationMatrix& matrix, PointSet& out);

// Sum over the static points, in order, of the (plain, not squared) distance to the nearest rotated
// point, each minimum and the running sum rounded to single precision. Not symmetric. A NaN
// distance never replaces a minimum, though the first rotated point opens every minimum. An empty
// static set scores 0; an empty rotated set scores +infinity otherwise. The result is bit for bit
// that of the plain pairwise loop, but is computed with one square root per static point.
float nearest_plane_score(const float* static_coords, std::int32_t static_count,
                          const float* rotated_coords, std::int32_t rotated_count);
// The same score by the pairwise loop as defined (one square root per pair); for comparisons.
float reference_nearest_plane_score(const float* static_coords, std::int32_t static_count,
                                    const float* rotated_coords, std::int32_t rotated_count);

}  // namespace se

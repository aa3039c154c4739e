// Euler matrices, turning of point sets and the nearest-plane score.
#include "rotation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SE_HAVE_AVX2_KERNEL 1
#endif

namespace se {

PointSet point_set_from_centres(const float* xyz, std::int32_t count) {
  PointSet set;
  set.count = count > 0 ? count : 0;
  const std::size_t n = static_cast<std::size_t>(set.count);
  set.coords.resize(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) set.coords[k * n + i] = xyz[3 * i + k];
  return set;
}

void centre_point_set(PointSet& set) {
  const std::size_t n = static_cast<std::size_t>(set.count);
  if (n == 0) return;
  for (std::size_t k = 0; k < 3; ++k) {
    float* column = set.coords.data() + k * n;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(column[i]);
    const double centre = sum / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i)
      column[i] = static_cast<float>(static_cast<double>(column[i]) - centre);
  }
}

void euler_matrix(float phi, float theta, float psi, RotationMatrix& matrix) {
  // The rounded intermediates are part of the results: other tools reproduce these entries bit
  // for bit, so the rounding points and the product order must stay as they are.
  const double c1 = static_cast<float>(std::cos(static_cast<double>(phi)));
  const double s1 = std::sin(static_cast<double>(phi));
  const double c2 = static_cast<float>(std::cos(static_cast<double>(theta)));
  const double s2 = static_cast<float>(std::sin(static_cast<double>(theta)));
  const double c3 = std::cos(static_cast<double>(psi));
  const double s3 = std::sin(static_cast<double>(psi));
  const double s1s3 = static_cast<float>(s1 * s3);

  auto& m = matrix.m;
  m[0] = static_cast<float>(c3 * c1 - c2 * s1s3);      // M(1,1)
  m[1] = static_cast<float>(-s3 * c1 - c2 * s1 * c3);  // M(2,1)
  m[2] = static_cast<float>(s2 * s1);                  // M(3,1)
  m[3] = static_cast<float>(c3 * s1 + c2 * c1 * s3);   // M(1,2)
  m[4] = static_cast<float>(-s1s3 + c2 * c1 * c3);     // M(2,2)
  m[5] = static_cast<float>(-s2 * c1);                 // M(3,2)
  m[6] = static_cast<float>(s3 * s2);                  // M(1,3)
  m[7] = static_cast<float>(c3 * s2);                  // M(2,3)
  m[8] = static_cast<float>(c2);                       // M(3,3)
}

void rotate_point_set(const float* in, std::int32_t count, const RotationMatrix& matrix, float* out) {
  if (count <= 0) return;
  const std::size_t n = static_cast<std::size_t>(count);
  const float* x = in;
  const float* y = in + n;
  const float* z = in + 2 * n;
  for (std::size_t k = 0; k < 3; ++k) {
    const double mx = matrix.m[3 * k];
    const double my = matrix.m[3 * k + 1];
    const double mz = matrix.m[3 * k + 2];
    float* column = out + k * n;
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
      column[i] = static_cast<float>(static_cast<double>(x[i]) * mx + static_cast<double>(y[i]) * my +
                                     static_cast<double>(z[i]) * mz);
  }
}

void rotate_point_set(const PointSet& in, const RotationMatrix& matrix, PointSet& out) {
  out.count = in.count;
  out.coords.resize(in.coords.size());
  rotate_point_set(in.coords.data(), in.count, matrix, out.coords.data());
}

namespace {

// The pairwise loop as the score is defined: one square root per pair, the minimum opened by the
// first rotated point and replaced only by a strictly smaller distance (never by a NaN).
float plain_score(const float* s, std::size_t ns, const float* r, std::size_t nr) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < ns; ++i) {
    const double sx = s[i], sy = s[ns + i], sz = s[2 * ns + i];
    float minimum = 0.0f;
    for (std::size_t j = 0; j < nr; ++j) {
      const double dx = sx - static_cast<double>(r[j]);
      const double dy = sy - static_cast<double>(r[nr + j]);
      const double dz = sz - static_cast<double>(r[2 * nr + j]);
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (j == 0 || d < static_cast<double>(minimum)) minimum = static_cast<float>(d);
    }
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(minimum));
  }
  return sum;
}

// The squared distance exactly as the plain loop forms it.
inline double squared_distance(double sx, double sy, double sz, const float* r, std::size_t nr,
                               std::size_t j) {
  const double dx = sx - static_cast<double>(r[j]);
  const double dy = sy - static_cast<double>(r[nr + j]);
  const double dz = sz - static_cast<double>(r[2 * nr + j]);
  return dx * dx + dy * dy + dz * dz;
}

// Largest magnitude of `count` values, or +infinity when one is not finite.
float largest_magnitude(const float* values, std::size_t count) {
  float largest = 0.0f;
  bool finite = true;
  for (std::size_t i = 0; i < count; ++i) {
    finite &= std::isfinite(values[i]);
    largest = std::fabs(values[i]) > largest ? std::fabs(values[i]) : largest;
  }
  return finite ? largest : std::numeric_limits<float>::infinity();
}

// Why one square root per static point equals the plain loop: with g(q) = float(sqrt(q)) monotone,
// the plain test sqrt(q) < m on a float m changes m exactly when g(q) < m, so both end at g(min q).
// Only finite coordinates come here: then no squared distance is NaN (float differences squared
// stay far inside the double range) and the vector lanes' minima may be combined in any order.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
float double_score(const float* s, std::size_t ns, const float* r, std::size_t nr) {
  const float* rx = r;
  const float* ry = r + nr;
  const float* rz = r + 2 * nr;
  float sum = 0.0f;
  for (std::size_t i = 0; i < ns; ++i) {
    const double sx = s[i], sy = s[ns + i], sz = s[2 * ns + i];
    double best = std::numeric_limits<double>::infinity();
#pragma omp simd reduction(min : best)
    for (std::size_t j = 0; j < nr; ++j) {
      const double dx = sx - static_cast<double>(rx[j]);
      const double dy = sy - static_cast<double>(ry[j]);
      const double dz = sz - static_cast<double>(rz[j]);
      const double q = dx * dx + dy * dy + dz * dz;
      best = q < best ? q : best;
    }
    const float nearest = static_cast<float>(std::sqrt(best));
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(nearest));
  }
  return sum;
}

#ifdef SE_HAVE_AVX2_KERNEL
// Coordinates up to this magnitude keep every single-precision square and sum finite.
constexpr float filter_coordinate_limit = 0x1p60f;

// The same minimum found through a single-precision filter, eight pairs per instruction. The float
// squared distance f of a pair is within 6u*q + 2^-147 of the real one (u = 2^-24; all terms are
// non-negative and float differences are exact or relatively rounded), the double q within
// 6*2^-53*q. So the pair with the smallest double q has f <= fmin*(1 + 2^-19) + 2^-140, and the
// exact q of every pair under that bound, usually one, decides the minimum.
__attribute__((target("avx2"))) float filtered_score(const float* s, std::size_t ns, const float* r,
                                                    std::size_t nr) {
  constexpr std::size_t chunk = 512;
  alignas(32) float f[chunk];
  const float* rx = r;
  const float* ry = r + nr;
  const float* rz = r + 2 * nr;
  float sum = 0.0f;
  for (std::size_t i = 0; i < ns; ++i) {
    const float sxf = s[i], syf = s[ns + i], szf = s[2 * ns + i];
    const double sx = sxf, sy = syf, sz = szf;
    const __m256 vx = _mm256_set1_ps(sxf), vy = _mm256_set1_ps(syf), vz = _mm256_set1_ps(szf);
    float fmin = std::numeric_limits<float>::infinity();
    double best = std::numeric_limits<double>::infinity();
    // Chunks scanned against the bound of the minimum so far keep at least the final candidates.
    for (std::size_t first = 0; first < nr; first += chunk) {
      const std::size_t n = nr - first < chunk ? nr - first : chunk;
      const std::size_t vectors = n / 8 * 8;
      __m256 vmin = _mm256_set1_ps(std::numeric_limits<float>::infinity());
      for (std::size_t j = 0; j < vectors; j += 8) {
        const __m256 dx = _mm256_sub_ps(vx, _mm256_loadu_ps(rx + first + j));
        const __m256 dy = _mm256_sub_ps(vy, _mm256_loadu_ps(ry + first + j));
        const __m256 dz = _mm256_sub_ps(vz, _mm256_loadu_ps(rz + first + j));
        const __m256 q = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                                       _mm256_mul_ps(dz, dz));
        _mm256_store_ps(f + j, q);
        vmin = _mm256_min_ps(vmin, q);
      }
      __m128 m4 = _mm_min_ps(_mm256_castps256_ps128(vmin), _mm256_extractf128_ps(vmin, 1));
      m4 = _mm_min_ps(m4, _mm_movehl_ps(m4, m4));
      m4 = _mm_min_ss(m4, _mm_shuffle_ps(m4, m4, 1));
      float cmin = _mm_cvtss_f32(m4);
      for (std::size_t j = vectors; j < n; ++j) {
        const float dx = sxf - rx[first + j], dy = syf - ry[first + j], dz = szf - rz[first + j];
        f[j] = dx * dx + dy * dy + dz * dz;
        cmin = f[j] < cmin ? f[j] : cmin;
      }
      fmin = cmin < fmin ? cmin : fmin;
      const float bound = fmin * (1.0f + 0x1p-19f) + 0x1p-140f;
      if (cmin > bound) continue;
      const __m256 vbound = _mm256_set1_ps(bound);
      for (std::size_t j = 0; j < vectors; j += 8) {
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(f + j), vbound, _CMP_LE_OQ)));
        for (; mask != 0; mask &= mask - 1) {
          const std::size_t k = first + j + static_cast<std::size_t>(__builtin_ctz(mask));
          const double q = squared_distance(sx, sy, sz, r, nr, k);
          best = q < best ? q : best;
        }
      }
      for (std::size_t j = vectors; j < n; ++j)
        if (f[j] <= bound) {
          const double q = squared_distance(sx, sy, sz, r, nr, first + j);
          best = q < best ? q : best;
        }
    }
    const float nearest = static_cast<float>(std::sqrt(best));
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(nearest));
  }
  return sum;
}

bool have_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

}  // namespace

float nearest_plane_score(const float* static_coords, std::int32_t static_count,
                          const float* rotated_coords, std::int32_t rotated_count) {
  if (static_count <= 0) return 0.0f;
  if (rotated_count <= 0) return std::numeric_limits<float>::infinity();
  const std::size_t ns = static_cast<std::size_t>(static_count);
  const std::size_t nr = static_cast<std::size_t>(rotated_count);
  const float largest = std::max(largest_magnitude(static_coords, 3 * ns),
                                 largest_magnitude(rotated_coords, 3 * nr));
  if (!(largest < std::numeric_limits<float>::infinity()))
    return plain_score(static_coords, ns, rotated_coords, nr);
#ifdef SE_HAVE_AVX2_KERNEL
  if (largest <= filter_coordinate_limit && have_avx2())
    return filtered_score(static_coords, ns, rotated_coords, nr);
#endif
  return double_score(static_coords, ns, rotated_coords, nr);
}

}  // namespace se

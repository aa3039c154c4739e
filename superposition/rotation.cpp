// Euler matrices, turning of point sets and the nearest-plane score.
#include <secompare/superposition/rotation.hpp>

#include "kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SE_HAVE_AVX2_KERNEL 1
#endif

namespace se {

PointSet point_set_from_centres(std::span<const float> xyz) {
  if (xyz.size() % 3 != 0)
    throw InvalidArgument("point_set_from_centres: " + std::to_string(xyz.size()) +
                          " values are not x, y, z triples");
  PointSet set;
  const std::size_t n = xyz.size() / 3;
  set.coords.resize(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) set.coords[k * n + i] = xyz[3 * i + k];
  return set;
}

void centre_point_set(PointSet& set) {
  const std::size_t n = set.size();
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

RotationMatrix euler_matrix(float phi, float theta, float psi) {
  RotationMatrix matrix;
  // The rounded intermediates are part of the results: the entries are defined bit for bit by
  // these rounding points and this product order, so both must stay as they are.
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
  return matrix;
}

// euler_matrix from its terms: the same rounding points and product order.
void detail::EulerTerms::set_phi(float phi) {
  c1 = static_cast<float>(std::cos(static_cast<double>(phi)));
  s1 = std::sin(static_cast<double>(phi));
}

void detail::EulerTerms::set_theta(float theta) {
  c2 = static_cast<float>(std::cos(static_cast<double>(theta)));
  s2 = static_cast<float>(std::sin(static_cast<double>(theta)));
}

void detail::EulerTerms::set_psi(float psi) {
  c3 = std::cos(static_cast<double>(psi));
  s3 = std::sin(static_cast<double>(psi));
}

RotationMatrix detail::euler_matrix(const EulerTerms& t) {
  RotationMatrix matrix;
  const double c1 = t.c1, s1 = t.s1, c2 = t.c2, s2 = t.s2, c3 = t.c3, s3 = t.s3;
  const double s1s3 = static_cast<float>(s1 * s3);
  auto& m = matrix.m;
  m[0] = static_cast<float>(c3 * c1 - c2 * s1s3);
  m[1] = static_cast<float>(-s3 * c1 - c2 * s1 * c3);
  m[2] = static_cast<float>(s2 * s1);
  m[3] = static_cast<float>(c3 * s1 + c2 * c1 * s3);
  m[4] = static_cast<float>(-s1s3 + c2 * c1 * c3);
  m[5] = static_cast<float>(-s2 * c1);
  m[6] = static_cast<float>(s3 * s2);
  m[7] = static_cast<float>(c3 * s2);
  m[8] = static_cast<float>(c2);
  return matrix;
}

namespace {

// sin and cos of x[k], |x[k]| <= 2^20, each within 1e-11 (|x[k]| beyond, or NaN: NaN). x is
// reduced by the nearest multiple k of pi/2 (pi/2 in two parts; k times the first, of 33 bits,
// is exact), so |r| <= 0.7854; the Taylor series stop after r^11 and r^12, which leaves at most
// 0.7854^13 / 13! < 7.1e-12 and 0.7854^14 / 14! < 4e-13, and the reduction and the double
// arithmetic add below 1e-14. Without branches, so that the loop vectorises.
__attribute__((always_inline)) inline void sincos_loop(const double* x, std::size_t count,
                                                       double* sine, double* cosine) {
  constexpr double two_over_pi = 0.63661977236758134308;
  constexpr double pio2_high = 1.57079632673412561417e+00;  // the first 33 bits of pi/2
  constexpr double pio2_low = 6.07710050650619224932e-11;   // pi/2 - pio2_high
  constexpr double shifter = 0x1.8p52;                      // rounds |v| < 2^51 to an integer
  const std::uint64_t nan = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < count; ++i) {
    const double v = x[i];
    const std::uint64_t in_range =
        std::uint64_t{0} - static_cast<std::uint64_t>(std::fabs(v) <= 0x1p20);
    const double shifted = v * two_over_pi + shifter;
    const double k = shifted - shifter;
    // k modulo 4 in the low bits of the shifted value (2^52 + 2^51 + k, k of either sign).
    const std::uint64_t quadrant = std::bit_cast<std::uint64_t>(shifted);
    const double r = (v - k * pio2_high) - k * pio2_low;
    const double r2 = r * r;
    const double s =
        r + r * r2 *
                (-1.0 / 6.0 +
                 r2 * (1.0 / 120.0 +
                       r2 * (-1.0 / 5040.0 + r2 * (1.0 / 362880.0 + r2 * (-1.0 / 39916800.0)))));
    const double c =
        1.0 + r2 * (-0.5 + r2 * (1.0 / 24.0 +
                                 r2 * (-1.0 / 720.0 +
                                       r2 * (1.0 / 40320.0 +
                                             r2 * (-1.0 / 3628800.0 + r2 * (1.0 / 479001600.0))))));
    // Quadrants 0..3: (s, c), (c, -s), (-s, -c), (-c, s).
    const std::uint64_t swap = std::uint64_t{0} - (quadrant & 1);
    const std::uint64_t sb = std::bit_cast<std::uint64_t>(s), cb = std::bit_cast<std::uint64_t>(c);
    const std::uint64_t sine_bits = ((cb & swap) | (sb & ~swap)) ^ ((quadrant & 2) << 62);
    const std::uint64_t cosine_bits = ((sb & swap) | (cb & ~swap)) ^ (((quadrant + 1) & 2) << 62);
    sine[i] = std::bit_cast<double>((sine_bits & in_range) | (nan & ~in_range));
    cosine[i] = std::bit_cast<double>((cosine_bits & in_range) | (nan & ~in_range));
  }
}

void approximate_sincos(const double* x, std::size_t count, double* sine, double* cosine) {
  sincos_loop(x, count, sine, cosine);
}
#ifdef SE_HAVE_AVX2_KERNEL
// The same loop in 4 lanes (the same operations: no contraction).
__attribute__((target("avx2,fma"))) void approximate_sincos_avx2(const double* x, std::size_t count,
                                                                 double* sine, double* cosine) {
  sincos_loop(x, count, sine, cosine);
}
#endif

}  // namespace

// Each entry of euler_matrix lies within 7.01 2^-25 + 3e-15 of the exact rotation's: c1, c2, s2
// and s1 s3 rounded to single precision (2^-25 each, at most three in one entry, with factors of
// magnitude at most 1), the store (2^-24: an entry may round from just above 1), the library's
// sines and cosines and the double arithmetic. Here every term is within 1e-11, so each entry
// before its store within 7e-11, and with the store 2^-24 + 7e-11: in all 7.01 2^-25 + 8e-11 =
// 2.09e-7 < 2^-22 apart.
void detail::approximate_euler_matrices(const float* phi, const float* theta, const float* psi,
                                        std::size_t count, RotationMatrix* out) {
  // Blocks of angles on the stack: phi, theta and psi of `block` triples each.
  constexpr std::size_t block = 32;
  alignas(64) double x[3 * block] = {}, sine[3 * block], cosine[3 * block];
  [[maybe_unused]] const bool avx2 = cpu_has_avx2_fma();
  for (std::size_t first = 0; first < count; first += block) {
    const std::size_t n = std::min(block, count - first);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] = static_cast<double>(phi[first + k]);
      x[block + k] = static_cast<double>(theta[first + k]);
      x[2 * block + k] = static_cast<double>(psi[first + k]);
    }
#ifdef SE_HAVE_AVX2_KERNEL
    if (avx2)
      approximate_sincos_avx2(x, 3 * block, sine, cosine);
    else
#endif
      approximate_sincos(x, 3 * block, sine, cosine);
    for (std::size_t k = 0; k < n; ++k) {
      const double s1 = sine[k], c1 = cosine[k];
      const double s2 = sine[block + k], c2 = cosine[block + k];
      const double s3 = sine[2 * block + k], c3 = cosine[2 * block + k];
      auto& m = out[first + k].m;
      m[0] = static_cast<float>(c3 * c1 - c2 * (s1 * s3));
      m[1] = static_cast<float>(-s3 * c1 - c2 * s1 * c3);
      m[2] = static_cast<float>(s2 * s1);
      m[3] = static_cast<float>(c3 * s1 + c2 * c1 * s3);
      m[4] = static_cast<float>(-(s1 * s3) + c2 * c1 * c3);
      m[5] = static_cast<float>(-s2 * c1);
      m[6] = static_cast<float>(s3 * s2);
      m[7] = static_cast<float>(c3 * s2);
      m[8] = static_cast<float>(c2);
    }
  }
}

void rotate_point_set(PointSetView in, const RotationMatrix& matrix, std::span<float> out_coords) {
  if (out_coords.size() != in.coords().size())
    throw InvalidArgument("rotate_point_set: " + std::to_string(out_coords.size()) +
                          " output values for " + std::to_string(in.coords().size()));
  const std::size_t n = in.size();
  const float* x = in.x();
  const float* y = in.y();
  const float* z = in.z();
  float* out = out_coords.data();
  for (std::size_t k = 0; k < 3; ++k) {
    const double mx = matrix.m[3 * k];
    const double my = matrix.m[3 * k + 1];
    const double mz = matrix.m[3 * k + 2];
    float* column = out + k * n;
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
      column[i] =
          static_cast<float>(static_cast<double>(x[i]) * mx + static_cast<double>(y[i]) * my +
                             static_cast<double>(z[i]) * mz);
  }
}

PointSet rotate_point_set(PointSetView in, const RotationMatrix& matrix) {
  PointSet out;
  out.coords.resize(in.coords().size());
  rotate_point_set(in, matrix, out.coords);
  return out;
}

namespace {

// The pairwise loop as the score is defined: one square root per pair, the minimum opened by the
// first rotated point and replaced only by a strictly smaller distance (never by a NaN).
float plain_score(const float* s, std::size_t ns, std::size_t begin, std::size_t end,
                  const float* r, std::size_t nr, float sum) {
  for (std::size_t i = begin; i < end; ++i) {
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

// Why one square root per static point equals the plain loop: with g(q) = float(sqrt(q)) monotone,
// the plain test sqrt(q) < m on a float m changes m exactly when g(q) < m, so both end at g(min q).
// Only finite coordinates come here: then no squared distance is NaN (float differences squared
// stay far inside the double range) and the vector lanes' minima may be combined in any order.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(SE_NO_IFUNC)
__attribute__((target_clones("avx2", "default")))
#endif
float double_score(const float* s, std::size_t ns, std::size_t begin, std::size_t end,
                   const float* r, std::size_t nr, float sum) {
  const float* rx = r;
  const float* ry = r + nr;
  const float* rz = r + 2 * nr;
  for (std::size_t i = begin; i < end; ++i) {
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

// Below this many rotated points the minima are formed across the static points, several at once,
// instead of across the rotated points: a protein of one or a few planes against a large one.
constexpr std::size_t few_rotated_below = 9;

// The same minima as double_score (the double squared distances, one square root per static
// point), vectorised over blocks of static points, then summed in static order. The sum adds the
// floats in single precision: a binary64 sum of two binary32 values rounded to binary32 is the
// binary32 sum (53 >= 2 * 24 + 2 bits: the double rounding is innocuous), so this is the plain
// loop's float(double(sum) + double(minimum)) with a shorter dependency chain.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(SE_NO_IFUNC)
__attribute__((target_clones("avx2", "default")))
#endif
float few_rotated_score(const float* s, std::size_t ns, std::size_t begin, std::size_t end,
                        const float* r, std::size_t nr, float sum) {
  constexpr std::size_t block = 256;
  double best[block];
  float nearest[block];
  for (std::size_t first = begin; first < end; first += block) {
    const std::size_t n = end - first < block ? end - first : block;
    const float* sx = s + first;
    const float* sy = s + ns + first;
    const float* sz = s + 2 * ns + first;
    for (std::size_t i = 0; i < n; ++i) best[i] = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < nr; ++j) {
      const double rx = r[j], ry = r[nr + j], rz = r[2 * nr + j];
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(sx[i]) - rx;
        const double dy = static_cast<double>(sy[i]) - ry;
        const double dz = static_cast<double>(sz[i]) - rz;
        const double q = dx * dx + dy * dy + dz * dz;
        best[i] = q < best[i] ? q : best[i];
      }
    }
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) nearest[i] = static_cast<float>(std::sqrt(best[i]));
    for (std::size_t i = 0; i < n; ++i) sum += nearest[i];
  }
  return sum;
}

#ifdef SE_HAVE_AVX2_KERNEL
// Coordinates up to this magnitude keep every single-precision square and sum finite.
constexpr float filter_coordinate_limit = 0x1p60f;

// The same minima found through a single-precision filter, sixteen static points per pass, one
// lane each, so nothing is reduced across lanes. The float squared distance f of a pair is within
// 6u*q + 2^-120 of the real q (u = 2^-24; all terms are non-negative, float differences are exact
// or relatively rounded, and the absolute term covers underflow, also when flushed to zero); the
// double q is within 6*2^-53*q. So the pair with the smallest double q has f <= fmin*(1 + 2^-19) +
// 2^-100, and the exact q of every pair under that bound, usually one, decides the minimum.
//
// Ties: when many rotated points coincide (plane lines missing, so every centre at the origin, or
// repeated centres), all of them pass the bound. A candidate row whose rotated point equals that of
// the last row checked adds nothing: its float distances are the same, so every lane it passes
// in passed that row too (the bound never grows), and its exact distances are the same. Such rows
// are skipped, so coincident points cost about what distinct ones do.
__attribute__((target("avx2,fma"))) float filtered_score(const float* s, std::size_t ns,
                                                         std::size_t begin, std::size_t end,
                                                         const float* r, std::size_t nr,
                                                         float sum) {
  constexpr std::size_t lanes = 16;
  constexpr std::size_t chunk = 256;
  alignas(32) float f[chunk][lanes];
  const float* rx = r;
  const float* ry = r + nr;
  const float* rz = r + 2 * nr;
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 widen = _mm256_set1_ps(1.0f + 0x1p-19f);
  const __m256 slack = _mm256_set1_ps(0x1p-100f);
  for (std::size_t first = begin; first < end; first += lanes) {
    const std::size_t used = end - first < lanes ? end - first : lanes;
    // Lanes past the last static point repeat it and are not summed.
    alignas(32) float px[lanes], py[lanes], pz[lanes];
    std::size_t index[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
      index[l] = first + (l < used ? l : used - 1);
      px[l] = s[index[l]];
      py[l] = s[ns + index[l]];
      pz[l] = s[2 * ns + index[l]];
    }
    const __m256 ax0 = _mm256_load_ps(px), ax1 = _mm256_load_ps(px + 8);
    const __m256 ay0 = _mm256_load_ps(py), ay1 = _mm256_load_ps(py + 8);
    const __m256 az0 = _mm256_load_ps(pz), az1 = _mm256_load_ps(pz + 8);
    __m256 fmin0 = infinity, fmin1 = infinity;
    double best[lanes];
    for (double& b : best) b = std::numeric_limits<double>::infinity();
    bool checked_any = false;
    float last_x = 0.0f, last_y = 0.0f, last_z = 0.0f;  // rotated point of the last row checked
    // Chunks scanned against the bound of the minima so far keep at least the final candidates.
    for (std::size_t j0 = 0; j0 < nr; j0 += chunk) {
      const std::size_t n = nr - j0 < chunk ? nr - j0 : chunk;
      for (std::size_t j = 0; j < n; ++j) {
        const __m256 bx = _mm256_broadcast_ss(rx + j0 + j);
        const __m256 by = _mm256_broadcast_ss(ry + j0 + j);
        const __m256 bz = _mm256_broadcast_ss(rz + j0 + j);
        const __m256 dx0 = _mm256_sub_ps(ax0, bx), dx1 = _mm256_sub_ps(ax1, bx);
        const __m256 dy0 = _mm256_sub_ps(ay0, by), dy1 = _mm256_sub_ps(ay1, by);
        const __m256 dz0 = _mm256_sub_ps(az0, bz), dz1 = _mm256_sub_ps(az1, bz);
        // Fused products round less often, so the bound above holds for them too.
        const __m256 q0 =
            _mm256_fmadd_ps(dz0, dz0, _mm256_fmadd_ps(dy0, dy0, _mm256_mul_ps(dx0, dx0)));
        const __m256 q1 =
            _mm256_fmadd_ps(dz1, dz1, _mm256_fmadd_ps(dy1, dy1, _mm256_mul_ps(dx1, dx1)));
        _mm256_store_ps(f[j], q0);
        _mm256_store_ps(f[j] + 8, q1);
        fmin0 = _mm256_min_ps(fmin0, q0);
        fmin1 = _mm256_min_ps(fmin1, q1);
      }
      const __m256 bound0 = _mm256_add_ps(_mm256_mul_ps(fmin0, widen), slack);
      const __m256 bound1 = _mm256_add_ps(_mm256_mul_ps(fmin1, widen), slack);
      for (std::size_t j = 0; j < n; ++j) {
        const auto low = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(f[j]), bound0, _CMP_LE_OQ)));
        const auto high = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(f[j] + 8), bound1, _CMP_LE_OQ)));
        unsigned mask = low | high << 8;
        if (mask == 0) continue;
        const float x = rx[j0 + j], y = ry[j0 + j], z = rz[j0 + j];
        if (checked_any && x == last_x && y == last_y && z == last_z) continue;
        checked_any = true;
        last_x = x;
        last_y = y;
        last_z = z;
        for (; mask != 0; mask &= mask - 1) {
          const auto l = static_cast<std::size_t>(__builtin_ctz(mask));
          const std::size_t i = index[l];
          const double q = squared_distance(s[i], s[ns + i], s[2 * ns + i], r, nr, j0 + j);
          best[l] = q < best[l] ? q : best[l];
        }
      }
    }
    for (std::size_t l = 0; l < used; ++l) {
      const float nearest = static_cast<float>(std::sqrt(best[l]));
      sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(nearest));
    }
  }
  return sum;
}

#endif

}  // namespace

namespace detail {

bool cpu_has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
#else
  return false;
#endif
}

std::span<const KernelIsa> available_kernel_isas() {
  static constexpr KernelIsa all[] = {KernelIsa::portable, KernelIsa::avx2_fma};
  return {all, cpu_has_avx2_fma() ? std::size(all) : 1};
}

const char* kernel_isa_name(KernelIsa isa) {
  return isa == KernelIsa::avx2_fma ? "avx2_fma" : "portable";
}

// Works on the bits: for values without sign the integer order is the float order, and infinities
// and NaNs lie above every finite value, so the loop is a plain integer maximum that vectorises.
float largest_magnitude(const float* values, std::size_t count) {
  std::uint32_t largest = 0;
#pragma omp simd reduction(max : largest)
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]) & 0x7FFFFFFFu;
    largest = bits > largest ? bits : largest;
  }
  return largest >= 0x7F800000u ? std::numeric_limits<float>::infinity()
                                : std::bit_cast<float>(largest);
}

}  // namespace detail

float reference_nearest_plane_score(PointSetView fixed, PointSetView rotated) {
  if (fixed.empty()) return 0.0f;
  if (rotated.empty()) return std::numeric_limits<float>::infinity();
  return plain_score(fixed.x(), fixed.size(), 0, fixed.size(), rotated.x(), rotated.size(), 0.0f);
}

bool score_kernel_available(ScoreKernel kernel) {
#ifdef SE_HAVE_AVX2_KERNEL
  if (kernel == ScoreKernel::avx2_filter) return detail::cpu_has_avx2_fma();
#else
  if (kernel == ScoreKernel::avx2_filter) return false;
#endif
  return true;
}

namespace {

// A kernel's sum over static points [begin, end) (column stride ns), continuing from `sum`.
using BlockKernel = float (*)(const float*, std::size_t, std::size_t, std::size_t, const float*,
                              std::size_t, float);

// The kernel that `kernel` means for these sets. Every kernel adds the minima in static order to a
// running float sum, so a score summed block by block is the score summed at once.
BlockKernel choose_kernel(ScoreKernel kernel, const float* static_coords, std::size_t ns,
                          const float* rotated_coords, std::size_t nr) {
  if (kernel == ScoreKernel::plain) return plain_score;
  const float largest = std::max(detail::largest_magnitude(static_coords, 3 * ns),
                                 detail::largest_magnitude(rotated_coords, 3 * nr));
  if (!(largest < std::numeric_limits<float>::infinity())) return plain_score;
  if (kernel == ScoreKernel::few_rotated ||
      (kernel == ScoreKernel::automatic && nr < few_rotated_below))
    return few_rotated_score;
#ifdef SE_HAVE_AVX2_KERNEL
  if (kernel != ScoreKernel::double_min && largest <= filter_coordinate_limit &&
      detail::cpu_has_avx2_fma())
    return filtered_score;
#endif
  return double_score;
}

}  // namespace

float score_with_kernel(ScoreKernel kernel, PointSetView fixed, PointSetView rotated) {
  if (fixed.empty()) return 0.0f;
  if (rotated.empty()) return std::numeric_limits<float>::infinity();
  const std::size_t ns = fixed.size();
  const std::size_t nr = rotated.size();
  return choose_kernel(kernel, fixed.x(), ns, rotated.x(), nr)(fixed.x(), ns, 0, ns, rotated.x(),
                                                               nr, 0.0f);
}

namespace detail {

float interruptible_score(PointSetView fixed, PointSetView rotated,
                          const std::function<void()>& cancellation) {
  if (fixed.empty()) return 0.0f;
  if (rotated.empty()) return std::numeric_limits<float>::infinity();
  const std::size_t ns = fixed.size();
  const std::size_t nr = rotated.size();
  const BlockKernel score = choose_kernel(ScoreKernel::automatic, fixed.x(), ns, rotated.x(), nr);
  // Blocks of about 2^23 pairs (a few milliseconds), whole vector passes of 16 static points.
  const std::size_t step = std::max<std::size_t>(16, (std::size_t{1} << 23) / nr / 16 * 16);
  float sum = 0.0f;
  for (std::size_t first = 0; first < ns; first += step) {
    if (first > 0 && cancellation) cancellation();
    sum = score(fixed.x(), ns, first, std::min(ns, first + step), rotated.x(), nr, sum);
  }
  return sum;
}

}  // namespace detail

float nearest_plane_score(PointSetView fixed, PointSetView rotated) {
  return score_with_kernel(ScoreKernel::automatic, fixed, rotated);
}

}  // namespace se

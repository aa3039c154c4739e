// Screens over many proteins' energy distances: the packed profiles, the screen and its bound,
// the K nearest partners and the tiled all-pairs distances.
//
// The screen. For bin values p (static) and q (rotate), both positive, the two terms of a shared
// bin add up to
//   p ln(2p/(p+q)) + q ln(2q/(p+q)) = (p+q) ln 2 - [(p+q) ln(p+q) - p ln p - q ln q],
// and a bin that only one protein occupies gives p ln 2. Summed over all bins, the divergence is
//   D = A_a + A_b - sum over shared bins of [x ln x - p ln p - q ln q],  x = p + q,
// where A = ln 2 * (sum of a protein's values) and every p ln p are the protein's own constants.
// So a pair needs one logarithm per shared bin, found by intersecting the two 1000-bit maps, and
// the screen forms that sum at double precision (four logarithms at once where the processor can).
//
// The bound. Let a pair have m terms (m = m_a + m_b listed bins, every value positive and
// finite; the screen takes normal single-precision values up to 2^100), P and Q the two proteins'
// exact value sums, u = 2^-24 and e = 2^-53. The exact
// distance d is the single-precision running sum d_k = fl32(fl64(d_(k-1) + t_k)) of the computed
// terms t_k. Claim: |d - S| <= B = u (P' + Q') (0.7 m + 1) + m 2^-140, where S is the screen's
// value and P', Q' the double-precision sums the screen keeps. Proof, in four steps; the
// logarithms (std::log and the vector logarithm of the C library) are taken to be within 4 units
// in the last place, glibc's documented bound for both.
//  1. Terms. t = fl(p * log(fl(2p / fl(p+q)))): the quotient carries a relative error of at most
//     2e (1+e), its logarithm then an absolute error of at most 2.0001e, the logarithm itself
//     4 ulp <= 8e |ln|, the product e. With y = p/(p+q), p |ln(2p/(p+q))| = (p+q) y |ln 2y| <=
//     (p+q) max(1/(2e_), ln 2) = 0.6932 (p+q) (e_ = 2.718...). So |t - tau| <= (p+q)(2.0001 +
//     9 * 0.6932 * 1.0001) e < (p+q) 2^-49.5 for the true term tau, and a bin alone (t = p ln 2
//     rounded) likewise. Each bin's p + q enters at most two terms: sum |t_k - tau_k| <=
//     (P+Q) 2^-48.
//  2. Partial sums. Every true bin pair p ln(2p/(p+q)) + q ln(2q/(p+q)) lies in [0, (p+q) ln 2],
//     and a single term p ln(2p/(p+q)) in [(p-q)/2, p ln 2] (ln z >= 1 - 1/z). So every true
//     partial sum sigma_k, whole bins plus at most one term of the next, lies in [-q/2,
//     (P+Q) ln 2], and |sigma_k| <= M = (P+Q) ln 2; the computed partial sums s_k = t_1 + ... + t_k
//     (exact sums of the computed terms) satisfy |s_k| <= M + (P+Q) 2^-48.
//  3. Rounding of the running sum. fl32(fl64(y)) = y (1 + delta) with |delta| <= u1 = u + e + ue
//     for y in the normal range, and an absolute error of at most 2^-150 below it. With
//     E_k = d_k - s_k: |E_k| <= |E_(k-1)| (1 + u1) + u1 |s_k| + 2^-150, so
//     |E_m| <= ((1+u1)^m - 1)(M + (P+Q) 2^-48) + m 2^-149 <= m u1 (1 + 2 m u1) (P+Q)(ln 2 + 2^-48)
//     + m 2^-149 (m u1 <= 2000 u1 < 2^-12) <= 0.69325 m u (P+Q) + m 2^-149.
//  4. The screen. S is a double-precision sum of at most 3m + 2 numbers (x ln x, p ln p, q ln q,
//     the two constants) whose magnitudes add up to at most 313 (P+Q): |v ln v| <= 104 v for every
//     positive single-precision v and x = p + q <= 2 max(p, q) (ln of a float-range value is
//     within [-104, 89]); each is computed with a relative error of at most 2^-43 and the sum adds
//     at most (3m + 2) e of the total magnitude: |S - D| <= 313 (P+Q)(2^-43 + 6002 e) <
//     (P+Q) 2^-31, with D = sum tau_k the true divergence.
//  Together |d - S| <= |E_m| + |s_m - D| + |D - S| <= (P+Q) u (0.69325 m + 2^-24 + 2^-7) +
//  m 2^-149. P' and Q' are sums of at most 1000 positive values at double precision, so
//  P + Q <= (P' + Q')(1 + 2^-43), and B covers it with room for its own rounding (m >= 1 gives
//  0.7 m + 1 - 0.69325 m >= 1.006; the few roundings of B and of S -+ B are relative 2^-50).
//
// The lower screen, without logarithms. For p, q > 0 and t = (p-q)/(p+q), writing p = s(1+t),
// q = s(1-t) with s = (p+q)/2 and expanding (1+t) ln(1+t) + (1-t) ln(1-t) = sum_(n>=1)
// t^(2n) / (n (2n-1)) gives the bin pair's true terms as (p+q) sum_(n>=1) t^(2n) / (2n (2n-1)), a
// series of terms >= 0. Its first four terms bound it from below:
//   L = ln 2 (the mass of bins only one protein occupies)
//       + sum over shared bins of ((p-q)^2 / (p+q)) (1/2 + t^2/12 + t^4/30 + t^6/56) <= D.
// Computed at double precision (a dozen operations a bin on values below 2 (p+q), at most 1000
// sums) L carries an error below (P+Q) 2^-43, so low = L - B - (P+Q) 2^-30 <= d. Before it, the
// bins one protein occupies alone, counted by the maps and each taken at its protein's smallest
// value, bound L from below for a few operations (a relative error of 2^-50 at most, within the
// same margin); most pairs of a nearest-partner screen end there. The vector form
// replaces 1 / (p+q) by a smaller number, which only lowers L (see lower_terms_avx2). It costs one
// division a bin and no logarithm, and it is close enough (within a few per cent of D for
// histograms that are not near each other) that most pairs of a nearest-partner screen end there.
// For m of about 240 non-empty bins the bound is about 2e-5, while neighbouring distances of a
// screen differ by 1e-4 and more, so almost no pair but the nearest needs its exact sum.
#include <secompare/energy.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "merge.hpp"

// The vector kernels (x86-64 with AVX2, the lower screen also with AVX-512F, detected at run
// time); SE_SCREEN_PORTABLE builds the portable ones only and SE_SCREEN_NO_AVX512 leaves out the
// AVX-512 one, so that the tests check every kernel on a processor that has them all.
#if defined(__x86_64__) && !defined(SE_SCREEN_PORTABLE)
#define SE_SCREEN_X86 1
#include <immintrin.h>
extern "C" __m128d _ZGVbN2v_log(__m128d);
extern "C" __attribute__((target("avx2"))) __m256d _ZGVdN4v_log(__m256d);
#endif

namespace se {
namespace {

constexpr int map_words = 16;       // 1024 bits for energy_bin_count bins
constexpr std::size_t padding = 8;  // entries of bin_ and value_ after the last protein
static_assert(map_words * 64 >= energy_bin_count);

double xlogx(double x) { return x * std::log(x); }

// Sum of x ln x over xs, at double precision; the order of the additions is free (the bound of
// step 4 holds for any order).
#if defined(SE_SCREEN_X86)
__attribute__((target("avx2"))) double sum_xlogx_avx2(const double* x, std::size_t n) {
  __m256d acc = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d v = _mm256_loadu_pd(x + k);
    acc = _mm256_add_pd(acc, _mm256_mul_pd(v, _ZGVdN4v_log(v)));
  }
  alignas(32) double lane[4];
  _mm256_store_pd(lane, acc);
  double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (; k < n; ++k) sum += xlogx(x[k]);
  return sum;
}

double sum_xlogx_sse(const double* x, std::size_t n) {
  __m128d acc = _mm_setzero_pd();
  std::size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const __m128d v = _mm_loadu_pd(x + k);
    acc = _mm_add_pd(acc, _mm_mul_pd(v, _ZGVbN2v_log(v)));
  }
  alignas(16) double lane[2];
  _mm_store_pd(lane, acc);
  double sum = lane[0] + lane[1];
  for (; k < n; ++k) sum += xlogx(x[k]);
  return sum;
}

// Detected once, at start-up (before any static initialiser may have set the processor model up).
const bool have_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

double sum_xlogx(const double* x, std::size_t n) {
  return have_avx2 ? sum_xlogx_avx2(x, n) : sum_xlogx_sse(x, n);
}
#else
double sum_xlogx(const double* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += xlogx(x[k]);
  return sum;
}
#endif

// The lower screen's sum over the other protein's bins (see the proof above): row_value holds the
// row protein's values by bin (0 where it has none). Added to ln 2 times the row's mass.
inline __attribute__((always_inline)) double lower_terms_body(const double* row_value,
                                                              const std::uint16_t* bin,
                                                              const float* value, std::size_t n) {
  const double ln2 = 0.6931471805599453;  // ln 2 at double precision (just below it)
  double sum = 0.0;
#pragma omp simd reduction(+ : sum)
  for (std::size_t k = 0; k < n; ++k) {
    const double q = value[k];
    const double p = row_value[bin[k]];
    const double s = p + q;
    const double d = p - q;
    const double r = 1.0 / s;
    const double e = d * d * r;
    const double t2 = e * r;
    const double shared = e * (0.5 + t2 * (1.0 / 12 + t2 * (1.0 / 30 + t2 * (1.0 / 56)))) - ln2 * p;
    sum += p > 0.0 ? shared : ln2 * q;
  }
  return sum;
}

#if defined(SE_SCREEN_X86)
// The lower screen's terms of bins k to k + 3 (see lower_terms_body).
__attribute__((target("avx2"), always_inline)) inline __m256d lower_four(const double* row_value,
                                                                         const std::uint16_t* bin,
                                                                         const float* value,
                                                                         std::size_t k) {
  const __m256d ln2 = _mm256_set1_pd(0.6931471805599453);
  const __m256d shrink = _mm256_set1_pd(1.0 - 0x1p-11);
  const __m256d c2 = _mm256_set1_pd(0.5);
  const __m256d c4 = _mm256_set1_pd(1.0 / 12);
  const __m256d c6 = _mm256_set1_pd(1.0 / 30);
  const __m256d c8 = _mm256_set1_pd(1.0 / 56);
  const __m256d zero = _mm256_setzero_pd();
  // Four loads, not a gather instruction: gathers are slow on processors with the gather data
  // sampling mitigation.
  const __m256d p = _mm256_set_pd(row_value[bin[k + 3]], row_value[bin[k + 2]],
                                  row_value[bin[k + 1]], row_value[bin[k]]);
  const __m256d q = _mm256_cvtps_pd(_mm_loadu_ps(value + k));
  // 1 / (p+q) from below without a division: the approximate reciprocal of p+q rounded to single
  // precision is within 1.5 2^-12 of it (relative), and the rounding to single precision adds
  // 2^-24; so 1 / (p+q) >= r (1 + 2^-11)^-1 >= r (1 - 2^-11). A lower e and t^2 only lower the
  // sum, all its coefficients being positive.
  const __m256d r =
      _mm256_mul_pd(_mm256_cvtps_pd(_mm_rcp_ps(_mm256_cvtpd_ps(_mm256_add_pd(p, q)))), shrink);
  const __m256d d = _mm256_sub_pd(p, q);
  const __m256d e = _mm256_mul_pd(_mm256_mul_pd(d, d), r);
  const __m256d t2 = _mm256_mul_pd(e, r);
  __m256d poly = _mm256_add_pd(c6, _mm256_mul_pd(t2, c8));
  poly = _mm256_add_pd(c4, _mm256_mul_pd(t2, poly));
  poly = _mm256_add_pd(c2, _mm256_mul_pd(t2, poly));
  const __m256d shared = _mm256_sub_pd(_mm256_mul_pd(e, poly), _mm256_mul_pd(ln2, p));
  const __m256d alone = _mm256_mul_pd(ln2, q);
  return _mm256_blendv_pd(alone, shared, _mm256_cmp_pd(p, zero, _CMP_GT_OQ));
}

__attribute__((target("avx2"), always_inline)) inline double lane_sum(__m256d v) {
  alignas(32) double lane[4];
  _mm256_store_pd(lane, v);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// The same sum as lower_terms_body, four bins at a time. Every 16 bins, ln 2 times the row's mass
// up to the last bin seen (row_cum[b] is its mass below bin b) plus the sum so far plus rest[w + 1]
// (w the 64-bin word of that bin) bounds the whole lower screen from below: the row's mass below
// that bin, less its shared part, is mass of bins the row occupies alone; every bin still to come
// adds a term >= 0, and one that a protein occupies alone adds ln 2 times its value, at least
// ln 2 times that protein's smallest value, which rest[w + 1] counts for the words after w. Once
// that passes `limit` the pair cannot enter, and the partial value returns.
__attribute__((target("avx2"))) double lower_terms_avx2(const double* row_value,
                                                        const double* row_cum, const double* rest,
                                                        double row_mass, const std::uint16_t* bin,
                                                        const float* value, std::size_t n,
                                                        double limit) {
  const double ln2 = 0.6931471805599453;
  const __m256d zero = _mm256_setzero_pd();
  // Two sums, so that consecutive groups of four do not wait for each other.
  __m256d acc0 = zero;
  __m256d acc1 = zero;
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    acc0 = _mm256_add_pd(acc0, lower_four(row_value, bin, value, k));
    acc1 = _mm256_add_pd(acc1, lower_four(row_value, bin, value, k + 4));
    acc0 = _mm256_add_pd(acc0, lower_four(row_value, bin, value, k + 8));
    acc1 = _mm256_add_pd(acc1, lower_four(row_value, bin, value, k + 12));
    const double partial = ln2 * row_cum[bin[k + 15] + 1] + rest[(bin[k + 15] >> 6) + 1] +
                           lane_sum(_mm256_add_pd(acc0, acc1));
    if (partial > limit) return partial;
  }
  for (; k + 8 <= n; k += 8) {
    acc0 = _mm256_add_pd(acc0, lower_four(row_value, bin, value, k));
    acc1 = _mm256_add_pd(acc1, lower_four(row_value, bin, value, k + 4));
  }
  // The last bins: the arrays hold padding after the last protein (bin 0, value 0), so four
  // entries can always be read; the lanes past n add nothing.
  for (; k < n; k += 4) {
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    const __m256i left = _mm256_set1_epi64x(static_cast<long long>(n - k));
    const __m256d keep = _mm256_castsi256_pd(_mm256_cmpgt_epi64(left, lane));
    acc0 = _mm256_add_pd(acc0, _mm256_and_pd(lower_four(row_value, bin, value, k), keep));
  }
  return ln2 * row_mass + lane_sum(_mm256_add_pd(acc0, acc1));
}

#if !defined(SE_SCREEN_NO_AVX512)
// GCC 12's AVX-512 headers start some results from _mm512_undefined_pd(), which it then reports as
// maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The lower screen's terms of bins k to k + 7. The processor's 14-bit reciprocal of p+q is within
// 2^-14 of it (relative), so 1 / (p+q) >= r (1 - 2^-13) for r that reciprocal.
__attribute__((target("avx512f"), always_inline)) inline __m512d lower_eight(
    const double* row_value, const std::uint16_t* bin, const float* value, std::size_t k) {
  const __m512d ln2 = _mm512_set1_pd(0.6931471805599453);
  const __m512d shrink = _mm512_set1_pd(1.0 - 0x1p-13);
  const __m512d c2 = _mm512_set1_pd(0.5);
  const __m512d c4 = _mm512_set1_pd(1.0 / 12);
  const __m512d c6 = _mm512_set1_pd(1.0 / 30);
  const __m512d c8 = _mm512_set1_pd(1.0 / 56);
  const __m512d p = _mm512_set_pd(
      row_value[bin[k + 7]], row_value[bin[k + 6]], row_value[bin[k + 5]], row_value[bin[k + 4]],
      row_value[bin[k + 3]], row_value[bin[k + 2]], row_value[bin[k + 1]], row_value[bin[k]]);
  const __m512d q = _mm512_cvtps_pd(_mm256_loadu_ps(value + k));
  const __m512d s = _mm512_add_pd(p, q);
  const __m512d r = _mm512_mul_pd(_mm512_rcp14_pd(s), shrink);
  const __m512d d = _mm512_sub_pd(p, q);
  const __m512d e = _mm512_mul_pd(_mm512_mul_pd(d, d), r);
  const __m512d t2 = _mm512_mul_pd(e, r);
  __m512d poly = _mm512_add_pd(c6, _mm512_mul_pd(t2, c8));
  poly = _mm512_add_pd(c4, _mm512_mul_pd(t2, poly));
  poly = _mm512_add_pd(c2, _mm512_mul_pd(t2, poly));
  const __m512d shared = _mm512_sub_pd(_mm512_mul_pd(e, poly), _mm512_mul_pd(ln2, p));
  const __m512d alone = _mm512_mul_pd(ln2, q);
  return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(p, _mm512_setzero_pd(), _CMP_GT_OQ), alone,
                              shared);
}

// lower_terms_avx2 eight bins at a time.
__attribute__((target("avx512f"))) double lower_terms_avx512(
    const double* row_value, const double* row_cum, const double* rest, double row_mass,
    const std::uint16_t* bin, const float* value, std::size_t n, double limit) {
  const double ln2 = 0.6931471805599453;
  __m512d acc0 = _mm512_setzero_pd();
  __m512d acc1 = _mm512_setzero_pd();
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    acc0 = _mm512_add_pd(acc0, lower_eight(row_value, bin, value, k));
    acc1 = _mm512_add_pd(acc1, lower_eight(row_value, bin, value, k + 8));
    const double partial = ln2 * row_cum[bin[k + 15] + 1] + rest[(bin[k + 15] >> 6) + 1] +
                           _mm512_reduce_add_pd(_mm512_add_pd(acc0, acc1));
    if (partial > limit) return partial;
  }
  // The last bins over the padding (bin 0, value 0) after the last protein; lanes past n add nothing.
  for (; k < n; k += 8) {
    const std::size_t left = std::min<std::size_t>(8, n - k);
    const auto keep = static_cast<__mmask8>((1u << left) - 1u);
    acc0 = _mm512_add_pd(acc0, _mm512_maskz_mov_pd(keep, lower_eight(row_value, bin, value, k)));
  }
  return ln2 * row_mass + _mm512_reduce_add_pd(_mm512_add_pd(acc0, acc1));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

const bool have_avx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();
#endif
#endif

// ln 2 times the row's mass plus the lower screen's sum, or, once a partial value of it (see
// lower_terms_avx2) passes `limit`, that partial value: a lower bound of the whole either way.
double lower_terms(const double* row_value, const double* row_cum, const double* rest,
                   double row_mass, const std::uint16_t* bin, const float* value, std::size_t n,
                   double limit) {
#if defined(SE_SCREEN_X86)
#if !defined(SE_SCREEN_NO_AVX512)
  if (have_avx512)
    return lower_terms_avx512(row_value, row_cum, rest, row_mass, bin, value, n, limit);
#endif
  if (have_avx2) return lower_terms_avx2(row_value, row_cum, rest, row_mass, bin, value, n, limit);
#endif
  const double ln2 = 0.6931471805599453;
  double sum = 0.0;
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    sum += lower_terms_body(row_value, bin + k, value + k, 16);
    const double partial = ln2 * row_cum[bin[k + 15] + 1] + rest[(bin[k + 15] >> 6) + 1] + sum;
    if (partial > limit) return partial;
  }
  return ln2 * row_mass + (sum + lower_terms_body(row_value, bin + k, value + k, n - k));
}

// The bins of words w and up that only `a` occupies, in alone[w] (alone[map_words] = 0), and in
// alone[map_words + 1 + w] those that only `b` occupies.
constexpr int alone_size = 2 * (map_words + 1);
inline __attribute__((always_inline)) void alone_bins_body(const std::uint64_t* a,
                                                           const std::uint64_t* b,
                                                           std::uint32_t* alone) {
  std::uint32_t in_a = 0;
  std::uint32_t in_b = 0;
  alone[map_words] = 0;
  alone[2 * map_words + 1] = 0;
  for (int w = map_words - 1; w >= 0; --w) {
    in_a += static_cast<std::uint32_t>(std::popcount(a[w] & ~b[w]));
    in_b += static_cast<std::uint32_t>(std::popcount(b[w] & ~a[w]));
    alone[w] = in_a;
    alone[map_words + 1 + w] = in_b;
  }
}
#if defined(SE_SCREEN_X86)
__attribute__((target("popcnt"))) void alone_bins_popcnt(const std::uint64_t* a,
                                                         const std::uint64_t* b,
                                                         std::uint32_t* alone) {
  alone_bins_body(a, b, alone);
}
const bool have_popcnt = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
#endif
void alone_bins(const std::uint64_t* a, const std::uint64_t* b, std::uint32_t* alone) {
#if defined(SE_SCREEN_X86)
  if (have_popcnt) return alone_bins_popcnt(a, b, alone);
#endif
  alone_bins_body(a, b, alone);
}

// The bound B of the proof for two screened proteins.
double screen_bound(double mass_a, double mass_b, std::uint32_t bins_a, std::uint32_t bins_b) {
  const double m = static_cast<double>(bins_a) + static_cast<double>(bins_b);
  return 0x1p-24 * (mass_a + mass_b) * (0.7 * m + 1.0) + m * 0x1p-140;
}

}  // namespace

// One protein's values and constants spread over all bins, so that screening it against many
// others looks its side up directly. One per worker.
class ScreenRow {
 public:
  ScreenRow()
      : value_(energy_bin_count, 0.0),
        plogp_(energy_bin_count, 0.0),
        cum_(energy_bin_count + 1, 0.0) {}
  void load(const ProfileSet& set, std::size_t row) {
    clear();
    set_ = &set;
    row_ = row;
    const ProfileSet::Head& h = set.head_[row];
    for (std::uint32_t k = 0; k < h.bins; ++k) {
      const std::uint16_t b = set.bin_[h.offset + k];
      value_[b] = set.value_[h.offset + k];
      plogp_[b] = set.plogp_[h.offset + k];
    }
    for (int b = 0; b < energy_bin_count; ++b) cum_[b + 1] = cum_[b] + value_[b];
  }
  // Back to all zeros (only the bins the last row set).
  void clear() {
    if (set_ == nullptr) return;
    const ProfileSet::Head& h = set_->head_[row_];
    for (std::uint32_t k = 0; k < h.bins; ++k) {
      value_[set_->bin_[h.offset + k]] = 0.0;
      plogp_[set_->bin_[h.offset + k]] = 0.0;
    }
    set_ = nullptr;
  }
  // The lower screen of (row, other), both screened: at most the exact distance. Its sum may stop
  // early once it is sure to lie above `threshold`; the value returned is a lower bound either way.
  double lower(std::size_t other,
               double threshold = std::numeric_limits<double>::infinity()) const {
    const ProfileSet& set = *set_;
    const ProfileSet::Head& a = set.head_[row_];
    const ProfileSet::Head& b = set.head_[other];
    const double margin =
        screen_bound(a.mass, b.mass, a.bins, b.bins) + (a.mass + b.mass) * 0x1p-30;
    // rest[w]: ln 2 times the bins of words w and up that one protein occupies alone, each at its
    // protein's smallest value: what those bins add to the lower screen at least (see
    // lower_terms_avx2); rest[0] bounds the whole from below.
    double rest[map_words + 1];
    if (threshold < std::numeric_limits<double>::infinity()) {
      const double ln2 = 0.6931471805599453;
      const double wa = ln2 * a.least;
      const double wb = ln2 * b.least;
      std::uint32_t alone[alone_size];
      alone_bins(a.map.data(), b.map.data(), alone);
      rest[0] = wa * alone[0] + wb * alone[map_words + 1];
      if (rest[0] > threshold + margin) return rest[0] - margin;
      for (int w = 1; w <= map_words; ++w) rest[w] = wa * alone[w] + wb * alone[map_words + 1 + w];
    } else {
      std::fill(rest, rest + map_words + 1, 0.0);
    }
    const double low =
        lower_terms(value_.data(), cum_.data(), rest, a.mass, set.bin_.data() + b.offset,
                    set.value_.data() + b.offset, b.bins, threshold + margin);
    return low - margin;
  }

  // The screen of (row, other); both screened.
  ScreenEstimate screen(std::size_t other) {
    const ProfileSet& set = *set_;
    const ProfileSet::Head& a = set.head_[row_];
    const ProfileSet::Head& b = set.head_[other];
    double constants = 0.0;
    std::size_t n = 0;
    for (int w = 0; w < map_words; ++w) {
      std::uint64_t both = a.map[w] & b.map[w];
      if (both == 0) continue;
      const std::uint64_t mine = b.map[w];
      const std::uint64_t base = b.offset + b.rank[w];
      do {
        const int bit = std::countr_zero(both);
        const std::uint64_t k =
            base + static_cast<unsigned>(std::popcount(mine & ((std::uint64_t{1} << bit) - 1)));
        const int bin = w * 64 + bit;
        x_[n++] = value_[bin] + static_cast<double>(set.value_[k]);
        constants += plogp_[bin] + set.plogp_[k];
        both &= both - 1;
      } while (both != 0);
    }
    const double shared = sum_xlogx(x_, n) - constants;
    return {(a.constant + b.constant) - shared, screen_bound(a.mass, b.mass, a.bins, b.bins)};
  }

 private:
  const ProfileSet* set_ = nullptr;
  std::size_t row_ = 0;
  std::vector<double> value_;
  std::vector<double> plogp_;
  std::vector<double> cum_;  // cum_[b]: the row's mass below bin b
  double x_[energy_bin_count];
};

ProfileSet::ProfileSet(std::span<const EnergyProfile> profiles) {
  std::size_t bins = 0;
  for (const EnergyProfile& p : profiles) bins += p.bin.size();
  reserve(profiles.size(), bins);
  for (const EnergyProfile& p : profiles) push_back(p);
}

void ProfileSet::reserve(std::size_t proteins, std::size_t bins) {
  head_.reserve(proteins);
  bin_.reserve(bins + padding);
  value_.reserve(bins + padding);
  level_.reserve(bins);
  plogp_.reserve(bins);
}

void ProfileSet::push_back(const EnergyProfile& profile) {
  if (profile.value.size() != profile.bin.size())
    throw InvalidArgument("ProfileSet: a profile of " + std::to_string(profile.bin.size()) +
                          " bins and " + std::to_string(profile.value.size()) + " values");
  push_back(profile.count, profile.bin, profile.value);
}

void ProfileSet::push_back(std::int32_t count, std::span<const std::uint16_t> bins,
                           std::span<const float> values) {
  if (bins.size() != values.size())
    throw InvalidArgument("ProfileSet: " + std::to_string(bins.size()) + " bins and " +
                          std::to_string(values.size()) + " values");
  for (std::size_t k = 0; k < bins.size(); ++k) {
    if (bins[k] >= energy_bin_count || (k > 0 && bins[k] <= bins[k - 1]))
      throw InvalidArgument("ProfileSet: bin numbers not ascending below " +
                            std::to_string(energy_bin_count));
    if (values[k] == 0.0f) throw InvalidArgument("ProfileSet: a listed bin of value 0");
  }
  static const double ln2 = std::log(2.0);
  Head h;
  h.count = count;
  h.bins = static_cast<std::uint32_t>(bins.size());
  h.offset = plogp_.size();
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const float v = values[k];
    const unsigned b = bins[k];
    // Normal single-precision values up to 2^100: the reciprocals of the lower screen stay normal.
    if (!(v >= std::numeric_limits<float>::min() && v <= 0x1p100f)) h.screened = false;
    h.map[b / 64] |= std::uint64_t{1} << (b % 64);
    h.mass += v;
    h.constant += static_cast<double>(v) * ln2;
    h.least = k == 0 ? v : std::min(h.least, static_cast<double>(v));
  }
  for (int w = 1; w < map_words; ++w)
    h.rank[w] = static_cast<std::uint16_t>(h.rank[w - 1] + std::popcount(h.map[w - 1]));
  // The padding after the last protein goes and comes back after this one.
  bin_.resize(h.offset);
  value_.resize(h.offset);
  h.laned = h.screened && count > 0;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const float v = values[k];
    bin_.push_back(bins[k]);
    value_.push_back(v);
    level_.push_back(profile_level(v, count));
    if (level_.back() == 0) h.laned = false;
    plogp_.push_back(h.screened ? xlogx(v) : 0.0);
  }
  if (!bins.empty()) {
    h.first_bin = bins.front();
    h.end_bin = static_cast<std::uint16_t>(bins.back() + 1);
  }
  bin_.insert(bin_.end(), padding, 0);
  value_.insert(value_.end(), padding, 0.0f);
  head_.push_back(h);
}

std::span<const std::uint16_t> ProfileSet::bins(std::size_t k) const {
  return {bin_.data() + head_[k].offset, head_[k].bins};
}

std::span<const float> ProfileSet::values(std::size_t k) const {
  return {value_.data() + head_[k].offset, head_[k].bins};
}

EnergyProfile ProfileSet::profile(std::size_t k) const {
  const Head& h = head_[k];
  EnergyProfile p;
  p.count = h.count;
  p.bin.assign(bin_.begin() + static_cast<std::ptrdiff_t>(h.offset),
               bin_.begin() + static_cast<std::ptrdiff_t>(h.offset + h.bins));
  p.value.assign(value_.begin() + static_cast<std::ptrdiff_t>(h.offset),
                 value_.begin() + static_cast<std::ptrdiff_t>(h.offset + h.bins));
  p.level.assign(level_.begin() + static_cast<std::ptrdiff_t>(h.offset),
                 level_.begin() + static_cast<std::ptrdiff_t>(h.offset + h.bins));
  return p;
}

std::size_t ProfileSet::memory_bytes() const {
  return head_.capacity() * sizeof(Head) + bin_.capacity() * sizeof(std::uint16_t) +
         value_.capacity() * sizeof(float) + level_.capacity() + plogp_.capacity() * sizeof(double);
}

float ProfileSet::distance(std::size_t first, std::size_t second, ProfileTermCache& cache) const {
  const Head& a = head_[first];
  const Head& b = head_[second];
  const Roles<Head> roles = assign_roles(a, b, a.count, b.count);
  const auto view = [this](const Head& h) {
    return ProfileView{bin_.data() + h.offset, value_.data() + h.offset, level_.data() + h.offset,
                       h.bins, h.count};
  };
  return merge_divergence(view(roles.fixed), view(roles.rotate), 0.0f, cache);
}

ScreenEstimate ProfileSet::screen(std::size_t first, std::size_t second) const {
  ScreenRow row;
  row.load(*this, first);
  const ScreenEstimate e = row.screen(second);
  return e;
}

double ProfileSet::lower_screen(std::size_t first, std::size_t second, double threshold) const {
  ScreenRow row;
  row.load(*this, first);
  const double low = row.lower(second, threshold);
  return low;
}

// ---------------------------------------------------------------------------------------------
// PairMeasure: exact distances, many pairs at once.
//
// A pair's distance is one running sum d <- fl32(fl64(d + t)) over its terms in bin order, one
// serial chain of additions. Pairs of one row against partners of one count are independent
// chains whose terms all come from one table: a value is k / count for its bin's count k (a
// level), so a bin's terms are functions of the two levels once the two counts are fixed. So the
// partners of a row are laid out in lanes side by side, vectors of eight partners of one count
// (each vector with the table of its count) and groups of up to six vectors, and every bin of the
// group's range is one step for all lanes at once: its first term, then its second (zero where
// the bin has none), each added and rounded exactly as the plain loop does it.
// Adding zero changes nothing: d + 0 = d for every d but -0, and d is never -0 (it starts at +0,
// and a sum is -0 only when both addends are; no term is -0: an alone term is p ln 2 > 0, and a
// shared one is p ln(2p/(p+q)) for positive normal p, q, whose logarithm is +0 or at least 2^-53
// in magnitude, so the product neither is -0 nor underflows). A value of d is always a
// single-precision number, so rounding it again changes nothing either. The terms before the
// group's first bin are the row's alone terms, the same for every lane: their running sum is
// computed once per row (prefix), and the row's bins after the group's range are added to each
// lane after the dense steps. So each lane adds exactly the terms of the plain loop, in its order,
// with its roundings, and ends with its result to the bit.

namespace {

constexpr int lane_width = 8;                            // lanes of one vector
constexpr int group_vectors = 6;                         // vectors of a group
constexpr int group_lanes = lane_width * group_vectors;  // partners of a group
constexpr std::size_t measure_tile = 2048;               // partners laid out at once (~0.5 MB)
static_assert(profile_levels == 32);

// The terms of one pair of counts (row's, partners'), by level: first[a][b] is added first in a
// bin where the row has level a and the partner level b (0: no value there), second[a][b] next.
struct TermTable {
  alignas(64) double first[profile_levels][profile_levels] = {};
  alignas(64) double second[profile_levels][profile_levels] = {};
  std::uint32_t known[profile_levels] = {};  // bit b of word a: entry (a, b) holds its terms
  std::int32_t row_count = -1;
  std::int32_t partner_count = -1;

  // Makes the table that of these two counts, with every entry of a missing value (level 0).
  void use(std::int32_t row, std::int32_t partner) {
    if (row == row_count && partner == partner_count) return;
    row_count = row;
    partner_count = partner;
    for (int a = 0; a < profile_levels; ++a) {
      known[a] = a == 0 ? ~0u : 1u;
      first[a][0] = a == 0 ? 0.0 : alone_term(value(a, row));
      second[a][0] = 0.0;
      first[0][a] = a == 0 ? 0.0 : alone_term(value(a, partner));
      second[0][a] = 0.0;
    }
  }
  // Fills the entries (a, b) of the bits b of needed[a].
  void fill(const std::uint32_t* needed) {
    // The static protein (p, its terms first in a bin) is the row unless the row rotates.
    const bool row_fixed = !first_rotates(row_count, partner_count);
    for (int a = 1; a < profile_levels; ++a) {
      std::uint32_t missing = needed[a] & ~known[a];
      if (missing == 0) continue;
      known[a] |= missing;
      const double va = value(a, row_count);
      do {
        const int b = std::countr_zero(missing);
        missing &= missing - 1;
        const double vb = value(b, partner_count);
        const double p = row_fixed ? va : vb;
        const double q = row_fixed ? vb : va;
        first[a][b] = p_term(p, q);
        second[a][b] = q_term(p, q);
      } while (missing != 0);
    }
  }
  // The value of level k in a protein of `count` energies, as normalising gives it.
  static double value(int k, std::int32_t count) {
    return static_cast<float>(static_cast<double>(k) / static_cast<double>(count));
  }
};

// A group of partners of one count: its bin range and, for every bin of it, the partners' levels
// side by side (lane l of the group at levels[(b - first_bin) * vectors * 8 + l], 0 for none).
struct LaneGroup {
  std::uint16_t first_bin = 0;
  std::uint16_t end_bin = 0;
  std::uint32_t vectors = 0;              // 1 .. group_vectors
  bool wide = false;                      // a level of 16 or more
  std::size_t levels = 0;                 // offset into the tile's levels
  std::uint32_t run[group_vectors] = {};  // each vector's run (its partners' count)
  std::uint32_t item[group_lanes] = {};   // no_item for an empty lane
};
constexpr std::uint32_t no_item = std::numeric_limits<std::uint32_t>::max();

// The partners of one count, and which levels occur at each bin of their range.
struct LaneRun {
  std::int32_t count = 0;
  std::uint16_t first_bin = 0;
  std::uint16_t end_bin = 0;
  std::size_t seen = 0;  // offset into the tile's seen: bit k of a bin's word: some lane at level k
};

// One row's side: its levels by bin, its alone terms, the running sum of its alone terms below
// each bin, and where its bins from each bin on start in its list.
struct RowLayout {
  std::uint8_t level[energy_bin_count] = {};
  double alone[energy_bin_count] = {};
  double prefix[energy_bin_count + 1] = {};  // single-precision values
  std::uint16_t from[energy_bin_count + 1] = {};
  std::uint16_t bins[energy_bin_count] = {};
  std::size_t size = 0;
  std::int32_t count = 0;
};

}  // namespace

struct PairWorkspace::Impl {
  RowLayout row;
  // The tables of the runs of the group at hand and of the groups before (a run's in slot run % 8:
  // a group's vectors come from at most six consecutive runs).
  TermTable tables[8];
  std::size_t table_run[8] = {};
  std::vector<LaneGroup> groups;
  std::vector<LaneRun> runs;
  std::vector<std::uint8_t> levels;
  std::vector<std::uint32_t> seen;
  std::vector<std::uint32_t> vector_first;  // the tile's vectors while it is laid out
  std::vector<std::uint32_t> vector_run;
  std::vector<std::uint32_t> partners;  // of the block, laid out tile by tile
  std::vector<std::int64_t> slot;       // query mode: item -> its result's index, -1 for none
  ProfileTermCache cache;
  float result[group_lanes] = {};
};

PairWorkspace::PairWorkspace() : impl_(std::make_unique<Impl>()) {}
PairWorkspace::~PairWorkspace() = default;

namespace {

using Work = PairWorkspace::Impl;

// One protein as the lanes read it.
struct LaneProtein {
  const std::uint16_t* bins;
  const std::uint8_t* levels;
  const float* values;
  std::size_t size;
  std::int32_t count;
  std::uint16_t first_bin;
  std::uint16_t end_bin;
  std::uint32_t item;
};

void lay_out_row(const LaneProtein& p, RowLayout& row) {
  for (std::size_t k = 0; k < row.size; ++k) row.level[row.bins[k]] = 0;
  const std::uint16_t* bins = p.bins;
  const std::size_t n = p.size;
  row.size = n;
  row.count = p.count;
  std::size_t k = 0;
  float d = 0.0f;
  for (int b = 0; b < energy_bin_count; ++b) {
    row.prefix[b] = d;
    row.from[b] = static_cast<std::uint16_t>(k);
    if (k < n && bins[k] == b) {
      row.bins[k] = static_cast<std::uint16_t>(b);
      row.level[b] = p.levels[k];
      row.alone[b] = alone_term(p.values[k]);
      d = add_term(d, row.alone[b]);
      ++k;
    }
  }
  row.prefix[energy_bin_count] = d;
  row.from[energy_bin_count] = static_cast<std::uint16_t>(n);
}

// The row's terms after the group's range, added to every lane's sum.
inline void add_row_tail(const RowLayout& row, unsigned end_bin, double* d, int lanes) {
  for (std::size_t k = row.from[end_bin]; k < row.size; ++k) {
    const double t = row.alone[row.bins[k]];
    for (int l = 0; l < lanes; ++l) d[l] = add_term(static_cast<float>(d[l]), t);
  }
}

// The lanes' sums, one lane after the other within a bin.
void group_sums_portable(const RowLayout& row, const TermTable* const* tables, const LaneGroup& g,
                         const std::uint8_t* levels, float* result) {
  const int lanes = static_cast<int>(g.vectors) * lane_width;
  double d[group_lanes];
  for (int l = 0; l < lanes; ++l) d[l] = row.prefix[g.first_bin];
  for (unsigned b = g.first_bin; b < g.end_bin; ++b, levels += lanes) {
    const unsigned k = row.level[b];
    for (int l = 0; l < lanes; ++l) {
      const TermTable& table = *tables[l / lane_width];
      d[l] = add_term(static_cast<float>(d[l]), table.first[k][levels[l]]);
      d[l] = add_term(static_cast<float>(d[l]), table.second[k][levels[l]]);
    }
  }
  add_row_tail(row, g.end_bin, d, lanes);
  for (int l = 0; l < lanes; ++l) result[l] = static_cast<float>(d[l]);
}

#if defined(SE_SCREEN_X86)
// The same, four lanes a register, up to six registers (24 lanes) a pass over the group's bins:
// the table entries by four loads each (no gather instruction, slow where the gather data
// sampling mitigation is on).
__attribute__((target("avx2"), always_inline)) inline __m256d round_single4(__m256d x) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(x));
}

__attribute__((target("avx2"), always_inline)) inline __m256d look_up4(const double* t,
                                                                       const std::uint8_t* k) {
  return _mm256_set_pd(t[k[3]], t[k[2]], t[k[1]], t[k[0]]);
}

// Lanes [4 * first, 4 * (first + R)) of the group.
template <int R>
__attribute__((target("avx2"))) void group_pass_avx2(const RowLayout& row,
                                                     const TermTable* const* tables,
                                                     const LaneGroup& g, const std::uint8_t* levels,
                                                     int first, float* result) {
  const std::size_t stride = g.vectors * lane_width;
  levels += 4 * first;
  __m256d d[R];
#pragma GCC unroll 6
  for (int u = 0; u < R; ++u) d[u] = _mm256_set1_pd(row.prefix[g.first_bin]);
  for (unsigned b = g.first_bin; b < g.end_bin; ++b, levels += stride) {
    const unsigned k = row.level[b];
#pragma GCC unroll 6
    for (int u = 0; u < R; ++u)
      d[u] = round_single4(
          _mm256_add_pd(d[u], look_up4(tables[(first + u) / 2]->first[k], levels + 4 * u)));
#pragma GCC unroll 6
    for (int u = 0; u < R; ++u)
      d[u] = round_single4(
          _mm256_add_pd(d[u], look_up4(tables[(first + u) / 2]->second[k], levels + 4 * u)));
  }
  for (std::size_t k = row.from[g.end_bin]; k < row.size; ++k) {
    const __m256d a = _mm256_set1_pd(row.alone[row.bins[k]]);
#pragma GCC unroll 6
    for (int u = 0; u < R; ++u) d[u] = round_single4(_mm256_add_pd(d[u], a));
  }
#pragma GCC unroll 6
  for (int u = 0; u < R; ++u) _mm_storeu_ps(result + 4 * (first + u), _mm256_cvtpd_ps(d[u]));
}

void group_sums_avx2(const RowLayout& row, const TermTable* const* tables, const LaneGroup& g,
                     const std::uint8_t* levels, float* result) {
  for (int first = 0; first < static_cast<int>(g.vectors) * 2; first += 6) {
    switch (std::min(6, static_cast<int>(g.vectors) * 2 - first)) {
      case 2:
        group_pass_avx2<2>(row, tables, g, levels, first, result);
        break;
      case 4:
        group_pass_avx2<4>(row, tables, g, levels, first, result);
        break;
      default:
        group_pass_avx2<6>(row, tables, g, levels, first, result);
        break;
    }
  }
}
#endif

#if defined(SE_SCREEN_X86) && !defined(SE_SCREEN_NO_AVX512)
// GCC 12's AVX-512 headers start some results from _mm512_undefined_pd() (see lower_eight).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// The same, eight lanes a vector: a bin's terms for a vector of levels are looked up in the
// table's row of the row's level by a two-register permutation (levels below 16) or two of them.
__attribute__((target("avx512f"), always_inline)) inline __m512d round_single(__m512d x) {
  return _mm512_cvtps_pd(_mm512_cvtpd_ps(x));
}

// The terms t[k] of a vector of levels k (below 16, or below 32 when Wide).
template <bool Wide>
__attribute__((target("avx512f"), always_inline)) inline __m512d look_up(const double* t,
                                                                         __m512i k) {
  const __m512d low = _mm512_permutex2var_pd(_mm512_load_pd(t), k, _mm512_load_pd(t + 8));
  if constexpr (!Wide) return low;
  const __m512d high = _mm512_permutex2var_pd(_mm512_load_pd(t + 16), k, _mm512_load_pd(t + 24));
  return _mm512_mask_blend_pd(_mm512_test_epi64_mask(k, _mm512_set1_epi64(16)), low, high);
}

template <int V, bool Wide>
__attribute__((target("avx512f"))) void group_sums_avx512(const RowLayout& row,
                                                          const TermTable* const* tables,
                                                          const LaneGroup& g,
                                                          const std::uint8_t* levels,
                                                          float* result) {
  __m512d d[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) d[v] = _mm512_set1_pd(row.prefix[g.first_bin]);
  for (unsigned b = g.first_bin; b < g.end_bin; ++b, levels += V * lane_width) {
    const unsigned level = row.level[b];
    __m512i k[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v)
      k[v] = _mm512_cvtepu8_epi64(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels + v * lane_width)));
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v)
      d[v] = round_single(_mm512_add_pd(d[v], look_up<Wide>(tables[v]->first[level], k[v])));
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v)
      d[v] = round_single(_mm512_add_pd(d[v], look_up<Wide>(tables[v]->second[level], k[v])));
  }
  for (std::size_t k = row.from[g.end_bin]; k < row.size; ++k) {
    const __m512d t = _mm512_set1_pd(row.alone[row.bins[k]]);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) d[v] = round_single(_mm512_add_pd(d[v], t));
  }
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) _mm256_storeu_ps(result + v * lane_width, _mm512_cvtpd_ps(d[v]));
}

template <bool Wide>
void group_sums_avx512_any(const RowLayout& row, const TermTable* const* tables, const LaneGroup& g,
                           const std::uint8_t* levels, float* result) {
  switch (g.vectors) {
    case 1:
      return group_sums_avx512<1, Wide>(row, tables, g, levels, result);
    case 2:
      return group_sums_avx512<2, Wide>(row, tables, g, levels, result);
    case 3:
      return group_sums_avx512<3, Wide>(row, tables, g, levels, result);
    case 4:
      return group_sums_avx512<4, Wide>(row, tables, g, levels, result);
    case 5:
      return group_sums_avx512<5, Wide>(row, tables, g, levels, result);
    default:
      return group_sums_avx512<6, Wide>(row, tables, g, levels, result);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

void group_sums(const RowLayout& row, const TermTable* const* tables, const LaneGroup& g,
                const std::uint8_t* levels, float* result) {
#if defined(SE_SCREEN_X86) && !defined(SE_SCREEN_NO_AVX512)
  if (have_avx512) {
    if (g.wide) return group_sums_avx512_any<true>(row, tables, g, levels, result);
    return group_sums_avx512_any<false>(row, tables, g, levels, result);
  }
#endif
#if defined(SE_SCREEN_X86)
  if (have_avx2) return group_sums_avx2(row, tables, g, levels, result);
#endif
  group_sums_portable(row, tables, g, levels, result);
}

}  // namespace

namespace {

// Lays out partners[0, n) (protein(k) gives partner k's, in count order) as runs of groups of
// one count.
template <class Protein>
void lay_out_tile(const Protein& protein, const std::uint32_t* partners, std::size_t n, Work& w) {
  w.groups.clear();
  w.runs.clear();
  w.levels.clear();
  w.seen.clear();
  // The runs (partners of one count), each cut into vectors of up to eight lanes; vector v holds
  // partners [vector_first[v], vector_first[v] + vector_lanes[v]) of run vector_run[v].
  std::vector<std::uint32_t>& vector_first = w.vector_first;
  std::vector<std::uint32_t>& vector_run = w.vector_run;
  vector_first.clear();
  vector_run.clear();
  for (std::size_t r = 0; r < n;) {
    const std::int32_t count = protein(partners[r]).count;
    std::size_t end = r;
    while (end < n && protein(partners[end]).count == count) ++end;
    LaneRun run;
    run.count = count;
    unsigned run_first = energy_bin_count;
    unsigned run_end = 0;
    for (std::size_t k = r; k < end; ++k) {
      const LaneProtein p = protein(partners[k]);
      if (p.size == 0) continue;
      run_first = std::min<unsigned>(run_first, p.first_bin);
      run_end = std::max<unsigned>(run_end, p.end_bin);
    }
    if (run_first >= run_end) run_first = run_end = 0;
    run.first_bin = static_cast<std::uint16_t>(run_first);
    run.end_bin = static_cast<std::uint16_t>(run_end);
    run.seen = w.seen.size();
    w.seen.resize(run.seen + (run_end - run_first), 0);
    for (std::size_t v = r; v < end; v += lane_width) {
      vector_first.push_back(static_cast<std::uint32_t>(v));
      vector_run.push_back(static_cast<std::uint32_t>(w.runs.size()));
    }
    w.runs.push_back(run);
    r = end;
  }
  vector_first.push_back(static_cast<std::uint32_t>(n));
  const std::size_t vectors = vector_run.size();
  // Groups of up to six consecutive vectors, of one run or of several.
  for (std::size_t v0 = 0; v0 < vectors; v0 += group_vectors) {
    LaneGroup g;
    g.vectors = static_cast<std::uint32_t>(std::min<std::size_t>(group_vectors, vectors - v0));
    unsigned first = energy_bin_count;
    unsigned last = 0;
    for (std::uint32_t v = 0; v < g.vectors; ++v) {
      g.run[v] = vector_run[v0 + v];
      const std::uint32_t from = vector_first[v0 + v];
      const std::uint32_t lanes =
          std::min<std::uint32_t>(lane_width, vector_first[v0 + v + 1] - from);
      for (std::uint32_t l = 0; l < lane_width; ++l) {
        if (l >= lanes) {
          g.item[v * lane_width + l] = no_item;
          continue;
        }
        const LaneProtein p = protein(partners[from + l]);
        g.item[v * lane_width + l] = p.item;
        if (p.size == 0) continue;
        first = std::min<unsigned>(first, p.first_bin);
        last = std::max<unsigned>(last, p.end_bin);
      }
    }
    if (first >= last) first = last = 0;
    g.first_bin = static_cast<std::uint16_t>(first);
    g.end_bin = static_cast<std::uint16_t>(last);
    const std::size_t stride = g.vectors * lane_width;
    g.levels = w.levels.size();
    w.levels.resize(g.levels + (last - first) * stride, 0);
    std::uint8_t* levels = w.levels.data() + g.levels;
    for (std::uint32_t v = 0; v < g.vectors; ++v) {
      const LaneRun& run = w.runs[g.run[v]];
      std::uint32_t* seen = w.seen.data() + run.seen;
      const std::uint32_t from = vector_first[v0 + v];
      for (std::uint32_t l = 0; l < lane_width; ++l) {
        if (g.item[v * lane_width + l] == no_item) continue;
        // The profiles of partners a few lanes on, read from memory meanwhile.
        if (from + l + 4 < n) {
          const LaneProtein ahead = protein(partners[from + l + 4]);
          for (std::size_t k = 0; k < ahead.size; k += 32) __builtin_prefetch(ahead.bins + k);
          for (std::size_t k = 0; k < ahead.size; k += 64) __builtin_prefetch(ahead.levels + k);
        }
        const LaneProtein p = protein(partners[from + l]);
        const std::size_t lane = v * lane_width + l;
        std::uint8_t any = 0;
        for (std::size_t k = 0; k < p.size; ++k) {
          const unsigned b = p.bins[k];
          const std::uint8_t level = p.levels[k];
          levels[(b - first) * stride + lane] = level;
          seen[b - run.first_bin] |= std::uint32_t{1} << level;
          any |= level;
        }
        if (any >= 16) g.wide = true;
      }
    }
    w.groups.push_back(g);
  }
}

// A stretch of one row's pairs: partner j's result goes to out[base + j] when lo <= j < hi (all
// pairs), or to out[slot[j]] when that is not -1 (query mode).
struct Segment {
  std::size_t row = 0;
  std::size_t lo = 0;
  std::size_t hi = 0;
  std::int64_t base = 0;
};

}  // namespace

PairMeasure::PairMeasure(const ProfileSet& set, std::span<const std::uint8_t> usable)
    : set_(&set), usable_(usable) {
  if (usable.size() != set.size())
    throw InvalidArgument("PairMeasure: " + std::to_string(usable.size()) + " usable flags for " +
                          std::to_string(set.size()) + " proteins");
  if (set.size() > std::numeric_limits<std::uint32_t>::max())
    throw InvalidArgument("PairMeasure: more than 2^32 - 1 proteins");
  std::vector<std::uint32_t> laned;
  for (std::size_t k = 0; k < set.size(); ++k) {
    if (usable[k] == 0) continue;
    by_count_.push_back(static_cast<std::uint32_t>(k));
    if (set.laned(k))
      laned.push_back(static_cast<std::uint32_t>(k));
    else
      unlaned_.push_back(static_cast<std::uint32_t>(k));
  }
  const auto& head = set.head_;
  std::stable_sort(by_count_.begin(), by_count_.end(), [&head](std::uint32_t x, std::uint32_t y) {
    return head[x].count < head[y].count;
  });
  // Within a count, by the middle of the bin range: a group's lanes then span fewer bins.
  std::stable_sort(laned.begin(), laned.end(), [&head](std::uint32_t x, std::uint32_t y) {
    if (head[x].count != head[y].count) return head[x].count < head[y].count;
    return head[x].first_bin + head[x].end_bin < head[y].first_bin + head[y].end_bin;
  });
  std::size_t bins = 0;
  for (const std::uint32_t k : laned) bins += head[k].bins;
  lanes_.reserve(laned.size());
  bins_.reserve(bins);
  levels_.reserve(bins);
  for (const std::uint32_t k : laned) {
    const ProfileSet::Head& h = head[k];
    lanes_.push_back({k, h.count, h.first_bin, h.end_bin, h.bins, bins_.size()});
    bins_.insert(bins_.end(), set.bin_.begin() + static_cast<std::ptrdiff_t>(h.offset),
                 set.bin_.begin() + static_cast<std::ptrdiff_t>(h.offset + h.bins));
    levels_.insert(levels_.end(), set.level_.begin() + static_cast<std::ptrdiff_t>(h.offset),
                   set.level_.begin() + static_cast<std::ptrdiff_t>(h.offset + h.bins));
  }
}

void PairMeasure::measure(const PairList& pairs, std::uint64_t first, std::uint64_t last,
                          std::span<float> out, PairWorkspace& work) const {
  if (last < first || out.size() != last - first)
    throw InvalidArgument("PairMeasure: " + std::to_string(out.size()) + " results for pairs " +
                          std::to_string(first) + " to " + std::to_string(last));
  if (first == last) return;
  const ProfileSet& set = *set_;
  Work& w = *work.impl_;
  const auto protein = [&set](std::size_t k) {
    const ProfileSet::Head& h = set.head_[k];
    return LaneProtein{set.bin_.data() + h.offset,
                       set.level_.data() + h.offset,
                       set.value_.data() + h.offset,
                       h.bins,
                       h.count,
                       h.first_bin,
                       h.end_bin,
                       static_cast<std::uint32_t>(k)};
  };
  const auto lane = [this](std::size_t e) {
    const Lane& l = lanes_[e];
    return LaneProtein{bins_.data() + l.offset,
                       levels_.data() + l.offset,
                       nullptr,
                       l.size,
                       l.count,
                       l.first_bin,
                       l.end_bin,
                       l.item};
  };
  const bool query = !pairs.all_pairs();
  const auto index = [&w, query](const Segment& s, std::size_t j) -> std::int64_t {
    if (query) return w.slot[j];
    return j >= s.lo && j < s.hi ? s.base + static_cast<std::int64_t>(j) : -1;
  };

  // The rows' segments.
  std::vector<Segment> segments;
  if (query) {
    w.slot.assign(set.size(), -1);
    const std::span<const std::size_t> others = pairs.others();
    for (std::uint64_t t = first; t < last; ++t) {
      const std::size_t j = others[t];
      if (w.slot[j] < 0) {
        w.slot[j] = static_cast<std::int64_t>(t - first);
      } else if (usable_[pairs.query_item()] != 0 && usable_[j] != 0) {
        out[t - first] = set.distance(pairs.query_item(), j, w.cache);  // a partner given twice
      }
    }
    segments.push_back({pairs.query_item(), 0, set.size(), 0});
  } else {
    const std::size_t n = pairs.items();
    auto [i, j] = pairs.at(first);
    for (std::uint64_t t = first; t < last;) {
      const std::uint64_t len = std::min<std::uint64_t>(last - t, n - j);
      segments.push_back(
          {i, j, j + len, static_cast<std::int64_t>(t - first) - static_cast<std::int64_t>(j)});
      t += len;
      ++i;
      j = i + 1;
    }
  }

  // Pairs with a protein that is not laned: the plain sum, partners in count order.
  for (const Segment& s : segments) {
    if (usable_[s.row] == 0) continue;
    if (!set.laned(s.row)) {
      for (const std::uint32_t j : by_count_) {
        const std::int64_t at = index(s, j);
        if (at >= 0) out[static_cast<std::size_t>(at)] = set.distance(s.row, j, w.cache);
      }
      continue;
    }
    for (const std::uint32_t j : unlaned_) {
      const std::int64_t at = index(s, j);
      if (at >= 0) out[static_cast<std::size_t>(at)] = set.distance(s.row, j, w.cache);
    }
  }

  // Blocks of consecutive rows whose partner ranges mostly overlap share each tile's layout.
  for (std::size_t s0 = 0; s0 < segments.size();) {
    std::size_t s1 = s0 + 1;
    std::size_t lo = segments[s0].lo;
    std::size_t hi = segments[s0].hi;
    std::uint64_t used = hi - lo;
    while (s1 < segments.size() && s1 - s0 < 256) {
      const Segment& next = segments[s1];
      const std::size_t nlo = std::min(lo, next.lo);
      const std::size_t nhi = std::max(hi, next.hi);
      const std::uint64_t nused = used + (next.hi - next.lo);
      if (nused * 8 < static_cast<std::uint64_t>(s1 - s0 + 1) * (nhi - nlo) * 7) break;
      lo = nlo;
      hi = nhi;
      used = nused;
      ++s1;
    }
    w.partners.clear();
    for (std::size_t e = 0; e < lanes_.size(); ++e) {
      const std::uint32_t j = lanes_[e].item;
      if (query ? w.slot[j] >= 0 : (j >= lo && j < hi))
        w.partners.push_back(static_cast<std::uint32_t>(e));
    }
    for (std::size_t t0 = 0; t0 < w.partners.size(); t0 += measure_tile) {
      const std::size_t t1 = std::min(w.partners.size(), t0 + measure_tile);
      lay_out_tile(lane, w.partners.data() + t0, t1 - t0, w);
      for (std::size_t s = s0; s < s1; ++s) {
        const Segment& seg = segments[s];
        if (usable_[seg.row] == 0 || !set.laned(seg.row)) continue;
        lay_out_row(protein(seg.row), w.row);
        for (std::size_t& r : w.table_run) r = no_item;
        for (const LaneGroup& group : w.groups) {
          const TermTable* tables[group_vectors];
          for (std::uint32_t v = 0; v < group.vectors; ++v) {
            const std::uint32_t r = group.run[v];
            TermTable& table = w.tables[r % 8];
            tables[v] = &table;
            if (w.table_run[r % 8] == r) continue;
            // The run's first group in this row: its terms, those its levels meet.
            w.table_run[r % 8] = r;
            const LaneRun& run = w.runs[r];
            table.use(w.row.count, run.count);
            std::uint32_t needed[profile_levels] = {};
            const std::uint32_t* seen = w.seen.data() + run.seen;
            for (unsigned b = run.first_bin; b < run.end_bin; ++b)
              needed[w.row.level[b]] |= seen[b - run.first_bin];
            table.fill(needed);
          }
          group_sums(w.row, tables, group, w.levels.data() + group.levels, w.result);
          for (std::uint32_t l = 0; l < group.vectors * lane_width; ++l) {
            if (group.item[l] == no_item) continue;
            const std::int64_t at = index(seg, group.item[l]);
            if (at >= 0) out[static_cast<std::size_t>(at)] = w.result[l];
          }
        }
      }
    }
    s0 = s1;
  }
}

namespace {

// Whether partner x ranks before y: NaN last, then by distance, then by item number.
bool nearer(const Partner& x, const Partner& y) {
  const bool x_nan = std::isnan(x.distance);
  const bool y_nan = std::isnan(y.distance);
  if (x_nan != y_nan) return y_nan;
  if (!x_nan && x.distance != y.distance) return x.distance < y.distance;
  return x.item < y.item;
}

// Rows screened together: each partner's profile, once read, serves this many rows, so that the
// profiles stream from memory a block of rows at a time rather than a row at a time.
constexpr std::size_t tile_rows = 8;
// Partners a tile goes through before the next ones (about 1 MB of profiles: within L2).
constexpr std::size_t tile_partners = 1024;

// One row's work of the nearest_partners stages.
struct RowWork {
  ScreenRow row;
  double threshold = 0.0;               // k partners lie at most this far (see lower_stage)
  std::uint64_t seen = 0;               // partners given a lower screen
  std::uint64_t screens = 0;            // partners screened with logarithms for the threshold
  std::vector<std::uint32_t> screened;  // partners the screens cover (item numbers below 2^32)
  std::vector<double> lower;            // their lower screens
  std::vector<Partner> measured;        // partners measured exactly
  std::vector<double> best;             // the k smallest upper ends so far (a max-heap)
};

struct NearestWork {
  RowWork rows[tile_rows];
  ProfileTermCache cache;
  std::vector<double> order;       // a copy for the k-th smallest
  std::vector<std::size_t> close;  // partners whose lower screen may still enter the k
  std::vector<double> low, high;   // their screen intervals
};

double kth_smallest(std::vector<double>& values, std::size_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k - 1),
                   values.end());
  return values[k - 1];
}

// Screened partners looked at first: histograms of many planes carry the least sampling noise, so
// the nearest partners of most proteins lie among the proteins of the most planes, and a row that
// screens these first starts with a threshold close to its final one.
constexpr std::size_t seed_partners = 2048;

// Every partner once, in the order the lower stage takes them: the seed_partners screened partners
// of the largest counts (ties in item order), then the others in item order. Any order gives the
// same result; this one prunes the most from the start.
std::vector<std::uint32_t> partner_order(const ProfileSet& set,
                                         std::span<const std::uint8_t> partner) {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> seeds;
  for (std::size_t j = 0; j < set.size(); ++j)
    if (partner[j] != 0 && set.screened(j)) seeds.push_back(static_cast<std::uint32_t>(j));
  const std::size_t s = std::min(seed_partners, seeds.size());
  const auto more_planes = [&](std::uint32_t x, std::uint32_t y) {
    return set.count(x) != set.count(y) ? set.count(x) > set.count(y) : x < y;
  };
  std::partial_sort(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(s), seeds.end(),
                    more_planes);
  seeds.resize(s);
  std::vector<std::uint8_t> seed(set.size(), 0);
  for (const std::uint32_t j : seeds) seed[j] = 1;
  order.reserve(set.size());
  order.insert(order.end(), seeds.begin(), seeds.end());
  for (std::size_t j = 0; j < set.size(); ++j)
    if (partner[j] != 0 && seed[j] == 0) order.push_back(static_cast<std::uint32_t>(j));
  return order;
}

// The first stage for rows[0 .. n): the lower screen of every partner the screens cover, the
// exact distance of every other partner; partner by partner in tiles. Each row keeps a threshold,
// the largest upper end of k partners screened so far (k partners are at most that far): a partner
// whose lower screen lies above it is not among the k and is dropped at once, and its lower
// screen may stop early.
void lower_stage(const ProfileSet& set, const std::size_t* rows, std::size_t n,
                 std::span<const std::uint32_t> order, std::size_t k, NearestWork& w) {
  for (std::size_t r = 0; r < n; ++r) {
    RowWork& rw = w.rows[r];
    rw.screened.clear();
    rw.lower.clear();
    rw.measured.clear();
    rw.best.clear();
    rw.threshold = std::numeric_limits<double>::infinity();
    rw.seen = 0;
    rw.screens = 0;
    if (set.screened(rows[r])) rw.row.load(set, rows[r]);
  }
  for (std::size_t from = 0; from < order.size(); from += tile_partners) {
    const std::size_t to = std::min(order.size(), from + tile_partners);
    for (std::size_t r = 0; r < n; ++r) {
      RowWork& rw = w.rows[r];
      const std::size_t i = rows[r];
      const bool row_screened = set.screened(i);
      const std::size_t start = rw.screened.size();
      for (std::size_t e = from; e < to; ++e) {
        const std::size_t j = order[e];
        if (j == i) continue;
        if (row_screened && set.screened(j)) {
          const double low = rw.row.lower(j, rw.threshold);
          ++rw.seen;
          if (low > rw.threshold) continue;
          rw.screened.push_back(static_cast<std::uint32_t>(j));
          rw.lower.push_back(low);
        } else {
          rw.measured.push_back({j, set.distance(i, j, w.cache)});
        }
      }
      // The block's partners of the k smallest lower screens are screened with logarithms, those
      // that may still improve it; their upper ends join the k smallest upper ends of every
      // partner screened so far (each partner at most once, in its block), whose largest is the
      // threshold once k are known. So a row soon prunes about as well as at its end.
      const std::size_t added = rw.screened.size() - start;
      if (added == 0) continue;
      double kth_lower = std::numeric_limits<double>::infinity();
      if (added > k) {
        w.order.assign(rw.lower.begin() + static_cast<std::ptrdiff_t>(start), rw.lower.end());
        kth_lower = kth_smallest(w.order, k);
      }
      std::size_t taken = 0;
      for (std::size_t e = start; e < rw.screened.size() && taken < k; ++e) {
        if (rw.lower[e] > kth_lower) continue;
        ++taken;
        if (rw.lower[e] >= rw.threshold) continue;
        const ScreenEstimate est = rw.row.screen(rw.screened[e]);
        ++rw.screens;
        const double high = est.estimate + est.bound;
        if (rw.best.size() < k) {
          rw.best.push_back(high);
          std::push_heap(rw.best.begin(), rw.best.end());
        } else if (high < rw.best.front()) {
          std::pop_heap(rw.best.begin(), rw.best.end());
          rw.best.back() = high;
          std::push_heap(rw.best.begin(), rw.best.end());
        }
        if (rw.best.size() == k) rw.threshold = std::min(rw.threshold, rw.best.front());
      }
    }
  }
}

// The k nearest of row i after the lower stage. The stages, each only for the partners the one
// before leaves: the lower screen (no logarithm) for every partner, the screen for those whose
// lower screen lies below the k-th smallest upper end found so far, and the exact sum for those
// whose screen may still enter. A partner left at a stage has k partners strictly nearer than it
// (their exact distances lie below their upper ends, its own above its lower end), so it is not
// among the k, whatever the rule for ties.
std::vector<Partner> nearest_of(const ProfileSet& set, std::size_t i, std::size_t k, RowWork& rw,
                                NearestWork& w, NearestCounts& counts) {
  w.close.clear();
  w.low.clear();
  w.high.clear();
  counts.screened += rw.seen;
  counts.log_screened += rw.screens;
  double threshold = rw.threshold;
  if (rw.screened.size() > k) {
    // The k partners of the smallest lower screens give a first threshold.
    w.order.assign(rw.lower.begin(), rw.lower.end());
    const double kth_lower = kth_smallest(w.order, k);
    std::vector<double>& first_high = w.order;
    first_high.clear();
    for (std::size_t r = 0; r < rw.screened.size() && first_high.size() < k; ++r)
      if (rw.lower[r] <= kth_lower) {
        const ScreenEstimate e = rw.row.screen(rw.screened[r]);
        first_high.push_back(e.estimate + e.bound);
      }
    threshold = std::min(threshold, *std::max_element(first_high.begin(), first_high.end()));
  }
  for (std::size_t r = 0; r < rw.screened.size(); ++r) {
    if (rw.lower[r] > threshold) continue;
    const ScreenEstimate e = rw.row.screen(rw.screened[r]);
    w.close.push_back(rw.screened[r]);
    w.low.push_back(e.estimate - e.bound);
    w.high.push_back(e.estimate + e.bound);
  }
  if (w.close.size() > k) {
    w.order.assign(w.high.begin(), w.high.end());
    threshold = std::min(threshold, kth_smallest(w.order, k));
  }
  for (std::size_t r = 0; r < w.close.size(); ++r)
    if (w.low[r] <= threshold)
      rw.measured.push_back({w.close[r], set.distance(i, w.close[r], w.cache)});
  counts.log_screened += w.close.size();
  counts.exact += rw.measured.size();
  const std::size_t keep = std::min(k, rw.measured.size());
  std::partial_sort(rw.measured.begin(), rw.measured.begin() + static_cast<std::ptrdiff_t>(keep),
                    rw.measured.end(), nearer);
  return {rw.measured.begin(), rw.measured.begin() + static_cast<std::ptrdiff_t>(keep)};
}

}  // namespace

std::vector<std::vector<Partner>> nearest_partners(const ProfileSet& set,
                                                   std::span<const std::size_t> rows,
                                                   std::span<const std::uint8_t> partner,
                                                   std::size_t k, NearestCounts* counts) {
  if (partner.size() != set.size())
    throw InvalidArgument("nearest_partners: " + std::to_string(partner.size()) +
                          " partner flags for " + std::to_string(set.size()) + " proteins");
  for (const std::size_t i : rows)
    if (i >= set.size())
      throw InvalidArgument("nearest_partners: row " + std::to_string(i) + " out of range");
  if (set.size() > std::numeric_limits<std::uint32_t>::max())
    throw InvalidArgument("nearest_partners: more than 2^32 - 1 proteins");
  const std::vector<std::uint32_t> order = partner_order(set, partner);
  std::vector<std::vector<Partner>> result(rows.size());
  NearestCounts total;
  bool out_of_memory = false;
#pragma omp parallel
  {
    NearestCounts mine;
    try {
      auto work = std::make_unique<NearestWork>();
      const std::size_t tiles = (rows.size() + tile_rows - 1) / tile_rows;
#pragma omp for schedule(dynamic, 1)
      for (std::size_t t = 0; t < tiles; ++t) {
        const std::size_t first = t * tile_rows;
        const std::size_t n = std::min(tile_rows, rows.size() - first);
        if (k == 0) continue;
        lower_stage(set, rows.data() + first, n, order, k, *work);
        for (std::size_t r = 0; r < n; ++r)
          result[first + r] = nearest_of(set, rows[first + r], k, work->rows[r], *work, mine);
      }
    } catch (const std::bad_alloc&) {
#pragma omp atomic write
      out_of_memory = true;
    }
#pragma omp critical(se_nearest_counts)
    {
      total.screened += mine.screened;
      total.log_screened += mine.log_screened;
      total.exact += mine.exact;
    }
  }
  if (out_of_memory) throw std::bad_alloc();
  if (counts != nullptr) *counts = total;
  return result;
}

void pair_distances(const ProfileSet& set, const PairList& pairs, std::uint64_t first,
                    std::uint64_t last, std::span<const std::uint8_t> usable,
                    std::span<float> out) {
  if (usable.size() != set.size())
    throw InvalidArgument("pair_distances: " + std::to_string(usable.size()) +
                          " usable flags for " + std::to_string(set.size()) + " proteins");
  if (last < first || out.size() != last - first)
    throw InvalidArgument("pair_distances: " + std::to_string(out.size()) + " results for pairs " +
                          std::to_string(first) + " to " + std::to_string(last));
  PairWorkspace work;
  PairMeasure(set, usable).measure(pairs, first, last, out, work);
}

}  // namespace se

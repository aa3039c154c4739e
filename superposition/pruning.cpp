// Exact pruning of score evaluations: the table over the rotate set's frame and the scorer.
#include "pruning.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SE_PRUNING_AVX2 1
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace se {
namespace {

// Static points per block of the minima of a tiny rotate set.
constexpr std::size_t tiny_block = 256;
// Static points per floor of a box (PrunedScorer::narrow_tiny_bound), and per step of the
// single-precision bounds while a box's floors stand.
constexpr std::size_t floor_block = 64;
// Boxes of a tiny rotate set whose rotations move no rotate point by more than this (A) take the
// bound of PrunedScorer::narrow_tiny_bound; wider ones the cluster bounds.
constexpr double tiny_narrow_reach = 2.0;

constexpr double infinity = std::numeric_limits<double>::infinity();
// Coordinates up to this magnitude keep every margin below meaningful.
constexpr float coordinate_limit = 65536.0f;
// Table cells per block side: the table is built a block at a time, from the rotate points that
// can matter anywhere in the block.
constexpr std::int32_t block = 4;
constexpr double sqrt3 = 1.7320508075688772;
// How much looser than the distance to the cell's nearest point a bound is, in A, to be refined
// among the first.
constexpr double very_loose = 1.0;
// Static points per bound test.
constexpr std::size_t score_chunk = 16;

double norm(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

}  // namespace

void* allocate_large_pages(std::size_t bytes) {
  constexpr std::size_t page = std::size_t{1} << 21;
  const std::size_t rounded = (bytes + page - 1) / page * page;
  void* p =
      rounded >= page ? std::aligned_alloc(page, rounded) : std::malloc(bytes > 0 ? bytes : 1);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (rounded >= page) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

PruningTable::PruningTable(PointSetView fixed, PointSetView rotate, int threads,
                           std::int64_t cell_budget, const std::function<void()>* cancellation)
    : static_coords_(fixed.x()),
      static_count_(static_cast<std::int32_t>(std::min<std::size_t>(fixed.size(), 0x7FFFFFFF))),
      rotate_coords_(rotate.x()),
      rotate_count_(static_cast<std::int32_t>(std::min<std::size_t>(rotate.size(), 0x7FFFFFFF))) {
  const float* static_coords = static_coords_;
  const float* rotate_coords = rotate_coords_;
  const std::int32_t static_count = static_count_, rotate_count = rotate_count_;
  if (static_count <= 0 || rotate_count <= 0) return;
  if (fixed.size() > 0x7FFFFFFF || rotate.size() > 0x7FFFFFFF) return;
  const auto ns = static_cast<std::size_t>(static_count);
  const auto nr = static_cast<std::size_t>(rotate_count);
  for (std::size_t i = 0; i < 3 * ns; ++i)
    if (!(std::fabs(static_coords[i]) <= coordinate_limit)) return;
  for (std::size_t i = 0; i < 3 * nr; ++i)
    if (!(std::fabs(rotate_coords[i]) <= coordinate_limit)) return;

  // Distinct rotate points: equal coordinates turn into equal coordinates and equal distances.
  std::vector<std::size_t> order(nr);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t j) {
    return std::array<std::uint32_t, 3>{std::bit_cast<std::uint32_t>(rotate_coords[j]),
                                        std::bit_cast<std::uint32_t>(rotate_coords[nr + j]),
                                        std::bit_cast<std::uint32_t>(rotate_coords[2 * nr + j])};
  };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  for (std::size_t n = 0; n < nr; ++n) {
    const std::size_t j = order[n];
    if (n > 0 && key(j) == key(order[n - 1])) continue;
    representative_.push_back(static_cast<std::uint16_t>(j));
    px_.push_back(rotate_coords[j]);
    py_.push_back(rotate_coords[nr + j]);
    pz_.push_back(rotate_coords[2 * nr + j]);
  }
  if (nr > 0xFFFE) return;

  double rho_s = 0.0, rho_s_min = infinity, rho_r = 0.0;
  for (std::size_t i = 0; i < ns; ++i) {
    const double r = norm(static_coords[i], static_coords[ns + i], static_coords[2 * ns + i]);
    rho_s = std::max(rho_s, r);
    rho_s_min = std::min(rho_s_min, r);
  }
  for (std::size_t j = 0; j < px_.size(); ++j)
    rho_r = std::max(rho_r, norm(px_[j], py_[j], pz_[j]));
  // The matrix of euler_matrix is orthogonal to within 1.2e-5 (the scorer checks it) and the
  // turned coordinates are rounded to single precision: 2^-15 per A of radius covers both with
  // room to spare, and 2e-3 A every rounding of the double arithmetic.
  mu_ = 2e-3 + 0x1p-15 * (rho_s + rho_r);
  rho_s_ = rho_s;
  // Single-precision M s, the cell centre, the differences, their squares, sums and square roots
  // err by a few units of 2^-24 of the magnitudes involved (at most rho_s + 2 for x and the
  // centres, rho_r for the rotate points): 1e-5 per A is over 20 times that.
  rounding_ = 1e-5 * (rho_s + rho_r + 4.0);

  // A cube around the ball that M s can reach, an even number of cells per side.
  const double half = rho_s + mu_ + 2.0;
  h_ = 1.0;
  for (;;) {
    n_ = static_cast<std::int32_t>(std::ceil(2.0 * half / h_));
    n_ += n_ % 2;
    if (static_cast<std::int64_t>(n_) * n_ * n_ <= std::max<std::int64_t>(cell_budget, 8)) break;
    h_ *= 1.1;
  }
  low_ = -half;
  coarse_n_ = n_ / 2;
  // The single-precision lookup may place M s up to about 1e-6 (rho_s + 1) outside its cell.
  placement_ = 1e-5 * (rho_s + 1.0);
  coarse_radius_ = h_ * sqrt3 + placement_;
  shell_low_ = rho_s_min - mu_ - 2.0 * coarse_radius_;
  shell_high_ = rho_s + mu_ + 2.0 * coarse_radius_;
  build(threads, cancellation);
  usable_ = true;
  if (px_.size() <= static_cast<std::size_t>(tiny_rotate_set) && static_count >= tiny_static_set)
    build_clusters();
}

void PruningTable::build_clusters() {
  const auto ns = static_cast<std::size_t>(static_count_);
  const float* s = static_coords_;
  std::vector<std::uint32_t> order(ns);
  std::iota(order.begin(), order.end(), 0u);
  // Halves of each range along its widest extent, down to pairs; every range a level takes is a
  // range of this recursion, so its members lie together.
  const auto split = [&](std::size_t lo, std::size_t hi) {
    double low[3] = {infinity, infinity, infinity}, high[3] = {-infinity, -infinity, -infinity};
    for (std::size_t at = lo; at < hi; ++at)
      for (std::size_t k = 0; k < 3; ++k) {
        const double v = s[k * ns + order[at]];
        low[k] = std::min(low[k], v);
        high[k] = std::max(high[k], v);
      }
    std::size_t axis = 0;
    for (std::size_t k = 1; k < 3; ++k)
      if (high[k] - low[k] > high[axis] - low[axis]) axis = k;
    const float* c = s + axis * ns;
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(
        order.begin() + static_cast<std::ptrdiff_t>(lo),
        order.begin() + static_cast<std::ptrdiff_t>(mid),
        order.begin() + static_cast<std::ptrdiff_t>(hi),
        [&](std::uint32_t a, std::uint32_t b) { return c[a] < c[b] || (c[a] == c[b] && a < b); });
    return mid;
  };
  std::vector<std::pair<std::size_t, std::size_t>> pending{{0, ns}};
  while (!pending.empty()) {
    const auto [lo, hi] = pending.back();
    pending.pop_back();
    if (hi - lo <= 2) continue;
    const std::size_t mid = split(lo, hi);
    pending.emplace_back(lo, mid);
    pending.emplace_back(mid, hi);
  }
  // |s|^2 + min_p (|p|^2 - 2 s.p) in single precision: three fused products per turned point
  // instead of three differences, three products and two sums. Its rounding is absolute, up to
  // 5u (|s| + |p|)^2 (four roundings of terms up to |p|^2 + 2 |s| |p|, that of |p|^2 and of the
  // final sum); the allowance is 8u of it, and only sets within 1000 A of the origin take it.
  double rho_r = 0.0;
  for (std::size_t j = 0; j < px_.size(); ++j)
    rho_r = std::max(rho_r, norm(px_[j], py_[j], pz_[j]));
  // The turned points: the matrix within 1.2e-5 of a rotation, then rounded to single precision.
  rho_r = rho_r * (1.0 + 1e-3) + 1e-3;
  if (rho_s_ + rho_r <= 1e3) {
    tiny_square_.resize(ns);
    for (std::size_t i = 0; i < ns; ++i) {
      const double x = s[i], y = s[ns + i], z = s[2 * ns + i];
      const double square = x * x + y * y + z * z;
      const double r = std::sqrt(square) * (1.0 + 1e-9) + rho_r;
      const double low = square * (1.0 - 1e-15) - 8.0 * 0x1p-24 * r * r;
      float f = static_cast<float>(low);
      if (static_cast<double>(f) > low)
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
      tiny_square_[i] = f;
    }
  }
  for (const std::size_t largest : {32, 8}) {
    ClusterLevel& level = levels_.emplace_back();
    const auto add = [&](std::size_t lo, std::size_t hi) {
      double sum[3] = {0.0, 0.0, 0.0}, magnitude = 0.0;
      for (std::size_t at = lo; at < hi; ++at)
        for (std::size_t k = 0; k < 3; ++k) {
          const double v = s[k * ns + order[at]];
          sum[k] += v;
          magnitude = std::max(magnitude, std::fabs(v));
        }
      const auto k = static_cast<double>(hi - lo);
      const double mx = sum[0] / k, my = sum[1] / k, mz = sum[2] / k;
      double radius = 0.0, spread = 0.0;
      for (std::size_t at = lo; at < hi; ++at) {
        const std::uint32_t i = order[at];
        const double d = norm(s[i] - mx, s[ns + i] - my, s[2 * ns + i] - mz);
        radius = std::max(radius, d);
        spread += d;
      }
      level.x.push_back(mx);
      level.y.push_back(my);
      level.z.push_back(mz);
      level.count.push_back(k);
      // Rounded up: a square root and a sum of at most 32 terms err by far less than 1e-12.
      level.radius.push_back(radius * (1.0 + 1e-12));
      level.spread.push_back(spread * (1.0 + 1e-12));
      // A coordinate of the mean: k float values summed in double and divided by k, so within
      // 2^-53 (k + 1) of the largest magnitude of the exact mean, 2^-51 (k + 1) over three axes.
      level.slack.push_back(k * (k + 1.0) * 0x1p-51 * magnitude);
    };
    std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, ns}};
    while (!ranges.empty()) {
      const auto [lo, hi] = ranges.back();
      ranges.pop_back();
      if (hi - lo <= largest || hi - lo <= 2) {
        add(lo, hi);
        continue;
      }
      const std::size_t mid = lo + (hi - lo) / 2;
      ranges.emplace_back(mid, hi);
      ranges.emplace_back(lo, mid);
    }
  }
}

std::int64_t PruningTable::bytes() const {
  return static_cast<std::int64_t>(cells_.size() * sizeof(Cell) +
                                   list_start_.size() * sizeof(std::uint32_t) +
                                   candidates_.size() * sizeof(std::uint16_t));
}

void PruningTable::build(int threads, const std::function<void()>* cancellation) {
  const auto n = static_cast<std::size_t>(n_);
  cells_.assign(n * n * n, Cell{});
  // Codes cover [-offset, largest distance]; larger values saturate downwards, which is safe.
  double rho_r = 0.0;
  for (std::size_t p = 0; p < px_.size(); ++p)
    rho_r = std::max(rho_r, norm(px_[p], py_[p], pz_[p]));
  code_offset_ = mu_ + h_ + 1.0;
  code_step_ = (shell_high_ + rho_r + 1.0 + code_offset_) / 65535.0;
  // Less what a single-precision decoding may round up.
  const double code_margin = 0x1p-20 * (shell_high_ + rho_r + 1.0 + 2.0 * code_offset_);
  const auto code = [&](double value) {
    const double k =
        std::floor((value - code_margin + code_offset_) / code_step_ * (1.0 - 1e-12) - 1e-9);
    return static_cast<std::uint16_t>(k < 0.0 ? 0.0 : k > 65535.0 ? 65535.0 : k);
  };
  const auto cn = static_cast<std::size_t>(coarse_n_);
  const std::int32_t blocks = (n_ + block - 1) / block;
  const std::int64_t block_count = static_cast<std::int64_t>(blocks) * blocks * blocks;
  const std::size_t points = px_.size();
  const double block_radius = 0.5 * block * h_ * sqrt3;
  // Per block: its coarse cells' lists, concatenated, with their lengths.
  std::vector<std::vector<std::uint16_t>> block_lists(static_cast<std::size_t>(block_count));
  std::vector<std::vector<std::uint32_t>> block_lengths(static_cast<std::size_t>(block_count));
  std::vector<std::vector<float>> block_distances(static_cast<std::size_t>(block_count));
  std::vector<std::vector<float>> block_reaches(static_cast<std::size_t>(block_count));
  // Lists longer than this do not beat a scan of all points.
  const std::size_t list_cap = std::max<std::size_t>(8, std::min<std::size_t>(256, points / 3));

  // What the cancellation hook throws may not leave the worksharing loop: the first is kept, the
  // remaining blocks are skipped, and it is rethrown after the loop.
  std::exception_ptr cancelled;
  std::mutex cancelled_lock;
  std::atomic<bool> stopping{false};
  // Asked every `ask_every` blocks (a block scans all points a few times: some milliseconds per
  // ask for any set size); a small table is never interrupted.
  const std::int64_t ask_every =
      std::max<std::int64_t>(1, (std::int64_t{1} << 20) / static_cast<std::int64_t>(points));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads > 0 ? threads : 1)
  for (std::int64_t b = 0; b < block_count; ++b) {
    if (stopping.load(std::memory_order_relaxed)) continue;
    if (cancellation && b % ask_every == 0 && b > 0) {
      try {
        (*cancellation)();
      } catch (...) {
        const std::lock_guard<std::mutex> guard(cancelled_lock);
        if (!cancelled) cancelled = std::current_exception();
        stopping = true;
        continue;
      }
    }
    const std::int32_t bi = static_cast<std::int32_t>(b / (blocks * blocks));
    const std::int32_t bj = static_cast<std::int32_t>(b / blocks % blocks);
    const std::int32_t bk = static_cast<std::int32_t>(b % blocks);
    const double cx = low_ + (bi * block + 0.5 * block) * h_;
    const double cy = low_ + (bj * block + 0.5 * block) * h_;
    const double cz = low_ + (bk * block + 0.5 * block) * h_;
    const double from_origin = norm(cx, cy, cz);
    if (from_origin + block_radius < shell_low_ || from_origin - block_radius > shell_high_)
      continue;

    // The two nearest distinct points of the block centre, then every point that can be among
    // the two nearest of a cell centre, or in a coarse cell's list, anywhere in the block.
    double e1 = infinity, e2 = infinity;
    for (std::size_t p = 0; p < points; ++p) {
      const double d = norm(cx - px_[p], cy - py_[p], cz - pz_[p]);
      if (d < e1) {
        e2 = e1;
        e1 = d;
      } else if (d < e2) {
        e2 = d;
      }
    }
    const double reach = std::max(e2, e1 + 2.0 * coarse_radius_ + 2.0 * mu_) + 2.0 * block_radius;
    const double reach_limit = reach + 1e-6 * (1.0 + reach);
    std::vector<std::uint16_t> near;
    for (std::size_t p = 0; p < points; ++p)
      if (!(norm(cx - px_[p], cy - py_[p], cz - pz_[p]) > reach_limit))
        near.push_back(static_cast<std::uint16_t>(p));

    const std::int32_t i_end = std::min(n_, (bi + 1) * block);
    const std::int32_t j_end = std::min(n_, (bj + 1) * block);
    const std::int32_t k_end = std::min(n_, (bk + 1) * block);
    for (std::int32_t i = bi * block; i < i_end; ++i)
      for (std::int32_t j = bj * block; j < j_end; ++j) {
        // The two nearest of the block's row of cell centres along k, all at once.
        std::array<double, block> row_z{}, row_q1{}, row_q2{};
        std::array<std::uint16_t, block> row_nearest{};
        for (std::int32_t k = 0; k < block; ++k)
          row_z[static_cast<std::size_t>(k)] = centre(bk * block + k);
        two_nearest(centre(i), centre(j), row_z, near, row_q1, row_q2, row_nearest);
        for (std::int32_t k = bk * block; k < k_end; ++k) {
          const double x = centre(i), y = centre(j), z = centre(k);
          const double r = norm(x, y, z);
          if (r + 0.5 * h_ * sqrt3 < shell_low_ || r - 0.5 * h_ * sqrt3 > shell_high_) continue;
          const auto lane = static_cast<std::size_t>(k - bk * block);
          const double q2 = row_q2[lane];
          const std::uint16_t nearest = row_nearest[lane];
          const std::size_t id =
              (static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)) * n +
              static_cast<std::size_t>(k);
          Cell& cell = cells_[id];
          // Rounded down: the bounds may only err low.
          cell.others = code((q2 < infinity ? std::sqrt(q2) : 1e30) - mu_);
          cell.nearest = representative_[nearest];
        }
      }

    // Candidate lists of the coarse cells of this block: every point within D1 + 2 delta + 2 mu of
    // the coarse centre holds the nearest point of any x in that cell, whatever the rounding.
    std::vector<std::uint16_t>& lists = block_lists[static_cast<std::size_t>(b)];
    std::vector<float>& distances = block_distances[static_cast<std::size_t>(b)];
    std::vector<std::uint32_t>& lengths = block_lengths[static_cast<std::size_t>(b)];
    std::vector<float>& reaches = block_reaches[static_cast<std::size_t>(b)];
    std::vector<std::pair<double, std::uint16_t>> by_distance;
    for (std::int32_t i = bi * block / 2; i < i_end / 2; ++i)
      for (std::int32_t j = bj * block / 2; j < j_end / 2; ++j)
        for (std::int32_t k = bk * block / 2; k < k_end / 2; ++k) {
          const double x = low_ + (2 * i + 1) * h_, y = low_ + (2 * j + 1) * h_,
                       z = low_ + (2 * k + 1) * h_;
          const double r = norm(x, y, z);
          std::uint32_t length = 0;
          float reach = 0.0f;
          if (!(r + coarse_radius_ < shell_low_ || r - coarse_radius_ > shell_high_)) {
            by_distance.clear();
            double d1 = infinity;
            for (std::uint16_t p : near) {
              const double d = norm(x - px_[p], y - py_[p], z - pz_[p]);
              by_distance.emplace_back(d, p);
              d1 = std::min(d1, d);
            }
            const double radius = d1 + 2.0 * coarse_radius_ + 2.0 * mu_;
            const double limit = radius + 1e-6 * (1.0 + radius);
            const auto kept =
                std::partition(by_distance.begin(), by_distance.end(),
                               [&](const auto& entry) { return !(entry.first > limit); });
            const auto count = static_cast<std::size_t>(kept - by_distance.begin());
            if (count <= list_cap) {
              std::sort(by_distance.begin(), kept);
              for (auto entry = by_distance.begin(); entry != kept; ++entry) {
                lists.push_back(representative_[entry->second]);
                // Rounded down: the early stop may only come late.
                distances.push_back(
                    std::nextafter(static_cast<float>(entry->first * (1.0 - 1e-12)), 0.0f));
              }
              length = static_cast<std::uint32_t>(count);
              // Points outside the list lie beyond `radius`: those of `near` by the partition,
              // the others by the choice of `near`.
              reach = std::nextafter(static_cast<float>(radius * (1.0 - 1e-9)), 0.0f);
            }
          }
          lengths.push_back(length);
          reaches.push_back(reach);
        }
  }

  if (cancelled) std::rethrow_exception(cancelled);

  // Flatten the lists in coarse-cell order.
  list_start_.assign(cn * cn * cn + 1, 0);
  std::vector<std::uint32_t> length_of(cn * cn * cn, 0);
  std::vector<std::size_t> source_block(cn * cn * cn), source_offset(cn * cn * cn);
  list_reach_.assign(cn * cn * cn, 0.0f);
  for (std::int64_t b = 0; b < block_count; ++b) {
    const auto& lengths = block_lengths[static_cast<std::size_t>(b)];
    if (lengths.empty()) continue;
    const std::int32_t bi = static_cast<std::int32_t>(b / (blocks * blocks));
    const std::int32_t bj = static_cast<std::int32_t>(b / blocks % blocks);
    const std::int32_t bk = static_cast<std::int32_t>(b % blocks);
    const std::int32_t i_end = std::min(n_, (bi + 1) * block) / 2;
    const std::int32_t j_end = std::min(n_, (bj + 1) * block) / 2;
    const std::int32_t k_end = std::min(n_, (bk + 1) * block) / 2;
    std::size_t at = 0, offset = 0;
    for (std::int32_t i = bi * block / 2; i < i_end; ++i)
      for (std::int32_t j = bj * block / 2; j < j_end; ++j)
        for (std::int32_t k = bk * block / 2; k < k_end; ++k) {
          const std::size_t c = coarse_index(2 * i, 2 * j, 2 * k);
          length_of[c] = lengths[at];
          list_reach_[c] = block_reaches[static_cast<std::size_t>(b)][at];
          source_block[c] = static_cast<std::size_t>(b);
          source_offset[c] = offset;
          offset += lengths[at++];
        }
  }
  std::size_t total = 0;
  for (std::size_t c = 0; c < cn * cn * cn; ++c) {
    list_start_[c] = static_cast<std::uint32_t>(total);
    total += length_of[c];
  }
  list_start_[cn * cn * cn] = static_cast<std::uint32_t>(total);
  candidates_.resize(total);
  candidate_distance_.resize(total);
  for (std::size_t c = 0; c < cn * cn * cn; ++c)
    if (length_of[c] > 0) {
      std::memcpy(candidates_.data() + list_start_[c],
                  block_lists[source_block[c]].data() + source_offset[c],
                  length_of[c] * sizeof(std::uint16_t));
      std::memcpy(candidate_distance_.data() + list_start_[c],
                  block_distances[source_block[c]].data() + source_offset[c],
                  length_of[c] * sizeof(float));
    }
}

#ifdef SE_PRUNING_AVX2
// two_nearest for four centres in the lanes of AVX2 registers, with the same arithmetic.
__attribute__((target("avx2"))) static void two_nearest_avx2(
    double x, double y, const double* z, const float* px, const float* py, const float* pz,
    const std::uint16_t* near, std::size_t count, double* q1, double* q2, std::uint16_t* nearest) {
  const __m256d cx = _mm256_set1_pd(x), cy = _mm256_set1_pd(y), cz = _mm256_loadu_pd(z);
  __m256d m1 = _mm256_set1_pd(infinity), m2 = m1;
  __m256i at = _mm256_setzero_si256();
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint16_t p = near[n];
    const __m256d dx = _mm256_sub_pd(cx, _mm256_set1_pd(static_cast<double>(px[p])));
    const __m256d dy = _mm256_sub_pd(cy, _mm256_set1_pd(static_cast<double>(py[p])));
    const __m256d dz = _mm256_sub_pd(cz, _mm256_set1_pd(static_cast<double>(pz[p])));
    const __m256d q = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                                    _mm256_mul_pd(dz, dz));
    // As the scalar loop: a strictly nearer point takes first place and pushes the old first to
    // second; else it may take second place.
    const __m256d nearer = _mm256_cmp_pd(q, m1, _CMP_LT_OQ);
    m2 = _mm256_min_pd(m2, _mm256_max_pd(m1, q));
    m1 = _mm256_blendv_pd(m1, q, nearer);
    at = _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(at),
                                              _mm256_castsi256_pd(_mm256_set1_epi64x(p)), nearer));
  }
  alignas(32) std::int64_t index[4];
  _mm256_storeu_pd(q1, m1);
  _mm256_storeu_pd(q2, m2);
  _mm256_store_si256(reinterpret_cast<__m256i*>(index), at);
  for (int k = 0; k < 4; ++k) nearest[k] = static_cast<std::uint16_t>(index[k]);
}
#endif

void PruningTable::two_nearest(double x, double y, const std::array<double, 4>& z,
                               const std::vector<std::uint16_t>& near, std::array<double, 4>& q1,
                               std::array<double, 4>& q2,
                               std::array<std::uint16_t, 4>& nearest) const {
#ifdef SE_PRUNING_AVX2
  if (detail::cpu_has_avx2_fma()) {
    two_nearest_avx2(x, y, z.data(), px_.data(), py_.data(), pz_.data(), near.data(), near.size(),
                     q1.data(), q2.data(), nearest.data());
    return;
  }
#endif
  for (std::size_t k = 0; k < 4; ++k) {
    q1[k] = infinity;
    q2[k] = infinity;
    nearest[k] = 0;
    for (const std::uint16_t p : near) {
      const double dx = x - px_[p], dy = y - py_[p], dz = z[k] - pz_[p];
      const double q = dx * dx + dy * dy + dz * dz;
      if (q < q1[k]) {
        q2[k] = q1[k];
        q1[k] = q;
        nearest[k] = p;
      } else if (q < q2[k]) {
        q2[k] = q;
      }
    }
  }
}

PruningTable::Lookup PruningTable::lookup(double x, double y, double z) const {
  const double top = static_cast<double>(n_);
  // Truncation is the floor for the non-negative values that matter; the rest is clamped.
  const auto index = [&](double v) {
    const double f = (v - low_) / h_;
    return f >= 0.0 && f < top ? static_cast<std::int32_t>(f) : f < 0.0 ? 0 : n_ - 1;
  };
  Lookup l{index(x), index(y), index(z), 0, 0.0, 0.0};
  const Cell& cell = cells_[(static_cast<std::size_t>(l.i) * static_cast<std::size_t>(n_) +
                             static_cast<std::size_t>(l.j)) *
                                static_cast<std::size_t>(n_) +
                            static_cast<std::size_t>(l.k)];
  const auto nr = static_cast<std::size_t>(rotate_count_);
  const std::size_t p = cell.nearest;
  l.nearest = cell.nearest;
  l.near = norm(x - rotate_coords_[p], y - rotate_coords_[nr + p], z - rotate_coords_[2 * nr + p]);
  l.others = cell.others * code_step_ - code_offset_ -
             norm(x - centre(l.i), y - centre(l.j), z - centre(l.k));
  return l;
}

double PruningTable::bound_at(double x, double y, double z) const {
  const Lookup l = lookup(x, y, z);
  return std::max(0.0, std::min(l.near - mu_, l.others) - rounding_);
}

PrunedScorer::PrunedScorer(const PruningTable& table, detail::KernelIsa isa, bool wide)
    : t_(table),
      bound_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      nearest_of_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      others_of_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      loose_((static_cast<std::size_t>(std::max(table.static_count_, 0)) + 7) / 8),
      very_loose_((static_cast<std::size_t>(std::max(table.static_count_, 0)) + 7) / 8),
      minimum_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      near_square_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      gap_class_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      pending_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      order_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      coarse_of_(static_cast<std::size_t>(std::max(table.static_count_, 0))),
      rotated_(3 * static_cast<std::size_t>(std::max(table.rotate_count_, 0))),
      // A form this CPU cannot run falls back to the portable one.
      isa_(isa == detail::KernelIsa::avx2_fma && !detail::cpu_has_avx2_fma()
               ? detail::KernelIsa::portable
               : isa) {
#ifdef SE_PRUNING_AVX2
  static const bool has_avx512f = __builtin_cpu_supports("avx512f");
  wide_ = wide && isa_ == detail::KernelIsa::avx2_fma && has_avx512f;
#else
  (void)wide;
#endif
  const auto ns = static_cast<std::size_t>(std::max(table.static_count_, 0));
  const float* s = table.static_coords_;
  std::vector<std::pair<double, std::uint32_t>> by_radius;
  for (std::size_t first = 0; first + score_chunk <= ns; first += score_chunk) {
    double radius = 0.0;
    for (std::size_t i = first; i < first + score_chunk; ++i)
      radius += norm(s[i], s[ns + i], s[2 * ns + i]);
    by_radius.emplace_back(-radius, static_cast<std::uint32_t>(first));
  }
  std::sort(by_radius.begin(), by_radius.end());
  for (const auto& entry : by_radius) chunk_order_.push_back(entry.second);
  floor_after_.assign(chunk_order_.size() + 1, 0.0);
  radius_.resize(ns);
  for (std::size_t i = 0; i < ns; ++i)
    radius_[i] = norm(s[i], s[ns + i], s[2 * ns + i]) * (1.0 + 1e-9) + 1e-9;
  const auto nr = static_cast<std::size_t>(std::max(table.rotate_count_, 0));
  quads_.assign(4 * nr, 0.0f);
  for (std::size_t j = 0; j < nr; ++j)
    for (std::size_t k = 0; k < 3; ++k) quads_[4 * j + k] = table.rotate_coords_[k * nr + j];
}

PointSetView PrunedScorer::static_view() const {
  return PointSetView(std::span<const float>(
      t_.static_coords_, 3 * static_cast<std::size_t>(std::max(t_.static_count_, 0))));
}

PointSetView PrunedScorer::rotate_view() const {
  return PointSetView(std::span<const float>(
      t_.rotate_coords_, 3 * static_cast<std::size_t>(std::max(t_.rotate_count_, 0))));
}

void PrunedScorer::rotate_all() {
  if (rotated_ready_) return;
  rotate_point_set(rotate_view(), m_, std::span<float>(rotated_));
  rotated_ready_ = true;
}

float PrunedScorer::kernel_score() {
  rotate_all();
  ++counters_.kernel;
  used_kernel_ = true;
  const PointSetView rotated{std::span<const float>(rotated_)};
  if (cancellation_) return detail::interruptible_score(static_view(), rotated, *cancellation_);
  return nearest_plane_score(static_view(), rotated);
}

double PrunedScorer::nearest_square(std::size_t i) const {
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const auto nr = static_cast<std::size_t>(t_.rotate_count_);
  const float* r = rotated_.data();
  const std::size_t j = nearest_of_[i];
  const double dx = static_cast<double>(t_.static_coords_[i]) - static_cast<double>(r[j]);
  const double dy = static_cast<double>(t_.static_coords_[ns + i]) - static_cast<double>(r[nr + j]);
  const double dz =
      static_cast<double>(t_.static_coords_[2 * ns + i]) - static_cast<double>(r[2 * nr + j]);
  return dx * dx + dy * dy + dz * dz;
}

// The exact distance to the cell's nearest point is the minimum when every other distinct point
// lies farther for sure.
bool PrunedScorer::certified(std::size_t i, double d) const {
  return d <= static_cast<double>(others_of_[i]) * (1.0 - 0x1p-20) - 1e-4;
}

std::uint32_t PrunedScorer::coarse_of(std::size_t i) const {
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const double sx = t_.static_coords_[i], sy = t_.static_coords_[ns + i],
               sz = t_.static_coords_[2 * ns + i];
  const double x = md_[0] * sx + md_[3] * sy + md_[6] * sz;
  const double y = md_[1] * sx + md_[4] * sy + md_[7] * sz;
  const double z = md_[2] * sx + md_[5] * sy + md_[8] * sz;
  const double top = static_cast<double>(t_.n_);
  const double fx = (x - t_.low_) / t_.h_, fy = (y - t_.low_) / t_.h_, fz = (z - t_.low_) / t_.h_;
  if (!(fx >= 0.0 && fx < top && fy >= 0.0 && fy < top && fz >= 0.0 && fz < top))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(t_.coarse_index(
      static_cast<std::int32_t>(fx), static_cast<std::int32_t>(fy), static_cast<std::int32_t>(fz)));
}

void PrunedScorer::prefetch_list(std::size_t i, bool start) {
  if (start) {
    coarse_of_[i] = coarse_of(i);
    if (coarse_of_[i] != std::numeric_limits<std::uint32_t>::max())
      __builtin_prefetch(t_.list_start_.data() + coarse_of_[i]);
    return;
  }
  if (coarse_of_[i] == std::numeric_limits<std::uint32_t>::max()) return;
  const std::uint32_t first = t_.list_start_[coarse_of_[i]];
  __builtin_prefetch(t_.candidate_distance_.data() + first);
  __builtin_prefetch(t_.candidates_.data() + first);
}

float PrunedScorer::listed_minimum(std::size_t i, double q) {
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const double sx = t_.static_coords_[i], sy = t_.static_coords_[ns + i],
               sz = t_.static_coords_[2 * ns + i];
  // The squared distance to rotate point j of the turned set, as the score forms it.
  const auto nr = static_cast<std::size_t>(t_.rotate_count_);
  const float* r = rotated_.data();
  const auto q_of = [&](std::size_t j) {
    const double dx = sx - static_cast<double>(r[j]);
    const double dy = sy - static_cast<double>(r[nr + j]);
    const double dz = sz - static_cast<double>(r[2 * nr + j]);
    return dx * dx + dy * dy + dz * dz;
  };
  // The candidate list of the 2 x 2 x 2 block of cells that holds M s.
  const double x = md_[0] * sx + md_[3] * sy + md_[6] * sz;
  const double y = md_[1] * sx + md_[4] * sy + md_[7] * sz;
  const double z = md_[2] * sx + md_[5] * sy + md_[8] * sz;
  const double top = static_cast<double>(t_.n_);
  const double fx = (x - t_.low_) / t_.h_, fy = (y - t_.low_) / t_.h_, fz = (z - t_.low_) / t_.h_;
  if (fx >= 0.0 && fx < top && fy >= 0.0 && fy < top && fz >= 0.0 && fz < top) {
    {
      const auto ci = static_cast<std::int32_t>(fx), cj = static_cast<std::int32_t>(fy),
                 ck = static_cast<std::int32_t>(fz);
      const std::size_t coarse = t_.coarse_index(ci, cj, ck);
      const std::uint32_t first = t_.list_start_[coarse], last = t_.list_start_[coarse + 1];
      if (last > first) {
        // The list runs outwards from the coarse centre: once a candidate's distance from it,
        // less |x - c'| and mu, is beyond the best so far, so is every later one's.
        const double from_centre =
            norm(x - (t_.low_ + (ci / 2 * 2 + 1) * t_.h_), y - (t_.low_ + (cj / 2 * 2 + 1) * t_.h_),
                 z - (t_.low_ + (ck / 2 * 2 + 1) * t_.h_));
        const double slack = from_centre + t_.mu_;
        double best = q;
        for (std::uint32_t at = first; at < last; ++at) {
          const double beyond = static_cast<double>(t_.candidate_distance_[at]) - slack;
          if (beyond > 0.0 && beyond * beyond * (1.0 - 0x1p-18) > best) break;
          const double candidate = q_of(t_.candidates_[at]);
          best = candidate < best ? candidate : best;
        }
        ++counters_.listed;
        return static_cast<float>(std::sqrt(best));
      }
    }
  }
  ++counters_.scanned;
  double best = infinity;
  for (std::size_t j = 0; j < nr; ++j) {
    const double q = q_of(j);
    best = q < best ? q : best;
  }
  return static_cast<float>(std::sqrt(best));
}

#ifdef SE_PRUNING_AVX2
namespace {
__attribute__((target("avx2,fma"))) inline __m256 length(__m256 x, __m256 y, __m256 z) {
  return _mm256_sqrt_ps(_mm256_fmadd_ps(z, z, _mm256_fmadd_ps(y, y, _mm256_mul_ps(x, x))));
}

// Quadruples a and b of `q` in the low and high halves.
__attribute__((target("avx2,fma"))) inline __m256 two_quads(const float* q, std::uint32_t a,
                                                            std::uint32_t b) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(q + 4 * std::size_t{a})),
                              _mm_loadu_ps(q + 4 * std::size_t{b}), 1);
}

// The matrix entries in vectors, and M s for eight static points in single precision.
struct Turned8 {
  __m256 x, y, z;
};
struct Matrix8 {
  __m256 e[9];
  __attribute__((target("avx2,fma"))) explicit Matrix8(const RotationMatrix& matrix) {
    for (std::size_t k = 0; k < 9; ++k) e[k] = _mm256_set1_ps(matrix.m[k]);
  }
  __attribute__((target("avx2,fma"))) Turned8 turn(const float* sx, const float* sy,
                                                   const float* sz) const {
    const __m256 a = _mm256_loadu_ps(sx), b = _mm256_loadu_ps(sy), c = _mm256_loadu_ps(sz);
    return {_mm256_fmadd_ps(e[6], c, _mm256_fmadd_ps(e[3], b, _mm256_mul_ps(e[0], a))),
            _mm256_fmadd_ps(e[7], c, _mm256_fmadd_ps(e[4], b, _mm256_mul_ps(e[1], a))),
            _mm256_fmadd_ps(e[8], c, _mm256_fmadd_ps(e[5], b, _mm256_mul_ps(e[2], a)))};
  }
};

// The table's data for eight points x = M s: the nearest rotate points of their cells (stored to
// `nearest`), the distances to them, and the bounds on every other rotate point, less the rounding.
struct TableBounds8 {
  __m256 low, inv_h, h, half, step, offset, rounding;
  __m256i last, izero, n, low16;
  const int* cells;
  const float* quads;
  // The table's grid (cells of h A per axis from low), its code and rounding, its cells.
  __attribute__((target("avx2,fma")))
  TableBounds8(double low_, double h_, std::int32_t n_, double code_step, double code_offset,
               double rounding_, const void* cells_, const float* quads_)
      : low(_mm256_set1_ps(static_cast<float>(low_))),
        inv_h(_mm256_set1_ps(static_cast<float>(1.0 / h_))),
        h(_mm256_set1_ps(static_cast<float>(h_))),
        half(_mm256_set1_ps(0.5f)),
        step(_mm256_set1_ps(static_cast<float>(code_step))),
        offset(_mm256_set1_ps(static_cast<float>(code_offset))),
        rounding(_mm256_set1_ps(static_cast<float>(rounding_))),
        last(_mm256_set1_epi32(n_ - 1)),
        izero(_mm256_setzero_si256()),
        n(_mm256_set1_epi32(n_)),
        low16(_mm256_set1_epi32(0xFFFF)),
        cells(static_cast<const int*>(cells_)),
        quads(quads_) {}
  // The cell of each of eight points x and its table entry.
  struct Cells {
    __m256i ci, cj, ck, cell;
  };
  __attribute__((target("avx2,fma"))) Cells cells_of(__m256 x, __m256 y, __m256 z) const {
    const __m256 fx = _mm256_mul_ps(_mm256_sub_ps(x, low), inv_h);
    const __m256 fy = _mm256_mul_ps(_mm256_sub_ps(y, low), inv_h);
    const __m256 fz = _mm256_mul_ps(_mm256_sub_ps(z, low), inv_h);
    // Truncation and clamping; NaN-free, as the coordinates are finite.
    const __m256i ci = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(fx), izero), last);
    const __m256i cj = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(fy), izero), last);
    const __m256i ck = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(fz), izero), last);
    const __m256i id = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(ci, n), cj), n), ck);
    return {ci, cj, ck, _mm256_i32gather_epi32(cells, id, 4)};
  }
  __attribute__((target("avx2,fma"))) void at(__m256 x, __m256 y, __m256 z,
                                              std::uint32_t* nearest_out, __m256& near,
                                              __m256& others) const {
    finish(x, y, z, cells_of(x, y, z), nearest_out, near, others);
  }
  __attribute__((target("avx2,fma"))) void finish(__m256 x, __m256 y, __m256 z, const Cells& c,
                                                  std::uint32_t* nearest_out, __m256& near,
                                                  __m256& others) const {
    const __m256i ci = c.ci, cj = c.cj, ck = c.ck, cell = c.cell;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(nearest_out), _mm256_srli_epi32(cell, 16));
    const __m256 away = length(
        _mm256_sub_ps(x, _mm256_fmadd_ps(_mm256_add_ps(_mm256_cvtepi32_ps(ci), half), h, low)),
        _mm256_sub_ps(y, _mm256_fmadd_ps(_mm256_add_ps(_mm256_cvtepi32_ps(cj), half), h, low)),
        _mm256_sub_ps(z, _mm256_fmadd_ps(_mm256_add_ps(_mm256_cvtepi32_ps(ck), half), h, low)));
    // The nearest points' quadruples, transposed into x, y and z.
    const __m256 t0 = two_quads(quads, nearest_out[0], nearest_out[4]),
                 t1 = two_quads(quads, nearest_out[1], nearest_out[5]),
                 t2 = two_quads(quads, nearest_out[2], nearest_out[6]),
                 t3 = two_quads(quads, nearest_out[3], nearest_out[7]);
    const __m256 xy01 = _mm256_unpacklo_ps(t0, t1), z01 = _mm256_unpackhi_ps(t0, t1);
    const __m256 xy23 = _mm256_unpacklo_ps(t2, t3), z23 = _mm256_unpackhi_ps(t2, t3);
    near = length(_mm256_sub_ps(x, _mm256_shuffle_ps(xy01, xy23, 0x44)),
                  _mm256_sub_ps(y, _mm256_shuffle_ps(xy01, xy23, 0xEE)),
                  _mm256_sub_ps(z, _mm256_shuffle_ps(z01, z23, 0x44)));
    others = _mm256_sub_ps(
        _mm256_sub_ps(
            _mm256_fmsub_ps(_mm256_cvtepi32_ps(_mm256_and_si256(cell, low16)), step, offset), away),
        rounding);
  }
};

// Stores the bounds of eight static points from their distances to their nearest point and their
// bounds on every other point, marks the loose ones, and returns the bounds in double precision
// (the two halves summed).
__attribute__((target("avx2,fma"))) inline __m256d store_bounds(
    __m256 near, __m256 others, __m256 mu, __m256 rounding, float* others_of, std::uint8_t* loose,
    std::uint8_t* very_loose_bits, double* bound_of) {
  _mm256_storeu_ps(others_of, others);
  const __m256 to_nearest = _mm256_sub_ps(_mm256_sub_ps(near, mu), rounding);
  *loose =
      static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(others, to_nearest, _CMP_LT_OQ)));
  *very_loose_bits = static_cast<std::uint8_t>(_mm256_movemask_ps(
      _mm256_cmp_ps(_mm256_add_ps(others, _mm256_set1_ps(static_cast<float>(very_loose))),
                    to_nearest, _CMP_LT_OQ)));
  const __m256 bound = _mm256_max_ps(_mm256_setzero_ps(), _mm256_min_ps(to_nearest, others));
  const __m256d low_half = _mm256_cvtps_pd(_mm256_castps256_ps128(bound));
  const __m256d high_half = _mm256_cvtps_pd(_mm256_extractf128_ps(bound, 1));
  _mm256_storeu_pd(bound_of, low_half);
  _mm256_storeu_pd(bound_of + 4, high_half);
  return _mm256_add_pd(low_half, high_half);
}
// The bounds store_bounds returns, without storing anything.
__attribute__((target("avx2,fma"))) inline __m256d sum_bounds(__m256 near, __m256 others, __m256 mu,
                                                              __m256 rounding) {
  const __m256 to_nearest = _mm256_sub_ps(_mm256_sub_ps(near, mu), rounding);
  const __m256 bound = _mm256_max_ps(_mm256_setzero_ps(), _mm256_min_ps(to_nearest, others));
  return _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(bound)),
                       _mm256_cvtps_pd(_mm256_extractf128_ps(bound, 1)));
}
}  // namespace

// The bounds of the chunks in turn, eight points at a time in single precision, and their running
// sum, from one set of vector constants. The rounding of M s, of the cell centres, of the distances and of the decoding stays inside
// the table's `rounding_` and the codes' margin, and the cell test of the lookup inside the
// placement allowance of the candidate lists.
template <bool keep>
__attribute__((target("avx2,fma"))) double PrunedScorer::bounds_avx2(PruneLimit limit,
                                                                     double shrink,
                                                                     std::size_t& done,
                                                                     double extra) {
  // The table's rounding allowance, and what an approximate matrix may move M s (0: none).
  const double rounded = t_.rounding_ + extra;
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* sx = t_.static_coords_;
  const float* sy = sx + ns;
  const float* sz = sy + ns;
  const Matrix8 m(m_);
  const TableBounds8 table(t_.low_, t_.h_, t_.n_, t_.code_step_, t_.code_offset_, rounded,
                           t_.cells_.data(), quads_.data());
  const __m256 mu = _mm256_set1_ps(static_cast<float>(t_.mu_));
  const __m256 rounding = _mm256_set1_ps(static_cast<float>(rounded));
  double total = 0.0;
  for (std::size_t c = 0; c < chunk_order_.size(); ++c) {
    const std::size_t first = chunk_order_[c];
    __m256d sum = _mm256_setzero_pd();
    // Both halves' cells first, so that their loads overlap.
    const Turned8 a = m.turn(sx + first, sy + first, sz + first);
    const Turned8 b = m.turn(sx + first + 8, sy + first + 8, sz + first + 8);
    const TableBounds8::Cells ca = table.cells_of(a.x, a.y, a.z);
    const TableBounds8::Cells cb = table.cells_of(b.x, b.y, b.z);
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t i = first + 8 * half;
      const Turned8& t = half == 0 ? a : b;
      __m256 near, others;
      if constexpr (keep) {
        table.finish(t.x, t.y, t.z, half == 0 ? ca : cb, nearest_of_.data() + i, near, others);
        sum = _mm256_add_pd(
            sum, store_bounds(near, others, mu, rounding, others_of_.data() + i, &loose_[i / 8],
                              &very_loose_[i / 8], bound_.data() + i));
      } else {
        alignas(32) std::uint32_t nearest[8];
        table.finish(t.x, t.y, t.z, half == 0 ? ca : cb, nearest, near, others);
        sum = _mm256_add_pd(sum, sum_bounds(near, others, mu, rounding));
      }
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    total += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    const double lower = (total + floor_after_[c + 1]) * shrink;
    if (lower >= limit.at_least || lower > limit.above) {
      done = c + 1;
      return total;
    }
  }
  done = chunk_order_.size();
  return total;
}

// The same bounds for the matrix `matrix`, each less `reach` times the point's radius_ (in
// double), for every rotation within reach of it; stores nothing.
__attribute__((target("avx2,fma"))) double PrunedScorer::box_bounds_avx2(
    const RotationMatrix& matrix, double reach, PruneLimit limit, double shrink, std::size_t& done,
    double* chunk_sums) const {
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* sx = t_.static_coords_;
  const float* sy = sx + ns;
  const float* sz = sy + ns;
  const Matrix8 m(matrix);
  const TableBounds8 table(t_.low_, t_.h_, t_.n_, t_.code_step_, t_.code_offset_, t_.rounding_,
                           t_.cells_.data(), quads_.data());
  const __m256 mu = _mm256_set1_ps(static_cast<float>(t_.mu_));
  const __m256 rounding = _mm256_set1_ps(static_cast<float>(t_.rounding_));
  const __m256d by = _mm256_set1_pd(reach);
  const __m256d zero = _mm256_setzero_pd();
  alignas(32) std::uint32_t nearest[8];
  double total = 0.0;
  for (std::size_t c = 0; c < chunk_order_.size(); ++c) {
    const std::size_t first = chunk_order_[c];
    __m256d sum = zero;
    for (std::size_t i = first; i < first + score_chunk; i += 8) {
      const auto [x, y, z] = m.turn(sx + i, sy + i, sz + i);
      __m256 near, others;
      table.at(x, y, z, nearest, near, others);
      // As store_bounds forms them.
      const __m256 bound = _mm256_min_ps(_mm256_sub_ps(_mm256_sub_ps(near, mu), rounding), others);
      const __m256d low_half = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(bound)),
                                             _mm256_mul_pd(by, _mm256_loadu_pd(&radius_[i])));
      const __m256d high_half = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(bound, 1)),
                                              _mm256_mul_pd(by, _mm256_loadu_pd(&radius_[i + 4])));
      sum = _mm256_add_pd(
          sum, _mm256_add_pd(_mm256_max_pd(zero, low_half), _mm256_max_pd(zero, high_half)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    const double chunk_sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    if (chunk_sums) chunk_sums[c] = chunk_sum;
    total += chunk_sum;
    const double lower = total * shrink;
    if (lower >= limit.at_least || lower > limit.above) {
      done = c + 1;
      return total;
    }
  }
  done = chunk_order_.size();
  return total;
}

// The same with the focus's data in place of the table's: contiguous loads, no lookups.
template <bool keep>
__attribute__((target("avx2,fma"))) double PrunedScorer::focused_bounds_avx2(PruneLimit limit,
                                                                             double shrink,
                                                                             std::size_t& done,
                                                                             double extra) {
  // The table's rounding allowance, and what an approximate matrix may move M s (0: none).
  const double rounded = t_.rounding_ + extra;
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* sx = t_.static_coords_;
  const float* sy = sx + ns;
  const float* sz = sy + ns;
  const float* f = focus_.data();
  const Matrix8 m(m_);
  const __m256 mu = _mm256_set1_ps(static_cast<float>(t_.mu_));
  const __m256 rounding = _mm256_set1_ps(static_cast<float>(rounded));
  double total = 0.0;
  for (std::size_t c = 0; c < chunk_order_.size(); ++c) {
    const std::size_t first = chunk_order_[c];
    __m256d sum = _mm256_setzero_pd();
    for (std::size_t i = first; i < first + score_chunk; i += 8) {
      const auto [x, y, z] = m.turn(sx + i, sy + i, sz + i);
      const __m256 near = length(_mm256_sub_ps(x, _mm256_loadu_ps(f + i)),
                                 _mm256_sub_ps(y, _mm256_loadu_ps(f + ns + i)),
                                 _mm256_sub_ps(z, _mm256_loadu_ps(f + 2 * ns + i)));
      const __m256 away = length(_mm256_sub_ps(x, _mm256_loadu_ps(f + 3 * ns + i)),
                                 _mm256_sub_ps(y, _mm256_loadu_ps(f + 4 * ns + i)),
                                 _mm256_sub_ps(z, _mm256_loadu_ps(f + 5 * ns + i)));
      const __m256 others =
          _mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(f + 6 * ns + i), away), rounding);
      if constexpr (keep)
        sum = _mm256_add_pd(
            sum, store_bounds(near, others, mu, rounding, others_of_.data() + i, &loose_[i / 8],
                              &very_loose_[i / 8], bound_.data() + i));
      else
        sum = _mm256_add_pd(sum, sum_bounds(near, others, mu, rounding));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    total += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    const double lower = (total + floor_after_[c + 1]) * shrink;
    if (lower >= limit.at_least || lower > limit.above) {
      done = c + 1;
      return total;
    }
  }
  done = chunk_order_.size();
  return total;
}

// GCC takes the undefined upper lanes of the 128-to-512-bit casts for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {
// The 16-lane forms of the operations above, lane by lane the same: a length, M s, and the
// table's data for 16 points.
__attribute__((target("avx512f"))) inline __m512 length16(__m512 x, __m512 y, __m512 z) {
  return _mm512_sqrt_ps(_mm512_fmadd_ps(z, z, _mm512_fmadd_ps(y, y, _mm512_mul_ps(x, x))));
}
struct Turned16 {
  __m512 x, y, z;
};
struct Matrix16 {
  __m512 e[9];
  __attribute__((target("avx512f"))) explicit Matrix16(const RotationMatrix& matrix) {
    for (std::size_t k = 0; k < 9; ++k) e[k] = _mm512_set1_ps(matrix.m[k]);
  }
  __attribute__((target("avx512f"))) Turned16 turn(const float* sx, const float* sy,
                                                   const float* sz) const {
    const __m512 a = _mm512_loadu_ps(sx), b = _mm512_loadu_ps(sy), c = _mm512_loadu_ps(sz);
    return {_mm512_fmadd_ps(e[6], c, _mm512_fmadd_ps(e[3], b, _mm512_mul_ps(e[0], a))),
            _mm512_fmadd_ps(e[7], c, _mm512_fmadd_ps(e[4], b, _mm512_mul_ps(e[1], a))),
            _mm512_fmadd_ps(e[8], c, _mm512_fmadd_ps(e[5], b, _mm512_mul_ps(e[2], a)))};
  }
};
// The quadruples of points nearest[k], nearest[k + 4], nearest[k + 8] and nearest[k + 12] in the
// four 128-bit lanes.
__attribute__((target("avx512f"))) inline __m512 four_quads(const float* q,
                                                            const std::uint32_t* nearest,
                                                            std::size_t k) {
  __m512 r = _mm512_castps128_ps512(_mm_loadu_ps(q + 4 * std::size_t{nearest[k]}));
  r = _mm512_insertf32x4(r, _mm_loadu_ps(q + 4 * std::size_t{nearest[k + 4]}), 1);
  r = _mm512_insertf32x4(r, _mm_loadu_ps(q + 4 * std::size_t{nearest[k + 8]}), 2);
  return _mm512_insertf32x4(r, _mm_loadu_ps(q + 4 * std::size_t{nearest[k + 12]}), 3);
}
struct TableBounds16 {
  __m512 low, inv_h, h, half, step, offset, rounding;
  __m512i last, izero, n, low16;
  const int* cells;
  const float* quads;
  __attribute__((target("avx512f")))
  TableBounds16(double low_, double h_, std::int32_t n_, double code_step, double code_offset,
                double rounding_, const void* cells_, const float* quads_)
      : low(_mm512_set1_ps(static_cast<float>(low_))),
        inv_h(_mm512_set1_ps(static_cast<float>(1.0 / h_))),
        h(_mm512_set1_ps(static_cast<float>(h_))),
        half(_mm512_set1_ps(0.5f)),
        step(_mm512_set1_ps(static_cast<float>(code_step))),
        offset(_mm512_set1_ps(static_cast<float>(code_offset))),
        rounding(_mm512_set1_ps(static_cast<float>(rounding_))),
        last(_mm512_set1_epi32(n_ - 1)),
        izero(_mm512_setzero_si512()),
        n(_mm512_set1_epi32(n_)),
        low16(_mm512_set1_epi32(0xFFFF)),
        cells(static_cast<const int*>(cells_)),
        quads(quads_) {}
  __attribute__((target("avx512f"))) __m512i index(__m512 v) const {
    return _mm512_min_epi32(
        _mm512_max_epi32(_mm512_cvttps_epi32(_mm512_mul_ps(_mm512_sub_ps(v, low), inv_h)), izero),
        last);
  }
  __attribute__((target("avx512f"))) __m512 centre(__m512i index) const {
    return _mm512_fmadd_ps(_mm512_add_ps(_mm512_cvtepi32_ps(index), half), h, low);
  }
  // The cells of 16 points and their table entries, as TableBounds8::cells_of.
  struct Cells {
    __m512i cell;
    __m512 away;  // the points' distances to their cells' centres
  };
  __attribute__((target("avx512f"))) Cells cells_of(__m512 x, __m512 y, __m512 z) const {
    const __m512i ci = index(x), cj = index(y), ck = index(z);
    const __m512i id = _mm512_add_epi32(
        _mm512_mullo_epi32(_mm512_add_epi32(_mm512_mullo_epi32(ci, n), cj), n), ck);
    const __m512i cell = _mm512_i32gather_epi32(id, cells, 4);
    return {cell, length16(_mm512_sub_ps(x, centre(ci)), _mm512_sub_ps(y, centre(cj)),
                           _mm512_sub_ps(z, centre(ck)))};
  }
  // TableBounds8::finish for 16 points, from cells_of's data.
  __attribute__((target("avx512f"))) void finish(__m512 x, __m512 y, __m512 z, const Cells& c,
                                                 std::uint32_t* nearest_out, __m512& near,
                                                 __m512& others) const {
    const __m512i cell = c.cell;
    const __m512 away = c.away;
    _mm512_storeu_si512(nearest_out, _mm512_srli_epi32(cell, 16));
    const __m512 t0 = four_quads(quads, nearest_out, 0), t1 = four_quads(quads, nearest_out, 1),
                 t2 = four_quads(quads, nearest_out, 2), t3 = four_quads(quads, nearest_out, 3);
    const __m512 xy01 = _mm512_unpacklo_ps(t0, t1), z01 = _mm512_unpackhi_ps(t0, t1);
    const __m512 xy23 = _mm512_unpacklo_ps(t2, t3), z23 = _mm512_unpackhi_ps(t2, t3);
    near = length16(_mm512_sub_ps(x, _mm512_shuffle_ps(xy01, xy23, 0x44)),
                    _mm512_sub_ps(y, _mm512_shuffle_ps(xy01, xy23, 0xEE)),
                    _mm512_sub_ps(z, _mm512_shuffle_ps(z01, z23, 0x44)));
    others = _mm512_sub_ps(
        _mm512_sub_ps(
            _mm512_fmsub_ps(_mm512_cvtepi32_ps(_mm512_and_si512(cell, low16)), step, offset), away),
        rounding);
  }
};

// The bounds of 16 static points as store_bounds forms them for each half, and the chunk's
// double sum in the 8-lane pass's order: 0, plus the first half's two quadruples' sum, plus the
// second's.
__attribute__((target("avx512f"))) inline __m256d bounds_of16(__m512 to_nearest, __m512 others,
                                                              double* bound_of) {
  const __m512 bound = _mm512_max_ps(_mm512_setzero_ps(), _mm512_min_ps(to_nearest, others));
  const __m512d first8 = _mm512_cvtps_pd(_mm512_castps512_ps256(bound));
  const __m512d last8 =
      _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(bound), 1)));
  if (bound_of) {
    _mm512_storeu_pd(bound_of, first8);
    _mm512_storeu_pd(bound_of + 8, last8);
  }
  const __m256d a =
      _mm256_add_pd(_mm512_castpd512_pd256(first8), _mm512_extractf64x4_pd(first8, 1));
  const __m256d b = _mm256_add_pd(_mm512_castpd512_pd256(last8), _mm512_extractf64x4_pd(last8, 1));
  return _mm256_add_pd(_mm256_add_pd(_mm256_setzero_pd(), a), b);
}
__attribute__((target("avx512f"))) inline __m256d store_bounds16(
    __m512 near, __m512 others, __m512 mu, __m512 rounding, float* others_of, std::uint8_t* loose,
    std::uint8_t* very_loose_bits, double* bound_of) {
  _mm512_storeu_ps(others_of, others);
  const __m512 to_nearest = _mm512_sub_ps(_mm512_sub_ps(near, mu), rounding);
  const auto l = static_cast<std::uint16_t>(_mm512_cmp_ps_mask(others, to_nearest, _CMP_LT_OQ));
  const auto v = static_cast<std::uint16_t>(
      _mm512_cmp_ps_mask(_mm512_add_ps(others, _mm512_set1_ps(static_cast<float>(very_loose))),
                         to_nearest, _CMP_LT_OQ));
  loose[0] = static_cast<std::uint8_t>(l);
  loose[1] = static_cast<std::uint8_t>(l >> 8);
  very_loose_bits[0] = static_cast<std::uint8_t>(v);
  very_loose_bits[1] = static_cast<std::uint8_t>(v >> 8);
  return bounds_of16(to_nearest, others, bound_of);
}
__attribute__((target("avx512f"))) inline __m256d sum_bounds16(__m512 near, __m512 others,
                                                               __m512 mu, __m512 rounding) {
  return bounds_of16(_mm512_sub_ps(_mm512_sub_ps(near, mu), rounding), others, nullptr);
}
}  // namespace

// bounds_avx2 with each chunk in one 16-lane pass: the same operations lane by lane, the same
// order of the double sums and the same tests, so the same bounds, data, sums and `done`.
template <bool keep>
__attribute__((target("avx512f,avx2,fma"))) double PrunedScorer::bounds_avx512(PruneLimit limit,
                                                                               double shrink,
                                                                               std::size_t& done,
                                                                               double extra) {
  return chunks_avx512<keep>(m_, 0, 0.0, limit, shrink, done, extra);
}

// bounds_avx512 for `matrix` from chunk `from` on, `total` the sum of the chunks before it.
template <bool keep>
__attribute__((target("avx512f,avx2,fma"))) double PrunedScorer::chunks_avx512(
    const RotationMatrix& matrix, std::size_t from, double total, PruneLimit limit, double shrink,
    std::size_t& done, double extra) {
  // The table's rounding allowance, and what an approximate matrix may move M s (0: none).
  const double rounded = t_.rounding_ + extra;
  static_assert(score_chunk == 16, "one 16-lane pass per chunk");
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* sx = t_.static_coords_;
  const float* sy = sx + ns;
  const float* sz = sy + ns;
  const Matrix16 m(matrix);
  const TableBounds16 table(t_.low_, t_.h_, t_.n_, t_.code_step_, t_.code_offset_, rounded,
                            t_.cells_.data(), quads_.data());
  const __m512 mu = _mm512_set1_ps(static_cast<float>(t_.mu_));
  const __m512 rounding = _mm512_set1_ps(static_cast<float>(rounded));
  alignas(64) std::uint32_t nearest[16];
  const std::size_t chunks = chunk_order_.size();
  if (from >= chunks) {
    done = chunks;
    return total;
  }
  // Each chunk's cells are looked up before the chunk before it is finished, so that the two
  // chunks' loads overlap; nothing of a chunk is stored before its own turn.
  std::size_t i = chunk_order_[from];
  Turned16 t = m.turn(sx + i, sy + i, sz + i);
  TableBounds16::Cells cells = table.cells_of(t.x, t.y, t.z);
  for (std::size_t c = from; c < chunks; ++c) {
    const std::size_t next_i = c + 1 < chunks ? chunk_order_[c + 1] : i;
    const Turned16 next_t = m.turn(sx + next_i, sy + next_i, sz + next_i);
    const TableBounds16::Cells next_cells = table.cells_of(next_t.x, next_t.y, next_t.z);
    __m512 near, others;
    __m256d sum;
    if constexpr (keep) {
      table.finish(t.x, t.y, t.z, cells, nearest_of_.data() + i, near, others);
      sum = store_bounds16(near, others, mu, rounding, others_of_.data() + i, &loose_[i / 8],
                           &very_loose_[i / 8], bound_.data() + i);
    } else {
      table.finish(t.x, t.y, t.z, cells, nearest, near, others);
      sum = sum_bounds16(near, others, mu, rounding);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    total += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    const double lower = (total + floor_after_[c + 1]) * shrink;
    if (lower >= limit.at_least || lower > limit.above) {
      done = c + 1;
      return total;
    }
    i = next_i;
    t = next_t;
    cells = next_cells;
  }
  done = chunks;
  return total;
}

// The sums of bounds_avx512<false> for m_ and for `second` under one limit, the two matrices'
// chunks in one loop (two independent chains of loads): each matrix's sum, `done` and exit are
// those of its own pass. Once one stops, the other goes on alone.
__attribute__((target("avx512f,avx2,fma"))) void PrunedScorer::bounds_avx512_two(
    const RotationMatrix& second, PruneLimit limit, double shrink, std::size_t* done,
    double* totals, double extra) {
  const double rounded = t_.rounding_ + extra;
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* sx = t_.static_coords_;
  const float* sy = sx + ns;
  const float* sz = sy + ns;
  const Matrix16 ma(m_), mb(second);
  const TableBounds16 table(t_.low_, t_.h_, t_.n_, t_.code_step_, t_.code_offset_, rounded,
                            t_.cells_.data(), quads_.data());
  const __m512 mu = _mm512_set1_ps(static_cast<float>(t_.mu_));
  const __m512 rounding = _mm512_set1_ps(static_cast<float>(rounded));
  alignas(64) std::uint32_t nearest_a[16], nearest_b[16];
  double ta = 0.0, tb = 0.0;
  const std::size_t chunks = chunk_order_.size();
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t i = chunk_order_[c];
    const Turned16 p = ma.turn(sx + i, sy + i, sz + i);
    const Turned16 q = mb.turn(sx + i, sy + i, sz + i);
    const TableBounds16::Cells cp = table.cells_of(p.x, p.y, p.z);
    const TableBounds16::Cells cq = table.cells_of(q.x, q.y, q.z);
    __m512 near_a, others_a, near_b, others_b;
    table.finish(p.x, p.y, p.z, cp, nearest_a, near_a, others_a);
    table.finish(q.x, q.y, q.z, cq, nearest_b, near_b, others_b);
    const __m256d sum_a = sum_bounds16(near_a, others_a, mu, rounding);
    const __m256d sum_b = sum_bounds16(near_b, others_b, mu, rounding);
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, sum_a);
    _mm256_store_pd(lanes + 4, sum_b);
    ta += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    tb += (lanes[4] + lanes[5]) + (lanes[6] + lanes[7]);
    const double lower_a = (ta + floor_after_[c + 1]) * shrink;
    const double lower_b = (tb + floor_after_[c + 1]) * shrink;
    const bool stop_a = lower_a >= limit.at_least || lower_a > limit.above;
    const bool stop_b = lower_b >= limit.at_least || lower_b > limit.above;
    if (stop_a || stop_b) {
      if (stop_a) {
        done[0] = c + 1;
        totals[0] = ta;
      } else {
        totals[0] = chunks_avx512<false>(m_, c + 1, ta, limit, shrink, done[0], extra);
      }
      if (stop_b) {
        done[1] = c + 1;
        totals[1] = tb;
      } else {
        totals[1] = chunks_avx512<false>(second, c + 1, tb, limit, shrink, done[1], extra);
      }
      return;
    }
  }
  done[0] = done[1] = chunks;
  totals[0] = ta;
  totals[1] = tb;
}

// focused_bounds_avx2 in 16 lanes, as bounds_avx512 is bounds_avx2.
template <bool keep>
__attribute__((target("avx512f,avx2,fma"))) double PrunedScorer::focused_bounds_avx512(
    PruneLimit limit, double shrink, std::size_t& done, double extra) {
  // The table's rounding allowance, and what an approximate matrix may move M s (0: none).
  const double rounded = t_.rounding_ + extra;
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* sx = t_.static_coords_;
  const float* sy = sx + ns;
  const float* sz = sy + ns;
  const float* f = focus_.data();
  const Matrix16 m(m_);
  const __m512 mu = _mm512_set1_ps(static_cast<float>(t_.mu_));
  const __m512 rounding = _mm512_set1_ps(static_cast<float>(rounded));
  double total = 0.0;
  for (std::size_t c = 0; c < chunk_order_.size(); ++c) {
    const std::size_t i = chunk_order_[c];
    const auto [x, y, z] = m.turn(sx + i, sy + i, sz + i);
    const __m512 near = length16(_mm512_sub_ps(x, _mm512_loadu_ps(f + i)),
                                 _mm512_sub_ps(y, _mm512_loadu_ps(f + ns + i)),
                                 _mm512_sub_ps(z, _mm512_loadu_ps(f + 2 * ns + i)));
    const __m512 away = length16(_mm512_sub_ps(x, _mm512_loadu_ps(f + 3 * ns + i)),
                                 _mm512_sub_ps(y, _mm512_loadu_ps(f + 4 * ns + i)),
                                 _mm512_sub_ps(z, _mm512_loadu_ps(f + 5 * ns + i)));
    const __m512 others =
        _mm512_sub_ps(_mm512_sub_ps(_mm512_loadu_ps(f + 6 * ns + i), away), rounding);
    __m256d sum;
    if constexpr (keep)
      sum = store_bounds16(near, others, mu, rounding, others_of_.data() + i, &loose_[i / 8],
                           &very_loose_[i / 8], bound_.data() + i);
    else
      sum = sum_bounds16(near, others, mu, rounding);
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    total += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    const double lower = (total + floor_after_[c + 1]) * shrink;
    if (lower >= limit.at_least || lower > limit.above) {
      done = c + 1;
      return total;
    }
  }
  done = chunk_order_.size();
  return total;
}
#pragma GCC diagnostic pop

// The bound pass of this scorer's form: 16 or 8 lanes, the focus's data or the table's.
template <bool keep>
double PrunedScorer::bound_pass(PruneLimit limit, double shrink, std::size_t& done, double extra) {
  if (focused_)
    return wide_ ? focused_bounds_avx512<keep>(limit, shrink, done, extra)
                 : focused_bounds_avx2<keep>(limit, shrink, done, extra);
  return wide_ ? bounds_avx512<keep>(limit, shrink, done, extra)
               : bounds_avx2<keep>(limit, shrink, done, extra);
}
#endif

std::optional<float> PrunedScorer::score(const RotationMatrix& m, PruneLimit limit) {
  paired_.valid = false;
  ++counters_.evaluations;
  m_ = m;
  used_kernel_ = false;
  rotated_ready_ = false;
  if (!t_.usable_) return kernel_score();
  for (int k = 0; k < 9; ++k) md_[k] = m.m[static_cast<std::size_t>(k)];
  // M M^T within 4e-6 of the identity entry by entry keeps M within 1.2e-5 of a rotation.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const double dot = md_[a] * md_[b] + md_[3 + a] * md_[3 + b] + md_[6 + a] * md_[6 + b];
      if (!(std::fabs(dot - (a == b ? 1.0 : 0.0)) <= 4e-6)) return kernel_score();
    }

  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* s = t_.static_coords_;
  const double shrink = sum_factor();
  const auto reached = [&](double sum) {
    const double lower = sum * shrink;
    return lower >= limit.at_least || lower > limit.above;
  };
  constexpr std::size_t chunk = score_chunk;
  // The bounds of the first `bounded` points already reach the limit.
  const auto pruned_by_bounds = [&](std::size_t bounded) -> std::optional<float> {
    ++counters_.pruned;
    ++counters_.pruned_bounds;
    counters_.bounded += bounded;
    return std::nullopt;
  };
  if (t_.tiny()) {
    // Coarse clusters first; the exact score when none settles the evaluation. The bounds here
    // are of the exact sum of the single-precision minima; what that sum must reach follows from
    // the limit itself (sum_needed).
    const double needed_at_least = sum_needed(limit.at_least, ns);
    const double needed_above = sum_needed(limit.above, ns);
    const auto terms_reach = [&](double terms) {
      return terms >= needed_at_least || terms > needed_above;
    };
    rotate_all();
    const std::vector<double> turned = distinct_turned();
    // The score depends on the turned points alone: a rotation that places them where the last
    // scored one did (every rotation, for one rotate point at the origin) has its score.
    if (last_scored_ && !checking_ && turned == last_turned_) {
      if (static_cast<double>(last_score_) >= limit.at_least ||
          static_cast<double>(last_score_) > limit.above) {
        ++counters_.pruned;
        return std::nullopt;
      }
      return last_score_;
    }
    const double still[PruningTable::tiny_rotate_set] = {};
    // The clusters are tried while they prune, and otherwise once in an interval that doubles,
    // from 8 to 128 evaluations, with each try that fails: near an optimum (a grid's second pass)
    // and for several rotate points close together they seldom settle an evaluation, and a try
    // costs more than the single-precision minima of every point.
    if (clusters_pruned_ || ++cluster_probe_ >= cluster_interval_) {
      cluster_probe_ = 0;
      cluster_interval_ = clusters_pruned_ ? 8 : std::min(2 * cluster_interval_, 128u);
      for (const PruningTable::ClusterLevel& level : t_.levels_) {
        counters_.bounded += static_cast<std::int64_t>(level.count.size());
        // Each minimum, a distance rounded to single precision, is at least (1 - 1.01u) of it.
        if (terms_reach(cluster_bound(level, turned.data(), still) * (1.0 - 0x1p-23))) {
          clusters_pruned_ = true;
          return pruned_by_bounds(0);
        }
      }
      clusters_pruned_ = false;
    }
    const std::optional<float> score = tiny_score(turned, terms_reach);
    if (score) {
      last_scored_ = true;
      last_turned_ = turned;
      last_score_ = *score;
    }
    return score;
  }
  double sum = 0.0;
  std::size_t done = 0;
#ifdef SE_PRUNING_AVX2
  if (isa_ == detail::KernelIsa::avx2_fma) {
    // Any order of the chunks gives a valid bound; the sum is tested after each.
    std::size_t chunks = 0;
    // Nearly every evaluation ends here: the bounds are summed without keeping the per-point
    // data, which a second pass forms for the few that go on. That pass runs to the end, as the
    // keeping pass under `limit` would have, since the sums did not reach it.
    sum = bound_pass<false>(limit, shrink, chunks);
    if (reached(sum + floor_after_[chunks])) return pruned_by_bounds(chunks * chunk);
    sum = bound_pass<true>(PruneLimit{}, shrink, chunks);
    done = chunks * chunk;
    if (reached(sum + floor_after_[chunks])) return pruned_by_bounds(done);
  }
#endif
  // The same bounds in double precision, for the points the vector loop left.
  for (std::size_t first = done; first < ns; first += chunk) {
    const std::size_t end = std::min(ns, first + chunk);
    for (std::size_t i = first; i < end; ++i) {
      const double a = s[i], b = s[ns + i], c = s[2 * ns + i];
      const double x = md_[0] * a + md_[3] * b + md_[6] * c;
      const double y = md_[1] * a + md_[4] * b + md_[7] * c;
      const double z = md_[2] * a + md_[5] * b + md_[8] * c;
      double near = 0.0, others = 0.0;
      if (focused_) {
        const float* f = focus_.data();
        near = norm(x - f[i], y - f[ns + i], z - f[2 * ns + i]);
        others = f[6 * ns + i] - norm(x - f[3 * ns + i], y - f[4 * ns + i], z - f[5 * ns + i]);
      } else {
        const PruningTable::Lookup l = t_.lookup(x, y, z);
        nearest_of_[i] = l.nearest;
        near = l.near;
        others = l.others;
      }
      others -= t_.rounding_;
      near = near - t_.mu_ - t_.rounding_;
      others_of_[i] = static_cast<float>(others);  // its rounding: inside the certificate's 2^-20
      const auto bit = static_cast<std::uint8_t>(1u << (i % 8));
      loose_[i / 8] =
          static_cast<std::uint8_t>(others < near ? loose_[i / 8] | bit : loose_[i / 8] & ~bit);
      very_loose_[i / 8] = static_cast<std::uint8_t>(
          others + very_loose < near ? very_loose_[i / 8] | bit : very_loose_[i / 8] & ~bit);
      bound_[i] = std::max(0.0, std::min(near, others));
      sum += bound_[i];
    }
    if (reached(sum)) return pruned_by_bounds(end);
  }
  counters_.bounded += ns;
  if (t_.rotate_count_ < kernel_below && !checking_) return kernel_score();
  rotate_all();

  // The loose points first, whose minima may lie well above their bounds: each one's distance to
  // its cell's nearest rotate point is at least its minimum, so the minimum lies at most `gap`
  // above the bound; they go to the candidate lists by that gap, widest first. Then the rest, in
  // order. The sum is tested after each minimum: a list scan costs far more than the test.
  constexpr int gap_classes = 4;
  std::size_t in_class[gap_classes] = {};
  std::size_t pending = 0, refined = 0;
  const auto refine = [&](std::size_t i, float minimum) {
    if (checking_ && !(bound_[i] <= static_cast<double>(minimum))) check_failed_ = true;
    minimum_[i] = minimum;
    ++counters_.refined;
    sum += static_cast<double>(minimum) - bound_[i];
    // A minimum may scan every rotate point: a few milliseconds per 1024 at 60,000.
    if ((++refined & 1023) == 0 && cancellation_) (*cancellation_)();
  };
  for (std::size_t byte = 0; byte < loose_.size(); ++byte)
    for (unsigned bits = loose_[byte]; bits != 0; bits &= bits - 1) {
      const std::size_t i = 8 * byte + static_cast<std::size_t>(__builtin_ctz(bits));
      if (i >= ns) break;
      const double q = nearest_square(i);
      const double d = std::sqrt(q);
      if (certified(i, d)) {
        ++counters_.certified;
        refine(i, static_cast<float>(d));
        continue;
      }
      near_square_[i] = q;
      const double gap = d - bound_[i];
      gap_class_[i] = static_cast<std::uint8_t>(gap >= 2.0    ? 0
                                                : gap >= 1.0  ? 1
                                                : gap >= 0.25 ? 2
                                                              : 3);
      ++in_class[gap_class_[i]];
      pending_[pending++] = static_cast<std::uint32_t>(i);
    }
  std::size_t start[gap_classes] = {};
  for (int c = 1; c < gap_classes; ++c) start[c] = start[c - 1] + in_class[c - 1];
  for (std::size_t k = 0; k < pending; ++k) {
    const std::uint32_t i = pending_[k];
    order_[start[gap_class_[i]]++] = i;
  }
  // The minima of order_[0, count) from the candidate lists, each list asked of the caches a few
  // points ahead (its start first, then its entries); true once the sum reaches the limit.
  const auto scan_lists = [&](std::size_t count) {
    constexpr std::size_t ahead = 8, nearer = 4;
    for (std::size_t k = 0; k < std::min(count, ahead); ++k) prefetch_list(order_[k], true);
    for (std::size_t k = 0; k < std::min(count, nearer); ++k) prefetch_list(order_[k], false);
    for (std::size_t k = 0; k < count; ++k) {
      if (k + ahead < count) prefetch_list(order_[k + ahead], true);
      if (k + nearer < count) prefetch_list(order_[k + nearer], false);
      const std::uint32_t i = order_[k];
      refine(i, listed_minimum(i, near_square_[i]));
      if (reached(sum)) return true;
    }
    return false;
  };
  const auto pruned_by_minima = [&]() -> std::optional<float> {
    ++counters_.pruned;
    return std::nullopt;
  };
  if (scan_lists(pending)) return pruned_by_minima();
  // The rest: their certificates, then the lists of the points without one.
  pending = 0;
  for (std::size_t i = 0; i < ns; ++i) {
    if ((loose_[i / 8] >> (i % 8)) & 1u) continue;
    const double q = nearest_square(i);
    const double d = std::sqrt(q);
    if (certified(i, d)) {
      ++counters_.certified;
      refine(i, static_cast<float>(d));
      continue;
    }
    near_square_[i] = q;
    order_[pending++] = static_cast<std::uint32_t>(i);
  }
  if (reached(sum) || scan_lists(pending)) return pruned_by_minima();
  float total = 0.0f;
  for (std::size_t i = 0; i < ns; ++i)
    total = static_cast<float>(static_cast<double>(total) + static_cast<double>(minimum_[i]));
  return total;
}

bool PrunedScorer::bounds_approximations() const {
#ifdef SE_PRUNING_AVX2
  return t_.usable_ && !t_.tiny() && isa_ == detail::KernelIsa::avx2_fma;
#else
  return false;
#endif
}

#ifdef SE_PRUNING_AVX2
namespace {
bool same_bits(const RotationMatrix& a, const RotationMatrix& b) {
  return std::memcmp(a.m.data(), b.m.data(), sizeof a.m) == 0;
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

bool PrunedScorer::near_rotation(const RotationMatrix& approximate, double entry_error) {
  // With e = entry_error, (M M^T)_ab - (A A^T)_ab = sum_k M_ak (M_bk - A_bk) + A_bk (M_ak - A_ak)
  // is at most e (sum_k |M_ak| + sum_k |A_bk|) <= e (2 sqrt(3) (1 + 2e-6) + 3e) < 3.5 e: A A^T
  // within 4e-6 - 4e of the identity keeps M M^T within the 4e-6 that score() asks of M.
  const double tolerance = 4e-6 - 4.0 * entry_error;
  double a[9];
  for (int k = 0; k < 9; ++k) a[k] = approximate.m[static_cast<std::size_t>(k)];
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 3; ++q) {
      const double dot = a[r] * a[q] + a[3 + r] * a[3 + q] + a[6 + r] * a[6 + q];
      if (!(std::fabs(dot - (r == q ? 1.0 : 0.0)) <= tolerance)) return false;
    }
  return true;
}
#endif

bool PrunedScorer::bounds_reach(const RotationMatrix& approximate, double entry_error,
                                PruneLimit limit, const RotationMatrix* next) {
#ifdef SE_PRUNING_AVX2
  if (!bounds_approximations() || !(entry_error <= 1e-6)) return false;
  // A kept answer is of a matrix that near_rotation took.
  const Paired earlier = paired_;
  paired_.valid = false;
  const bool kept = earlier.valid && same_bits(earlier.matrix, approximate) &&
                    same_bits(earlier.entry_error, entry_error) &&
                    same_bits(earlier.at_least, limit.at_least) &&
                    same_bits(earlier.above, limit.above);
  if (!kept && !near_rotation(approximate, entry_error)) return false;
  // |A s - M s| <= |A - M|_F |s| <= 3 e |s|, and a point's distance to the rotate set moves by at
  // most as much: both terms of each bound (the distance to the nearest point, and the bound on the
  // others through |x - c|) lose at most 3 e rho_s (rho_s_ rounded up). The allowance is added to
  // the rounding allowance before that is rounded to single precision: 2^-20 of the one and 2^-22
  // of the other cover both roundings to single precision (the sum's and the plain allowance's).
  const double moved = 3.0 * entry_error * (t_.rho_s_ * (1.0 + 1e-9) + 1e-9);
  const double extra = moved * (1.0 + 0x1p-20) + 0x1p-22 * t_.rounding_;
  m_ = approximate;
  rotated_ready_ = false;
  used_kernel_ = false;
  const double shrink = sum_factor();
  std::size_t chunks = 0;
  double sum = 0.0;
  if (kept) {
    // Bounded with the call before, under the same limit and bound state: the same pass.
    chunks = earlier.done;
    sum = earlier.sum;
  } else if (next && wide_ && !focused_ && near_rotation(*next, entry_error)) {
    std::size_t done[2];
    double sums[2];
    bounds_avx512_two(*next, limit, shrink, done, sums, extra);
    chunks = done[0];
    sum = sums[0];
    paired_ = {true, *next, entry_error, limit.at_least, limit.above, done[1], sums[1]};
  } else {
    sum = bound_pass<false>(limit, shrink, chunks, extra);
  }
  const double lower = (sum + floor_after_[chunks]) * shrink;
  if (!(lower >= limit.at_least || lower > limit.above)) return false;
  ++counters_.evaluations;
  ++counters_.pruned;
  ++counters_.pruned_bounds;
  counters_.bounded += static_cast<std::int64_t>(chunks * score_chunk);
  return true;
#else
  (void)approximate;
  (void)entry_error;
  (void)limit;
  (void)next;
  return false;
#endif
}

namespace {

using BoxCentre = PrunedScorer::BoxCentre;

BoxCentre box_centre(const AngleBox& angles) {
  BoxCentre b{};
  double centre[3];
  for (int k = 0; k < 3; ++k) {
    centre[k] = 0.5 * (angles.lower(k) + angles.upper(k));
    // |Rz(a) - Rz(b)| = 2 |sin((a - b) / 2)| <= |a - b| in the spectral norm, and a product of
    // three rotations moves by at most the sum of its factors' moves.
    b.reach += 0.5 * std::fabs(angles.upper(k) - angles.lower(k));
  }
  // The rounding of the angles' midpoint and of the sines below, and euler_matrix's single-
  // precision entries (within 4 units in the last place of each): 1e-5 covers them many times.
  b.reach = b.reach * (1.0 + 1e-9) + 1e-5;
  const double c1 = std::cos(centre[0]), s1 = std::sin(centre[0]);
  const double c2 = std::cos(centre[1]), s2 = std::sin(centre[1]);
  const double c3 = std::cos(centre[2]), s3 = std::sin(centre[2]);
  const double m[9] = {c3 * c1 - c2 * s1 * s3,
                       -s3 * c1 - c2 * s1 * c3,
                       s2 * s1,
                       c3 * s1 + c2 * c1 * s3,
                       -s1 * s3 + c2 * c1 * c3,
                       -s2 * c1,
                       s3 * s2,
                       c3 * s2,
                       c2};
  std::copy(m, m + 9, b.m);
  return b;
}

}  // namespace

double PrunedScorer::box_bound(const AngleBox& angles, PruneLimit limit) const {
  if (!t_.usable_) return 0.0;
  return box_bound_at(box_centre(angles), limit, nullptr);
}

namespace {

// For `n` (at most 8) static points from `sx`, `sy`, `sz`: the smallest and second smallest of
// d (1 - 1e-12) - reach over the `nd` turned points (column layout), d the double distance to
// the point, and for the smallest its d + reach, its d and its index. The vector form is the
// same operations lane by lane.
struct NearestTurned {
  double first[8], second[8], up[8], distance[8];
  std::size_t nearest[8];
};

void nearest_turned(const float* sx, const float* sy, const float* sz, std::size_t n,
                    const double* turned, const double* reach, std::size_t nd, NearestTurned& out) {
  for (std::size_t l = 0; l < 8; ++l) {
    out.first[l] = out.second[l] = out.up[l] = infinity;
    out.distance[l] = 0.0;
    out.nearest[l] = 0;
  }
  for (std::size_t j = 0; j < nd; ++j) {
    const double tx = turned[j], ty = turned[nd + j], tz = turned[2 * nd + j], r = reach[j];
    for (std::size_t l = 0; l < n; ++l) {
      const double d = norm(tx - static_cast<double>(sx[l]), ty - static_cast<double>(sy[l]),
                            tz - static_cast<double>(sz[l]));
      const double low = d * (1.0 - 1e-12) - r;
      const bool nearer = low < out.first[l];
      out.second[l] = nearer ? out.first[l] : (low < out.second[l] ? low : out.second[l]);
      out.up[l] = nearer ? d + r : out.up[l];
      out.distance[l] = nearer ? d : out.distance[l];
      out.nearest[l] = nearer ? j : out.nearest[l];
      out.first[l] = nearer ? low : out.first[l];
    }
  }
}

#ifdef SE_PRUNING_AVX2
__attribute__((target("avx2,fma"))) void nearest_turned_avx2(const float* sx, const float* sy,
                                                             const float* sz, const double* turned,
                                                             const double* reach, std::size_t nd,
                                                             NearestTurned& out) {
  const __m256d down = _mm256_set1_pd(1.0 - 1e-12), inf = _mm256_set1_pd(infinity);
  for (std::size_t h = 0; h < 8; h += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(sx + h));
    const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(sy + h));
    const __m256d z = _mm256_cvtps_pd(_mm_loadu_ps(sz + h));
    __m256d first = inf, second = inf, up = inf, distance = _mm256_setzero_pd(),
            nearest = _mm256_setzero_pd();
    for (std::size_t j = 0; j < nd; ++j) {
      const __m256d dx = _mm256_sub_pd(_mm256_set1_pd(turned[j]), x);
      const __m256d dy = _mm256_sub_pd(_mm256_set1_pd(turned[nd + j]), y);
      const __m256d dz = _mm256_sub_pd(_mm256_set1_pd(turned[2 * nd + j]), z);
      const __m256d d = _mm256_sqrt_pd(_mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz)));
      const __m256d r = _mm256_set1_pd(reach[j]);
      const __m256d low = _mm256_sub_pd(_mm256_mul_pd(d, down), r);
      const __m256d nearer = _mm256_cmp_pd(low, first, _CMP_LT_OQ);
      const __m256d below_second = _mm256_cmp_pd(low, second, _CMP_LT_OQ);
      second = _mm256_blendv_pd(_mm256_blendv_pd(second, low, below_second), first, nearer);
      up = _mm256_blendv_pd(up, _mm256_add_pd(d, r), nearer);
      distance = _mm256_blendv_pd(distance, d, nearer);
      nearest = _mm256_blendv_pd(nearest, _mm256_set1_pd(static_cast<double>(j)), nearer);
      first = _mm256_blendv_pd(first, low, nearer);
    }
    _mm256_storeu_pd(out.first + h, first);
    _mm256_storeu_pd(out.second + h, second);
    _mm256_storeu_pd(out.up + h, up);
    _mm256_storeu_pd(out.distance + h, distance);
    alignas(32) double index[4];
    _mm256_store_pd(index, nearest);
    for (std::size_t l = 0; l < 4; ++l) out.nearest[h + l] = static_cast<std::size_t>(index[l]);
  }
}
#endif

}  // namespace

double PrunedScorer::narrow_tiny_bound(const BoxCentre& box, const double* turned,
                                       const double* reach, BoxFloors* floors) const {
  // A rotation R of the box turns rotate point p to within e = mu + 1e-5 |p| of R p (euler_matrix's
  // entries and the turned coordinates rounded), and R = R_c E with E a rotation by an angle t of
  // at most box.reach (the distance of rotations is bi-invariant, and each factor moves by its
  // angle's change). For a static point s whose nearest turned point is p at every rotation of
  // the box (its distance to the centre's turned point c, plus p's reach, is at most every other
  // point's less its reach), with v = (c - s) / |c - s| (shortened, so |v| <= 1):
  // |s - x| >= v.(x - s) >= |c - s| + v.((R - R_c) p) - e, by Cauchy-Schwarz. Summed over such
  // points: C + <G, R_c (E - I)> - sum e, G = sum v p^T. With H = R_c^T G and E - I =
  // sin t K + (1 - cos t) K^2 (K the axis's cross-product matrix, |K^2|_F = sqrt 2),
  // <H, E - I> >= -t |h| - t^2 / sqrt 2 |H|_F, h the axial vector of H's antisymmetric part
  // (<H, K> = h.n). Near the optimum h nearly vanishes (the score is stationary there), so this
  // loses far less than reach per point. The other points take their distance to the nearest
  // centre's turned point less its reach, as the floors of each block do.
  const std::size_t nd = t_.px_.size();
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* s = t_.static_coords_;
  const double* m = box.m;
  double radius[PruningTable::tiny_rotate_set], error[PruningTable::tiny_rotate_set];
  for (std::size_t j = 0; j < nd; ++j) {
    radius[j] = norm(t_.px_[j], t_.py_[j], t_.pz_[j]) * (1.0 + 1e-9);
    error[j] = t_.mu_ + 1e-5 * radius[j];
  }
  double largest_reach = 0.0;
  for (std::size_t j = 0; j < nd; ++j) largest_reach = std::max(largest_reach, reach[j]);
  // The terms of each floor_block static points: the linear form's G, the sums of |c - s|, of
  // the penalties, of the errors and of |p| over the points it takes, and the sums of the
  // distance bounds of the others and of every point (all sums of non-negative terms).
  struct Terms {
    double g[9] = {};
    double certain = 0.0, penalties = 0.0, errors = 0.0, magnitude = 0.0, others = 0.0, all = 0.0;
  };
  const std::size_t blocks = (ns + floor_block - 1) / floor_block;
  std::vector<Terms> terms(blocks);
  // Eight static points at a time.
  NearestTurned group;
  for (std::size_t i = 0; i < ns; ++i) {
    Terms& block = terms[i / floor_block];
    const std::size_t lane = i % 8;
    if (lane == 0) {
      const std::size_t n = std::min<std::size_t>(8, ns - i);
#ifdef SE_PRUNING_AVX2
      if (isa_ == detail::KernelIsa::avx2_fma && n == 8)
        nearest_turned_avx2(s + i, s + ns + i, s + 2 * ns + i, turned, reach, nd, group);
      else
#endif
        nearest_turned(s + i, s + ns + i, s + 2 * ns + i, n, turned, reach, nd, group);
    }
    const double a = s[i], b = s[ns + i], c = s[2 * ns + i];
    const double first = group.first[lane], second = group.second[lane];
    const double first_up = group.up[lane], distance = group.distance[lane];
    const std::size_t nearest = group.nearest[lane];
    // How far every other turned point may come nearer than this one can stay (0 when this one
    // stays nearest): the distance is at least the linear form below less that.
    const double penalty = std::max(0.0, first_up * (1.0 + 1e-12) - second);
    const double floor = first > 0.0 ? first : 0.0;
    block.all += floor;
    if (!(penalty < reach[nearest])) {
      block.others += floor;
      continue;
    }
    // v.(c - s) for the shortened v is |c - s| (1 - 1e-9), here rounded down by far more.
    block.certain += distance * (1.0 - 2e-9);
    block.penalties += penalty * (1.0 + 1e-9);
    block.errors += error[nearest];
    block.magnitude += radius[nearest];
    if (distance > 0.0) {
      const double w = (1.0 - 1e-9) / distance;
      const double v[3] = {(turned[nearest] - a) * w, (turned[nd + nearest] - b) * w,
                           (turned[2 * nd + nearest] - c) * w};
      const double p[3] = {t_.px_[nearest], t_.py_[nearest], t_.pz_[nearest]};
      for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) block.g[3 * r + q] += v[r] * p[q];
    }
  }
  // The bound of the points of a run of blocks from its terms' sums.
  const double t = box.reach;
  const double sums = 1.0 - static_cast<double>(ns + 16) * 0x1p-52;
  const auto bound = [&](const Terms& sum) {
    // H = M^T G, M the centre's matrix (rows m[0..2], m[3..5], m[6..8]).
    double h[9];
    for (int r = 0; r < 3; ++r)
      for (int q = 0; q < 3; ++q)
        h[3 * r + q] = m[r] * sum.g[q] + m[3 + r] * sum.g[3 + q] + m[6 + r] * sum.g[6 + q];
    double frobenius = 0.0;
    for (const double x : h) frobenius += x * x;
    const double axial = norm(h[7] - h[5], h[2] - h[6], h[3] - h[1]);
    // Each entry of the computed G within (ns + 16) 2^-52 sum |p| of the exact one (terms of at
    // most |p|), of H within 2^-50 |G| more: |<G - G_computed, R_c (E - I)>| is at most
    // |G - G_computed|_F |E - I|_F <= 3 allowance sqrt 2 t. |h| and |H|_F are rounded up.
    const double allowance = static_cast<double>(ns + 16) * 0x1p-51 * sum.magnitude;
    const double loss =
        (t * axial + t * t * 0.7072 * std::sqrt(frobenius)) * (1.0 + 1e-9) + t * 4.5 * allowance;
    // The sums of non-negative terms: rounded down by at most (ns + 16) 2^-52 of their value,
    // and up by as much.
    const double up = 1.0 + static_cast<double>(ns + 16) * 0x1p-52;
    const double linear =
        (sum.certain * sums - (sum.errors + sum.penalties) * up - loss) + sum.others * sums;
    // Each minimum rounded to single precision is at least (1 - 1.01u) of its distance.
    return std::max({0.0, linear, sum.all * sums}) * (1.0 - 0x1p-23) * (1.0 - 0x1p-50);
  };
  // From the last block back: each block's floor covers it and every later one.
  Terms suffix;
  double total = 0.0;
  if (floors) floors->chunk_sums[blocks] = 0.0;
  for (std::size_t k = blocks; k-- > 0;) {
    const Terms& block = terms[k];
    for (int e = 0; e < 9; ++e) suffix.g[e] += block.g[e];
    suffix.certain += block.certain;
    suffix.penalties += block.penalties;
    suffix.errors += block.errors;
    suffix.magnitude += block.magnitude;
    suffix.others += block.others;
    suffix.all += block.all;
    total = bound(suffix);
    if (floors) floors->chunk_sums[k] = total;
  }
  if (floors) floors->complete = true;
  return total;
}

double PrunedScorer::box_bound_at(const BoxCentre& box, PruneLimit limit, BoxFloors* floors) const {
  const double* m = box.m;
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* s = t_.static_coords_;
  const double shrink = sum_factor();
  if (t_.tiny()) {
    // The rotate points turned by the centre's rotation, as rotate_point_set lays them out; every
    // rotation of the box places each within reach |r| of there, and within mu more once its
    // matrix and the turned coordinates are rounded.
    const std::size_t nd = t_.px_.size();
    std::vector<double> turned(3 * nd);
    double reach[PruningTable::tiny_rotate_set] = {};
    for (std::size_t j = 0; j < nd; ++j) {
      const double a = t_.px_[j], b = t_.py_[j], c = t_.pz_[j];
      for (std::size_t k = 0; k < 3; ++k)
        turned[k * nd + j] = m[3 * k] * a + m[3 * k + 1] * b + m[3 * k + 2] * c;
      reach[j] = box.reach * (norm(a, b, c) * (1.0 + 1e-9) + 1e-9) + t_.mu_;
    }
    double rho_r = 0.0;
    for (std::size_t j = 0; j < nd; ++j)
      rho_r = std::max(rho_r, norm(t_.px_[j], t_.py_[j], t_.pz_[j]));
    // Rotate points all at the origin score every rotation alike (the evaluations keep the last
    // score): the cluster bounds cost less there.
    if (!(box.reach * rho_r <= tiny_narrow_reach) || !(rho_r > 0.0)) {
      double best = 0.0;
      for (const PruningTable::ClusterLevel& level : t_.levels_) {
        best = std::max(best, cluster_bound(level, turned.data(), reach) * shrink);
        if (best >= limit.at_least || best > limit.above) break;
      }
      return best;
    }
    return narrow_tiny_bound(box, turned.data(), reach, floors) * shrink;
  }
  double sum = 0.0;
  std::size_t from = 0;
#ifdef SE_PRUNING_AVX2
  if (isa_ == detail::KernelIsa::avx2_fma) {
    // The vector bounds at the centre's matrix in single precision, which lies within 3 2^-24 of
    // the exact one in the spectral norm (each entry within 2^-24 of its magnitude, at most 1).
    RotationMatrix centre;
    for (std::size_t k = 0; k < 9; ++k) centre.m[k] = static_cast<float>(m[k]);
    std::size_t chunks = 0;
    sum = box_bounds_avx2(centre, box.reach + 1e-6, limit, shrink, chunks,
                          floors ? floors->chunk_sums : nullptr);
    const double lower_sum = sum * shrink;
    if (lower_sum >= limit.at_least || lower_sum > limit.above) return lower_sum;
    from = chunks * score_chunk;
    // Past the full chunks (fewer than 16 points, so the test below never stops the loop).
    if (floors) floors->complete = true;
  }
#endif
  for (std::size_t i = from; i < ns; ++i) {
    const double a = s[i], b = s[ns + i], c = s[2 * ns + i];
    // Every rotation of the box places M s within reach |s| of the centre's M_c s, so its
    // distance to the rotate set is at least the centre's less that.
    const double moved = box.reach * (norm(a, b, c) * (1.0 + 1e-9) + 1e-9);
    const double bound = t_.bound_at(m[0] * a + m[3] * b + m[6] * c, m[1] * a + m[4] * b + m[7] * c,
                                     m[2] * a + m[5] * b + m[8] * c) -
                         moved;
    if (bound > 0.0) {
      sum += bound;
      if (floors) floors->rest += bound;
    }
    if ((i & 15) == 15) {
      const double lower_sum = sum * shrink;
      if (lower_sum >= limit.at_least || lower_sum > limit.above) return lower_sum;
    }
  }
  return sum * shrink;
}

void PrunedScorer::take_floors(const AngleBox& angles) {
  clear_floors();
  if (t_.usable_ && t_.tiny()) {
    if (!tiny_floors_fit()) return;
    BoxFloors terms{floor_after_.data()};
    box_bound_at(box_centre(angles), PruneLimit{}, &terms);
    floored_ = terms.complete;
    paired_.valid = false;
    return;
  }
  if (!t_.usable_ || isa_ != detail::KernelIsa::avx2_fma) return;
#ifdef SE_PRUNING_AVX2
  const BoxCentre box = box_centre(angles);
  RotationMatrix centre;
  for (std::size_t k = 0; k < 9; ++k) centre.m[k] = static_cast<float>(box.m[k]);
  std::size_t chunks = 0;
  box_bounds_avx2(centre, box.reach + 1e-6, PruneLimit{}, 1.0, chunks, floor_after_.data());
  // The points after the full chunks, as box_bound bounds them.
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const float* s = t_.static_coords_;
  const double* m = box.m;
  double rest = 0.0;
  for (std::size_t i = chunk_order_.size() * score_chunk; i < ns; ++i) {
    const double a = s[i], b = s[ns + i], c = s[2 * ns + i];
    const double bound = t_.bound_at(m[0] * a + m[3] * b + m[6] * c, m[1] * a + m[4] * b + m[7] * c,
                                     m[2] * a + m[5] * b + m[8] * c) -
                         box.reach * radius_[i];
    if (bound > 0.0) rest += bound;
  }
  sum_floors(rest);
#else
  (void)angles;
#endif
}

void PrunedScorer::sum_floors(double rest) {
  // From each chunk's floor to the floor of it and all later ones.
  floor_after_[chunk_order_.size()] = rest;
  for (std::size_t c = chunk_order_.size(); c-- > 0;) floor_after_[c] += floor_after_[c + 1];
  floored_ = true;
  paired_.valid = false;
}

bool PrunedScorer::tiny_floors_fit() const {
  // A tiny set's floors, one per floor_block static points and a 0 after them (always, for the
  // at least 64 static points of a tiny table).
  return floor_after_.size() >
         (static_cast<std::size_t>(t_.static_count_) + floor_block - 1) / floor_block;
}

bool PrunedScorer::enter_box(const AngleBox& angles, double pass) {
  PruneLimit limit;
  limit.above = pass;
  if (!t_.usable_) return box_bound(angles, limit) > pass;
  const BoxCentre box = box_centre(angles);
  // The box bound's chunk sums and its points after the full chunks are the floors' terms.
  clear_floors();
  const bool floors = t_.tiny() ? tiny_floors_fit() : isa_ == detail::KernelIsa::avx2_fma;
  BoxFloors terms{floor_after_.data()};
  if (box_bound_at(box, limit, floors ? &terms : nullptr) > pass) {
    clear_floors();
    return true;
  }
  if (t_.tiny()) {
    // Each block's floor covers it and every later block (narrow boxes only).
    floored_ = terms.complete;
    paired_.valid = false;
    return false;
  }
  focus_at(box);
  if (floors) {
    if (terms.complete)
      sum_floors(terms.rest);
    else  // stopped by an infinite bound that is not above an infinite pass
      take_floors(angles);
  }
  return false;
}

void PrunedScorer::clear_floors() {
  std::fill(floor_after_.begin(), floor_after_.end(), 0.0);
  floored_ = false;
  paired_.valid = false;
}

bool PrunedScorer::focus(const AngleBox& angles) {
  focused_ = false;
  paired_.valid = false;
  // The cluster bounds of a tiny rotate set take nothing from a focus.
  if (!t_.usable_ || t_.tiny()) return false;
  return focus_at(box_centre(angles));
}

bool PrunedScorer::focus_at(const BoxCentre& box) {
  focused_ = false;
  paired_.valid = false;
  if (!t_.usable_ || t_.tiny()) return false;
  if (box.reach * t_.rho_s_ > focus_reach) return false;
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  focus_.resize(7 * ns);
#ifdef SE_PRUNING_AVX2
  // The 16-lane form reads the candidate numbers in pairs, from a list of at least two.
  if (wide_ && t_.candidates_.size() >= 2) {
    focus_avx512(box.m);
    focused_ = true;
    paired_.valid = false;
    return true;
  }
#endif
  for (std::size_t i = 0; i < ns; ++i) focus_point(i, box.m);
  focused_ = true;
  paired_.valid = false;
  return true;
}

void PrunedScorer::focus_point(std::size_t i, const double* m) {
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const auto nr = static_cast<std::size_t>(t_.rotate_count_);
  const float* s = t_.static_coords_;
  const float* r = t_.rotate_coords_;
  const double a = s[i], b = s[ns + i], c = s[2 * ns + i];
  const double x = m[0] * a + m[3] * b + m[6] * c, y = m[1] * a + m[4] * b + m[7] * c,
               z = m[2] * a + m[5] * b + m[8] * c;
  // x_c in single precision: the bounds measure from the stored place, so its rounding costs
  // nothing but the rounding of the later arithmetic.
  const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
  // The nearest point and a bound on the others: exactly from the candidate list of the block
  // of cells where there is one (every point outside it lies beyond its reach), else the table's.
  const PruningTable::Lookup cell = t_.lookup(fx, fy, fz);
  const std::int32_t ci = cell.i, cj = cell.j, ck = cell.k;
  std::size_t j = cell.nearest;
  double others = cell.others;
  const std::size_t coarse = t_.coarse_index(ci, cj, ck);
  const std::uint32_t first = t_.list_start_[coarse], last = t_.list_start_[coarse + 1];
  if (last > first) {
    // The two smallest squared distances, without branches; their square roots bound the
    // distances as the roots of all of them would (the rounded root is monotonic).
    double q1 = infinity, q2 = infinity;
    const double from_centre =
        norm(fx - (t_.low_ + (ci / 2 * 2 + 1) * t_.h_), fy - (t_.low_ + (cj / 2 * 2 + 1) * t_.h_),
             fz - (t_.low_ + (ck / 2 * 2 + 1) * t_.h_));
    // The list runs outwards from the coarse centre: once a candidate's distance from it, less
    // |x_c - c'| and mu, is beyond the second best so far, so is every later one's.
    const double slack = from_centre + t_.mu_;
    for (std::uint32_t at = first; at < last; ++at) {
      const double beyond = static_cast<double>(t_.candidate_distance_[at]) - slack;
      if (beyond > 0.0 && beyond * beyond * (1.0 - 0x1p-18) > q2) break;
      const std::size_t p = t_.candidates_[at];
      const double dx = static_cast<double>(fx - r[p]), dy = static_cast<double>(fy - r[nr + p]),
                   dz = static_cast<double>(fz - r[2 * nr + p]);
      const double q = dx * dx + dy * dy + dz * dz;
      q2 = std::min(q2, std::max(q1, q));
      j = q < q1 ? p : j;
      q1 = std::min(q1, q);
    }
    const double d2 = std::sqrt(q2);
    const double outside = static_cast<double>(t_.list_reach_[coarse]) - from_centre;
    // The candidates are the distinct points (their representatives), so every point at other
    // coordinates than j's lies at least this far from x_c; rounding of these sums: 1e-9 + 1e-12.
    others = std::min(d2, outside) * (1.0 - 1e-12) - 1e-9 - t_.mu_;
  }
  nearest_of_[i] = static_cast<std::uint32_t>(j);
  focus_[i] = r[j];
  focus_[ns + i] = r[nr + j];
  focus_[2 * ns + i] = r[2 * nr + j];
  focus_[3 * ns + i] = fx;
  focus_[4 * ns + i] = fy;
  focus_[5 * ns + i] = fz;
  focus_[6 * ns + i] =
      std::nextafter(static_cast<float>(others), -std::numeric_limits<float>::infinity());
}

#ifdef SE_PRUNING_AVX2
// GCC takes the undefined upper lanes of the 256-to-512-bit casts for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {
// Halves and pairs of 16-lane registers, with AVX-512F alone.
__attribute__((target("avx512f"))) inline __m512d low_half(__m512 v) {
  return _mm512_cvtps_pd(_mm512_castps512_ps256(v));
}
__attribute__((target("avx512f"))) inline __m512d high_half(__m512 v) {
  return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}
__attribute__((target("avx512f"))) inline __m512 pair(__m256 low, __m256 high) {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}
__attribute__((target("avx512f"))) inline __m512i pair(__m256i low, __m256i high) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}
inline __mmask16 pair(__mmask8 low, __mmask8 high) {
  return static_cast<__mmask16>(low | (static_cast<unsigned>(high) << 8));
}
inline __mmask8 low_half(__mmask16 k) { return static_cast<__mmask8>(k & 0xFF); }
inline __mmask8 high_half(__mmask16 k) { return static_cast<__mmask8>(k >> 8); }
// norm(d[0], d[1], d[2]) lane by lane.
__attribute__((target("avx512f"))) inline __m512d length8(const __m512d* d) {
  return _mm512_sqrt_pd(
      _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(d[0], d[0]), _mm512_mul_pd(d[1], d[1])),
                    _mm512_mul_pd(d[2], d[2])));
}
// std::nextafter(f, -infinity) lane by lane.
__attribute__((target("avx512f"))) inline __m512 next_down(__m512 f) {
  const __m512i bits = _mm512_castps_si512(f);
  const __m512i one = _mm512_set1_epi32(1);
  const __mmask16 above = _mm512_cmp_ps_mask(f, _mm512_setzero_ps(), _CMP_GT_OQ);
  const __mmask16 zero = _mm512_cmp_ps_mask(f, _mm512_setzero_ps(), _CMP_EQ_OQ);
  const __mmask16 below =
      _mm512_cmp_ps_mask(f, _mm512_setzero_ps(), _CMP_LT_OQ) &
      _mm512_cmp_ps_mask(f, _mm512_set1_ps(-std::numeric_limits<float>::infinity()), _CMP_NEQ_OQ);
  __m512i out = _mm512_mask_sub_epi32(bits, above, bits, one);
  out = _mm512_mask_add_epi32(out, below, bits, one);
  out = _mm512_mask_mov_epi32(out, zero, _mm512_set1_epi32(static_cast<int>(0x80000001u)));
  return _mm512_castsi512_ps(out);
}
}  // namespace

// focus_point for 16 static points at a time: the same operations lane by lane, each list
// scanned in order in its lane until the same stop. A lane may scan a few candidates past its
// stop while others go on; those lie beyond the second best (the stop's proof), so they change
// nothing. The last few scans of a block go on point by point from where their lanes left them,
// in the same order. Points without a list take focus_point.
__attribute__((target("avx512f,avx2,fma"))) void PrunedScorer::focus_avx512(const double* m) {
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const auto nr = static_cast<std::size_t>(t_.rotate_count_);
  const float* s = t_.static_coords_;
  const float* r = t_.rotate_coords_;
  __m512d e[9];
  for (int k = 0; k < 9; ++k) e[k] = _mm512_set1_pd(m[k]);
  const __m512d low = _mm512_set1_pd(t_.low_), h = _mm512_set1_pd(t_.h_);
  const __m512d top = _mm512_set1_pd(static_cast<double>(t_.n_)), zero = _mm512_setzero_pd();
  const __m512d mu = _mm512_set1_pd(t_.mu_), inf = _mm512_set1_pd(infinity);
  const __m512d square_margin = _mm512_set1_pd(1.0 - 0x1p-18);
  const __m512d root_margin = _mm512_set1_pd(1.0 - 1e-12), sum_margin = _mm512_set1_pd(1e-9);
  const __m512i last_cell = _mm512_set1_epi32(t_.n_ - 1),
                coarse_n = _mm512_set1_epi32(t_.coarse_n_);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i last_candidate = _mm512_set1_epi32(static_cast<int>(t_.candidates_.size() - 1));
  const int* starts = reinterpret_cast<const int*>(t_.list_start_.data());
  const float* row[3] = {r, r + nr, r + 2 * nr};
  const float* distances = t_.candidate_distance_.data();
  const std::uint16_t* candidates = t_.candidates_.data();
  // From this many lanes still scanning down, the rest go on point by point: the last scans of a
  // block would leave most lanes idle (measured: 4 takes a tenth off the 789-point focus).
  constexpr int stragglers = 4;
  for (std::size_t i = 0; i < ns; i += 16) {
    const std::size_t count = std::min<std::size_t>(16, ns - i);
    const auto valid = static_cast<__mmask16>((1u << count) - 1);
    __m512 place[3];                        // x_c
    __m512i cell[3];                        // the table cell's indices, as lookup forms them
    __m512d centre_low[3], centre_high[3];  // x_c less the coarse centre
    {
      __m512d a[2], b[2], c[2];
      const __m512 sa = _mm512_maskz_loadu_ps(valid, s + i);
      const __m512 sb = _mm512_maskz_loadu_ps(valid, s + ns + i);
      const __m512 sc = _mm512_maskz_loadu_ps(valid, s + 2 * ns + i);
      a[0] = low_half(sa), a[1] = high_half(sa);
      b[0] = low_half(sb), b[1] = high_half(sb);
      c[0] = low_half(sc), c[1] = high_half(sc);
      for (int k = 0; k < 3; ++k) {
        __m256 part[2];
        __m256i index[2];
        __mmask8 inside[2], under[2];
        for (int half = 0; half < 2; ++half) {
          const __m512d v = _mm512_add_pd(
              _mm512_add_pd(_mm512_mul_pd(e[k], a[half]), _mm512_mul_pd(e[3 + k], b[half])),
              _mm512_mul_pd(e[6 + k], c[half]));
          part[half] = _mm512_cvtpd_ps(v);
          const __m512d f = _mm512_div_pd(_mm512_sub_pd(_mm512_cvtps_pd(part[half]), low), h);
          inside[half] =
              _mm512_cmp_pd_mask(f, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(f, top, _CMP_LT_OQ);
          under[half] = _mm512_cmp_pd_mask(f, zero, _CMP_LT_OQ);
          index[half] = _mm512_cvttpd_epi32(f);
        }
        place[k] = pair(part[0], part[1]);
        const __m512i clamped =
            _mm512_mask_mov_epi32(last_cell, pair(under[0], under[1]), _mm512_setzero_si512());
        cell[k] =
            _mm512_mask_mov_epi32(clamped, pair(inside[0], inside[1]), pair(index[0], index[1]));
        // t_.low_ + (c / 2 * 2 + 1) * t_.h_, the coarse cell's centre on this axis.
        const __m512i odd =
            _mm512_add_epi32(_mm512_slli_epi32(_mm512_srli_epi32(cell[k], 1), 1), one);
        const __m512d cl =
            _mm512_add_pd(low, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(odd)), h));
        const __m512d ch = _mm512_add_pd(
            low, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(odd, 1)), h));
        centre_low[k] = _mm512_sub_pd(low_half(place[k]), cl);
        centre_high[k] = _mm512_sub_pd(high_half(place[k]), ch);
      }
    }
    const __m512i coarse = _mm512_add_epi32(
        _mm512_mullo_epi32(
            _mm512_add_epi32(_mm512_mullo_epi32(_mm512_srli_epi32(cell[0], 1), coarse_n),
                             _mm512_srli_epi32(cell[1], 1)),
            coarse_n),
        _mm512_srli_epi32(cell[2], 1));
    const __m512i first =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), valid, coarse, starts, 4);
    const __m512i last = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), valid,
                                                     _mm512_add_epi32(coarse, one), starts, 4);
    const __mmask16 listed = valid & _mm512_cmpgt_epu32_mask(last, first);
    const __m512d from_centre[2] = {length8(centre_low), length8(centre_high)};
    const __m512d slack[2] = {_mm512_add_pd(from_centre[0], mu), _mm512_add_pd(from_centre[1], mu)};
    __m512d q1[2] = {inf, inf}, q2[2] = {inf, inf};
    __m512i nearest = _mm512_setzero_si512();
    __m512 chosen[3] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512i at = first;
    // `left`: lanes with candidates left, which the reads follow (they do not wait for the
    // stops, so that the next reads may start before this step's minima are known); `active`:
    // lanes not stopped yet, which the minima follow.
    __mmask16 left = listed, active = listed;
    while (std::popcount(static_cast<unsigned>(active)) > stragglers) {
      const __m512 distance =
          _mm512_mask_i32gather_ps(_mm512_setzero_ps(), left, at, t_.candidate_distance_.data(), 4);
      // The 16-bit candidate numbers, read as the low half of a 32-bit word (the high half of
      // the word before, for the last one: no read past the list).
      const __mmask16 end = _mm512_cmpeq_epi32_mask(at, last_candidate);
      const __m512i word = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), left,
                                                       _mm512_mask_sub_epi32(at, end, at, one),
                                                       t_.candidates_.data(), 2);
      const __m512i p = _mm512_and_si512(
          _mm512_srlv_epi32(word, _mm512_maskz_mov_epi32(end, _mm512_set1_epi32(16))),
          _mm512_set1_epi32(0xFFFF));
      __m512 point[3], d[3];
      for (int k = 0; k < 3; ++k) {
        point[k] = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), left, p, row[k], 4);
        d[k] = _mm512_sub_ps(place[k], point[k]);
      }
      __mmask8 nearer[2];
      for (int half = 0; half < 2; ++half) {
        const __m512d beyond =
            _mm512_sub_pd(half ? high_half(distance) : low_half(distance), slack[half]);
        const __mmask8 stop =
            _mm512_cmp_pd_mask(beyond, zero, _CMP_GT_OQ) &
            _mm512_cmp_pd_mask(_mm512_mul_pd(_mm512_mul_pd(beyond, beyond), square_margin),
                               q2[half], _CMP_GT_OQ);
        const auto update =
            static_cast<__mmask8>((half ? high_half(active) : low_half(active)) & ~stop);
        __m512d dd[3];
        for (int k = 0; k < 3; ++k) dd[k] = half ? high_half(d[k]) : low_half(d[k]);
        const __m512d q =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dd[0], dd[0]), _mm512_mul_pd(dd[1], dd[1])),
                          _mm512_mul_pd(dd[2], dd[2]));
        nearer[half] = update & _mm512_cmp_pd_mask(q, q1[half], _CMP_LT_OQ);
        q2[half] = _mm512_mask_min_pd(q2[half], update, _mm512_max_pd(q1[half], q), q2[half]);
        q1[half] = _mm512_mask_min_pd(q1[half], update, q1[half], q);
        active = static_cast<__mmask16>(
            active & ~(half ? static_cast<unsigned>(stop) << 8 : static_cast<unsigned>(stop)));
      }
      const __mmask16 taken = pair(nearer[0], nearer[1]);
      nearest = _mm512_mask_mov_epi32(nearest, taken, p);
      for (int k = 0; k < 3; ++k) chosen[k] = _mm512_mask_mov_ps(chosen[k], taken, point[k]);
      at = _mm512_add_epi32(at, one);
      left &= _mm512_cmplt_epu32_mask(at, last);
      active &= left;
    }
    if (active) {
      // The last few scans go on point by point, from where the lanes left them.
      alignas(64) float lane_place[3][16];
      alignas(64) std::uint32_t lane_at[16], lane_last[16], lane_nearest[16];
      alignas(64) double lane_slack[16], lane_q1[16], lane_q2[16];
      for (int k = 0; k < 3; ++k) _mm512_store_ps(lane_place[k], place[k]);
      _mm512_store_si512(lane_at, at);
      _mm512_store_si512(lane_last, last);
      _mm512_store_si512(lane_nearest, nearest);
      for (int half = 0; half < 2; ++half) {
        _mm512_store_pd(lane_slack + 8 * half, slack[half]);
        _mm512_store_pd(lane_q1 + 8 * half, q1[half]);
        _mm512_store_pd(lane_q2 + 8 * half, q2[half]);
      }
      for (auto lanes = static_cast<unsigned>(active); lanes != 0; lanes &= lanes - 1) {
        const auto l = static_cast<std::size_t>(std::countr_zero(lanes));
        const float fx = lane_place[0][l], fy = lane_place[1][l], fz = lane_place[2][l];
        double lq1 = lane_q1[l], lq2 = lane_q2[l];
        std::uint32_t j = lane_nearest[l];
        for (std::uint32_t c = lane_at[l]; c < lane_last[l]; ++c) {
          const double beyond = static_cast<double>(distances[c]) - lane_slack[l];
          if (beyond > 0.0 && beyond * beyond * (1.0 - 0x1p-18) > lq2) break;
          const std::uint32_t p = candidates[c];
          const double dx = static_cast<double>(fx - r[p]),
                       dy = static_cast<double>(fy - r[nr + p]),
                       dz = static_cast<double>(fz - r[2 * nr + p]);
          const double q = dx * dx + dy * dy + dz * dz;
          lq2 = std::min(lq2, std::max(lq1, q));
          j = q < lq1 ? p : j;
          lq1 = std::min(lq1, q);
        }
        lane_nearest[l] = j;
        lane_q2[l] = lq2;
      }
      nearest = _mm512_load_si512(lane_nearest);
      q2[0] = _mm512_load_pd(lane_q2);
      q2[1] = _mm512_load_pd(lane_q2 + 8);
      for (int k = 0; k < 3; ++k)
        chosen[k] = _mm512_mask_i32gather_ps(chosen[k], active, nearest, row[k], 4);
    }
    const __m512 reach =
        _mm512_mask_i32gather_ps(_mm512_setzero_ps(), listed, coarse, t_.list_reach_.data(), 4);
    __m256 bound[2];
    for (int half = 0; half < 2; ++half) {
      const __m512d d2 = _mm512_sqrt_pd(q2[half]);
      const __m512d outside =
          _mm512_sub_pd(half ? high_half(reach) : low_half(reach), from_centre[half]);
      // std::min(d2, outside) * (1 - 1e-12) - 1e-9 - mu, as focus_point forms it.
      bound[half] = _mm512_cvtpd_ps(_mm512_sub_pd(
          _mm512_sub_pd(_mm512_mul_pd(_mm512_min_pd(outside, d2), root_margin), sum_margin), mu));
    }
    float* f = focus_.data() + i;
    _mm512_mask_storeu_epi32(nearest_of_.data() + i, listed, nearest);
    for (int k = 0; k < 3; ++k) {
      _mm512_mask_storeu_ps(f + k * ns, listed, chosen[k]);
      _mm512_mask_storeu_ps(f + (3 + k) * ns, listed, place[k]);
    }
    _mm512_mask_storeu_ps(f + 6 * ns, listed, next_down(pair(bound[0], bound[1])));
    for (auto rest = static_cast<unsigned>(valid & ~listed); rest != 0; rest &= rest - 1)
      focus_point(i + static_cast<std::size_t>(std::countr_zero(rest)), m);
  }
}
#pragma GCC diagnostic pop
#endif

namespace {

// The distance of each of `n` static points to the nearest of the `nd` turned points (column
// layout), formed as the score forms it, into `minimum`; returns their sum. The vector form is the
// same arithmetic (no contraction).
#define SE_BLOCK_MINIMA_BODY                                                   \
  double best[tiny_block];                                                     \
  for (std::size_t i = 0; i < n; ++i) best[i] = infinity;                      \
  for (std::size_t j = 0; j < nd; ++j) {                                       \
    const double rx = turned[j], ry = turned[nd + j], rz = turned[2 * nd + j]; \
    _Pragma("omp simd") for (std::size_t i = 0; i < n; ++i) {                  \
      const double dx = static_cast<double>(sx[i]) - rx;                       \
      const double dy = static_cast<double>(sy[i]) - ry;                       \
      const double dz = static_cast<double>(sz[i]) - rz;                       \
      const double q = dx * dx + dy * dy + dz * dz;                            \
      best[i] = q < best[i] ? q : best[i];                                     \
    }                                                                          \
  }                                                                            \
  double sum = 0.0;                                                            \
  for (std::size_t i = 0; i < n; ++i) {                                        \
    minimum[i] = static_cast<float>(std::sqrt(best[i]));                       \
    sum += static_cast<double>(minimum[i]);                                    \
  }                                                                            \
  return sum;

double block_minima(const float* sx, const float* sy, const float* sz, std::size_t n,
                    const double* turned, std::size_t nd, float* minimum) {
  SE_BLOCK_MINIMA_BODY
}

#ifdef SE_PRUNING_AVX2
// Four static points per vector, the same operations in the same order (no fused products); the
// square root of a non-negative double is correctly rounded in either form.
__attribute__((target("avx2,fma"))) double block_minima_avx2(const float* sx, const float* sy,
                                                             const float* sz, std::size_t n,
                                                             const double* turned, std::size_t nd,
                                                             float* minimum) {
  const std::size_t vector_end = n / 4 * 4;
  __m256d total = _mm256_setzero_pd();
  for (std::size_t i = 0; i < vector_end; i += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(sx + i));
    const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(sy + i));
    const __m256d z = _mm256_cvtps_pd(_mm_loadu_ps(sz + i));
    __m256d best = _mm256_set1_pd(infinity);
    for (std::size_t j = 0; j < nd; ++j) {
      const __m256d dx = _mm256_sub_pd(x, _mm256_set1_pd(turned[j]));
      const __m256d dy = _mm256_sub_pd(y, _mm256_set1_pd(turned[nd + j]));
      const __m256d dz = _mm256_sub_pd(z, _mm256_set1_pd(turned[2 * nd + j]));
      const __m256d q = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                                      _mm256_mul_pd(dz, dz));
      best = _mm256_min_pd(q, best);  // q < best ? q : best
    }
    const __m128 nearest = _mm256_cvtpd_ps(_mm256_sqrt_pd(best));
    _mm_storeu_ps(minimum + i, nearest);
    total = _mm256_add_pd(total, _mm256_cvtps_pd(nearest));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, total);
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  if (vector_end < n)
    sum += block_minima(sx + vector_end, sy + vector_end, sz + vector_end, n - vector_end, turned,
                        nd, minimum + vector_end);
  return sum;
}

// A lower bound of the sum of `n` static points' exact minima (each float(sqrt(q)) of the double
// squared distance), eight points per vector in single precision. Each of the differences,
// squares and sums of non-negative terms rounds down by at most a factor (1 - u) (u = 2^-24),
// and underflow by at most 2^-126 each: the float q is at least q (1 - u)^5 - 2^-124, its float
// square root at least d (1 - 3.5u) - 2^-62, and at most d (1 + 3.5u) + 2^-74. So
// d_float (1 - 8u) - 2^-60 is at most d (1 - 1.01u), which the exact minimum float(d) is not
// below; the smallest over the turned points bounds the smallest distance.
__attribute__((target("avx2,fma"))) double block_lower_avx2(const float* sx, const float* sy,
                                                            const float* sz, std::size_t n,
                                                            const float* turned, std::size_t nd) {
  const std::size_t vector_end = n / 8 * 8;
  const __m256 shrink = _mm256_set1_ps(1.0f - 8.0f * 0x1p-24f);
  const __m256 floor = _mm256_set1_ps(0x1p-60f);
  __m256d total = _mm256_setzero_pd();
  for (std::size_t i = 0; i < vector_end; i += 8) {
    const __m256 x = _mm256_loadu_ps(sx + i), y = _mm256_loadu_ps(sy + i),
                 z = _mm256_loadu_ps(sz + i);
    __m256 best = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (std::size_t j = 0; j < nd; ++j) {
      const __m256 dx = _mm256_sub_ps(x, _mm256_set1_ps(turned[j]));
      const __m256 dy = _mm256_sub_ps(y, _mm256_set1_ps(turned[nd + j]));
      const __m256 dz = _mm256_sub_ps(z, _mm256_set1_ps(turned[2 * nd + j]));
      const __m256 q = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                                     _mm256_mul_ps(dz, dz));
      best = _mm256_min_ps(q, best);
    }
    const __m256 low = _mm256_max_ps(
        _mm256_setzero_ps(), _mm256_sub_ps(_mm256_mul_ps(_mm256_sqrt_ps(best), shrink), floor));
    total = _mm256_add_pd(total, _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(low)),
                                               _mm256_cvtps_pd(_mm256_extractf128_ps(low, 1))));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, total);
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  // The rest exactly.
  if (vector_end < n) {
    double exact[tiny_block];
    float minimum[tiny_block];
    for (std::size_t j = 0; j < 3 * nd; ++j) exact[j] = static_cast<double>(turned[j]);
    sum += block_minima(sx + vector_end, sy + vector_end, sz + vector_end, n - vector_end, exact,
                        nd, minimum);
  }
  return sum;
}

// The same bound from the expanded form q = |s|^2 + min_p (|p|^2 - 2 s.p) (see tiny_square_):
// `square` holds |s|^2 less the allowance for that form's rounding, so the q formed here is at
// most the exact squared distance, or below 2^-60. Its square root comes from the approximate
// reciprocal square root y0 (relative error at most 1.5 2^-12, as the instruction guarantees) and
// one Newton step, d = q y0 (1.5 - 0.5 q y0^2): relative error 1.5 e0^2 < 2.1e-7 in exact
// arithmetic and five roundings in single precision, under 5.1e-7 in all. d (1 - 2^-20) - 2^-29,
// its rounding included, then lies below sqrt(q) (1 - 1.01u) where q >= 2^-60, and below 0 where
// not.
// The sums of at most 32 terms per lane round down by less than a factor (1 - 2^-19).
template <std::size_t Nd>
__attribute__((target("avx2,fma"))) double block_lower_expanded_avx2(
    const float* sx, const float* sy, const float* sz, const float* square, std::size_t n,
    const float* turned) {
  __m256 ax[Nd], ay[Nd], az[Nd], w[Nd];
  for (std::size_t j = 0; j < Nd; ++j) {
    const double px = turned[j], py = turned[Nd + j], pz = turned[2 * Nd + j];
    ax[j] = _mm256_set1_ps(-2.0f * turned[j]);
    ay[j] = _mm256_set1_ps(-2.0f * turned[Nd + j]);
    az[j] = _mm256_set1_ps(-2.0f * turned[2 * Nd + j]);
    w[j] = _mm256_set1_ps(static_cast<float>(px * px + py * py + pz * pz));
  }
  const std::size_t vector_end = n / 8 * 8;
  const __m256 smallest = _mm256_set1_ps(0x1p-60f);
  const __m256 half = _mm256_set1_ps(0.5f), three_halves = _mm256_set1_ps(1.5f);
  const __m256 shrink = _mm256_set1_ps(1.0f - 0x1p-20f), floor = _mm256_set1_ps(0x1p-29f);
  __m256 total = _mm256_setzero_ps();
  for (std::size_t i = 0; i < vector_end; i += 8) {
    const __m256 x = _mm256_loadu_ps(sx + i), y = _mm256_loadu_ps(sy + i),
                 z = _mm256_loadu_ps(sz + i);
    __m256 best =
        _mm256_fmadd_ps(x, ax[0], _mm256_fmadd_ps(y, ay[0], _mm256_fmadd_ps(z, az[0], w[0])));
    for (std::size_t j = 1; j < Nd; ++j)
      best = _mm256_min_ps(
          best,
          _mm256_fmadd_ps(x, ax[j], _mm256_fmadd_ps(y, ay[j], _mm256_fmadd_ps(z, az[j], w[j]))));
    const __m256 q = _mm256_max_ps(_mm256_add_ps(best, _mm256_loadu_ps(square + i)), smallest);
    const __m256 y0 = _mm256_rsqrt_ps(q);
    const __m256 t = _mm256_mul_ps(q, y0);
    const __m256 d = _mm256_mul_ps(t, _mm256_fnmadd_ps(_mm256_mul_ps(t, y0), half, three_halves));
    total =
        _mm256_add_ps(total, _mm256_max_ps(_mm256_setzero_ps(), _mm256_fmsub_ps(d, shrink, floor)));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, total);
  double sum = 0.0;
  for (const float lane : lanes) sum += static_cast<double>(lane);
  sum *= 1.0 - 0x1p-19;
  // The rest exactly.
  if (vector_end < n) {
    double exact[3 * Nd];
    float minimum[8];
    for (std::size_t j = 0; j < 3 * Nd; ++j) exact[j] = static_cast<double>(turned[j]);
    sum += block_minima(sx + vector_end, sy + vector_end, sz + vector_end, n - vector_end, exact,
                        Nd, minimum);
  }
  return sum;
}

// block_lower_expanded_avx2 in 16 lanes (AVX-512F), the points past the last 16 by it: the same
// per-lane arithmetic but for the approximate reciprocal square root, whose relative error is at
// most 2^-14 here, within the 1.5 2^-12 the bound allows. Its lane sums take at most 16 terms.
// Another lower bound of the same minima, not the same bits as the 8-lane one.
// The 512-bit intrinsics pass an undefined vector as the unused source of their masked forms,
// which GCC takes for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <std::size_t Nd>
__attribute__((target("avx512f,avx2,fma"))) double block_lower_expanded_avx512(
    const float* sx, const float* sy, const float* sz, const float* square, std::size_t n,
    const float* turned) {
  __m512 ax[Nd], ay[Nd], az[Nd], w[Nd];
  for (std::size_t j = 0; j < Nd; ++j) {
    const double px = turned[j], py = turned[Nd + j], pz = turned[2 * Nd + j];
    ax[j] = _mm512_set1_ps(-2.0f * turned[j]);
    ay[j] = _mm512_set1_ps(-2.0f * turned[Nd + j]);
    az[j] = _mm512_set1_ps(-2.0f * turned[2 * Nd + j]);
    w[j] = _mm512_set1_ps(static_cast<float>(px * px + py * py + pz * pz));
  }
  const std::size_t vector_end = n / 16 * 16;
  const __m512 smallest = _mm512_set1_ps(0x1p-60f);
  const __m512 half = _mm512_set1_ps(0.5f), three_halves = _mm512_set1_ps(1.5f);
  const __m512 shrink = _mm512_set1_ps(1.0f - 0x1p-20f), floor = _mm512_set1_ps(0x1p-29f);
  __m512 total = _mm512_setzero_ps();
  for (std::size_t i = 0; i < vector_end; i += 16) {
    const __m512 x = _mm512_loadu_ps(sx + i), y = _mm512_loadu_ps(sy + i),
                 z = _mm512_loadu_ps(sz + i);
    __m512 best =
        _mm512_fmadd_ps(x, ax[0], _mm512_fmadd_ps(y, ay[0], _mm512_fmadd_ps(z, az[0], w[0])));
    for (std::size_t j = 1; j < Nd; ++j)
      best = _mm512_min_ps(
          best,
          _mm512_fmadd_ps(x, ax[j], _mm512_fmadd_ps(y, ay[j], _mm512_fmadd_ps(z, az[j], w[j]))));
    const __m512 q = _mm512_max_ps(_mm512_add_ps(best, _mm512_loadu_ps(square + i)), smallest);
    const __m512 y0 = _mm512_rsqrt14_ps(q);
    const __m512 t = _mm512_mul_ps(q, y0);
    const __m512 d = _mm512_mul_ps(t, _mm512_fnmadd_ps(_mm512_mul_ps(t, y0), half, three_halves));
    total =
        _mm512_add_ps(total, _mm512_max_ps(_mm512_setzero_ps(), _mm512_fmsub_ps(d, shrink, floor)));
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, total);
  double sum = 0.0;
  for (const float lane : lanes) sum += static_cast<double>(lane);
  sum *= 1.0 - 0x1p-19;
  if (vector_end < n)
    sum += block_lower_expanded_avx2<Nd>(sx + vector_end, sy + vector_end, sz + vector_end,
                                         square + vector_end, n - vector_end, turned);
  return sum;
}
#pragma GCC diagnostic pop

using ExpandedLower = double (*)(const float*, const float*, const float*, const float*,
                                 std::size_t, const float*);
template <std::size_t... Nd>
constexpr std::array<ExpandedLower, sizeof...(Nd)> expanded_forms(std::index_sequence<Nd...>) {
  return {block_lower_expanded_avx2<Nd + 1>...};
}
template <std::size_t... Nd>
constexpr std::array<ExpandedLower, sizeof...(Nd)> expanded_wide_forms(std::index_sequence<Nd...>) {
  return {block_lower_expanded_avx512<Nd + 1>...};
}

// The form for `nd` turned points, in 16 lanes when `wide`.
ExpandedLower expanded_lower(std::size_t nd, bool wide) {
  static constexpr auto forms =
      expanded_forms(std::make_index_sequence<PruningTable::tiny_rotate_set>());
  static constexpr auto wide_forms =
      expanded_wide_forms(std::make_index_sequence<PruningTable::tiny_rotate_set>());
  return (wide ? wide_forms : forms)[nd - 1];
}
#endif
#undef SE_BLOCK_MINIMA_BODY

}  // namespace

template <typename Reached>
std::optional<float> PrunedScorer::tiny_score(const std::vector<double>& turned, Reached reached) {
  // The exact minima as the score forms them (double squared distances to the turned points, one
  // square root, rounded to float), a block of static points at a time; their sum so far, a
  // lower bound of the score with the single-precision sum factor, may prune.
  const auto ns = static_cast<std::size_t>(t_.static_count_);
  const std::size_t nd = t_.px_.size();
  const float* sx = t_.static_coords_;
  const float* sy = sx + ns;
  const float* sz = sy + ns;
  checked_lower_ = 0.0;
  constexpr std::size_t block = tiny_block;
  // A lower bound of the minima of the static points from `point` on (a multiple of floor_block,
  // or ns): a box's floor, else 0.
  const auto floor_from = [&](std::size_t point) {
    return floored_ && point < ns ? floor_after_[point / floor_block] : 0.0;
  };
  // Double sums of at most ns + 8 terms: within (ns + 8) 2^-53 of the exact sums.
  const double double_sum = 1.0 - static_cast<double>(ns + 16) * 0x1p-52;
#ifdef SE_PRUNING_AVX2
  if (isa_ == detail::KernelIsa::avx2_fma) {
    // First the single-precision bounds, which settle most evaluations at half the cost.
    float turned_float[3 * PruningTable::tiny_rotate_set];
    for (std::size_t j = 0; j < 3 * nd; ++j) turned_float[j] = static_cast<float>(turned[j]);
    double lower = 0.0;
    const ExpandedLower expanded = t_.tiny_square_.empty() ? nullptr : expanded_lower(nd, wide_);
    // While a box's floors stand, a test after every floor_block points.
    const std::size_t step = floored_ ? floor_block : block;
    for (std::size_t first = 0; first < ns; first += step) {
      const std::size_t n = std::min(step, ns - first);
      lower += expanded ? expanded(sx + first, sy + first, sz + first,
                                   t_.tiny_square_.data() + first, n, turned_float)
                        : block_lower_avx2(sx + first, sy + first, sz + first, n, turned_float, nd);
      // With a box's floors, those of the later points too.
      const double rest = floor_from(first + n);
      if (!checking_ && reached((lower + rest) * double_sum)) {
        ++counters_.pruned;
        counters_.bounded += static_cast<std::int64_t>(std::min(ns, first + n));
        return std::nullopt;
      }
    }
    counters_.bounded += static_cast<std::int64_t>(ns);
    checked_lower_ = lower * double_sum;
  }
#endif
  double sum = 0.0;
  for (std::size_t first = 0; first < ns; first += block) {
    const std::size_t n = std::min(block, ns - first);
    float* minimum = minimum_.data() + first;
    double block_sum = 0.0;
#ifdef SE_PRUNING_AVX2
    if (isa_ == detail::KernelIsa::avx2_fma)
      block_sum =
          block_minima_avx2(sx + first, sy + first, sz + first, n, turned.data(), nd, minimum);
    else
#endif
      block_sum = block_minima(sx + first, sy + first, sz + first, n, turned.data(), nd, minimum);
    sum += block_sum;
    counters_.refined += static_cast<std::int64_t>(n);
    const double rest = floor_from(first + n);
    if (reached((sum + rest) * double_sum)) {
      ++counters_.pruned;
      return std::nullopt;
    }
  }
  // The minima in static order, as every score kernel adds them.
  float total = 0.0f;
  for (std::size_t i = 0; i < ns; ++i) total += minimum_[i];
  if (checking_) {
    // The single-precision bounds against the exact sum of the minima (a double sum, rounded up
    // by more than its rounding).
    double terms = 0.0;
    for (std::size_t i = 0; i < ns; ++i) {
      bound_[i] = static_cast<double>(minimum_[i]);
      terms += bound_[i];
    }
    if (!(checked_lower_ <= terms * (1.0 + static_cast<double>(ns + 16) * 0x1p-52)))
      check_failed_ = true;
  }
  return total;
}

double PrunedScorer::sum_needed(double limit, std::size_t count) {
  // The single-precision sum F of `count` non-negative terms in order, each partial sum at most F:
  // while F < limit (or F <= limit), every partial sum lies below the limit's binade's top, so
  // each addition rounds by at most half a unit in the last place of that binade, h, and F is
  // at least the exact sum of the terms less count h. So an exact sum of at least limit + count h
  // (more than it) proves F >= limit (F > limit). At or below 0 the limit itself: F >= 0, and
  // F > 0 once any term is.
  if (!(limit > 0.0)) return limit;
  if (!(limit < infinity)) return infinity;
  int exponent = 0;
  std::frexp(limit, &exponent);  // limit in [2^(exponent - 1), 2^exponent)
  const double half_unit = std::ldexp(1.0, std::max(exponent - 25, -150));
  return (limit + static_cast<double>(count) * half_unit) * (1.0 + 0x1p-50);
}

double PrunedScorer::sum_factor() const {
  // The float sum of n non-negative terms is at least their exact sum times (1 - n u), and each
  // term, a distance rounded to float, at least its exact value times (1 - u); the extra covers
  // the double sums of the bounds.
  const auto ns = static_cast<double>(std::max(t_.static_count_, 0));
  return std::max(0.0, 1.0 - (4.0 * ns + 16.0) * 0x1p-24);
}

std::vector<double> PrunedScorer::distinct_turned() const {
  const std::size_t nd = t_.representative_.size();
  const auto nr = static_cast<std::size_t>(t_.rotate_count_);
  std::vector<double> turned(3 * nd);
  for (std::size_t j = 0; j < nd; ++j)
    for (std::size_t k = 0; k < 3; ++k)
      turned[k * nd + j] = rotated_[k * nr + t_.representative_[j]];
  return turned;
}

#ifdef SE_PRUNING_AVX2
namespace {

// The bounds of cluster_bound for clusters [0, end) (a multiple of 4), four clusters per vector
// with the scalar loop's operations in its order (no fused products): the same term for each
// cluster; only the order of the sum differs, which its allowance covers.
__attribute__((target("avx2,fma"))) double cluster_terms_avx2(
    const double* mx, const double* my, const double* mz, const double* count, const double* radius,
    const double* spread, const double* slack, std::size_t end, const double* turned,
    const double* reach, std::size_t nd) {
  const __m256d down = _mm256_set1_pd(1.0 - 1e-12), up = _mm256_set1_pd(1.0 + 1e-12);
  const __m256d zero = _mm256_setzero_pd(), inf = _mm256_set1_pd(infinity);
  const __m256d two = _mm256_set1_pd(2.0);
  __m256d sum = zero;
  for (std::size_t c = 0; c < end; c += 4) {
    const __m256d x = _mm256_loadu_pd(mx + c), y = _mm256_loadu_pd(my + c),
                  z = _mm256_loadu_pd(mz + c);
    __m256d first = inf, second = inf, first_up = inf;
    for (std::size_t j = 0; j < nd; ++j) {
      const __m256d dx = _mm256_sub_pd(x, _mm256_set1_pd(turned[j]));
      const __m256d dy = _mm256_sub_pd(y, _mm256_set1_pd(turned[nd + j]));
      const __m256d dz = _mm256_sub_pd(z, _mm256_set1_pd(turned[2 * nd + j]));
      const __m256d d = _mm256_sqrt_pd(_mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz)));
      const __m256d r = _mm256_set1_pd(reach[j]);
      const __m256d low = _mm256_sub_pd(_mm256_mul_pd(d, down), r);
      const __m256d nearer = _mm256_cmp_pd(low, first, _CMP_LT_OQ);
      const __m256d below_second = _mm256_cmp_pd(low, second, _CMP_LT_OQ);
      second = _mm256_blendv_pd(_mm256_blendv_pd(second, low, below_second), first, nearer);
      first_up = _mm256_blendv_pd(first_up, _mm256_add_pd(d, r), nearer);
      first = _mm256_blendv_pd(first, low, nearer);
    }
    const __m256d rad = _mm256_loadu_pd(radius + c), sl = _mm256_loadu_pd(slack + c);
    __m256d bound;
    if (nd == 1) {
      bound = _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(count + c), first), sl);
    } else {
      const __m256d one_nearest =
          _mm256_cmp_pd(_mm256_mul_pd(_mm256_add_pd(first_up, rad), up),
                        _mm256_mul_pd(_mm256_sub_pd(second, rad), down), _CMP_LE_OQ);
      const __m256d penalty = _mm256_blendv_pd(
          _mm256_add_pd(_mm256_loadu_pd(spread + c), _mm256_mul_pd(two, sl)), sl, one_nearest);
      bound = _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(count + c), first), penalty);
    }
    sum = _mm256_add_pd(sum, _mm256_blendv_pd(zero, bound, _mm256_cmp_pd(bound, zero, _CMP_GT_OQ)));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace
#endif

double PrunedScorer::cluster_bound(const PruningTable::ClusterLevel& level, const double* turned,
                                   const double* reach) const {
  const std::size_t nd = t_.px_.size();
  const std::size_t clusters = level.count.size();
  const double* mx = level.x.data();
  const double* my = level.y.data();
  const double* mz = level.z.data();
  const double* count = level.count.data();
  const double* radius = level.radius.data();
  const double* spread = level.spread.data();
  const double* slack = level.slack.data();
  double sum = 0.0;
  std::size_t done = 0;
#ifdef SE_PRUNING_AVX2
  if (isa_ == detail::KernelIsa::avx2_fma) {
    done = clusters / 4 * 4;
    sum = cluster_terms_avx2(mx, my, mz, count, radius, spread, slack, done, turned, reach, nd);
  }
#endif
  if (nd == 1) {
    // One rotate point p is every member's nearest: the members' distances to it sum to at
    // least k |exact mean - p| (the norm is convex), and p lies within reach of the given place.
    const double px = turned[0], py = turned[1], pz = turned[2], r = reach[0];
    for (std::size_t c = done; c < clusters; ++c) {
      const double d = norm(mx[c] - px, my[c] - py, mz[c] - pz);
      // Rounded down by more than the norm's and the difference's rounding.
      const double bound = count[c] * (d * (1.0 - 1e-12) - r) - slack[c];
      sum += bound > 0.0 ? bound : 0.0;
    }
  } else {
    for (std::size_t c = done; c < clusters; ++c) {
      // From the mean m to each rotate point p: |m - p| >= |m - p_given| - reach.
      double first = infinity, second = infinity, first_up = infinity;
      for (std::size_t j = 0; j < nd; ++j) {
        const double d =
            norm(mx[c] - turned[j], my[c] - turned[nd + j], mz[c] - turned[2 * nd + j]);
        const double low = d * (1.0 - 1e-12) - reach[j];
        const bool nearer = low < first;
        second = nearer ? first : (low < second ? low : second);
        first_up = nearer ? d + reach[j] : first_up;
        first = nearer ? low : first;
      }
      // When every member's nearest rotate point is the mean's nearest one, p, the members'
      // distances to p sum to at least k |exact mean - p| (the norm is convex); otherwise each
      // member's distance to the set is at least the mean's less its distance from the mean (the
      // distance to a set is 1-Lipschitz).
      const bool one_nearest =
          (first_up + radius[c]) * (1.0 + 1e-12) <= (second - radius[c]) * (1.0 - 1e-12);
      const double bound = count[c] * first - (one_nearest ? slack[c] : spread[c] + 2.0 * slack[c]);
      sum += bound > 0.0 ? bound : 0.0;
    }
  }
  // The double sum of non-negative terms, in any order: within (clusters - 1) 2^-53 of its exact
  // value.
  return sum * (1.0 - static_cast<double>(clusters + 1) * 0x1p-52);
}

PrunedScorer::Check PrunedScorer::check(const RotationMatrix& m, PruneLimit limit) {
  Check result;
  const auto ns = static_cast<std::size_t>(std::max(t_.static_count_, 0));
  const auto nr = static_cast<std::size_t>(std::max(t_.rotate_count_, 0));
  std::vector<float> rotated(3 * nr);
  rotate_point_set(rotate_view(), m, std::span<float>(rotated));
  result.exact =
      reference_nearest_plane_score(static_view(), PointSetView(std::span<const float>(rotated)));
  // The exact minima of the plain loop, one per static point.
  std::vector<float> exact(ns);
  for (std::size_t i = 0; i < ns; ++i) {
    float minimum = 0.0f;
    for (std::size_t j = 0; j < nr; ++j) {
      const double dx = static_cast<double>(t_.static_coords_[i]) - static_cast<double>(rotated[j]);
      const double dy =
          static_cast<double>(t_.static_coords_[ns + i]) - static_cast<double>(rotated[nr + j]);
      const double dz = static_cast<double>(t_.static_coords_[2 * ns + i]) -
                        static_cast<double>(rotated[2 * nr + j]);
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (j == 0 || d < static_cast<double>(minimum)) minimum = static_cast<float>(d);
    }
    exact[i] = minimum;
  }

  // The evaluation as a search makes it, then every bound and every minimum without a limit.
  const std::optional<float> got = score(m, limit);
  result.pruned = !got;
  if (got) {
    result.score_exact =
        std::bit_cast<std::uint32_t>(*got) == std::bit_cast<std::uint32_t>(result.exact) ||
        (std::isnan(*got) && std::isnan(result.exact));
  }
  checking_ = true;
  check_failed_ = false;
  const std::optional<float> full = score(m, {});
  checking_ = false;
  if (!full ||
      !(std::bit_cast<std::uint32_t>(*full) == std::bit_cast<std::uint32_t>(result.exact) ||
        (std::isnan(*full) && std::isnan(result.exact))))
    result.score_exact = false;
  if (full && !used_kernel_) {
    result.bounds_hold = !check_failed_;
    for (std::size_t i = 0; i < ns; ++i) {
      if (!(bound_[i] <= static_cast<double>(exact[i]))) result.bounds_hold = false;
      if (std::bit_cast<std::uint32_t>(minimum_[i]) != std::bit_cast<std::uint32_t>(exact[i]))
        result.minima_exact = false;
    }
  }
  if (full && t_.tiny()) {
    // Every level's bound at most the exact sum of the minima (a double sum, rounded up by more
    // than its rounding).
    double exact_terms = 0.0;
    for (std::size_t i = 0; i < ns; ++i) exact_terms += static_cast<double>(exact[i]);
    exact_terms *= 1.0 + static_cast<double>(ns + 16) * 0x1p-52;
    rotate_all();
    const std::vector<double> turned = distinct_turned();
    const double still[PruningTable::tiny_rotate_set] = {};
    for (const PruningTable::ClusterLevel& level : t_.levels_)
      if (!(cluster_bound(level, turned.data(), still) * (1.0 - 0x1p-23) <= exact_terms))
        result.bounds_hold = false;
  }
  if (result.pruned) {
    // The bound that pruned is at most the sum of the per-point bounds of the full pass; the
    // exact score must meet the limit too.
    const double e = static_cast<double>(result.exact);
    result.prune_justified = e >= limit.at_least || e > limit.above;
  }
  return result;
}

}  // namespace se

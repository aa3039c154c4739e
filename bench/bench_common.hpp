// What the benchmark programs share: a protein's plane centres as a point set, wall-clock seconds,
// whether two searches gave the same bits.
#pragma once

#include <chrono>
#include <cstring>

#include <secompare/protein.hpp>
#include <secompare/superposition/rotation.hpp>
#include <secompare/superposition/search.hpp>

namespace se::bench {

inline PointSet centres(const Protein& p) { return point_set_from_centres(plane_centres(p)); }

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline bool same(const SearchResult& a, const SearchResult& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The best, every pass's best and the evaluation count.
inline bool same(const SearchRecord& a, const SearchRecord& b) {
  if (!same(a.best, b.best) || a.passes.size() != b.passes.size() || a.evaluations != b.evaluations)
    return false;
  for (std::size_t p = 0; p < a.passes.size(); ++p)
    if (!same(a.passes[p], b.passes[p])) return false;
  return true;
}

}  // namespace se::bench

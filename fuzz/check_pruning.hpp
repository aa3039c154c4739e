// The rule the pruning fuzz target holds the pruned score to; shared with the corpus replay test.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace se::fuzz {

// The bytes as two point sets and rotations (byte 0 the coordinate form, bytes 1 and 2 the
// counts, then the coordinates, then per rotation three 16-bit angles and a limit byte). For
// every rotation and limit: each per-point bound at most the exact minimum, the exact minima
// and the returned score bit for bit the plain loop's, and a pruned evaluation's exact score at
// its limit. Returns the first broken rule, or an empty string.
std::string check_pruning(std::span<const std::uint8_t> input);

}  // namespace se::fuzz

// libFuzzer target: the pruned score on arbitrary point sets and rotations (rule in check_pruning.hpp).
#include <cstddef>
#include <cstdint>

#include "check_pruning.hpp"
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  se::fuzz::abort_if_broken(se::fuzz::check_pruning({data, size}));
  return 0;
}

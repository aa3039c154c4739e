// The uniform random source: draws and reseeds.
#include <secompare/superposition/random.hpp>

#include <chrono>
#include <cmath>
#include <ctime>

namespace se {
namespace {

// One component s = a*s mod m in the overflow-free form a*s - (s div q)*m. For states in [1, m-1]
// the true value fits in 32 bits, so 64-bit arithmetic gives what 32-bit wrap-around arithmetic
// would, without its undefined behaviour.
std::int32_t advance(std::int32_t s, std::int64_t a, std::int32_t q, std::int32_t m) {
  const std::int32_t k = s / q;
  auto next = static_cast<std::int32_t>(a * s - static_cast<std::int64_t>(k) * m);
  if (next < 0) next += m;
  return next;
}

std::int32_t into_range(std::uint32_t value, std::uint32_t bound) {
  if (value == 0) return static_cast<std::int32_t>(bound);
  for (int i = 0; i < 2 && value > bound; ++i) value -= bound;
  return static_cast<std::int32_t>(value);
}

// Set once when the library is loaded, never changed.
const auto process_start = std::chrono::steady_clock::now();

}  // namespace

double draw_uniform(UniformSource& source) {
  source.s1 = advance(source.s1, 40014, 53668, uniform_modulus_1);
  source.s2 = advance(source.s2, 40692, 52774, uniform_modulus_2);
  std::int32_t z = source.s1 - source.s2;
  if (z < 1) z += uniform_modulus_1 - 1;
  // z 2^-31 is exact (z is a positive integer below 2^31): ldexp's value, without its call.
  return static_cast<double>(z) * 0x1p-31;
}

void reseed(UniformSource& source, std::int32_t v) {
  // Shifts on unsigned values; the arithmetic right shifts are spelled out as sign fills.
  const auto u = static_cast<std::uint32_t>(v);
  const std::uint32_t v_high = (u >> 16) | (v < 0 ? 0xFFFF0000u : 0u);
  const std::uint32_t a = v_high | (u << 16);
  const std::uint32_t a_top = (a >> 28) | ((a & 0x80000000u) != 0 ? 0xFFFFFFF0u : 0u);
  const std::uint32_t b = (a << 4) | a_top;
  source.s1 = into_range(a, static_cast<std::uint32_t>(uniform_modulus_1 - 1));
  source.s2 = into_range(b, static_cast<std::uint32_t>(uniform_modulus_2 - 1));
}

std::int32_t clock_seed() {
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::time(nullptr)));
  const auto millis =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - process_start)
                                     .count());
  return static_cast<std::int32_t>(seconds + millis);
}

}  // namespace se

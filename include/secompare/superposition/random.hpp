// The uniform random source of the searches: L'Ecuyer's combined multiplicative congruential
// generator with draws strictly between 0 and 1, reseeded from the clocks or from a given value.
// There is no process-wide source: every search owns its sources. Any call may run on any thread;
// one source must not be used by two threads at once.
#pragma once

#include <cstdint>

namespace se {

// The two generator states. A default source holds the generator's initial states.
struct UniformSource {
  std::int32_t s1 = 2147483562;
  std::int32_t s2 = 2147483398;
};

inline constexpr std::int32_t uniform_modulus_1 = 2147483563;
inline constexpr std::int32_t uniform_modulus_2 = 2147483399;

// Advances `source` and returns z * 2^-31 for the combined value z in [1, 2147483562]: never 0,
// never 1, and below 1 also after rounding to single precision.
double draw_uniform(UniformSource& source);

// Sets the states from `v`: a = v with its 16-bit halves swapped (arithmetic shift for the upper
// half), b = (a << 4) | (a >> 28, arithmetic); each brought into [1, modulus - 1] (0 becomes
// modulus - 1; a larger value, taken as unsigned, loses modulus - 1 at most twice).
void reseed(UniformSource& source, std::int32_t v);

// The clock value of a reseed: calendar seconds plus milliseconds since the program started
// (since this library was loaded), summed as signed 32-bit integers with wrap-around.
std::int32_t clock_seed();

}  // namespace se

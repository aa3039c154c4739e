// What the score kernels, the pruned score and the global bounds share: the CPU test behind every
// AVX2 path and the scan for coordinates that no bound can take. Internal; not installed.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include <secompare/superposition/rotation.hpp>

namespace se::detail {

// Whether this CPU runs the AVX2/FMA kernels; asked once per process (a thread-safe constant),
// always false where they are not compiled (not x86-64 GCC or Clang).
bool cpu_has_avx2_fma();

// The forms of a hand-written kernel that has a vector form: each gives the portable one's
// results bit for bit, and the tests run every available form on the same input.
enum class KernelIsa { portable, avx2_fma };
// The forms this CPU runs, portable first and the fastest last (from cpu_has_avx2_fma).
std::span<const KernelIsa> available_kernel_isas();
inline KernelIsa fastest_kernel_isa() { return available_kernel_isas().back(); }
const char* kernel_isa_name(KernelIsa isa);

// The sines and cosines that euler_matrix forms from each angle, rounded as it rounds them, so
// that a walk that changes one angle at a time forms only that angle's pair again; the matrix from
// them is euler_matrix's bit for bit (a test binds the two). The rounded ones are stored as floats:
// a store to a float cannot keep excess precision.
struct EulerTerms {
  float c1 = 1.0f, c2 = 1.0f, s2 = 0.0f;
  double s1 = 0.0, c3 = 1.0, s3 = 0.0;
  void set_phi(float phi);
  void set_theta(float theta);
  void set_psi(float psi);
};
RotationMatrix euler_matrix(const EulerTerms& terms);

// Approximations of euler_matrix(phi[k], theta[k], psi[k]) for k < count, at a fraction of the
// cost of its three double sines and cosines: each entry within approximate_euler_error of
// euler_matrix's (a test binds it over many angles). For the bounds of a search, which take that
// error into their margin; never for a score. An angle that is not finite or beyond 2^20 in
// magnitude makes NaN every entry that depends on it (no matrix the bounds accept).
inline constexpr double approximate_euler_error = 0x1p-22;
void approximate_euler_matrices(const float* phi, const float* theta, const float* psi,
                                std::size_t count, RotationMatrix* out);

// nearest_plane_score bit for bit, asking `cancellation` (when set) between blocks of static
// points of a few milliseconds each, so that a search stops promptly inside one evaluation of a
// large set. What the hook throws leaves here.
float interruptible_score(PointSetView fixed, PointSetView rotated,
                          const std::function<void()>& cancellation);

// The largest magnitude of `count` values, or +infinity when one is not finite.
float largest_magnitude(const float* values, std::size_t count);

}  // namespace se::detail

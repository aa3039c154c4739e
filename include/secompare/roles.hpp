// The roles of a compared pair, the one rule every comparison, superposition, screen and benchmark
// uses: the protein with fewer SP planes is the rotate protein (turned onto the other), the
// second one on equal counts; the other is the static protein. Pure.
#pragma once

#include <cstdint>

namespace se {

// Whether the first of two proteins with these plane counts is the rotate protein.
constexpr bool first_rotates(std::int64_t first_planes, std::int64_t second_planes) {
  return first_planes < second_planes;
}

// The two members of a pair in their roles; references into the pair.
template <class T>
struct Roles {
  const T& fixed;   // the static one
  const T& rotate;  // the rotate one
  bool first_rotates;
};

template <class T>
Roles<T> assign_roles(const T& first, const T& second, std::int64_t first_planes,
                      std::int64_t second_planes) {
  const bool first_is_rotate = first_rotates(first_planes, second_planes);
  return {first_is_rotate ? second : first, first_is_rotate ? first : second, first_is_rotate};
}

}  // namespace se

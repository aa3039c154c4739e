// Uses the installed libraries: the energy distribution distance of two SE files, as secompare
// prints it, and the nearest-plane score of their centres without rotation.
#include <cstdio>
#include <exception>

#include <batch.hpp>
#include <compare.hpp>
#include <protein.hpp>
#include <rotation.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer FIRST.se SECOND.se\n");
    return 2;
  }
  try {
    se::Protein first;
    se::Protein second;
    se::load_se_file(argv[1], first);
    se::load_se_file(argv[2], second);
    const float distance = se::pair_distance(se::energy_profile(se::plane_energies(first)),
                                             se::energy_profile(se::plane_energies(second)));
    const auto a = se::point_set_from_centres(se::plane_centres(first).data(), first.plane_count);
    const auto b = se::point_set_from_centres(se::plane_centres(second).data(), second.plane_count);
    const float score = se::nearest_plane_score(a.coords.data(), a.count, b.coords.data(), b.count);
    std::printf("distance %s\nscore %.3f\n", se::distance_text(distance).c_str(), static_cast<double>(score));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
}

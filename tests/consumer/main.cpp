// Uses the installed libraries: reads two SE files, prints the energy distribution distance as
// secompare prints it, then runs a short seeded search of the plane centres (roles as secompare
// assigns them) and prints its best rotation.
#include <cmath>
#include <cstdio>
#include <exception>

#include <secompare/energy.hpp>
#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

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
    // The protein with fewer planes rotates; the second on equal counts.
    const se::Roles<se::Protein> roles = se::assign_roles(first, second);
    const se::Protein& rotate = roles.rotate;
    const se::Protein& fixed = roles.fixed;

    const se::EnergyDistance d =
        se::energy_distribution_distance(se::plane_energies(fixed), se::plane_energies(rotate));
    std::printf("distance %f\n", std::isnan(d.distance) ? NAN : static_cast<double>(d.distance));

    const se::PointSet fixed_set = se::point_set_from_centres(se::plane_centres(fixed));
    const se::PointSet rotate_set = se::point_set_from_centres(se::plane_centres(rotate));
    se::SearchOptions options;
    options.seed = 1;
    const se::SearchResult best =
        se::anneal_walk(fixed_set, rotate_set, 1.0f, 1.0f, 1.0f, options);
    std::printf("walk score %.3f at phi=%.4f theta=%.4f psi=%.4f\n", static_cast<double>(best.score),
                static_cast<double>(best.phi), static_cast<double>(best.theta),
                static_cast<double>(best.psi));
    return 0;
  } catch (const se::Error& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
}

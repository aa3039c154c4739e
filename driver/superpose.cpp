// Superposition front end: roles, point sets, the chosen search and its result.
#include "superpose.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <vector>

namespace se {
namespace {

constexpr double pi = 3.141592653589793;

double degrees(float radians) { return static_cast<double>(radians) / pi * 180.0; }

// The code as text: the four characters up to the terminating zero.
std::string code_of(const Protein& p) {
  return std::string(p.database_code, strnlen(p.database_code, sizeof p.database_code));
}

PointSet centres_of(const Protein& p, bool centre) {
  const std::vector<float> xyz = plane_centres(p);
  PointSet set = point_set_from_centres(xyz.data(), p.plane_count);
  if (centre) centre_point_set(set);
  return set;
}

}  // namespace

const char* method_name(SearchMethod method) { return method == SearchMethod::grid ? "grid" : "anneal"; }

SuperposeOutcome run_superposition(const SuperposeRequest& request) {
  SuperposeOutcome o;
  o.request = request;
  Protein first;
  Protein second;
  read_se_file(first, request.first);
  read_se_file(second, request.second);

  const bool first_rotates = first.plane_count < second.plane_count;
  o.rotate_protein = first_rotates ? first : second;
  o.static_protein = first_rotates ? second : first;
  o.rotate_name = first_rotates ? request.first : request.second;
  o.static_name = first_rotates ? request.second : request.first;
  // The rotate protein has the fewer planes, so an empty pair always shows there.
  if (o.rotate_protein.plane_count <= 0)
    throw SuperposeError(o.rotate_name + " has no SP planes: there is nothing to superpose");

  const PointSet fixed = centres_of(o.static_protein, request.centre);
  const PointSet rotate = centres_of(o.rotate_protein, request.centre);
  SearchOptions options;
  options.seed = request.seed;
  options.threads = request.threads;
  if (request.method == SearchMethod::grid)
    grid_search(fixed.coords.data(), fixed.count, rotate.coords.data(), rotate.count, o.result, options);
  else
    multi_start_anneal(fixed.coords.data(), fixed.count, rotate.coords.data(), rotate.count, o.result,
                       options);
  euler_matrix(o.result.phi, o.result.theta, o.result.psi, o.matrix);
  return o;
}

void write_superposition_summary(const SuperposeOutcome& o, std::FILE* out) {
  const SearchResult& r = o.result;
  std::fprintf(out, "Static protein: %s, %d planes\n", code_of(o.static_protein).c_str(),
               o.static_protein.plane_count);
  std::fprintf(out, "Rotate protein: %s, %d planes\n", code_of(o.rotate_protein).c_str(),
               o.rotate_protein.plane_count);
  std::fprintf(out, "Best score: %.9g\n", static_cast<double>(r.score));
  std::fprintf(out, "Euler angles (rad): phi=%.9g theta=%.9g psi=%.9g\n", static_cast<double>(r.phi),
               static_cast<double>(r.theta), static_cast<double>(r.psi));
  std::fprintf(out, "Euler angles (deg): phi=%.4f theta=%.4f psi=%.4f\n", degrees(r.phi),
               degrees(r.theta), degrees(r.psi));
  std::fputs("Rotation matrix (rotated point = M^T p):\n", out);
  for (int row = 0; row < 3; ++row)
    std::fprintf(out, "  %12.9f %12.9f %12.9f\n", static_cast<double>(matrix_entry(o.matrix, row, 0)),
                 static_cast<double>(matrix_entry(o.matrix, row, 1)),
                 static_cast<double>(matrix_entry(o.matrix, row, 2)));
}

std::string superposition_json(const SuperposeOutcome& o) {
  using nlohmann::ordered_json;
  const SearchResult& r = o.result;
  ordered_json matrix = ordered_json::array();
  for (int row = 0; row < 3; ++row)
    matrix.push_back({matrix_entry(o.matrix, row, 0), matrix_entry(o.matrix, row, 1),
                      matrix_entry(o.matrix, row, 2)});
  ordered_json doc = {
      {"static", {{"file", o.static_name}, {"code", code_of(o.static_protein)},
                  {"planes", o.static_protein.plane_count}}},
      {"rotate", {{"file", o.rotate_name}, {"code", code_of(o.rotate_protein)},
                  {"planes", o.rotate_protein.plane_count}}},
      {"method", method_name(o.request.method)},
      {"seed", o.request.seed ? ordered_json(*o.request.seed) : ordered_json(nullptr)},
      {"centred", o.request.centre},
      {"score", r.score},
      {"angles_rad", {{"phi", r.phi}, {"theta", r.theta}, {"psi", r.psi}}},
      {"angles_deg", {{"phi", degrees(r.phi)}, {"theta", degrees(r.theta)}, {"psi", degrees(r.psi)}}},
      {"matrix_convention", "z-x-z Euler angles; rotated point = M^T p; no translation"},
      {"matrix", matrix},
  };
  return doc.dump(2) + "\n";
}

}  // namespace se

// The Protein and Plane records and the SE file reader. Pure: nothing here prints or exits, and
// there is no shared state, so any call may run on any thread (a Protein being filled must not be
// read or filled by another thread at the same time).
// An SE file is text: header lines introduced by fixed keys ("Database Code:", "Molecule name:",
// "Classification:", "Number of Atoms:", "Number of Ca Atoms:", "Number of SP planes:") and one
// line per SP plane, "( x, y, z) dist.: d Ene: e", read as five numbers.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <secompare/error.hpp>
#include <secompare/roles.hpp>

namespace se {

// One SP plane. A new plane is all zero.
struct Plane {
  std::int32_t serial = 0;  // 1 for the first plane line handled, 2 for the next, ...
  float centre_x = 0.0f;
  float centre_y = 0.0f;
  float centre_z = 0.0f;
  float fourth_value = 0.0f;  // stored only
  float energy = 0.0f;
};

// Widths of the header fields as the reader takes them: characters of the text fields, and at
// most this many characters (sign included) of a count.
inline constexpr std::size_t code_width = 4;
inline constexpr std::size_t name_width = 20;
inline constexpr std::size_t classification_width = 30;
inline constexpr std::size_t count_width = 5;

// One protein read from one SE file. A new record is all zero and has no plane table.
// Text fields hold at most their widths in characters; the position behind them is always zero.
struct Protein {
  char database_code[code_width + 1] = {};
  char molecule_name[name_width + 1] = {};
  char classification[classification_width + 1] = {};
  // Entries 1 to plane_count + 1 of the table sit at indices 0 to plane_count. Copies of a record
  // share one table.
  std::shared_ptr<std::vector<Plane>> planes;
  std::int32_t plane_count = 0;  // declared number of SP planes
  // Plane lines that follow the last count line (fewer than declared: the rest of the table is
  // zero planes; more than plane_count + 1: the extra lines are ignored).
  std::int64_t plane_lines = 0;
  std::int32_t ca_atom_count = 0;
  std::int32_t atom_count = 0;
};

// Lines are read in pieces of at most this many characters, the line break counted.
inline constexpr std::size_t se_line_piece = 99;

// Fills `protein` from SE text. Never prints or exits. Returns the problems found in the file
// (plane lines before the count line, a negative count, fewer or more plane lines than declared),
// one short sentence each; input that does not fit the format is ignored as documented.
std::vector<std::string> parse_se_text(std::string_view text, Protein& protein);
std::vector<std::string> parse_se_stream(std::istream& in, Protein& protein);

// Reads the SE file at `path` into `protein`, returning its problems as parse_se_text does;
// throws FileError (path and reason) when it cannot be opened or read.
std::vector<std::string> load_se_file(const std::string& path, Protein& protein);

// The roles of two proteins by their plane counts (roles.hpp): fewer planes rotate, the second
// protein on equal counts.
inline Roles<Protein> assign_roles(const Protein& first, const Protein& second) {
  return assign_roles(first, second, first.plane_count, second.plane_count);
}

// New arrays over entries 1 to plane_count: x, y, z per plane (interleaved), and the energies.
std::vector<float> plane_centres(const Protein& protein);
std::vector<float> plane_energies(const Protein& protein);

}  // namespace se

// The superposition front end behind `sesuperpose`: two SE files, their plane centres as point
// sets, one rotational search, and the result as text and JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "protein.hpp"
#include "rotation.hpp"
#include "search.hpp"

namespace se {

enum class SearchMethod { grid, anneal };

struct SuperposeRequest {
  std::string first;
  std::string second;
  SearchMethod method = SearchMethod::grid;
  std::optional<std::int32_t> seed;  // none: reseed from the clocks
  bool centre = false;               // move each set's centroid to the origin first
  int threads = 0;                   // 0: all cores (OMP_NUM_THREADS honoured)
};

struct SuperposeOutcome {
  SuperposeRequest request;
  Protein static_protein;
  Protein rotate_protein;
  std::string static_name;
  std::string rotate_name;
  SearchResult result;
  RotationMatrix matrix;  // of the best angles; rotated point = M^T p
};

// A pair that cannot be searched (a protein without planes).
class SuperposeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* method_name(SearchMethod method);

// Reads both files with read_se_file (summaries on standard output; a file that cannot be opened
// ends the process as the reader does), assigns the roles as secompare does (rotate = fewer
// planes, the second file's on equal counts) and runs the search with its report blocks.
SuperposeOutcome run_superposition(const SuperposeRequest& request);

// The closing lines: codes, counts, score, angles in radians and degrees, the matrix.
void write_superposition_summary(const SuperposeOutcome& outcome, std::FILE* out = stdout);
// The same as one JSON document.
std::string superposition_json(const SuperposeOutcome& outcome);

}  // namespace se

// The superposition front end behind `sesuperpose`: two SE files, their plane centres as point
// sets, one rotational search, and the result as text and JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

namespace se {

enum class SearchMethod { grid, anneal };

struct SuperposeRequest {
  std::string first;
  std::string second;
  SearchMethod method = SearchMethod::grid;
  std::optional<std::int32_t> seed;  // none: reseed from the clocks
  bool centre = false;               // move each set's centroid to the origin first
  int threads = 0;                   // 0: all cores (OMP_NUM_THREADS honoured)
  bool pdb_output = false;           // a PDB file will be written: its columns are checked first
  std::string pdb_output_name;
};

struct SuperposeOutcome {
  SuperposeRequest request;
  Protein static_protein;
  Protein rotate_protein;
  std::string static_name;
  std::string rotate_name;
  PointSet static_set;  // the sets as searched (centred with --centre)
  PointSet rotate_set;
  SearchResult result;
  RotationMatrix matrix;  // of the best angles; rotated point = M^T p
};

// A pair that cannot be searched (a protein without planes), or a pair list that is not one.
class SuperposeError : public Error {
 public:
  using Error::Error;
};

const char* method_name(SearchMethod method);

// Reads both files with read_se_file (summaries on standard output; a file that cannot be opened
// throws FileError, its message written, as the reader does), assigns the roles as secompare does
// (rotate = fewer planes, the second file's on equal counts) and runs the search with its report
// blocks.
// `observer`, when set, sees the search's events (progress display).
SuperposeOutcome run_superposition(const SuperposeRequest& request,
                                   std::function<void(const SearchEvent&)> observer = {});

// The search on two proteins already read; the report blocks go to `report` (nullptr: none).
// Throws SuperposeError when the rotate protein has no planes, a centre is not finite or (with
// pdb_output) a static centre does not fit PDB's columns. Warns on standard error when a set has
// all its centres at one point.
SuperposeOutcome superpose_proteins(const SuperposeRequest& request, const Protein& first,
                                    const Protein& second, std::FILE* report = stdout,
                                    std::function<void(const SearchEvent&)> observer = {});

// The report blocks of a search: for each grid pass its five records (separator, best score,
// separator, best angles in degrees, an empty record), then the timing block.
void write_search_report(const SearchRecord& record, std::FILE* out = stdout);

// The searches as the tools run them: the library's search, then its report blocks on `report`.
SearchRecord grid_search(PointSetView fixed, PointSetView rotate, const SearchOptions& options,
                         std::FILE* report);
SearchRecord multi_start_anneal(PointSetView fixed, PointSetView rotate,
                                const SearchOptions& options, std::FILE* report);

// "method ..., seed S" or "seed none (clocks)": the settings that make a run repeatable.
std::string search_settings(const SuperposeRequest& request);

// The closing lines: codes, counts, score, angles in radians and degrees, the matrix.
void write_superposition_summary(const SuperposeOutcome& outcome, std::FILE* out = stdout);
// The same as one JSON document.
std::string superposition_json(const SuperposeOutcome& outcome);

// Why `set` cannot be written in PDB's fixed columns (a coordinate beyond -999.999 to 9999.999),
// naming the chain and atom; nothing when it fits.
std::optional<std::string> pdb_range_problem(const PointSet& set, char chain);

// Both centre sets as pseudo-atoms in PDB format: the static set as chain A, the rotated set
// (M^T p) as chain B, one HETATM record per plane in plane order, residue number = plane number.
// Throws SuperposeError when a coordinate does not fit the columns.
std::string superposition_pdb(const SuperposeOutcome& outcome);
// A PyMOL script that loads `pdb_name` (as written, relative to where PyMOL runs) and shows the
// two chains in two colours.
std::string superposition_pml(const std::string& pdb_name);

// Pairs of SE file names, one pair a line, separated by a tab ('#' lines and blank lines skipped).
// Throws SuperposeError naming the line of a line that is not a pair.
std::vector<std::pair<std::string, std::string>> read_pair_list(std::istream& in);
// The header and one row of the pairs table (tab-separated).
std::string pair_table_header();
std::string pair_table_row(const SuperposeOutcome& outcome);

}  // namespace se

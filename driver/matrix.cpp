// sematrix's work: the inputs, their profiles, the rows through the output ring, the histograms.
#include "matrix.hpp"

#include <omp.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <span>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

#include <secompare/energy.hpp>
#include <secompare/protein.hpp>
#include <secompare/threads.hpp>

#include "cli_support.hpp"
#include "console.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "ring_writer.hpp"
#include "text.hpp"
#include "version.hpp"

namespace fs = std::filesystem;

namespace se::drv {
namespace {

constexpr const char* matrix_usage =
    "Usage: sematrix [OPTIONS] FILE|DIR...\n"
    "       sematrix --query FILE [OPTIONS] FILE|DIR...\n"
    "       sematrix --list FILE [OPTIONS]\n";

// The help's description, wrapped to the terminal by the help formatter.
constexpr const char* matrix_description =
    "Energy distribution distances for many SE files: every unordered pair of the inputs once "
    "(all-vs-all: pairs (i, j) with i < j in input order, i-major), or with --query one file "
    "against every other input. Each file is read once; nothing about it goes to standard "
    "output. A file given more than once (by the same name or another) is reported once on "
    "standard error and computed once.\n\n"
    "Each distance is exactly what 'secompare FIRST SECOND' prints for the pair: the protein "
    "with fewer SP planes is the rotate protein (the second on equal counts), and the distance "
    "is the sum of the Kullback-Leibler divergences of both 1000-bin normalised energy "
    "histograms from their mean (natural logarithm, 0 to 2 ln 2), or nan when exactly one has "
    "no SP planes.\n\n"
    "Output: TSV with the header line\n"
    "  #first second first_code second_code first_planes second_planes distance\n"
    "  first_lines second_lines\n"
    "(one line, tab-separated), then one row per pair in pair order whatever the thread count:\n"
    "  first, second      the file names as given (DIR/NAME for a directory's files)\n"
    "  *_code             the 4-character database codes, up to a terminating zero\n"
    "  *_planes           the declared numbers of SP planes\n"
    "  distance           as secompare prints it (printf %f), 'nan' when undefined\n"
    "  *_lines            the plane lines read (fewer than declared: the missing\n"
    "                     planes count as zero planes, and a warning names the file)\n"
    "In TSV, control characters (tabs, line breaks, ...) in codes are written as blanks, and a "
    "name with one (or a leading double quote, or the name #first) is written in double quotes "
    "with C escapes (\"x\\ty.se\"), as sesuperpose --pairs reads it back. --format json writes one "
    "array of objects with the same keys (exact strings, "
    "numbers, null for nan); jsonl writes one such object a line, so that chunks concatenate "
    "(concatenated json chunks are not one JSON document).\n\n"
    "Profile files: --save-profiles FILE reads the inputs and writes, instead of rows, one file "
    "holding every readable protein's name, code, plane counts and histogram, checked by a header "
    "and a checksum; --profiles FILE then reads the proteins from it instead of the SE files, with "
    "the same rows. A profile file of another version, truncated or corrupt is refused (status 1, "
    "nothing written).\n\n"
    "Exit status: 0 success; 1 an input could not be read (reported with its name on standard "
    "error and skipped, the other rows are written); 2 bad command line, or an output that is an "
    "input or the other output (refused before any work); 3 insufficient virtual memory; 4 an "
    "output (standard output included) cannot be written; 130/143 interrupted (SIGINT/SIGTERM). "
    "Output files are written to a temporary file beside them and renamed into place when "
    "complete.";

// One input file: its name as given and, once loaded, what the rows need.
struct Item {
  explicit Item(std::string given) : name(std::move(given)) {}
  std::string name;
  bool loaded = false;
  std::string error;                  // why it could not be read
  std::vector<std::string> problems;  // reader warnings
  std::string code;                   // up to the terminating zero
  std::int32_t planes = 0;            // declared
  std::int64_t lines = 0;             // plane lines read
  EnergyProfile profile;              // until it goes into the run's ProfileSet
  // Row pieces, ready to copy.
  std::string tsv_name, tsv_code, tsv_planes, tsv_lines;
  std::string json_name, json_code;
};

// Expands one command-line or list entry: a directory gives its *.se regular files, sorted by name
// (other *.se entries go to `skipped`); anything else is taken as a file name.
void expand_input(const std::string& arg, std::vector<Item>& items,
                  std::vector<std::string>& errors, std::vector<std::string>& skipped) {
  std::error_code ec;
  if (arg == standard_input_name || !fs::is_directory(arg, ec)) {
    items.emplace_back(arg);
    return;
  }
  std::vector<std::string> names;
  fs::directory_iterator it(arg, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() < 3 || file.compare(file.size() - 3, 3, ".se") != 0) continue;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    // A FIFO or a device would block or never end; named explicitly, it is read as it is.
    if (!it->is_regular_file(dir_ec)) {
      skipped.push_back((arg.back() == '/' ? arg : arg + "/") + file);
      continue;
    }
    names.push_back(file);
  }
  if (ec) {
    errors.push_back("cannot read directory " + arg + ": " + ec.message());
    return;
  }
  std::sort(names.begin(), names.end());
  const std::string prefix = arg.back() == '/' ? arg : arg + "/";
  for (const std::string& file : names) items.emplace_back(prefix + file);
}

// The entries of a list file, one a line (blank lines skipped, a CR before the line end dropped);
// "-" reads standard input.
std::vector<std::string> read_list(const std::string& path, std::vector<std::string>& errors) {
  std::vector<std::string> entries;
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      errors.push_back(cannot_open_message(path, "is a directory"));
      return entries;
    }
    file.open(path);
    if (!file) {
      errors.push_back(cannot_open_message(path, std::strerror(errno)));
      return entries;
    }
    in = &file;
  }
  std::string line;
  if (path == "-") {
    // Through stdio, whose error flag shows a standard input that is closed or unreadable.
    errno = 0;
    int c = 0;
    while ((c = std::getchar()) != EOF) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) entries.push_back(line);
      line.clear();
    }
    if (std::ferror(stdin)) {
      errors.push_back(std::string("cannot read list -: ") +
                       std::strerror(errno != 0 ? errno : EIO));
      entries.clear();
      return entries;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) entries.push_back(line);
    return entries;
  }
  while (std::getline(*in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) entries.push_back(line);
  }
  if (in->bad()) errors.push_back("cannot read list " + path);
  return entries;
}

// Keeps the first of the inputs from `first` on that name one file (the same name, or the same
// device and inode), so that no pair of a file with itself and no row twice is computed. Returns
// one warning per such file.
std::vector<std::string> drop_duplicates(std::vector<Item>& items, std::size_t first) {
  std::map<std::pair<dev_t, ino_t>, std::size_t> by_inode;
  std::unordered_map<std::string, std::size_t> by_name;
  std::vector<Item> kept(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::vector<std::string>> other_names;  // of kept[first + k]
  std::vector<bool> repeated;
  for (std::size_t k = first; k < items.size(); ++k) {
    const std::string& name = items[k].name;
    std::size_t at = kept.size();
    if (const auto it = by_name.find(name); it != by_name.end()) {
      at = it->second;
    } else {
      struct stat st {};
      if (::stat(name == standard_input_name ? "/dev/stdin" : name.c_str(), &st) == 0) {
        const auto [it_inode, fresh] =
            by_inode.emplace(std::pair{st.st_dev, st.st_ino}, kept.size());
        if (!fresh) at = it_inode->second;
      }
      by_name.emplace(name, at);
    }
    if (at < kept.size()) {
      std::vector<std::string>& others = other_names[at - first];
      if (name != kept[at].name && std::find(others.begin(), others.end(), name) == others.end())
        others.push_back(name);
      repeated[at - first] = true;
      continue;
    }
    kept.push_back(std::move(items[k]));
    other_names.emplace_back();
    repeated.push_back(false);
  }
  std::vector<std::string> warnings;
  for (std::size_t k = 0; k < repeated.size(); ++k) {
    if (!repeated[k]) continue;
    std::string text = kept[first + k].name + ": given more than once";
    for (std::size_t n = 0; n < other_names[k].size(); ++n) {
      text += n == 0 ? " (also as " : ", ";
      text += other_names[k][n];
    }
    if (!other_names[k].empty()) text += ")";
    warnings.push_back(text + "; computed once");
  }
  items = std::move(kept);
  return warnings;
}

// The row pieces of a loaded item, from its name, code, planes and lines.
void make_row_pieces(Item& item) {
  item.tsv_name = tsv_name(item.name) + '\t';
  item.tsv_code = tsv_safe(item.code) + '\t';
  item.tsv_planes = std::to_string(item.planes) + '\t';
  item.tsv_lines = std::to_string(item.lines);
  item.json_name = json_string(item.name);
  item.json_code = json_string(item.code);
  item.loaded = true;
}

// Reads items [0, count) once, in parallel; nothing is printed here.
void load_items(std::vector<Item>& items, std::size_t count) {
  bool out_of_memory = false;
#pragma omp parallel for schedule(dynamic, 4)
  for (std::size_t k = 0; k < count; ++k) {
    Item& item = items[k];
    try {
      Protein protein;
      item.problems = load_se_input(item.name, protein);
      item.code.assign(protein.database_code, strnlen(protein.database_code, 4));
      item.planes = protein.plane_count;
      item.lines = protein.plane_lines;
      item.profile = energy_profile(plane_energies(protein));
      make_row_pieces(item);
    } catch (const FileError& e) {
      item.error = cannot_open_message(e);
    } catch (const std::bad_alloc&) {
#pragma omp atomic write
      out_of_memory = true;
    }
  }
  if (out_of_memory) throw std::bad_alloc();
}

// Where the rows go: a stream, its name for messages, and the failure a write to it is.
struct Destination {
  std::FILE* stream;
  std::string name;
  Failure failure;
};

// Writes `text` in full or throws ToolError.
void put(const Destination& out, const std::string& text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out.stream) != text.size())
    throw ToolError(out.failure, "cannot write " + out.name);
}

// Writes the bytes of `text` after the first `skip`; throws ToolError naming the reason.
void put_rows(const Destination& out, const Text& text, std::size_t skip) {
  const std::size_t bytes = text.used - skip;
  if (bytes != 0 && std::fwrite(text.buffer.data() + skip, 1, bytes, out.stream) != bytes)
    throw ToolError(out.failure, "cannot write " + out.name + ": " + std::strerror(errno));
}

// To `path` through an AtomicFile, or with "-" to standard output.
void write_histograms(const std::vector<Item>& items, const ProfileSet& set,
                      const std::string& path) {
  std::optional<AtomicFile> file;
  if (path != "-") file.emplace(path);
  const Destination out{stdout, "standard output", Failure::standard_output};
  const auto write = [&](const std::string& text) {
    if (file)
      file->write(text);
    else
      put(out, text);
  };
  std::string text = "#name\tcode\tplanes";
  for (int b = 1; b <= energy_bin_count; ++b) text += "\tbin_" + std::to_string(b);
  text += '\n';
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Item& item = items[k];
    if (!item.loaded) continue;
    text += item.tsv_name + item.tsv_code + std::to_string(item.planes);
    for (const float v : dense_histogram(set.profile(k))) {
      char buf[32];
      text += '\t';
      if (std::isnan(v)) {
        text += "nan";
      } else {
        // Shortest text that reads back as the same single-precision value.
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        text.append(buf, r.ptr);
      }
    }
    text += '\n';
    if (text.size() > (1u << 20)) {
      write(text);
      text.clear();
    }
  }
  write(text);
  if (file)
    file->commit();
  else
    check_standard_output();
}

inline char* copy(char* at, const std::string& s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

void append_row(Text& out, MatrixFormat format, const Item& a, const Item& b, float distance) {
  char num[64];
  const std::size_t len = write_distance_text(distance, num);
  if (format == MatrixFormat::tsv) {
    const std::size_t bytes = a.tsv_name.size() + b.tsv_name.size() + a.tsv_code.size() +
                              b.tsv_code.size() + a.tsv_planes.size() + b.tsv_planes.size() + len +
                              a.tsv_lines.size() + b.tsv_lines.size() + 3;
    char* at = out.extend(bytes);
    at = copy(at, a.tsv_name);
    at = copy(at, b.tsv_name);
    at = copy(at, a.tsv_code);
    at = copy(at, b.tsv_code);
    at = copy(at, a.tsv_planes);
    at = copy(at, b.tsv_planes);
    std::memcpy(at, num, len);
    at += len;
    *at++ = '\t';
    at = copy(at, a.tsv_lines);
    *at++ = '\t';
    at = copy(at, b.tsv_lines);
    *at = '\n';
    return;
  }
  // JSON rows open with ",\n"; the writer drops the comma before the very first row.
  std::string row = format == MatrixFormat::json ? ",\n{\"first\":" : "{\"first\":";
  row += a.json_name;
  row += ",\"second\":";
  row += b.json_name;
  row += ",\"first_code\":";
  row += a.json_code;
  row += ",\"second_code\":";
  row += b.json_code;
  row += ",\"first_planes\":";
  row += std::to_string(a.planes);
  row += ",\"second_planes\":";
  row += std::to_string(b.planes);
  row += ",\"distance\":";
  if (std::isfinite(distance))
    row.append(num, len);
  else
    row += "null";
  row += ",\"first_lines\":";
  row += a.tsv_lines;
  row += ",\"second_lines\":";
  row += b.tsv_lines;
  row += format == MatrixFormat::json ? "}" : "}\n";
  out.append(row);
}

// The longest row append_row makes of two of the items with a distance of up to 16 characters
// (every distance below 10^9): a slot holding that many bytes a pair does not grow.
std::uint64_t longest_row(const std::vector<Item>& items, MatrixFormat format) {
  std::size_t part = 0;
  for (const Item& item : items)
    part = std::max(
        part, format == MatrixFormat::tsv
                  ? item.tsv_name.size() + item.tsv_code.size() + item.tsv_planes.size() +
                        item.tsv_lines.size()
                  : item.json_name.size() + item.json_code.size() + 12 + item.tsv_lines.size());
  return 2 * part + 16 + (format == MatrixFormat::tsv ? 8 : 160);  // the distance, the keys
}

// Computes and writes the rows of pairs [first, last) of `pairs` in order, through the output ring
// (ring_writer.hpp): a piece is a stretch of the pair list, its distances measured by one
// PairMeasure (made once: the proteins' order by counts) with the slot's workspace. `set` holds
// item k's profile as protein k, `usable[k]` whether item k was read.
void write_rows(const std::vector<Item>& items, const ProfileSet& set,
                const std::vector<std::uint8_t>& usable, const PairList& pairs, std::uint64_t first,
                std::uint64_t last, MatrixFormat format, const Destination& out) {
  // A piece spans several rows where it can (each block of partners laid out for the measure then
  // serves several rows), at most 2^18 pairs, and all slots' text together at most 128 MiB.
  const auto threads = static_cast<std::uint64_t>(omp_get_max_threads());
  const std::uint64_t row_bytes = longest_row(items, format);
  const std::uint64_t largest = std::clamp<std::uint64_t>(
      (std::uint64_t{128} << 20) / ((threads + 2) * row_bytes), 1 << 12, 1 << 18);
  const std::uint64_t piece_pairs =
      std::clamp<std::uint64_t>(8 * static_cast<std::uint64_t>(items.size()), 1 << 12, largest);
  const std::uint64_t pieces = (last - first + piece_pairs - 1) / piece_pairs;
  // Never more slots than pieces, and each sized by its piece: memory follows the work, not the
  // thread count. Small pieces: about 8 pieces of 4096 pairs a thread; large ones: one a thread and
  // two for the writer.
  const std::uint64_t ring = std::max<std::uint64_t>(
      1, std::min(pieces,
                  std::max<std::uint64_t>(threads + 2, threads * 8 * (1 << 12) / piece_pairs)));
  const std::uint64_t slot_pairs = std::min(piece_pairs, std::max<std::uint64_t>(last - first, 1));
  std::vector<std::vector<float>> distances(ring, std::vector<float>(slot_pairs));  // by slot
  std::vector<std::unique_ptr<PairWorkspace>> workspaces(ring);                     // by slot
  const PairMeasure measure(set, usable);

  const auto make = [&](std::uint64_t k, Text& text) {
    const std::uint64_t from = first + k * piece_pairs;
    const std::uint64_t to = std::min(last, from + piece_pairs);
    std::unique_ptr<PairWorkspace>& work = workspaces[k % ring];
    if (!work) work = std::make_unique<PairWorkspace>();
    // Plain copies for the per-pair lambda: one indirection less on every pair.
    float* const distance = distances[k % ring].data();
    const Item* const item = items.data();
    const MatrixFormat row_format = format;
    measure.measure(pairs, from, to, std::span<float>(distance, to - from), *work);
    pairs.for_each(
        from, to,
        [distance, item, from, row_format, &text](std::uint64_t t, std::size_t i, std::size_t j) {
          if (item[i].loaded && item[j].loaded)
            append_row(text, row_format, item[i], item[j], distance[t - from]);
        });
  };
  // JSON rows open with ",\n": the comma before the very first row of the output goes.
  bool json_first = format == MatrixFormat::json;
  const auto write = [&](const Text& text) {
    std::size_t skip = 0;
    if (json_first && text.used != 0) {
      skip = 1;
      json_first = false;
    }
    put_rows(out, text, skip);
  };
  write_pieces_in_order(pieces, ring, slot_pairs * row_bytes, make, write,
                        [] { return interrupted(); });
}

// The K nearest partners of each protein in groups [first, last): in all-vs-all (no query) group g
// is item g and its candidates are all other items; in query mode the one group is the query and
// its candidates are `query_others`. Partners are ranked by the distance of the row (protein,
// partner), nan last, ties in input order (nearest_partners), and the rows are written group by
// group in that order. Groups are screened a block at a time (nearest_partners shares a block's
// rows among the threads) and each block is written in order, so the rows depend neither on the
// thread count nor on the slice.
void write_top_rows(const std::vector<Item>& items, const ProfileSet& set,
                    const std::vector<std::uint8_t>& usable,
                    const std::vector<std::size_t>* query_others, std::uint64_t first,
                    std::uint64_t last, std::size_t top, MatrixFormat format,
                    const Destination& out) {
  std::vector<std::uint8_t> partner(items.size(), query_others == nullptr ? 1 : 0);
  if (query_others != nullptr)
    for (const std::size_t j : *query_others) partner[j] = 1;
  for (std::size_t j = 0; j < items.size(); ++j) partner[j] = partner[j] && usable[j];

  // Blocks of many rows keep every thread busy to the block's end; a block of 64 rows a thread
  // holds only its K partners a row, and a signal is seen after at most one block.
  const auto threads = static_cast<std::uint64_t>(omp_get_max_threads());
  const std::uint64_t block = 64 * threads;
  bool json_first = format == MatrixFormat::json;
  std::vector<std::size_t> rows;
  Text text;
  for (std::uint64_t from = first; from < last; from += block) {
    const std::uint64_t to = std::min(last, from + block);
    rows.clear();
    for (std::uint64_t g = from; g < to; ++g) {
      const std::size_t i = query_others == nullptr ? static_cast<std::size_t>(g) : 0;
      if (usable[i]) rows.push_back(i);
    }
    const std::vector<std::vector<Partner>> nearest = nearest_partners(set, rows, partner, top);
    throw_if_interrupted();  // SIGINT or SIGTERM: the temporary output goes
    text.used = 0;
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (const Partner& p : nearest[r])
        append_row(text, format, items[rows[r]], items[p.item], p.distance);
    std::size_t skip = 0;
    if (json_first && text.used != 0) {
      skip = 1;
      json_first = false;
    }
    put_rows(out, text, skip);
  }
}

// Standard input ("-") is one stream: it can be the list or one SE file (the query's or an input's),
// not two of them.
void refuse_standard_input_twice(const std::string& list, const std::vector<Item>& items) {
  std::vector<std::string> uses;
  if (list == standard_input_name) uses.emplace_back("--list -");
  for (std::size_t k = 0; k < items.size(); ++k)
    if (items[k].name == standard_input_name) uses.emplace_back("an SE file -");
  if (uses.size() > 1)
    throw ToolError(Failure::usage, "standard input (-) can be read only once: it is given as " +
                                        uses[0] + " and as " + uses[1]);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Before any work: the profile file replaces NAME as a whole (a file renamed onto it), so NAME
// must be a regular file or a new name, symbolic links followed.
void check_profile_destination(const std::string& name) {
  if (name == "-")
    throw ToolError(Failure::usage,
                    "--save-profiles: the profile file must be a file, not standard output");
  const FileIdentity id = identify(follow_links(name));
  if (id.exists && !id.regular)
    throw OutputError(
        name, "not a regular file (a profile file is written beside it and renamed onto it)", true);
}

// The profile file through the library's writer (which writes a temporary file and renames it):
// here onto a hidden name beside NAME, renamed onto NAME (its links followed) once complete and no
// signal has come, so that a failure or an interruption leaves the old file or none.
void write_profile_file(const std::string& name, std::span<const ProfileEntry> entries,
                        const ProfileSet& set) {
  const fs::path target = follow_links(name);
  const std::string dir = target.parent_path().string();
  std::string temp =
      (dir.empty() ? std::string() : dir + "/") + "." + target.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw OutputError(name, std::strerror(errno), true);
  ::close(fd);
  try {
    save_profiles(temp, entries, set);
    throw_if_interrupted();
    if (std::rename(temp.c_str(), target.c_str()) != 0)
      throw OutputError(name, std::string("cannot rename it into place: ") + std::strerror(errno));
  } catch (const FileError& e) {
    std::remove(temp.c_str());
    std::string reason = e.reason();
    if (reason.rfind("cannot write: ", 0) == 0) reason.erase(0, 14);
    throw OutputError(name, reason);
  } catch (...) {
    std::remove(temp.c_str());
    throw;
  }
}

}  // namespace

std::optional<MatrixOptions> parse_matrix_options(int argc, const char* const* argv) {
  MatrixOptions options;
  std::string format_name = "tsv";
  std::string chunk;
  CLI::App app{matrix_description, "sematrix"};
  app.formatter(std::make_shared<HelpFormatter>(std::string(matrix_usage)));
  app.set_version_flag("--version", std::string("sematrix ") + project_version);
  app.add_option(
         "inputs", options.inputs,
         "SE files, and directories whose *.se files (sorted by name) are taken; - reads one SE "
         "file from standard input (once: not with --list -)")
      ->type_name("FILE|DIR");
  app.add_option("--list", options.list,
                 "file with one input (file or directory) a line, after the positional inputs; "
                 "blank lines are skipped; - reads standard input")
      ->type_name("FILE");
  auto* query_option =
      app.add_option("--query", options.query,
                     "compare this SE file with every input (as secompare QUERY INPUT) instead of "
                     "all-vs-all; inputs that are the query file itself are left out")
          ->type_name("FILE");
  auto* format_option =
      app.add_option("--format", format_name, "tsv, json (one array) or jsonl (one object a line)")
          ->type_name("tsv|json|jsonl")
          ->transform(CLI::IsMember({"tsv", "json", "jsonl"}, CLI::ignore_case))
          ->default_str("tsv");
  auto* output_option =
      app.add_option("-o,--output", options.output,
                     "write the rows to this file (default, or -: standard output)")
          ->type_name("FILE");
  app.add_option(
         "--histograms", options.histograms,
         "also write each readable protein's 1000-bin normalised histogram to this TSV: "
         "#name code planes bin_1 ... bin_1000 (bin k holds energies of about 200k to "
         "200(k+1); shortest round-trip text, nan for a protein without planes); - writes it to "
         "standard output when -o names a file")
      ->type_name("FILE");
  app.add_option(
         "--threads", options.threads,
         "worker threads; 0 = all cores (OMP_NUM_THREADS honoured); at most 4 x the hardware "
         "threads and the pieces of work (a note says so)")
      ->type_name("N")
      ->check(non_negative())
      ->default_val(0);
  auto* chunk_option =
      app.add_option(
             "--chunk", chunk,
             "I/N: only the I-th (1-based) of N contiguous slices of the pair list, of equal "
             "size (+-1); the N outputs, headers aside, concatenate to the whole. Slices are "
             "taken over the inputs as listed, so they hold when some file cannot be read")
          ->type_name("I/N");
  auto* top_option =
      app.add_option(
             "--top", options.top,
             "only each protein's K nearest partners, nearest first (ties in input order, nan "
             "last): every input's, or with --query the query's; a row is 'secompare PROTEIN "
             "PARTNER'. With --chunk, the slices are taken over the proteins")
          ->type_name("K")
          ->check(CLI::Validator(
              [](std::string& value) {
                return value.find_first_not_of("0123456789") == std::string::npos &&
                               value.find_first_not_of('0') != std::string::npos
                           ? std::string()
                           : std::string("must be a positive whole number");
              },
              "", "POSITIVE"));
  auto* no_header_option =
      app.add_flag("--no-header", options.no_header, "leave out the TSV header line");
  auto* profiles_option =
      app.add_option(
             "--profiles", options.profiles,
             "read the proteins from this profile file (made by --save-profiles) instead of SE "
             "files: all of them in its order, or with inputs or --list those inputs, which it "
             "must hold in their order (an input it lacks counts as unreadable); the rows are "
             "those of the SE files it was made from. --query reads its SE file")
          ->type_name("FILE");
  auto* save_option =
      app.add_option(
             "--save-profiles", options.save_profiles,
             "write the readable inputs' profiles (name, code, plane counts, histogram) to this "
             "profile file, for --profiles, and no rows (a regular file or a new name)")
          ->type_name("FILE");
  for (CLI::Option* rows_only : {profiles_option, output_option, top_option, chunk_option,
                                 query_option, format_option, no_header_option})
    save_option->excludes(rows_only);
  if (!parse_command_line(app, argc, argv)) return std::nullopt;

  options.format = format_name == "json"    ? MatrixFormat::json
                   : format_name == "jsonl" ? MatrixFormat::jsonl
                                            : MatrixFormat::tsv;
  if (!chunk.empty()) {
    const auto parsed = parse_slice(chunk);
    if (!parsed)
      throw ToolError(Failure::usage,
                      "--chunk: expected I/N with 1 <= I <= N, got '" + chunk + "'");
    options.slice = *parsed;
  }
  if (options.inputs.empty() && options.list.empty() && options.profiles.empty())
    throw ToolError(Failure::usage, "no input files");
  if (options.output == "-") options.output.clear();  // standard output, as without -o
  if (options.histograms == "-" && options.output.empty())
    throw ToolError(
        Failure::usage,
        "--histograms - and the rows cannot both go to standard output (name a file with -o)");
  return options;
}

int run_matrix(const MatrixOptions& options) {
  const std::string& list = options.list;
  const std::string& query = options.query;
  const std::string& output = options.output;
  const std::string& histograms = options.histograms;
  const std::string& save = options.save_profiles;
  const MatrixFormat format = options.format;
  const std::size_t top = options.top;
  Destination out{stdout, output.empty() ? "standard output" : output,
                  output.empty() ? Failure::standard_output : Failure::output_write};
  std::vector<std::string> errors;
  std::vector<std::string> skipped;
  std::vector<Item> items;
  if (!query.empty()) items.emplace_back(query);
  const std::size_t first_input = items.size();
  for (const std::string& arg : options.inputs) expand_input(arg, items, errors, skipped);
  if (!list.empty())
    for (const std::string& entry : read_list(list, errors))
      expand_input(entry, items, errors, skipped);
  refuse_standard_input_twice(list, items);

  // Before any work: no output may be an input or the other output, and each must be writable.
  FilePlan plan;
  if (!list.empty() && list != "-") plan.input(list);
  for (const Item& item : items) plan.input(item.name);
  if (!options.profiles.empty()) plan.input(options.profiles);
  if (!output.empty()) plan.output(output);
  if (!histograms.empty()) plan.output(histograms);
  if (!save.empty()) plan.output(save);
  if (const auto conflict = plan.conflict())
    throw ToolError(Failure::output_is_input, "output " + *conflict + "; nothing written");
  if (!save.empty()) check_profile_destination(save);
  for (const std::string& name : {output, histograms, save})
    if (!name.empty()) check_writable(name);

  for (const std::string& e : errors) std::fprintf(stderr, "sematrix: %s\n", e.c_str());
  for (const std::string& name : skipped)
    std::fprintf(stderr, "warning: %s: not a regular file (skipped)\n", name.c_str());
  bool unreadable = !errors.empty();
  for (const std::string& w : drop_duplicates(items, first_input))
    std::fprintf(stderr, "warning: %s\n", w.c_str());

  // A profile file is checked whole (header, size, checksum) before any of it is used, and
  // refused whole otherwise. Without inputs its proteins are the inputs; with inputs, each input
  // is the file's next protein of its name (one it lacks counts as unreadable, as it did when the
  // file was made), so that rows and slices are those of the SE files. Only the query, if any, is
  // read from its SE file then.
  std::size_t se_items = items.size();
  ProfileCollection collection;
  std::vector<std::int64_t> from_file;  // by item: its protein in the profile file, or -1
  if (!options.profiles.empty()) {
    try {
      collection = load_profiles(options.profiles);
    } catch (const FileError& e) {
      throw ToolError(Failure::input, cannot_open_message(e) + "; nothing written");
    }
    const auto take = [](Item& item, ProfileEntry& entry) {
      item.code = std::move(entry.code);
      item.planes = entry.planes;
      item.lines = entry.lines;
      make_row_pieces(item);
    };
    if (items.size() == first_input) {
      items.reserve(first_input + collection.entries.size());
      for (ProfileEntry& entry : collection.entries)
        take(items.emplace_back(std::move(entry.name)), entry);
      from_file.assign(items.size(), -1);
      for (std::size_t k = first_input; k < items.size(); ++k)
        from_file[k] = static_cast<std::int64_t>(k - first_input);
    } else {
      from_file.assign(items.size(), -1);
      std::size_t next = 0;
      for (std::size_t k = first_input; k < items.size(); ++k) {
        if (next < collection.entries.size() && collection.entries[next].name == items[k].name) {
          take(items[k], collection.entries[next]);
          from_file[k] = static_cast<std::int64_t>(next++);
        } else {
          items[k].error =
              cannot_open_message(items[k].name, "not in profile file " + options.profiles);
        }
      }
      if (next < collection.entries.size())
        throw ToolError(Failure::input, "profile file " + options.profiles +
                                            " does not hold these inputs: its protein " +
                                            std::to_string(next + 1) + " (" +
                                            collection.entries[next].name +
                                            ") is not among them in its order; nothing written");
    }
    se_items = first_input;
    collection.entries = {};
  }

  // Worker threads: no more than can help, and known to fit before the runtime starts them.
  const std::uint64_t all_pairs =
      static_cast<std::uint64_t>(items.size()) * (items.size() > 0 ? items.size() - 1 : 0) / 2;
  std::string note;
  const int used_threads = se::cap_threads(
      options.threads, std::max<std::uint64_t>(items.size(), all_pairs / 4096 + 1), "tasks", note);
  if (!note.empty()) std::fprintf(stderr, "sematrix: note: %s\n", note.c_str());
  omp_set_num_threads(used_threads);
  se::reserve_threads(used_threads);

  load_items(items, se_items);
  std::size_t readable = 0;
  for (const Item& item : items) {
    if (!item.loaded) {
      std::fprintf(stderr, "sematrix: %s (skipped)\n", item.error.c_str());
      unreadable = true;
      continue;
    }
    ++readable;
    for (const std::string& p : item.problems)
      std::fprintf(stderr, "warning: %s: %s\n", item.name.c_str(), p.c_str());
    if (item.planes == 0)
      std::fprintf(stderr,
                   "warning: %s: no SP planes: its distances to proteins with planes are nan\n",
                   item.name.c_str());
  }

  // Protein k of the set is item k (an empty profile for an item that could not be read); the
  // items' own profiles go as they are packed.
  ProfileSet set;
  std::vector<std::uint8_t> usable(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) usable[k] = items[k].loaded ? 1 : 0;
  if (se_items == 0 && collection.profiles.size() == items.size()) {
    set = std::move(collection.profiles);  // the file's proteins, all of them, in its order
  } else {
    std::size_t bins = 0;
    for (std::size_t k = 0; k < se_items; ++k) bins += items[k].profile.bin.size();
    for (std::size_t k = 0; k < collection.profiles.size(); ++k)
      bins += collection.profiles.bins(k).size();
    set.reserve(items.size(), bins);
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k < se_items) {
        set.push_back(items[k].loaded ? items[k].profile : EnergyProfile{});
        items[k].profile = EnergyProfile{};
      } else if (from_file[k] >= 0) {
        const auto p = static_cast<std::size_t>(from_file[k]);
        set.push_back(collection.profiles.count(p), collection.profiles.bins(p),
                      collection.profiles.values(p));
      } else {
        set.push_back(EnergyProfile{});
      }
    }
    collection.profiles = ProfileSet{};
  }

  std::optional<InterruptScope> cleanup;
  if (!output.empty() || !histograms.empty() || !save.empty()) cleanup.emplace();
  if (!histograms.empty()) write_histograms(items, set, histograms);

  if (!save.empty()) {
    // The readable inputs only, in input order.
    std::vector<ProfileEntry> entries;
    entries.reserve(readable);
    ProfileSet kept;
    if (readable != items.size()) kept.reserve(readable, 0);
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (!items[k].loaded) continue;
      entries.push_back({items[k].name, items[k].code, items[k].planes, items[k].lines});
      if (readable != items.size()) kept.push_back(set.count(k), set.bins(k), set.values(k));
    }
    write_profile_file(save, entries, readable != items.size() ? kept : set);
    if (unreadable)
      std::fprintf(stderr, "sematrix: note: %s holds the %zu readable input%s\n", save.c_str(),
                   readable, readable == 1 ? "" : "s");
    return unreadable ? exit_status(Tool::sematrix, Failure::input) : 0;
  }

  PairList pairs = PairList::all_vs_all(items.size());
  std::vector<std::size_t> query_others;
  if (!query.empty()) {
    for (std::size_t k = first_input; k < items.size(); ++k)
      if (!same_file(query, items[k].name)) query_others.push_back(k);
    pairs = PairList::query(0, query_others);
  }
  // With --top the rows come in groups, one per protein, and slices are taken over the groups.
  const std::uint64_t groups = query.empty() ? items.size() : 1;
  const auto [first, last] =
      pair_slice(top != 0 ? groups : pairs.size(), options.slice.first, options.slice.second);

  std::optional<AtomicFile> file;
  if (!output.empty()) {
    file.emplace(output);
    out.stream = file->stream();
  }
  static char buffer[1 << 20];
  std::setvbuf(out.stream, buffer, _IOFBF, sizeof buffer);
  if (format == MatrixFormat::tsv && !options.no_header)
    put(out,
        "#first\tsecond\tfirst_code\tsecond_code\tfirst_planes\tsecond_planes\tdistance"
        "\tfirst_lines\tsecond_lines\n");
  if (format == MatrixFormat::json) put(out, "[");
  if (top != 0)
    write_top_rows(items, set, usable, query.empty() ? nullptr : &query_others, first, last, top,
                   format, out);
  else
    write_rows(items, set, usable, pairs, first, last, format, out);
  if (format == MatrixFormat::json) put(out, "\n]\n");
  if (file) {
    file->commit();
  } else {
    check_standard_output();
  }
  return unreadable ? exit_status(Tool::sematrix, Failure::input) : 0;
}

}  // namespace se::drv

// The box sampler, the grid search, the annealing walk and the multi-start search. Cells and walks
// run in parallel; each owns a source reseeded as it would be in sequential order, and everything
// that is selected or reported is done in table order afterwards.
#include "search.hpp"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "report.hpp"

namespace se {
namespace {

constexpr double pi_for_degrees = 3.141592653589793;

// One sampler call or walk: its reseed index, its own source and its scratch.
class Task {
 public:
  Task(const SearchOptions& options, const float* static_coords, std::int32_t static_count,
       const float* rotate_coords, std::int32_t rotate_count)
      : options_(options),
        static_coords_(static_coords),
        static_count_(static_count),
        rotate_coords_(rotate_coords),
        rotate_count_(rotate_count),
        rotated_(3 * static_cast<std::size_t>(rotate_count > 0 ? rotate_count : 0)) {}

  // The task's reseed index k; events carry it.
  void begin(std::int32_t index) { index_ = index; }

  // Seeded: v = seed + k with wrap-around; otherwise the clocks.
  void reseed_source() {
    const std::int32_t v =
        options_.seed ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*options_.seed) +
                                                  static_cast<std::uint32_t>(index_))
                      : clock_seed();
    reseed(source_, v);
    if (options_.observer) options_.observer({SearchEventKind::reseed, index_, v});
  }

  double draw() {
    if (options_.observer) options_.observer({SearchEventKind::draw, index_});
    return draw_uniform(source_);
  }

  float evaluate(float phi, float theta, float psi) {
    euler_matrix(phi, theta, psi, matrix_);
    rotate_point_set(rotate_coords_, rotate_count_, matrix_, rotated_.data());
    const float score = options_.score(static_coords_, static_count_, rotated_.data(), rotate_count_);
    if (options_.observer)
      options_.observer({SearchEventKind::evaluation, index_, 0, score, phi, theta, psi});
    return score;
  }

  void level() {
    if (options_.observer) options_.observer({SearchEventKind::level, index_});
  }

  const UniformSource& source() const { return source_; }

 private:
  const SearchOptions& options_;
  const float* static_coords_;
  std::int32_t static_count_;
  const float* rotate_coords_;
  std::int32_t rotate_count_;
  std::vector<float> rotated_;
  RotationMatrix matrix_;
  UniformSource source_;
  std::int32_t index_ = 0;
};

SearchResult sample_in(Task& task, const AngleBox& box, std::int32_t samples) {
  const auto angle = [](float lower, float upper, double u) {
    return static_cast<float>((static_cast<double>(upper) - static_cast<double>(lower)) * u +
                              static_cast<double>(lower));
  };
  SearchResult best;
  for (std::int32_t s = 0; s < samples; ++s) {
    const double u1 = task.draw();
    const double u2 = task.draw();
    const double u3 = task.draw();
    SearchResult sample;
    sample.phi = angle(box.phi_lower, box.phi_upper, u1);
    sample.theta = angle(box.theta_lower, box.theta_upper, u2);
    sample.psi = angle(box.psi_lower, box.psi_upper, u3);
    sample.score = task.evaluate(sample.phi, sample.theta, sample.psi);
    if (s == 0 || sample.score < best.score) best = sample;
  }
  return best;
}

constexpr float two_pi = 6.2831855f;
constexpr float pi = 3.1415927f;

// One change of an angle: a positive step, then one wrap into [0, period].
float moved(float angle, double u, float period) {
  const double step = u * static_cast<double>(period) * static_cast<double>(0.05f);
  float a = static_cast<float>(step + static_cast<double>(angle));
  if (a < 0.0f)
    a = static_cast<float>(static_cast<double>(period) - (0.0 - static_cast<double>(a)));
  else if (a > period)
    a = static_cast<float>((static_cast<double>(a) - static_cast<double>(period)) + 0.0);
  return a;
}

SearchResult walk_from(Task& task, float phi, float theta, float psi) {
  float temperature = 10.0f;
  SearchResult record{task.evaluate(phi, theta, psi), phi, theta, psi};
  task.reseed_source();
  do {
    for (int move = 0; move < 20; ++move) {
      const double u = task.draw();
      if (u < static_cast<double>(0.33f))
        phi = moved(phi, u, two_pi);
      else if (u < static_cast<double>(0.67f))
        theta = moved(theta, u, pi);
      else
        psi = moved(psi, u, two_pi);
      const SearchResult trial{task.evaluate(phi, theta, psi), phi, theta, psi};
      if (trial.score < record.score) {
        record = trial;
      } else {
        const auto v = static_cast<float>(task.draw());
        const double e =
            std::exp((static_cast<double>(record.score) - static_cast<double>(trial.score)) /
                     static_cast<double>(temperature));
        if (e > static_cast<double>(v)) record = trial;
      }
    }
    temperature = static_cast<float>(static_cast<double>(temperature) * static_cast<double>(0.98f));
    task.level();
  } while (temperature > 0.01f);
  return record;
}

int thread_count(const SearchOptions& options) {
  return options.threads > 0 ? options.threads : omp_get_max_threads();
}

// Runs body(task, i) for i = 0..count-1 on the worker threads, one Task (and scratch) per thread.
// The first exception thrown by a worker is rethrown here. Returns the source that the last task
// (in index order) left behind.
template <typename Body>
UniformSource run_tasks(const SearchOptions& options, const float* static_coords,
                        std::int32_t static_count, const float* rotate_coords,
                        std::int32_t rotate_count, std::int64_t count, int chunk, Body body) {
  // Exceptions may not leave a worksharing loop, so each is caught where it arises; later tasks
  // are skipped.
  std::exception_ptr failure;
  std::mutex failure_lock;
  std::atomic<bool> failed{false};
  const auto keep_failure = [&] {
    std::lock_guard<std::mutex> guard(failure_lock);
    if (!failure) failure = std::current_exception();
    failed = true;
  };
  UniformSource last;
#pragma omp parallel num_threads(thread_count(options))
  {
    std::optional<Task> task;
    try {
      task.emplace(options, static_coords, static_count, rotate_coords, rotate_count);
    } catch (...) {
      keep_failure();
    }
#pragma omp for schedule(dynamic, chunk)
    for (std::int64_t i = 0; i < count; ++i) {
      if (failed) continue;
      try {
        body(*task, i);
        if (i == count - 1) last = task->source();
      } catch (...) {
        keep_failure();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  return last;
}

bool better(const SearchResult& candidate, const SearchResult& best) {
  return candidate.score < best.score;
}

double degrees(float radians) { return static_cast<double>(radians) / pi_for_degrees * 180.0; }

}  // namespace

void sample_box(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                std::int32_t rotate_count, const AngleBox& box, std::int32_t samples,
                SearchResult& result, const SearchOptions& options, std::int32_t reseed_index) {
  Task task(options, static_coords, static_count, rotate_coords, rotate_count);
  task.begin(reseed_index);
  task.reseed_source();
  result = sample_in(task, box, samples);
  process_uniform_source() = task.source();
}

void sample_box(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                std::int32_t rotate_count, float phi_lower, float phi_upper, float theta_lower,
                float theta_upper, float psi_lower, float psi_upper, std::int32_t samples,
                SearchResult& result, const SearchOptions& options, std::int32_t reseed_index) {
  const AngleBox box{phi_lower, phi_upper, theta_lower, theta_upper, psi_lower, psi_upper};
  sample_box(static_coords, static_count, rotate_coords, rotate_count, box, samples, result,
             options, reseed_index);
}

void grid_pass(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
               std::int32_t rotate_count, AngleBox& box, std::int32_t cells_phi,
               std::int32_t cells_theta, std::int32_t cells_psi, std::int32_t samples_per_cell,
               SearchResult& result, const SearchOptions& options, std::int32_t first_reseed) {
  const auto step = [](float lower, float upper, std::int32_t cells) {
    return static_cast<float>((static_cast<double>(upper) - static_cast<double>(lower)) /
                              static_cast<double>(cells));
  };
  // Bound `index` steps above `lower`: neighbouring cells share their common bound exactly.
  const auto bound = [](float lower, std::int64_t index, float step_size) {
    return static_cast<float>(static_cast<double>(lower) +
                              static_cast<double>(index) * static_cast<double>(step_size));
  };
  const float step_phi = step(box.phi_lower, box.phi_upper, cells_phi);
  const float step_theta = step(box.theta_lower, box.theta_upper, cells_theta);
  const float step_psi = step(box.psi_lower, box.psi_upper, cells_psi);

  const std::int64_t per_phi = static_cast<std::int64_t>(cells_theta) * cells_psi;
  const std::int64_t cell_count = cells_phi * per_phi;
  std::vector<SearchResult> cells(static_cast<std::size_t>(cell_count));
  const AngleBox whole = box;
  process_uniform_source() = run_tasks(
      options, static_coords, static_count, rotate_coords, rotate_count, cell_count, 8,
      [&](Task& task, std::int64_t c) {
        const std::int64_t i = c / per_phi;
        const std::int64_t j = c % per_phi / cells_psi;
        const std::int64_t k = c % cells_psi;
        const AngleBox cell{
            bound(whole.phi_lower, i, step_phi),     bound(whole.phi_lower, i + 1, step_phi),
            bound(whole.theta_lower, j, step_theta), bound(whole.theta_lower, j + 1, step_theta),
            bound(whole.psi_lower, k, step_psi),     bound(whole.psi_lower, k + 1, step_psi)};
        task.begin(static_cast<std::int32_t>(static_cast<std::uint32_t>(first_reseed) +
                                             static_cast<std::uint32_t>(c)));
        task.reseed_source();
        cells[static_cast<std::size_t>(c)] = sample_in(task, cell, samples_per_cell);
      });

  SearchResult best = cells.front();
  for (const SearchResult& cell : cells)
    if (better(cell, best)) best = cell;
  result = best;

  if (options.report) {
    write_report_record({report_separator}, options.report);
    write_report_record({"# the minimal distance between two sequences : ", best.score},
                        options.report);
    write_report_record({report_separator}, options.report);
    write_report_record({"# the rotation angel needed : ", degrees(best.phi), degrees(best.theta),
                         degrees(best.psi)},
                        options.report);
    write_report_record({}, options.report);
  }

  const auto around = [](float angle, float step_size, double sign) {
    return static_cast<float>(static_cast<double>(angle) + sign * static_cast<double>(step_size));
  };
  box = {around(best.phi, step_phi, -1.0),     around(best.phi, step_phi, 1.0),
         around(best.theta, step_theta, -1.0), around(best.theta, step_theta, 1.0),
         around(best.psi, step_psi, -1.0),     around(best.psi, step_psi, 1.0)};
}

void grid_pass(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
               std::int32_t rotate_count, float& phi_lower, float& phi_upper, float& theta_lower,
               float& theta_upper, float& psi_lower, float& psi_upper, std::int32_t cells_phi,
               std::int32_t cells_theta, std::int32_t cells_psi, std::int32_t samples_per_cell,
               SearchResult& result, const SearchOptions& options, std::int32_t first_reseed) {
  AngleBox box{phi_lower, phi_upper, theta_lower, theta_upper, psi_lower, psi_upper};
  grid_pass(static_coords, static_count, rotate_coords, rotate_count, box, cells_phi, cells_theta,
            cells_psi, samples_per_cell, result, options, first_reseed);
  phi_lower = box.phi_lower;
  phi_upper = box.phi_upper;
  theta_lower = box.theta_lower;
  theta_upper = box.theta_upper;
  psi_lower = box.psi_lower;
  psi_upper = box.psi_upper;
}

int grid_search(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                std::int32_t rotate_count, SearchResult& result, const SearchOptions& options) {
  constexpr std::int32_t cells = 20;
  constexpr std::int32_t samples_per_cell = 100;
  AngleBox box{0.0f, two_pi, 0.0f, pi, 0.0f, two_pi};
  read_stopwatch();
  std::int32_t first_reseed = 0;
  for (;;) {
    grid_pass(static_coords, static_count, rotate_coords, rotate_count, box, cells, cells, cells,
              samples_per_cell, result, options, first_reseed);
    first_reseed += cells * cells * cells;
    const double width =
        (static_cast<double>(box.theta_upper) - static_cast<double>(box.theta_lower)) / cells;
    if (!(width > static_cast<double>(0.01f))) break;
  }
  const float seconds = read_stopwatch();
  if (options.report) write_timing_block(seconds, options.report);
  return 1;
}

void anneal_walk(const float* static_coords, std::int32_t static_count, const float* rotate_coords,
                 std::int32_t rotate_count, float phi, float theta, float psi, SearchResult& result,
                 const SearchOptions& options, std::int32_t reseed_index) {
  Task task(options, static_coords, static_count, rotate_coords, rotate_count);
  task.begin(reseed_index);
  result = walk_from(task, phi, theta, psi);
  process_uniform_source() = task.source();
}

int multi_start_anneal(const float* static_coords, std::int32_t static_count,
                       const float* rotate_coords, std::int32_t rotate_count, SearchResult& result,
                       const SearchOptions& options) {
  float seconds = 0.0f;
  {
    std::vector<SearchResult> walks(125);
    read_stopwatch();
    process_uniform_source() = run_tasks(
        options, static_coords, static_count, rotate_coords, rotate_count, 125, 1,
        [&](Task& task, std::int64_t w) {
          const auto start = [](std::int64_t index, float spacing) {
            return static_cast<float>(static_cast<double>(index) * static_cast<double>(spacing));
          };
          task.begin(static_cast<std::int32_t>(w));
          walks[static_cast<std::size_t>(w)] =
              walk_from(task, start(w / 25 + 1, 1.2566371f), start(w / 5 % 5 + 1, 0.62831855f),
                        start(w % 5 + 1, 1.2566371f));
        });
    SearchResult best = walks.front();
    for (const SearchResult& walk : walks)
      if (better(walk, best)) best = walk;
    result = best;
    seconds = read_stopwatch();
  }
  if (options.report) write_timing_block(seconds, options.report);
  return 1;
}

}  // namespace se

// The box sampler, the grid search, the annealing walk and the multi-start search. Cells and walks
// run in parallel; each owns a source reseeded as it would be in sequential order, and everything
// that is selected is selected in table order afterwards.
#include <secompare/superposition/search.hpp>
#include <secompare/stopwatch.hpp>

#include <omp.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace se {
namespace {

// One sampler call or walk: its reseed index, its own source and its scratch.
class Task {
 public:
  Task(const SearchOptions& options, PointSetView fixed, PointSetView rotate)
      : options_(options), fixed_(fixed), rotate_(rotate), rotated_(rotate.coords().size()) {}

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
    rotate_point_set(rotate_, euler_matrix(phi, theta, psi), rotated_);
    const float score = options_.score(fixed_, PointSetView(rotated_));
    ++evaluations_;
    if (options_.observer)
      options_.observer({SearchEventKind::evaluation, index_, 0, score, phi, theta, psi});
    return score;
  }

  void level() {
    if (options_.observer) options_.observer({SearchEventKind::level, index_});
  }

  std::int64_t evaluations() const { return evaluations_; }

 private:
  const SearchOptions& options_;
  PointSetView fixed_;
  PointSetView rotate_;
  std::vector<float> rotated_;
  UniformSource source_;
  std::int32_t index_ = 0;
  std::int64_t evaluations_ = 0;
};

void require_positive(std::int64_t value, const char* what) {
  if (value <= 0)
    throw InvalidArgument(std::string(what) + " must be positive; " + std::to_string(value) +
                          " given");
}

void require_score(const SearchOptions& options) {
  if (!options.score) throw InvalidArgument("a search needs a score function; SearchOptions::score is empty");
}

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

// One change of an angle: a positive step, then one wrap into [0, period].
float moved(float angle, double u, float period) {
  const double step =
      u * static_cast<double>(period) * static_cast<double>(anneal_step_fraction);
  float a = static_cast<float>(step + static_cast<double>(angle));
  if (a < 0.0f)
    a = static_cast<float>(static_cast<double>(period) - (0.0 - static_cast<double>(a)));
  else if (a > period)
    a = static_cast<float>((static_cast<double>(a) - static_cast<double>(period)) + 0.0);
  return a;
}

SearchResult walk_from(Task& task, float phi, float theta, float psi) {
  float temperature = anneal_start_temperature;
  SearchResult record{task.evaluate(phi, theta, psi), phi, theta, psi};
  task.reseed_source();
  do {
    for (int move = 0; move < anneal_moves_per_level; ++move) {
      const double u = task.draw();
      if (u < static_cast<double>(anneal_phi_share))
        phi = moved(phi, u, angle_two_pi);
      else if (u < static_cast<double>(anneal_theta_share))
        theta = moved(theta, u, angle_pi);
      else
        psi = moved(psi, u, angle_two_pi);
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
    temperature = static_cast<float>(static_cast<double>(temperature) *
                                     static_cast<double>(anneal_cooling_factor));
    task.level();
  } while (temperature > anneal_stop_temperature);
  return record;
}

int thread_count(const SearchOptions& options) {
  return options.threads > 0 ? options.threads : omp_get_max_threads();
}

// Runs body(task, i) for i = 0..count-1 on the worker threads, one Task (and scratch) per thread.
// The first exception thrown by a worker is rethrown here, after every worker has stopped.
// Returns the number of evaluations of all tasks.
template <typename Body>
std::int64_t run_tasks(const SearchOptions& options, PointSetView fixed, PointSetView rotate,
                       std::int64_t count, int chunk, Body body) {
  // Exceptions may not leave a worksharing loop, so each is caught where it arises; later tasks
  // are skipped.
  std::exception_ptr failure;
  std::mutex failure_lock;
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> evaluations{0};
  const auto keep_failure = [&] {
    std::lock_guard<std::mutex> guard(failure_lock);
    if (!failure) failure = std::current_exception();
    failed = true;
  };
#pragma omp parallel num_threads(thread_count(options))
  {
    std::optional<Task> task;
    try {
      task.emplace(options, fixed, rotate);
    } catch (...) {
      keep_failure();
    }
#pragma omp for schedule(dynamic, chunk)
    for (std::int64_t i = 0; i < count; ++i) {
      if (failed) continue;
      try {
        body(*task, i);
      } catch (...) {
        keep_failure();
      }
    }
    if (task) evaluations += task->evaluations();
  }
  if (failure) std::rethrow_exception(failure);
  return evaluations;
}

}  // namespace

SearchResult sample_box(PointSetView fixed, PointSetView rotate, const AngleBox& box,
                        std::int32_t samples, const SearchOptions& options,
                        std::int32_t reseed_index) {
  require_positive(samples, "sample_box: samples");
  require_score(options);
  Task task(options, fixed, rotate);
  task.begin(reseed_index);
  task.reseed_source();
  return sample_in(task, box, samples);
}

GridPassResult grid_pass(PointSetView fixed, PointSetView rotate, const AngleBox& box,
                         const GridShape& shape, const SearchOptions& options,
                         std::int32_t first_reseed) {
  require_positive(shape.cells_phi, "grid_pass: cells_phi");
  require_positive(shape.cells_theta, "grid_pass: cells_theta");
  require_positive(shape.cells_psi, "grid_pass: cells_psi");
  require_positive(shape.samples_per_cell, "grid_pass: samples_per_cell");
  require_score(options);
  const auto step = [](float lower, float upper, std::int32_t cells) {
    return static_cast<float>((static_cast<double>(upper) - static_cast<double>(lower)) /
                              static_cast<double>(cells));
  };
  // Bound `index` steps above `lower`: neighbouring cells share their common bound exactly.
  const auto bound = [](float lower, std::int64_t index, float step_size) {
    return static_cast<float>(static_cast<double>(lower) +
                              static_cast<double>(index) * static_cast<double>(step_size));
  };
  const float step_phi = step(box.phi_lower, box.phi_upper, shape.cells_phi);
  const float step_theta = step(box.theta_lower, box.theta_upper, shape.cells_theta);
  const float step_psi = step(box.psi_lower, box.psi_upper, shape.cells_psi);

  const std::int64_t cells_psi = shape.cells_psi;
  const std::int64_t per_phi = static_cast<std::int64_t>(shape.cells_theta) * cells_psi;
  const std::int64_t cell_count = shape.cells_phi * per_phi;
  std::vector<SearchResult> cells(static_cast<std::size_t>(cell_count));
  GridPassResult result;
  result.evaluations =
      run_tasks(options, fixed, rotate, cell_count, 8, [&](Task& task, std::int64_t c) {
        const std::int64_t i = c / per_phi;
        const std::int64_t j = c % per_phi / cells_psi;
        const std::int64_t k = c % cells_psi;
        const AngleBox cell{
            bound(box.phi_lower, i, step_phi),     bound(box.phi_lower, i + 1, step_phi),
            bound(box.theta_lower, j, step_theta), bound(box.theta_lower, j + 1, step_theta),
            bound(box.psi_lower, k, step_psi),     bound(box.psi_lower, k + 1, step_psi)};
        task.begin(static_cast<std::int32_t>(static_cast<std::uint32_t>(first_reseed) +
                                             static_cast<std::uint32_t>(c)));
        task.reseed_source();
        cells[static_cast<std::size_t>(c)] = sample_in(task, cell, shape.samples_per_cell);
      });

  SearchResult best = cells.front();
  for (const SearchResult& cell : cells)
    if (cell.score < best.score) best = cell;
  result.best = best;

  const auto around = [](float angle, float step_size, double sign) {
    return static_cast<float>(static_cast<double>(angle) + sign * static_cast<double>(step_size));
  };
  result.next_box = {around(best.phi, step_phi, -1.0),     around(best.phi, step_phi, 1.0),
                     around(best.theta, step_theta, -1.0), around(best.theta, step_theta, 1.0),
                     around(best.psi, step_psi, -1.0),     around(best.psi, step_psi, 1.0)};
  return result;
}

SearchRecord grid_search(PointSetView fixed, PointSetView rotate, const SearchOptions& options) {
  const CpuStopwatch stopwatch;
  SearchRecord record;
  AngleBox box{0.0f, angle_two_pi, 0.0f, angle_pi, 0.0f, angle_two_pi};
  for (std::int32_t pass = 0; pass < grid_pass_count; ++pass) {
    const GridPassResult result =
        grid_pass(fixed, rotate, box, GridShape{}, options, pass * grid_cells_per_pass);
    record.passes.push_back(result.best);
    record.evaluations += result.evaluations;
    box = result.next_box;
  }
  record.best = record.passes.back();
  record.cpu_seconds = stopwatch.seconds();
  return record;
}

SearchResult anneal_walk(PointSetView fixed, PointSetView rotate, float phi, float theta, float psi,
                         const SearchOptions& options, std::int32_t reseed_index) {
  require_score(options);
  Task task(options, fixed, rotate);
  task.begin(reseed_index);
  return walk_from(task, phi, theta, psi);
}

SearchRecord multi_start_anneal(PointSetView fixed, PointSetView rotate,
                                const SearchOptions& options) {
  require_score(options);
  const CpuStopwatch stopwatch;
  SearchRecord record;
  std::vector<SearchResult> walks(static_cast<std::size_t>(anneal_walk_count));
  constexpr std::int32_t grid = anneal_start_grid;
  const float phi_spacing = static_cast<float>(static_cast<double>(angle_two_pi) / grid);
  const float theta_spacing = static_cast<float>(static_cast<double>(angle_pi) / grid);
  record.evaluations =
      run_tasks(options, fixed, rotate, anneal_walk_count, 1, [&](Task& task, std::int64_t w) {
        const auto start = [](std::int64_t index, float spacing) {
          return static_cast<float>(static_cast<double>(index) * static_cast<double>(spacing));
        };
        task.begin(static_cast<std::int32_t>(w));
        walks[static_cast<std::size_t>(w)] =
            walk_from(task, start(w / (grid * grid) + 1, phi_spacing),
                      start(w / grid % grid + 1, theta_spacing), start(w % grid + 1, phi_spacing));
      });
  SearchResult best = walks.front();
  for (const SearchResult& walk : walks)
    if (walk.score < best.score) best = walk;
  record.best = best;
  record.cpu_seconds = stopwatch.seconds();
  return record;
}

}  // namespace se

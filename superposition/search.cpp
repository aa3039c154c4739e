// The box sampler, the grid search, the annealing walk and the multi-start search. Cells and walks
// run in parallel; each owns a source reseeded as it would be in sequential order, and everything
// that is selected is selected in table order afterwards.
#include <secompare/stopwatch.hpp>
#include <secompare/superposition/search.hpp>
#include <secompare/threads.hpp>

#include "anneal_walk.hpp"
#include "kernels.hpp"
#include "pruning.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace se {
namespace {

int thread_count(const SearchOptions& options) { return worker_threads(options.threads); }

// Whether the search scores with the library's own score.
bool library_score(const SearchOptions& options) {
  using Plain = float (*)(PointSetView, PointSetView);
  const Plain* score = options.score.target<Plain>();
  return score && *score == &nearest_plane_score;
}

// Whether a search may prune: the library's own score, and no observer of every evaluation.
bool pruning_wanted(const SearchOptions& options) {
  return options.prune && library_score(options) &&
         !(options.observer && (options.observed & event_bit(SearchEventKind::evaluation)) != 0);
}

// The pruning table of one search, built before the workers start; none when pruning is off or
// the sets are not fit for it.
std::optional<PruningTable> pruning_table(const SearchOptions& options, PointSetView fixed,
                                          PointSetView rotate) {
  if (!pruning_wanted(options)) return std::nullopt;
  PruningTable table(fixed, rotate, thread_count(options), PruningTable::default_cell_budget,
                     options.cancellation ? &options.cancellation : nullptr);
  if (!table.usable()) return std::nullopt;
  return table;
}

// The lowest exact score seen in a grid pass, shared by its workers.
class PassBound {
 public:
  double get() const { return static_cast<double>(value_.load(std::memory_order_relaxed)); }
  void lower_to(float score) {
    float seen = value_.load(std::memory_order_relaxed);
    while (score < seen && !value_.compare_exchange_weak(seen, score, std::memory_order_relaxed)) {}
  }

 private:
  std::atomic<float> value_{std::numeric_limits<float>::infinity()};
};

// One sampler call or walk: its reseed index, its own source and its scratch.
class Task {
 public:
  Task(const SearchOptions& options, PointSetView fixed, PointSetView rotate,
       const PruningTable* table = nullptr)
      : options_(options),
        fixed_(fixed),
        rotate_(rotate),
        rotated_(rotate.coords().size()),
        library_score_(library_score(options)) {
    if (table) {
      scorer_.emplace(*table);
      if (options_.cancellation) scorer_->set_cancellation(&options_.cancellation);
    }
  }

  bool prunes() const { return scorer_.has_value(); }

  // The task's reseed index k; events carry it.
  void begin(std::int32_t index) { index_ = index; }

  // Seeded: v = seed + k with wrap-around; otherwise the clocks.
  void reseed_source() {
    const std::int32_t v =
        options_.seed ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*options_.seed) +
                                                  static_cast<std::uint32_t>(index_))
                      : clock_seed();
    reseed(source_, v);
    if (wants(SearchEventKind::reseed)) options_.observer({SearchEventKind::reseed, index_, v});
  }

  double draw() {
    if (wants(SearchEventKind::draw)) options_.observer({SearchEventKind::draw, index_});
    return draw_uniform(source_);
  }

  // The next draw, without taking it.
  double peek() const {
    UniformSource copy = source_;
    return draw_uniform(copy);
  }

  // The exact score, or nothing when the pruned scorer proves that it meets `limit`. Pruned or
  // not, it counts as an evaluation.
  std::optional<float> evaluate(float phi, float theta, float psi, PruneLimit limit) {
    if (!scorer_) return evaluate(phi, theta, psi);
    return evaluate(euler_matrix(phi, theta, psi), limit);
  }
  // The same for the matrix of the angles (euler_matrix's), on a pruning task.
  std::optional<float> evaluate(const RotationMatrix& m, PruneLimit limit) {
    check_cancellation();
    ++evaluations_;
    return scorer_->score(m, limit);
  }

  // The same for a grid sample whose approximate matrix `approximate`
  // (detail::approximate_euler_matrices') is at hand: its bounds alone settle nearly every
  // sample of a grid cell, and only the others form euler_matrix's exact matrix and go on as
  // above. `next`, the next sample's approximate matrix, if any, is bounded along with it.
  std::optional<float> evaluate(float phi, float theta, float psi,
                                const RotationMatrix& approximate, PruneLimit limit,
                                const RotationMatrix* next) {
    check_cancellation();
    ++evaluations_;
    if (scorer_->bounds_reach(approximate, detail::approximate_euler_error, limit, next))
      return std::nullopt;
    return scorer_->score(euler_matrix(phi, theta, psi), limit);
  }
  // Whether the scorer's bounds take approximate matrices (not for a tiny rotate set, nor with
  // the portable bounds).
  bool approximates() const { return scorer_ && scorer_->bounds_approximations(); }

  // Room for the angles of `samples` samples (phi, theta and psi blocks of `samples` each) and
  // their approximate matrices.
  float* angles(std::int32_t samples) {
    angles_.resize(3 * static_cast<std::size_t>(samples));
    approximate_.resize(static_cast<std::size_t>(samples));
    return angles_.data();
  }
  // The approximate matrices of the angles stored there.
  const RotationMatrix* approximate() {
    const std::size_t n = approximate_.size();
    detail::approximate_euler_matrices(angles_.data(), angles_.data() + n, angles_.data() + 2 * n,
                                       n, approximate_.data());
    return approximate_.data();
  }

  // Whether every score of the box's rotations is above `pass`, proven by one bound for all.
  // If not, until `unfocus` and `unfloor`, the evaluations of the box's samples take their bounds
  // from the box's centre where that pays (a narrow box), and those of the points they have not
  // bounded yet from the box: every evaluation until then must be of a rotation of the box.
  bool enter_box(const AngleBox& box, double pass) { return scorer_->enter_box(box, pass); }
  void unfocus() { scorer_->unfocus(); }
  void unfloor() { scorer_->clear_floors(); }

  // `samples` samples that need no score: they count as evaluations, and an observer of draws
  // still sees their draws.
  void skip(std::int32_t samples) {
    evaluations_ += samples;
    if (wants(SearchEventKind::draw))
      for (std::int32_t d = 0; d < 3 * samples; ++d) draw();
  }

  float evaluate(float phi, float theta, float psi) {
    check_cancellation();
    rotate_point_set(rotate_, euler_matrix(phi, theta, psi), rotated_);
    // The library's score asks the cancellation inside the evaluation too: one evaluation of a
    // large set takes seconds.
    const float score =
        library_score_ && options_.cancellation
            ? detail::interruptible_score(fixed_, PointSetView(rotated_), options_.cancellation)
            : options_.score(fixed_, PointSetView(rotated_));
    ++evaluations_;
    if (wants(SearchEventKind::evaluation))
      options_.observer({SearchEventKind::evaluation, index_, 0, score, phi, theta, psi});
    return score;
  }

  void level() {
    if (wants(SearchEventKind::level)) options_.observer({SearchEventKind::level, index_});
  }

  std::int64_t evaluations() const { return evaluations_; }

 private:
  void check_cancellation() const {
    if (options_.cancellation) options_.cancellation();
  }

  // Only the kinds the observer asked for reach it: a progress observer is not called on the
  // draws of every sample.
  bool wants(SearchEventKind kind) const {
    return options_.observer && (options_.observed & event_bit(kind)) != 0;
  }

  const SearchOptions& options_;
  PointSetView fixed_;
  PointSetView rotate_;
  std::vector<float> rotated_;
  UniformSource source_;
  std::int32_t index_ = 0;
  std::int64_t evaluations_ = 0;
  bool library_score_ = false;
  std::optional<PrunedScorer> scorer_;
  std::vector<float> angles_;
  std::vector<RotationMatrix> approximate_;
};

void require_positive(std::int64_t value, const char* what) {
  if (value <= 0)
    throw InvalidArgument(std::string(what) + " must be positive; " + std::to_string(value) +
                          " given");
}

void require_score(const SearchOptions& options) {
  if (!options.score)
    throw InvalidArgument("a search needs a score function; SearchOptions::score is empty");
}

// The cell's best sample. With pruning, a sample is scored only as far as it can still be the
// pass's best: strictly below the cell's best so far (ties keep the earlier sample), and not above
// `pass`, the lowest score of the pass so far (an earlier cell wins ties, and that score may come
// from a later cell). A cell whose samples are all pruned reports +infinity; the pass's winner is
// never pruned, so the selection is the same as without pruning. A cell whose box of angles has a
// bound above `pass` is skipped whole: none of its samples can be the winner.
SearchResult sample_in(Task& task, const AngleBox& box, std::int32_t samples,
                       PassBound* pass = nullptr) {
  const auto angle = [](double lower, double upper, double u) {
    return static_cast<float>((upper - lower) * u + lower);
  };
  const SearchResult none{std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f};
  if (pass && task.prunes() && task.enter_box(box, pass->get())) {
    task.skip(samples);
    return none;
  }
  SearchResult best;
  bool have = false;
  if (pass && task.approximates()) {
    // The draws do not depend on the scores: the cell draws all its samples' angles first, in the
    // same order, so that their approximate matrices are formed at once.
    float* const angles = task.angles(samples);
    const auto n = static_cast<std::size_t>(samples);
    for (std::size_t s = 0; s < n; ++s) {
      const double u1 = task.draw();
      const double u2 = task.draw();
      const double u3 = task.draw();
      angles[s] = angle(box.phi_lower, box.phi_upper, u1);
      angles[n + s] = angle(box.theta_lower, box.theta_upper, u2);
      angles[2 * n + s] = angle(box.psi_lower, box.psi_upper, u3);
    }
    const RotationMatrix* approximate = task.approximate();
    for (std::size_t s = 0; s < n; ++s) {
      PruneLimit limit;
      if (have) limit.at_least = static_cast<double>(best.score);
      limit.above = pass->get();
      const SearchResult sample{0.0f, angles[s], angles[n + s], angles[2 * n + s]};
      // The next sample's bounds are formed with this one's, under this limit: they are its own
      // whenever its limit is the same (nearly always: this one is pruned).
      const std::optional<float> score =
          task.evaluate(sample.phi, sample.theta, sample.psi, approximate[s], limit,
                        s + 1 < n ? &approximate[s + 1] : nullptr);
      if (!score) continue;
      pass->lower_to(*score);
      if (!have || *score < best.score) best = {*score, sample.phi, sample.theta, sample.psi};
      have = true;
    }
    task.unfocus();
    task.unfloor();
    return have ? best : none;
  }
  for (std::int32_t s = 0; s < samples; ++s) {
    const double u1 = task.draw();
    const double u2 = task.draw();
    const double u3 = task.draw();
    SearchResult sample;
    sample.phi = angle(box.phi_lower, box.phi_upper, u1);
    sample.theta = angle(box.theta_lower, box.theta_upper, u2);
    sample.psi = angle(box.psi_lower, box.psi_upper, u3);
    if (!task.prunes()) {
      sample.score = task.evaluate(sample.phi, sample.theta, sample.psi);
      if (s == 0 || sample.score < best.score) best = sample;
      continue;
    }
    PruneLimit limit;
    if (have) limit.at_least = static_cast<double>(best.score);
    if (pass) limit.above = pass->get();
    const std::optional<float> score = task.evaluate(sample.phi, sample.theta, sample.psi, limit);
    if (!score) continue;
    sample.score = *score;
    if (pass) pass->lower_to(sample.score);
    if (!have || sample.score < best.score) best = sample;
    have = true;
  }
  if (task.prunes()) {
    task.unfocus();
    task.unfloor();
  }
  if (task.prunes() && !have) best = none;
  return best;
}

SearchResult walk_from(Task& task, float phi, float theta, float psi) {
  float temperature = anneal_start_temperature;
  SearchResult record{task.evaluate(phi, theta, psi), phi, theta, psi};
  // A move changes one angle: a pruning walk forms only that angle's sine and cosine again.
  detail::EulerTerms terms;
  terms.set_phi(phi);
  terms.set_theta(theta);
  terms.set_psi(psi);
  task.reseed_source();
  do {
    for (int move = 0; move < anneal_moves_per_level; ++move) {
      const double u = task.draw();
      if (u < static_cast<double>(anneal_phi_share)) {
        phi = detail::walk_step(phi, u, angle_two_pi);
        terms.set_phi(phi);
      } else if (u < static_cast<double>(anneal_theta_share)) {
        theta = detail::walk_step(theta, u, angle_pi);
        terms.set_theta(theta);
      } else {
        psi = detail::walk_step(psi, u, angle_two_pi);
        terms.set_psi(psi);
      }
      SearchResult trial{0.0f, phi, theta, psi};
      if (task.prunes()) {
        // The trial is pruned once it is proven rejected under the next draw v; a pruned trial
        // takes its v as the full walk does.
        const double v = static_cast<double>(static_cast<float>(task.peek()));
        PruneLimit limit;
        limit.at_least = detail::rejection_limit(static_cast<double>(record.score),
                                                 static_cast<double>(temperature), v);
        const std::optional<float> score = task.evaluate(detail::euler_matrix(terms), limit);
        if (!score) {
          task.draw();
          continue;
        }
        trial.score = *score;
      } else {
        trial.score = task.evaluate(phi, theta, psi);
      }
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

// Runs body(task, i) for i = 0..count-1 on the worker threads, one Task (and scratch) per thread.
// The first exception thrown by a worker is rethrown here, after every worker has stopped.
// Returns the number of evaluations of all tasks. With `order`, task i of the loop is order[i]
// (the visiting order; the result does not depend on it). `table`, when given, makes every task
// prune.
template <typename Body>
std::int64_t run_tasks(const SearchOptions& options, PointSetView fixed, PointSetView rotate,
                       std::int64_t count, int chunk, Body body,
                       const PruningTable* table = nullptr,
                       const std::vector<std::int64_t>* order = nullptr) {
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
      task.emplace(options, fixed, rotate, table);
    } catch (...) {
      keep_failure();
    }
#pragma omp for schedule(dynamic, chunk)
    for (std::int64_t i = 0; i < count; ++i) {
      if (failed) continue;
      try {
        body(*task, order ? (*order)[static_cast<std::size_t>(i)] : i);
      } catch (...) {
        keep_failure();
      }
    }
    if (task) evaluations += task->evaluations();
  }
  if (failure) std::rethrow_exception(failure);
  return evaluations;
}

// The order in which a pass visits its cells when it prunes, so that the pass's bound is low
// early: spread over the whole box in the first pass, from the centre (around the previous best)
// outwards in later ones. Selection stays in table order.
std::vector<std::int64_t> visiting_order(const GridShape& shape, bool centre_out) {
  const std::int64_t count =
      static_cast<std::int64_t>(shape.cells_phi) * shape.cells_theta * shape.cells_psi;
  std::vector<std::int64_t> order(static_cast<std::size_t>(count));
  if (!centre_out) {
    // A stride coprime to the count near the golden section visits every cell once, scattered.
    std::int64_t stride =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(0.618 * static_cast<double>(count)));
    while (std::gcd(stride, count) != 1) --stride;
    for (std::int64_t i = 0; i < count; ++i)
      order[static_cast<std::size_t>(i)] = i * stride % count;
    return order;
  }
  std::vector<std::pair<double, std::int64_t>> by_distance(static_cast<std::size_t>(count));
  const std::int64_t per_phi = static_cast<std::int64_t>(shape.cells_theta) * shape.cells_psi;
  for (std::int64_t c = 0; c < count; ++c) {
    const double i = static_cast<double>(c / per_phi) - 0.5 * (shape.cells_phi - 1);
    const double j = static_cast<double>(c / shape.cells_psi % shape.cells_theta) -
                     0.5 * (shape.cells_theta - 1);
    const double k = static_cast<double>(c % shape.cells_psi) - 0.5 * (shape.cells_psi - 1);
    by_distance[static_cast<std::size_t>(c)] = {i * i + j * j + k * k, c};
  }
  std::sort(by_distance.begin(), by_distance.end());
  for (std::size_t n = 0; n < by_distance.size(); ++n) order[n] = by_distance[n].second;
  return order;
}

GridPassResult run_grid_pass(PointSetView fixed, PointSetView rotate, const AngleBox& box,
                             const GridShape& shape, const SearchOptions& options,
                             std::int32_t first_reseed, const PruningTable* table, bool centre_out);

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
  const std::optional<PruningTable> table = pruning_table(options, fixed, rotate);
  return run_grid_pass(fixed, rotate, box, shape, options, first_reseed, table ? &*table : nullptr,
                       false);
}

namespace {

GridPassResult run_grid_pass(PointSetView fixed, PointSetView rotate, const AngleBox& box,
                             const GridShape& shape, const SearchOptions& options,
                             std::int32_t first_reseed, const PruningTable* table,
                             bool centre_out) {
  require_positive(shape.cells_phi, "grid_pass: cells_phi");
  require_positive(shape.cells_theta, "grid_pass: cells_theta");
  require_positive(shape.cells_psi, "grid_pass: cells_psi");
  require_positive(shape.samples_per_cell, "grid_pass: samples_per_cell");
  require_score(options);
  const auto step = [](double lower, double upper, std::int32_t cells) {
    return static_cast<float>((upper - lower) / static_cast<double>(cells));
  };
  // Bound `index` steps above `lower`: neighbouring cells share their common bound exactly.
  const auto bound = [](double lower, std::int64_t index, float step_size) {
    return static_cast<float>(lower + static_cast<double>(index) * static_cast<double>(step_size));
  };
  const float step_phi = step(box.phi_lower, box.phi_upper, shape.cells_phi);
  const float step_theta = step(box.theta_lower, box.theta_upper, shape.cells_theta);
  const float step_psi = step(box.psi_lower, box.psi_upper, shape.cells_psi);

  const std::int64_t cells_psi = shape.cells_psi;
  const std::int64_t per_phi = static_cast<std::int64_t>(shape.cells_theta) * cells_psi;
  const std::int64_t cell_count = shape.cells_phi * per_phi;
  std::vector<SearchResult> cells(static_cast<std::size_t>(cell_count));
  GridPassResult result;
  PassBound pass;
  std::vector<std::int64_t> order;
  if (table) order = visiting_order(shape, centre_out);
  result.evaluations = run_tasks(
      options, fixed, rotate, cell_count, 8,
      [&](Task& task, std::int64_t c) {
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
        cells[static_cast<std::size_t>(c)] =
            sample_in(task, cell, shape.samples_per_cell, table ? &pass : nullptr);
      },
      table, table ? &order : nullptr);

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

}  // namespace

SearchRecord grid_search(PointSetView fixed, PointSetView rotate, const SearchOptions& options) {
  const CpuStopwatch stopwatch;
  SearchRecord record;
  AngleBox box{0.0, angle_two_pi, 0.0, angle_pi, 0.0, angle_two_pi};
  const std::optional<PruningTable> table = pruning_table(options, fixed, rotate);
  for (std::int32_t pass = 0; pass < grid_pass_count; ++pass) {
    const GridPassResult result =
        run_grid_pass(fixed, rotate, box, GridShape{}, options, pass * grid_cells_per_pass,
                      table ? &*table : nullptr, pass > 0);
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
  const std::optional<PruningTable> table = pruning_table(options, fixed, rotate);
  record.evaluations = run_tasks(
      options, fixed, rotate, anneal_walk_count, 1,
      [&](Task& task, std::int64_t w) {
        const auto start = [](std::int64_t index, float spacing) {
          return static_cast<float>(static_cast<double>(index) * static_cast<double>(spacing));
        };
        task.begin(static_cast<std::int32_t>(w));
        walks[static_cast<std::size_t>(w)] =
            walk_from(task, start(w / (grid * grid) + 1, phi_spacing),
                      start(w / grid % grid + 1, theta_spacing), start(w % grid + 1, phi_spacing));
      },
      table ? &*table : nullptr);
  SearchResult best = walks.front();
  for (const SearchResult& walk : walks)
    if (walk.score < best.score) best = walk;
  record.best = best;
  record.cpu_seconds = stopwatch.seconds();
  return record;
}

}  // namespace se

// Time to certify the global optimum of two SE files' plane centres, or of one file's centred
// centres against a turned copy of them (SECOND = --turned).
// Usage: bench_global FIRST.se SECOND.se|--turned [--centre] [--threads N] [--tolerance REL]
//                     [--time-limit S] [--verbose] [--bound-every-box] [--bounds N]
//                     [--gaps N [--samples K] [--at PHI THETA PSI]]
//   --bound-every-box  the plain search: no box is cut unbounded (GlobalSearchOptions)
//   --bounds N   instead of the search: N boxes of each width 2^-1 .. 2^-9 rad at random centres,
//                each bounded every way (GlobalBounder::Candidates: as the search chooses, the
//                rotate set's grid, the runs' lists, the scan, the plain scan), side by side
//                (processor microseconds per box each way; the bounds must agree bit for bit)
//   --gaps N     instead of the search: where the bound gives away, over N boxes of each width
//                0.4 .. 0.0125 rad holding the optimum (--at PHI THETA PSI, else the search's best)
//                and N at random centres: the box's sampled minimum (K^3 samples, --samples K),
//                the sum of each static point's own sampled minimum (each point at its own best
//                rotation), the caps' part, the bound without its rounding allowances, the bound
//                and the bound without rounding allowances nor first-order remainders; then the
//                gap (sampled - bound) and its parts: coupling (sampled - own: what a bound in
//                which each point takes its own best rotation cannot see), relaxation (own -
//                unrounded) and rounding (unrounded - bound)
//
// Sample output (15 cores, examples/1hpv.se bench/data/1tii-a.se --centre):
//   196 x 185 planes: score 701.499634 lower bound 700.955688 relative gap 0.000775 certified;
//   35056 boxes, 37255 evaluations, ... s; angles 3.97452021 2.3826015 4.19739866
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <secompare/protein.hpp>
#include <secompare/superposition.hpp>

#include "bench_common.hpp"
#include "turned_copy.hpp"

using se::bench::centres;

namespace {

// Per static point, its distance to the nearest turned point (double precision), for every sample
// of a box; the box's sampled minimum of their sum and the sum of each point's own minimum.
void sample_box(const se::PointSet& s, const se::PointSet& r, const se::AngleBox& box, int k,
                double& joint, double& own) {
  const std::size_t ns = s.size(), nr = r.size();
  std::vector<double> best(ns, std::numeric_limits<double>::infinity());
  std::vector<float> turned(3 * nr);
  joint = std::numeric_limits<double>::infinity();
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b)
      for (int c = 0; c < k; ++c) {
        const double f[3] = {(a + 0.5) / k, (b + 0.5) / k, (c + 0.5) / k};
        float angle[3];
        for (int n = 0; n < 3; ++n)
          angle[n] = static_cast<float>(box.lower(n) + f[n] * (box.upper(n) - box.lower(n)));
        se::rotate_point_set(r, se::euler_matrix(angle[0], angle[1], angle[2]), turned);
        double sum = 0.0;
        for (std::size_t i = 0; i < ns; ++i) {
          const double x = s.coords[i], y = s.coords[ns + i], z = s.coords[2 * ns + i];
          double q = std::numeric_limits<double>::infinity();
          for (std::size_t j = 0; j < nr; ++j) {
            const double dx = x - turned[j], dy = y - turned[nr + j], dz = z - turned[2 * nr + j];
            q = std::min(q, dx * dx + dy * dy + dz * dz);
          }
          const double d = std::sqrt(q);
          sum += d;
          best[i] = std::min(best[i], d);
        }
        joint = std::min(joint, sum);
      }
  own = 0.0;
  for (double d : best) own += d;
}

int gap_table(const se::PointSet& s, const se::PointSet& r, const se::GlobalSearchOptions& options,
              int count, int k, const double* given) {
  double at[3];
  if (given != nullptr) {
    for (int n = 0; n < 3; ++n) at[n] = given[n];
  } else {
    const se::GlobalSearchResult g = se::global_search(s, r, options);
    at[0] = g.best.phi;
    at[1] = g.best.theta;
    at[2] = g.best.psi;
    std::printf("optimum %.6f at %.9g %.9g %.9g\n", static_cast<double>(g.best.score), at[0], at[1],
                at[2]);
  }
  const se::GlobalBounder bounder(s, r);
  se::UniformSource source;
  se::reseed(source, 3);
  const double range[3] = {6.283185307179586, 3.141592653589793, 6.283185307179586};
  std::printf(
      "%d x %d planes; means over %d boxes, %d^3 samples each\n%7s %5s %10s %10s %10s %10s %10s "
      "%10s | %9s %9s %9s %9s\n",
      static_cast<int>(s.size()), static_cast<int>(r.size()), count, k, "width", "where", "sampled",
      "own", "caps", "unrounded", "bound", "tangent", "gap", "coupling", "relax", "rounding");
  for (const double width : {0.4, 0.2, 0.1, 0.05, 0.025, 0.0125}) {
    for (int near = 1; near >= 0; --near) {
      double m[6] = {0, 0, 0, 0, 0, 0};
      for (int n = 0; n < count; ++n) {
        se::AngleBox box;
        for (int a = 0; a < 3; ++a) {
          double lo = near ? at[a] - width * se::draw_uniform(source)
                           : (range[a] - width) * se::draw_uniform(source);
          lo = std::clamp(lo, 0.0, range[a] - width);
          box.lower(a) = lo;
          box.upper(a) = lo + width;
        }
        double joint = 0.0, own = 0.0;
        sample_box(s, r, box, k, joint, own);
        const se::GlobalBounder::Parts parts = bounder.parts(box);
        const double v[6] = {joint, own, parts.caps, parts.unrounded, parts.bound, parts.tangent};
        for (int a = 0; a < 6; ++a) m[a] += v[a] / count;
      }
      std::printf("%7.4f %5s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f | %9.2f %9.2f %9.2f %9.3f\n",
                  width, near ? "near" : "away", m[0], m[1], m[2], m[3], m[4], m[5], m[0] - m[4],
                  m[0] - m[1], m[1] - m[3], m[3] - m[4]);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s FIRST.se SECOND.se [--centre] [--threads N] [--tolerance REL]\n",
                 argv[0]);
    return 2;
  }
  bool centre = false;
  int bounds = 0, gaps = 0, samples = 9;
  bool at_given = false;
  double at[3] = {0.0, 0.0, 0.0};
  se::GlobalSearchOptions options;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--centre")
      centre = true;
    else if (a == "--threads" && i + 1 < argc)
      options.threads = std::atoi(argv[++i]);
    else if (a == "--tolerance" && i + 1 < argc)
      options.tolerance = std::atof(argv[++i]);
    else if (a == "--time-limit" && i + 1 < argc)
      options.time_limit = std::atof(argv[++i]);
    else if (a == "--bounds" && i + 1 < argc)
      bounds = std::atoi(argv[++i]);
    else if (a == "--gaps" && i + 1 < argc)
      gaps = std::atoi(argv[++i]);
    else if (a == "--samples" && i + 1 < argc)
      samples = std::atoi(argv[++i]);
    else if (a == "--at" && i + 3 < argc) {
      at_given = true;
      for (int k = 0; k < 3; ++k) at[k] = std::atof(argv[++i]);
    } else if (a == "--bound-every-box")
      options.bound_every_box = true;
    else if (a == "--verbose")
      options.progress = [](const se::GlobalProgress& g) {
        std::fprintf(stderr, "%8.2f s boxes %lld evals %lld open %lld best %.6f lb %.6f\n",
                     g.seconds, static_cast<long long>(g.boxes),
                     static_cast<long long>(g.evaluations), static_cast<long long>(g.open_boxes),
                     g.best_score, g.lower_bound);
      };
  }
  const bool turned = std::strcmp(argv[2], "--turned") == 0;
  se::Protein a, b;
  se::load_se_file(argv[1], a);
  if (!turned) se::load_se_file(argv[2], b);
  const bool a_rotates = turned || a.plane_count < b.plane_count;
  se::PointSet r = centres(a_rotates ? a : b);
  se::PointSet s;
  if (turned) {
    se::centre_point_set(r);
    s = se::bench::turned_copy(r, 4.0, 2.0, 1.0);
  } else {
    s = centres(a_rotates ? b : a);
  }
  if (centre) {
    se::centre_point_set(s);
    se::centre_point_set(r);
  }
  if (bounds > 0) {
    const se::GlobalBounder bounder(s, r);
    se::UniformSource source;
    se::reseed(source, 1);
    const double range[3] = {6.283185307179586, 3.141592653589793, 6.283185307179586};
    // The thread's processor time: on a shared machine, wall time counts the other jobs' turns.
    const auto thread_seconds = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    using Way = se::GlobalBounder::Candidates;
    const Way ways[] = {Way::chosen, Way::grid, Way::runs, Way::scan, Way::plain};
    std::printf("%d x %d planes, microseconds per box\n%10s %10s %10s %10s %10s %10s %8s %6s\n",
                static_cast<int>(s.size()), static_cast<int>(r.size()), "width", "chosen", "grid",
                "runs", "scan", "plain", "plain/ch", "same");
    bool all_same = true;
    for (int level = 1; level <= 9; ++level) {
      const double width = std::ldexp(1.0, -level);
      std::vector<std::array<double, 6>> boxes;
      for (int n = 0; n < bounds; ++n) {
        std::array<double, 6> b;
        for (int k = 0; k < 3; ++k) {
          b[static_cast<std::size_t>(k)] = (range[k] - width) * se::draw_uniform(source);
          b[static_cast<std::size_t>(k) + 3] = b[static_cast<std::size_t>(k)] + width;
        }
        boxes.push_back(b);
      }
      std::vector<double> first;
      double us[5];
      bool same = true;
      for (int way = 0; way < 5; ++way) {
        const double t0 = thread_seconds();
        for (std::size_t n = 0; n < boxes.size(); ++n) {
          const auto& b = boxes[n];
          const double v =
              bounder.lower_bound(se::AngleBox{b[0], b[3], b[1], b[4], b[2], b[5]}, ways[way]);
          if (way == 0)
            first.push_back(v);
          else
            same =
                same && std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(first[n]);
        }
        us[way] = 1e6 * (thread_seconds() - t0) / bounds;
      }
      all_same = all_same && same;
      std::printf("%10.5f %10.1f %10.1f %10.1f %10.1f %10.1f %7.2fx %6s\n", width, us[0], us[1],
                  us[2], us[3], us[4], us[4] / us[0], same ? "yes" : "NO");
    }
    return all_same ? 0 : 1;
  }
  if (gaps > 0) return gap_table(s, r, options, gaps, samples, at_given ? at : nullptr);
  const se::GlobalSearchResult g = se::global_search(s, r, options);
  const char* const stops[] = {"tolerance",        "zero",     "time limit", "angle resolution",
                               "bound resolution", "box limit"};
  std::printf("stop: %s\n", stops[static_cast<int>(g.stop)]);
  std::printf(
      "%d x %d planes: score %.9g lower bound %.9g relative gap %.3g %s; %lld boxes, %lld "
      "evaluations, %.2f s; angles %.9g %.9g %.9g\n",
      static_cast<int>(s.size()), static_cast<int>(r.size()), g.best.score, g.lower_bound,
      g.relative_gap, g.certified ? "certified" : "NOT certified", static_cast<long long>(g.boxes),
      static_cast<long long>(g.evaluations), g.seconds, g.best.phi, g.best.theta, g.best.psi);
  return 0;
}

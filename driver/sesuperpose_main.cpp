// sesuperpose: rotational superposition of two proteins' SP-plane centres.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <new>

#include "superpose.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  se::SuperposeRequest request;
  std::string output;
  std::optional<std::int32_t> seed;

  CLI::App app{
      "Finds the z-x-z Euler angles (phi, theta, psi) that turn the plane centres of the protein\n"
      "with fewer SP planes (the rotate protein; the second file's on equal counts) onto those of\n"
      "the other (the static protein), minimising the sum over static centres of the distance to\n"
      "the nearest turned centre. The rotation is about the origin: rotated point = M^T p, no\n"
      "translation (use --centre to superpose about the centroids).\n\n"
      "Exit status: 0 success; 1 a file cannot be opened or a protein has no SP planes;\n"
      "2 bad command line; 3 insufficient virtual memory.",
      "sesuperpose"};
  app.set_version_flag("--version", std::string("sesuperpose ") + se::project_version);
  const std::map<std::string, se::SearchMethod> methods = {{"grid", se::SearchMethod::grid},
                                                          {"anneal", se::SearchMethod::anneal}};
  app.add_option("--method", request.method,
                 "grid: coarse-to-fine grid search, 2 passes of 8000 cells x 100 random samples;\n"
                 "anneal: 125 simulated-annealing walks from a 5x5x5 grid of start angles")
      ->transform(CLI::CheckedTransformer(methods, CLI::ignore_case))
      ->default_str("grid");
  app.add_option("--seed", seed,
                 "signed 32-bit seed: the k-th reseed of the search uses S + k in place of the\n"
                 "clocks, so results repeat exactly, whatever the thread count (default: clocks)");
  app.add_option("--threads", request.threads, "worker threads; 0 = all cores (OMP_NUM_THREADS honoured)")
      ->check(CLI::NonNegativeNumber)
      ->default_val(0);
  app.add_flag("--centre", request.centre, "move each set's centroid to the origin before the search");
  app.add_option("--output", output, "also write the result as JSON to this file");
  app.add_option("first", request.first, "first SE file")->required();
  app.add_option("second", request.second, "second SE file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "sesuperpose: %s\nTry 'sesuperpose --help' for more information.\n", e.what());
    return 2;
  }
  request.seed = seed;

  try {
    const se::SuperposeOutcome outcome = se::run_superposition(request);
    se::write_superposition_summary(outcome);
    if (!output.empty()) {
      std::ofstream json(output);
      json << se::superposition_json(outcome);
      json.close();
      if (!json) {
        std::fprintf(stderr, "sesuperpose: cannot write %s\n", output.c_str());
        return 1;
      }
    }
    return 0;
  } catch (const se::SuperposeError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "sesuperpose: %s\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("sesuperpose: insufficient virtual memory\n", stderr);
    return 3;
  }
}

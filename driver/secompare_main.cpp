// secompare: energy distribution distance between two SE files.
#include <cstdio>
#include <new>

#include "compare.hpp"
#include "output_file.hpp"

// Every way the run can end, with its message and exit status.
int main(int argc, char** argv) {
  se::out::guard_standard_streams();
  try {
    se::run_comparison(argc - 1, argv + 1);
    // Output that could not be written is an error like a result file that could not be (-1).
    return se::out::close_standard_output("secompare") ? 0 : -1;
  } catch (const se::ResultIsInput& e) {
    std::fprintf(stderr, "secompare: %s; nothing written\n", e.what());
    return 1;
  } catch (const se::out::Interrupted& e) {
    return e.exit_status();
  } catch (const se::ResultWriteError& e) {
    std::fprintf(stderr, "secompare: error writing %s\n", e.path().c_str());
    return -1;
  } catch (const se::FileError&) {
    return 1;  // "cannot open this file." is written where the file was opened
  } catch (const se::EndOfInput& e) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "secompare: %s\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("secompare: insufficient virtual memory\n", stderr);
    return 3;
  }
}

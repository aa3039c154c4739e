// secompare: energy distribution distance between two SE files.
#include <cstdio>
#include <new>

#include "compare.hpp"

// Every way the run can end, with its message and exit status.
int main(int argc, char** argv) {
  try {
    se::run_comparison(argc - 1, argv + 1);
    return 0;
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

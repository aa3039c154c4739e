// secompare: energy distribution distance between two SE files.
#include <cstdio>
#include <new>

#include "compare.hpp"

int main(int argc, char** argv) {
  try {
    return se::run_comparison(argc - 1, argv + 1);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("secompare: insufficient virtual memory\n", stderr);
    return 3;
  }
}

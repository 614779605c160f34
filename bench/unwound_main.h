// A benchmark's run with an exception out of it still unwound: the network namespaces and the
// processes the run made are taken down by their owners rather than left for the next run.
//
//   int main(int argc, char** argv) { return bench::unwound(run_bench, argc, argv); }
#pragma once

#include <cstdio>
#include <exception>

namespace bench {

template <typename Run>
int unwound(Run run, int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the benchmark stopped: %s\n", e.what());
    return 1;
  }
}

}  // namespace bench

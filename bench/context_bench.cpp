// How long assembling the application context takes. It runs once per start, before the window
// exists, so it should stay at a fraction of a millisecond.
//
//   context_bench [iterations]   (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/app_context.h"

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  if (iterations <= 0) {
    std::fprintf(stderr, "usage: context_bench [iterations > 0]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };

  // The first build pays for cold caches, as the one build at a real start does.
  auto start = Clock::now();
  size_t checksum =
      bx::build_program_context(bx::embedded_asset_table()).page_permissions.allowed.size();
  double first = micros(Clock::now() - start);

  start = Clock::now();
  for (long i = 0; i < iterations; ++i) {
    bx::ProgramContext context = bx::build_program_context(bx::embedded_asset_table());
    checksum += context.permission_catalogue.size();
  }
  double total = micros(Clock::now() - start);

  std::printf(
      "build_program_context: first call %.1f us; mean of %ld calls %.1f us (checksum %zu)\n",
      first, iterations, total / static_cast<double>(iterations), checksum);
  return 0;
}

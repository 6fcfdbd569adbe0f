/*
 * Reads the per-target input count and the generator seed from the environment, with fixed
 * fallbacks.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdlib>

namespace kovra::fuzz {

int runsPerTarget() {
  const char* v = std::getenv("KOVRA_FUZZ_RUNS");
  int n = v ? std::atoi(v) : 0;
  // An unset, non-numeric, zero or negative value gives 4000.
  return n > 0 ? n : 4000;
}

uint64_t seed() {
  const char* v = std::getenv("KOVRA_FUZZ_SEED");
  // A set but non-numeric value gives seed 0, not the fallback.
  return v ? std::strtoull(v, nullptr, 10) : 20261214;
}

}  // namespace kovra::fuzz

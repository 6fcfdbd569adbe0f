// What the random-input drivers share: how many inputs each target gets and
// the seed they start from, both settable from the environment.
#pragma once

#include <cstdint>

namespace kovra::fuzz {

// KOVRA_FUZZ_RUNS, or 4000.
int runsPerTarget();

// KOVRA_FUZZ_SEED, or a fixed seed, so that a run can be repeated.
uint64_t seed();

}  // namespace kovra::fuzz

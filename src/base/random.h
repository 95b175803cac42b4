// Uniform random draws from a per-thread generator seeded from std::random_device.
#pragma once

#include <cstdint>

namespace torvane::random {

std::uint64_t next_u64();
// A uniform integer in [lo, hi], both ends included; lo when hi < lo.
std::int64_t uniform_int(std::int64_t lo, std::int64_t hi);

}  // namespace torvane::random

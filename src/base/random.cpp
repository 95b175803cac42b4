/*
 * Draws numbers from a Mersenne Twister engine kept per thread, so callers need no lock.
 */
#include "base/random.h"

#include <random>

namespace torvane::random {

namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

}  // namespace

std::uint64_t next_u64() { return generator()(); }

std::int64_t uniform_int(std::int64_t lo, std::int64_t hi) {
  // The distribution requires lo <= hi; this guard also answers lo == hi without a draw.
  if (hi <= lo) return lo;
  std::uniform_int_distribution<std::int64_t> dist(lo, hi);
  return dist(generator());
}

}  // namespace torvane::random

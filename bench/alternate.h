// Side-by-side timing for the benchmarks: our code and its baseline run in turn, round after
// round, in the same process, so that a noisy stretch of the machine falls on both sides alike.
// Each comparison prints its medians and a line "ratio NAME VALUE" (ours / baseline).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace torvane::bench {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench failed: %s\n", what);
    std::abort();
  }
}

// One side: `prepare` runs untimed before every timed `run`.
struct Side {
  std::function<void()> prepare = [] {};
  std::function<void()> run;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double time_ms(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A size of a run: `n`, or `n` divided by TORVANE_BENCH_DIVISOR when that is set (CI runs every
// benchmark once at a small size), but never below 10 unless `n` is.
inline int sized(int n) {
  static const int divisor = [] {
    const char* text = std::getenv("TORVANE_BENCH_DIVISOR");
    const int d = text != nullptr ? std::atoi(text) : 1;
    return d > 0 ? d : 1;
  }();
  return std::max(std::min(n, 10), n / divisor);
}

// The rounds of a run: the first argument of the program when it is a number, else `fallback`.
inline int rounds(int argc, char** argv, int fallback) {
  if (argc > 1) {
    const int n = std::atoi(argv[1]);
    if (n > 0) return n;
  }
  return fallback;
}

inline void print_ratio(const char* name, double ours_ms, double base_ms, int reps) {
  std::printf("%-40s ours %10.3f ms  baseline %10.3f ms  (medians of %d)\n", name, ours_ms, base_ms,
              reps);
  std::printf("ratio %s %.2f\n", name, base_ms > 0 ? ours_ms / base_ms : 0.0);
  std::fflush(stdout);
}

// Runs one warm-up of each side, then `reps` rounds of ours and the baseline in turn (the side
// that goes first alternates), and prints both medians and their ratio.
inline void compare(const char* name, int reps, const Side& ours, const Side& base) {
  for (const Side* s : {&ours, &base}) {
    s->prepare();
    s->run();
  }
  std::vector<double> a, b;
  for (int i = 0; i < reps; ++i) {
    const Side* order[2] = {&ours, &base};
    if (i % 2) std::swap(order[0], order[1]);
    for (const Side* s : order) {
      s->prepare();
      (s == &ours ? a : b).push_back(time_ms(s->run));
    }
  }
  print_ratio(name, median(a), median(b), reps);
}

// The same when each run measures its own figure in milliseconds (a latency inside a longer
// scene, say).
inline void compare_measured(const char* name, int reps, const std::function<double()>& ours,
                             const std::function<double()>& base) {
  ours();
  base();
  std::vector<double> a, b;
  for (int i = 0; i < reps; ++i) {
    if (i % 2) {
      b.push_back(base());
      a.push_back(ours());
    } else {
      a.push_back(ours());
      b.push_back(base());
    }
  }
  print_ratio(name, median(a), median(b), reps);
}

}  // namespace torvane::bench

/*
 * Prints the product name, version and a notice, then exits.
 */
#include <cstdio>

#include "build_config.h"

int main() {
  std::printf("%s %s: the window is not built yet.\n", torvane::build::kProductName,
              torvane::build::kVersion);
  return 0;
}

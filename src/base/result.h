// Errors as values: a failure carries the exact text a command answers with.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace torvane {

struct Error {
  std::string text;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected(Error{std::move(text)});
}

}  // namespace torvane

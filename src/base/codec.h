// The one record codec. A record declares its name and its fields in order; the writer and the
// reader below both work from that declaration.
//
//   struct AppSettings {
//     bool notifications = true;
//     ...
//     static constexpr std::string_view kName = "AppSettings";
//     static constexpr auto fields() {
//       return std::tuple{codec::field("notifications", &AppSettings::notifications), ...};
//     }
//   };
//
// Field kinds follow the member type: std::string (text), std::optional<std::string>, std::int64_t
// (integer, read as "i64"), std::optional<std::int64_t>, std::uint64_t (count), bool,
// std::vector<std::string>, std::vector<R>, std::optional<json::Value> (any value, null = absent)
// and a nested record R. `codec::flat` embeds another record's fields in place (written only).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/json.h"

namespace torvane::codec {

enum class Presence {
  kRequired,          // the key (array element) must be there
  kOptional,          // missing key or null: absent; the array element must be there
  kOptionalTrailing,  // as kOptional, and a missing trailing array element is absent too
  kDefaulted,         // missing key or trailing element: the default; null is refused
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  T (*make_default)();
};

template <class R, class E>
struct Flat {
  E R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member,
                            Presence presence = Presence::kRequired) {
  return {key, member, presence, nullptr};
}

template <class R, class T>
constexpr Field<R, T> optional(std::string_view key, T R::*member) {
  return {key, member, Presence::kOptional, nullptr};
}

template <class R, class T>
constexpr Field<R, T> trailing(std::string_view key, T R::*member) {
  return {key, member, Presence::kOptionalTrailing, nullptr};
}

template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member, T (*make_default)()) {
  return {key, member, Presence::kDefaulted, make_default};
}

template <class R, class E>
constexpr Flat<R, E> flat(E R::*member) {
  return {member};
}

template <class T>
concept Record = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------- writer

template <Record R>
void write(std::string& out, const R& r);

template <class T>
void write_kind(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    json::write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    json::write_value(out, v);
  } else if constexpr (std::is_same_v<T, json::Compact>) {
    out += v.text;
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "null";
    } else {
      write_kind(out, *v);
    }
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_kind(out, e);
    }
    out.push_back(']');
  } else {
    static_assert(Record<T>, "unsupported field kind");
    write(out, v);
  }
}

template <class R>
void write_fields(std::string& out, const R& r, bool& first);

template <class R, class T>
void write_one(std::string& out, const R& r, const Field<R, T>& f, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  json::write_string(out, f.key);
  out.push_back(':');
  write_kind(out, r.*(f.member));
}

template <class R, class E>
void write_one(std::string& out, const R& r, const Flat<R, E>& f, bool& first) {
  write_fields(out, r.*(f.member), first);
}

template <class R>
void write_fields(std::string& out, const R& r, bool& first) {
  std::apply([&](const auto&... fs) { (write_one(out, r, fs, first), ...); }, R::fields());
}

template <Record R>
void write(std::string& out, const R& r) {
  out.push_back('{');
  bool first = true;
  write_fields(out, r, first);
  out.push_back('}');
}

// The JSON text of a record, or of a list of records ("[]" when empty).
template <class T>
std::string encode(const T& v) {
  std::string out;
  if constexpr (is_vector<T>::value) {
    // One buffer for a whole list: the first element's size sets the room for all of them.
    if (!v.empty()) {
      std::string first;
      write_kind(first, v.front());
      out.reserve((first.size() + 1) * v.size() * 9 / 8 + 2);
    }
  }
  write_kind(out, v);
  return out;
}

// ---------------------------------------------------------------- reader

using ReadResult = std::optional<std::string>;  // the error text, or nothing on success

template <Record R>
tl::expected<R, std::string> read(const json::Value& v);

template <class T>
constexpr std::string_view expectation() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "i64";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (is_vector<T>::value) {
    return "a sequence";
  } else if constexpr (is_optional<T>::value) {
    return expectation<typename T::value_type>();
  } else {
    return "";
  }
}

inline ReadResult read_i64(const json::Value& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return json::invalid_value(json::found(v), "i64");
    }
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  return json::invalid_type(json::found(v), "i64");
}

inline ReadResult read_u64(const json::Value& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return json::invalid_value(json::found(v), "u64");
    out = static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  return json::invalid_type(json::found(v), "u64");
}

// Reads one value of kind T into `out`; the error text on failure.
template <class T>
ReadResult read_kind(const json::Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return json::invalid_type(json::found(v), "a string");
    out = v.get<std::string>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return json::invalid_type(json::found(v), "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64(v, out);
  } else if constexpr (std::is_same_v<T, json::Compact>) {
    out = json::Compact{json::dump(v)};
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::optional<json::Value>>) {
    if (v.is_null()) {
      out.reset();
    } else {
      out = v;
    }
    return std::nullopt;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto err = read_kind(v, inner)) return err;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return json::invalid_type(json::found(v), "a sequence");
    T list;
    list.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (auto err = read_kind(e, item)) return err;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return std::nullopt;
  } else {
    static_assert(Record<T>, "unsupported field kind");
    auto r = read<T>(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
  }
}

template <class R, class T>
ReadResult apply_missing(R& r, const Field<R, T>& f) {
  switch (f.presence) {
    case Presence::kRequired:
      return json::missing_field(f.key);
    case Presence::kOptional:
    case Presence::kOptionalTrailing:
      r.*(f.member) = T{};
      return std::nullopt;
    case Presence::kDefaulted:
      r.*(f.member) = f.make_default();
      return std::nullopt;
  }
  return std::nullopt;
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(R::fields())>;
}

template <Record R>
tl::expected<R, std::string> read_object(const json::Value& obj) {
  constexpr auto fs = R::fields();
  constexpr std::size_t n = field_count<R>();
  R r{};
  std::array<bool, n> seen{};
  ReadResult err;
  for (const auto& item : obj.items()) {  // ascending byte order
    const auto& key = item.key();
    const auto& value = item.value();
    std::size_t index = 0;
    bool matched = false;
    auto try_field = [&](const auto& f) {
      if (!matched && f.key == key) {
        matched = true;
        seen[index] = true;
        err = read_kind(value, r.*(f.member));
      }
      ++index;
    };
    std::apply([&](const auto&... f) { (try_field(f), ...); }, fs);
    if (err) return tl::unexpected(*err);
  }
  std::size_t index = 0;
  auto fill = [&](const auto& f) {
    if (!err && !seen[index]) err = apply_missing(r, f);
    ++index;
  };
  std::apply([&](const auto&... f) { (fill(f), ...); }, fs);
  if (err) return tl::unexpected(*err);
  return r;
}

template <Record R>
tl::expected<R, std::string> read_array(const json::Value& arr) {
  constexpr auto fs = R::fields();
  constexpr std::size_t n = field_count<R>();
  R r{};
  ReadResult err;
  std::size_t index = 0;
  auto take = [&](const auto& f) {
    if (err) return;
    if (index < arr.size()) {
      err = read_kind(arr[index], r.*(f.member));
    } else if (f.presence == Presence::kRequired || f.presence == Presence::kOptional) {
      err = json::invalid_length(index, fmt::format("struct {} with {} elements", R::kName, n));
    } else {
      err = apply_missing(r, f);
    }
    ++index;
  };
  std::apply([&](const auto&... f) { (take(f), ...); }, fs);
  if (err) return tl::unexpected(*err);
  if (arr.size() > n)
    return tl::unexpected(json::invalid_length(arr.size(), "fewer elements in array"));
  return r;
}

// Reads a record from its object form or its array form.
template <Record R>
tl::expected<R, std::string> read(const json::Value& v) {
  if (v.is_object()) return read_object<R>(v);
  if (v.is_array()) return read_array<R>(v);
  return tl::unexpected(json::invalid_type(json::found(v), fmt::format("struct {}", R::kName)));
}

// Reads a list of records: the value must be an array; the first bad element fails the whole list.
template <Record R>
tl::expected<std::vector<R>, std::string> read_list(const json::Value& v) {
  std::vector<R> out;
  if (auto err = read_kind(v, out)) return tl::unexpected(*err);
  return out;
}

}  // namespace torvane::codec

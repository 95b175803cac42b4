/*
 * Hands out named spdlog loggers that share one stderr sink and take their levels from the
 * TORVANE_LOG filter. `get` creates a logger on first use and keeps it in a registry guarded by a
 * mutex; `init` reads the filter and applies it to loggers that already exist, so either may be
 * called first. Until then the default filter, info, applies. Records pass through OneLineSink,
 * which escapes control characters and broken UTF-8 and cuts long payloads.
 */
#include "base/log.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/text.h"

namespace torvane::log {

namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
};

// `mu` guards the other members, so `init` and `get` hold it while they use them.
struct Registry {
  std::mutex mu;
  bool initialised = false;
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used at exit
  return *r;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static const std::pair<const char*, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [name, level] : kLevels) {
    if (text == name) return level;
  }
  return std::nullopt;
}

// Reads a comma-separated list such as "warn,tor_vane_lib::net=debug": a bare level sets the
// fallback, name=level sets a target. Items with an unknown level are skipped silently, spaces are
// not trimmed, and a later entry replaces an earlier one for the same name.
Filter parse_filter(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) f.fallback = *level;
      continue;
    }
    if (auto level = parse_level(item.substr(eq + 1))) {
      f.targets[std::string(item.substr(0, eq))] = *level;
    }
  }
  return f;
}

spdlog::level::level_enum level_for(const Filter& f, std::string_view target) {
  // The longest configured prefix that ends at a "::" boundary (or the whole target) wins.
  spdlog::level::level_enum best = f.fallback;
  std::size_t best_len = 0;
  for (const auto& [name, level] : f.targets) {
    // With "tor_vane_lib::net" configured, "tor_vane_lib::net::http" matches but
    // "tor_vane_lib::network" does not, because "::" must follow the prefix.
    bool match =
        target == name || (target.size() > name.size() && target.substr(0, name.size()) == name &&
                           target.substr(name.size(), 2) == "::");
    if (match && name.size() >= best_len) {
      best = level;
      best_len = name.size();
    }
  }
  return best;
}

// TORVANE_LOG_STYLE: "always", "never" or "auto" (the default: colour only on a terminal).
spdlog::color_mode color_mode() {
  const char* style = std::getenv("TORVANE_LOG_STYLE");
  std::string_view s = style ? style : "auto";
  if (s == "always") return spdlog::color_mode::always;
  if (s == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

// Bytes that `text::next_char` read as U+FFFD without being its UTF-8 form.
bool is_broken(char32_t c, std::string_view sequence) {
  // A U+FFFD that really stands in the text as EF BF BD is a valid character and is kept.
  return c == 0xFFFD && sequence != "\xEF\xBF\xBD";
}

// Appends the character at `pos` as `escaped` writes it and moves `pos` past it.
void append_escaped(std::string& out, std::string_view text, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += static_cast<char>(byte);
    }
    return;
  }
  const std::size_t start = pos;
  const char32_t c = text::next_char(text, pos);
  const std::string_view sequence = text.substr(start, pos - start);
  if (is_broken(c, sequence)) {
    // Writes out each original byte, so the log still shows what the broken input held.
    for (char b : sequence) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
  } else if (c >= 0x80 && c <= 0x9F) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += text.substr(start, pos - start);
  }
}

// True when `escaped` would change some character of `text`.
bool needs_escape(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // Must cover the same cases as `append_escaped`. A case missing here would let OneLineSink
      // pass the record on unescaped.
      if (byte < 0x20 || byte == 0x7F) return true;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    if (is_broken(c, text.substr(start, pos - start)) || (c >= 0x80 && c <= 0x9F)) return true;
  }
  return false;
}

// Hands every record on as one bounded line.
class OneLineSink final : public spdlog::sinks::sink {
 public:
  explicit OneLineSink(std::shared_ptr<spdlog::sinks::sink> inner) : m_inner(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // The usual case goes on without a copy.
    if (payload.size() <= kRecordBytes && !needs_escape(payload)) return m_inner->log(msg);
    const std::string safe = escaped(payload, kRecordBytes);
    spdlog::details::log_msg copy = msg;
    // The payload is only a view, so `safe` has to live until the inner sink's log call returns.
    copy.payload = spdlog::string_view_t(safe.data(), safe.size());
    m_inner->log(copy);
  }
  void flush() override { m_inner->flush(); }
  void set_pattern(const std::string& pattern) override { m_inner->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    m_inner->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> m_inner;
};

}  // namespace

std::string escaped(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = out.size();
    append_escaped(out, text, pos);
    // Checked after appending, so a character or escape is kept whole or dropped whole. With a
    // limit of 5, "abcd" plus a newline would need 6 bytes, so the result is "abcd" and the
    // marker. The marker gives the unescaped size and comes on top of the limit.
    if (out.size() > max_bytes) {
      out.resize(before);
      out += fmt::format("…({} bytes)", text.size());
      break;
    }
  }
  return out;
}

void init() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Later calls do nothing, so the environment is read once.
  if (r.initialised) return;
  r.initialised = true;
  const char* spec = std::getenv("TORVANE_LOG");
  // An empty variable counts as unset.
  r.filter = parse_filter(spec && *spec ? spec : "info");
  for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r.filter, name));
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& r = registry();
  // Filter entries must use this full name: "net=debug" matches no logger made here.
  std::string target = module.empty() ? "tor_vane_lib" : "tor_vane_lib::" + std::string(module);
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  // The sink is made on the first call, which is also when the colour setting is read.
  if (!r.sink) {
    r.sink = std::make_shared<OneLineSink>(
        std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode()));
  }
  auto logger = std::make_shared<spdlog::logger>(target, r.sink);
  // Reaches the shared inner sink through OneLineSink::set_formatter, so a different pattern for
  // one logger would change the output of the others.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%-5l%$ %n: %v");
  logger->set_level(level_for(r.filter, target));
  r.loggers.emplace(target, logger);
  return logger;
}

}  // namespace torvane::log

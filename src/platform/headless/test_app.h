// A whole application on the headless shell: the shell, the handle, the managed state and the
// command sink. Tests and the command runner call commands through it as the interface does.
#pragma once

#include <memory>
#include <string>

#include "app/commands.h"
#include "base/json.h"
#include "base/result.h"
#include "page/app_state.h"
#include "platform/headless/headless_shell.h"

namespace torvane::platform::headless {

// An answer as one comparable text: "ok " and the result's JSON text, or "err " and the error text.
std::string outcome(const Result<std::string>& answer);
inline std::string ok(std::string_view json_text) { return "ok " + std::string(json_text); }
inline std::string err(std::string_view text) { return "err " + std::string(text); }

struct HeadlessApp {
  // `connection` may be null when nothing touches the database.
  explicit HeadlessApp(Options options = {}, ConnPtr connection = nullptr);
  ~HeadlessApp();

  // Sends one command as the caller would and waits for its answer: the JSON text of the result
  // or the error text. A name outside the table answers "Command {} not found".
  Result<std::string> call(const Caller& caller, const std::string& cmd, commands::Body body);
  Result<std::string> call(const std::string& cmd, json::Value args);  // as `ui`
  // The same with the result parsed.
  Result<json::Value> call_value(const std::string& cmd, json::Value args);

  HeadlessShell shell;
  App app;
  std::shared_ptr<AppState> state;
};

}  // namespace torvane::platform::headless

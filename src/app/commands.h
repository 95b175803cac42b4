// The command dispatcher: the one entry from the web views into the core.
//
// A call names a command of the table and carries one JSON object of camelCase arguments. The
// dispatcher reads the command's arguments in table order (the first that fails answers
// "invalid args `{key}` for command `{cmd}`: {detail}" and nothing runs), runs its body and
// answers the body's result as JSON text or its error text unchanged. Synchronous commands run one
// at a time in arrival order on a command thread (the interface's on one, the Zalo pages' on
// another), never on the main thread; the few short reads the interface polls run in order on a
// reads thread of their own with a read-only connection, and see every write already answered;
// asynchronous ones on the worker pool. Only the answer goes
// back to the main thread. Access is decided before the dispatcher sees a call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "page/app_state.h"
#include "platform/shell.h"

namespace torvane::commands {

// The arguments of a call: a JSON value, or a raw byte payload (which carries no argument).
struct Body {
  json::Value value = json::Value::object();
  bool bytes = false;
};

enum class Mode { kSync, kAsync };

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

// Every command of the table, in table order.
std::vector<CommandInfo> command_table();

// Handles one call whose access was granted. False when `cmd` is not in the table: then nothing
// was read and nothing answered. Otherwise `reply` is called exactly once, maybe later and from
// another thread.
bool dispatch(App& app, const platform::Caller& caller, const std::string& cmd, Body body,
              platform::Reply reply);

// The same for a call from the interface web view `ui` on a local page.
bool dispatch(App& app, const std::string& cmd, json::Value args, platform::Reply reply);

// "Command {} not found": the answer to a name outside the table.
std::string not_found_text(std::string_view cmd);

// The access check, then the dispatcher: a refused call is answered "Command {} not allowed by
// ACL" and counts as handled. False when `cmd` passed the check but is not in the table.
bool check_and_dispatch(App& app, const platform::Caller& caller, const std::string& cmd, Body body,
                        platform::Reply reply);

// The command sink of the application: the access check, then the dispatcher, then
// "Command {} not found".
platform::CommandSink make_sink(App& app);

// The caller `ui` in window `main` on the interface's own page.
platform::Caller interface_caller();

}  // namespace torvane::commands

// The end-to-end test build's hooks. The application's own build has none of this: the test build
// compiles main.cpp a second time with TORVANE_E2E_BUILD and links this file.
//
//   TORVANE_E2E_CHAT_ORIGIN  the Zalo chat origin (a local fixture server, https://127.0.0.1:PORT)
//   TORVANE_E2E_TRUST_CERT   the fixture's throw-away certificate, trusted for that host only
//   TORVANE_E2E_CONTROL      a Unix socket path: each connection sends JSON lines
//                            {"cmd": NAME, "args": ARGS} and gets one line {"ok": RESULT} or
//                            {"err": TEXT} per command, in order, each run as the interface's web
//                            view `ui` would run it (access check, dispatcher, on the main thread).
//                            One more command, {"cmd": "e2e_eval", "args": {"label": L, "script":
//                            S}}, evaluates S in web view L and answers its value.
#pragma once

#include "platform/shell.h"

namespace torvane::e2e {

// Before the configuration is first read: applies the two origin settings above when set.
void configure_from_env();

// After the setup step: listens on TORVANE_E2E_CONTROL when set. Commands go to `sink` on the GLib
// main loop's thread.
using Evaluate = std::function<Result<std::string>(std::string label, std::string script)>;
void start_control(platform::CommandSink sink, Evaluate evaluate = nullptr);

}  // namespace torvane::e2e

// torvane-cmd: runs commands without a window.
//
//   torvane-cmd --data-dir DIR [--page-answers FILE]
//
// Reads one JSON object {"cmd": NAME, "args": ARGS} per line of standard input and runs each as the
// interface web view `ui` on its own page does: through the access check and the command
// dispatcher, against the database "torvane.db" in DIR (created when missing). Writes one line per
// input line, in input order: {"ok": RESULT} or {"err": TEXT}. Each command's answer, asynchronous
// ones included, is awaited before the next line is read. Blank lines are skipped.
//
// A successful `install_update` makes the application restart into the installed program and
// never answer. Here there is no program to restart: the tool answers that line {"ok": null},
// says on standard error that the update is installed, closes the database and ends with status 0
// without reading further lines. The installer's own output goes to standard error.
//
// There are no Zalo pages: page calls fail as they do for an account whose Zalo window is not
// open. With --page-answers, FILE holds a JSON object that maps page method names to
// {"ok": BOOL, "data": VALUE}; every Zalo web view then exists and answers each call from it (an
// unlisted method fails as the bridge script does for a method it does not have).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "platform/headless/test_app.h"
#include "store/db.h"

namespace {

using namespace torvane;

int usage() {
  std::cerr << "usage: torvane-cmd --data-dir DIR [--page-answers FILE]\n";
  return 2;
}

Result<json::Value> read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The answer line for one input line.
std::string run_line(platform::headless::HeadlessApp& h, const std::string& line) {
  auto parsed = json::parse(line);
  std::string error;
  if (!parsed) {
    error = parsed.error().text;
  } else if (!parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    error = "each line must be an object {\"cmd\": NAME, \"args\": ARGS}";
  }
  if (!error.empty()) return "{\"err\":" + json::quote(error) + "}";
  const std::string cmd = (*parsed)["cmd"].get<std::string>();
  json::Value args = parsed->contains("args") ? (*parsed)["args"] : json::Value::object();
  auto answer = h.call(commands::interface_caller(), cmd, commands::Body{std::move(args), false});
  if (!answer) return "{\"err\":" + json::quote(answer.error().text) + "}";
  return "{\"ok\":" + *answer + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::string answers_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--data-dir" || arg == "--page-answers") && i + 1 < argc) {
      (arg == "--data-dir" ? data_dir : answers_path) = argv[++i];
    } else {
      return usage();
    }
  }
  if (data_dir.empty()) return usage();
  log::init();

  platform::headless::Options options;
  options.app_data_dir = data_dir;
  options.keep_views_without_page = false;
  // Set once the application exists, before any line is read.
  platform::headless::HeadlessApp* running = nullptr;
  // Runs on the thread of `install_update` while the main thread waits for that line's answer.
  options.on_restart = [&running] {
    std::cout << "{\"ok\":null}\n" << std::flush;
    std::cerr << "torvane-cmd: the update is installed; start the application again to use it\n";
    // The database file alone holds everything once closed; the locks stay held until the end.
    std::optional<AppState::Closed> closed;
    if (running != nullptr) closed.emplace(running->state->close_connections());
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    _exit(0);
  };
  if (!answers_path.empty()) {
    auto answers = read_json_file(answers_path);
    if (!answers || !answers->is_object()) {
      std::cerr << "torvane-cmd: "
                << (answers ? "page answers must be an object" : answers.error().text) << "\n";
      return 2;
    }
    options.default_page = [table = *answers](const platform::headless::PageCall& call,
                                              platform::headless::Respond respond) {
      auto it = table.find(call.method);
      if (it == table.end() || !it->is_object()) {
        return respond(false, "Error: unknown method " + call.method);
      }
      bool ok = it->contains("ok") && (*it)["ok"].is_boolean() && (*it)["ok"].get<bool>();
      respond(ok, it->contains("data") ? (*it)["data"] : json::Value(nullptr));
    };
  }

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    std::cerr << "torvane-cmd: create " << data_dir << ": " << ec.message() << "\n";
    return 1;
  }
  auto handle = db::open_database((std::filesystem::path(data_dir) / "torvane.db").string());
  if (!handle) {
    std::cerr << "torvane-cmd: " << handle.error().text << "\n";
    return 1;
  }
  if (auto made = db::ensure_friend_requests_table(handle->get()); !made) {
    std::cerr << "torvane-cmd: " << made.error().text << "\n";
    return 1;
  }

  platform::headless::HeadlessApp h(std::move(options), ConnPtr(handle->release()));
  running = &h;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << run_line(h, line) << "\n" << std::flush;
  }
  return 0;
}

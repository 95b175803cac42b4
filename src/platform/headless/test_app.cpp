#include "platform/headless/test_app.h"

#include <future>

#include "page/bridge.h"
#include "page/queue.h"

namespace torvane::platform::headless {

std::string outcome(const Result<std::string>& answer) {
  return answer ? ok(*answer) : err(answer.error().text);
}

HeadlessApp::HeadlessApp(Options options, ConnPtr connection)
    : shell(std::move(options)),
      app(shell),
      state(std::make_shared<AppState>(std::move(connection))) {
  app.set_main_thread(shell.main_thread_id());
  app.manage(state);
  queue::set_busy_hook(*state,
                       [this](const std::string& account, bool busy, const std::string& note) {
                         bridge::notify_window_busy(app, account, busy, note);
                       });
  shell.set_command_sink(commands::make_sink(app));
}

HeadlessApp::~HeadlessApp() {
  app.wait_idle();
  shell.flush();
  shell.set_command_sink(nullptr);
}

Result<std::string> HeadlessApp::call(const Caller& caller, const std::string& cmd,
                                      commands::Body body) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  Reply reply = [answer](Result<std::string> r) { answer->set_value(std::move(r)); };
  if (!commands::check_and_dispatch(app, caller, cmd, std::move(body), reply)) {
    return fail(commands::not_found_text(cmd));
  }
  return future.get();
}

Result<std::string> HeadlessApp::call(const std::string& cmd, json::Value args) {
  return call(commands::interface_caller(), cmd, commands::Body{std::move(args), false});
}

Result<json::Value> HeadlessApp::call_value(const std::string& cmd, json::Value args) {
  auto text = call(cmd, std::move(args));
  if (!text) return tl::unexpected(text.error());
  return json::parse(*text);
}

}  // namespace torvane::platform::headless

#include "platform/headless/headless_shell.h"

#include <future>

#include "base/app_config.h"

namespace torvane::platform::headless {

namespace {

constexpr std::string_view kHandleMark = "window.__qx.__handle(";
constexpr std::string_view kHandleEnd = "); })();";

// The (id, method, params) of a call script, or std::nullopt for any other script.
std::optional<PageCall> parse_call(std::string_view script) {
  auto start = script.find(kHandleMark);
  auto end = script.rfind(kHandleEnd);
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  start += kHandleMark.size();
  if (end < start) return std::nullopt;
  std::string list = "[";
  list += script.substr(start, end - start);
  list += "]";
  auto parsed = json::parse(list);
  if (!parsed || !parsed->is_array() || parsed->size() != 3) return std::nullopt;
  auto& v = *parsed;
  if (!v[0].is_string() || !v[1].is_string()) return std::nullopt;
  return PageCall{v[0].get<std::string>(), v[1].get<std::string>(), v[2]};
}

}  // namespace

HeadlessShell::HeadlessShell(Options options) : m_options(std::move(options)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  m_main = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    main_loop();
  });
  m_main_id = id.get();
}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(m_queue_mu);
    m_stopping = true;
  }
  m_queue_cv.notify_all();
  m_main.join();
}

void HeadlessShell::main_loop() {
  std::unique_lock lock(m_queue_mu);
  for (;;) {
    m_queue_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) return;  // stopping with nothing left
    auto fn = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

void HeadlessShell::flush() {
  if (std::this_thread::get_id() == m_main_id) return;
  std::promise<void> done;
  auto f = done.get_future();
  post_to_main([&done] { done.set_value(); });
  f.wait();
}

void HeadlessShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(m_queue_mu);
    m_queue.push_back(std::move(fn));
  }
  m_queue_cv.notify_one();
}

// ---------------------------------------------------------------- test controls

const PageScript* HeadlessShell::page_for(std::string_view label) const {
  auto it = m_pages.find(label);
  if (it != m_pages.end()) return &it->second.script;
  if (m_options.default_page && label.substr(0, 5) == "zalo-") return &m_options.default_page;
  return nullptr;
}

void HeadlessShell::attach_page(const std::string& label, PageScript script,
                                std::string origin_url) {
  if (origin_url.empty()) origin_url = app_config::built_in().zalo_chat_origin + "/";
  std::lock_guard lock(m_mu);
  m_pages[label] = Page{std::move(script), std::move(origin_url)};
}

void HeadlessShell::set_main_window(bool present) {
  std::lock_guard lock(m_mu);
  m_options.main_window = present;
}

void HeadlessShell::fail_next_add(std::string text, bool create_anyway) {
  std::lock_guard lock(m_mu);
  m_fail_next_add = std::make_pair(std::move(text), create_anyway);
}

void HeadlessShell::set_load_error(const std::string& label, std::optional<std::string> text) {
  std::lock_guard lock(m_mu);
  if (text) {
    m_load_errors[label] = *text;
  } else {
    m_load_errors.erase(label);
  }
}

std::optional<std::string> HeadlessShell::load_error(std::string_view label) {
  std::lock_guard lock(m_mu);
  auto it = m_load_errors.find(label);
  if (it == m_load_errors.end() || !m_views.count(label)) return std::nullopt;
  return it->second;
}

void HeadlessShell::set_script_dialog(const std::string& label, bool open) {
  std::lock_guard lock(m_mu);
  if (open) {
    m_dialogs.insert(label);
  } else {
    m_dialogs.erase(label);
  }
}

bool HeadlessShell::script_dialog_open(std::string_view label) {
  std::lock_guard lock(m_mu);
  return m_dialogs.contains(label) && m_views.contains(label);
}

Result<void> HeadlessShell::set_webview_title(std::string_view label, std::string title) {
  std::lock_guard lock(m_mu);
  auto it = m_views.find(label);
  if (it == m_views.end()) return fail("no webview " + std::string(label));
  it->second.spec.title = std::move(title);
  return {};
}

void HeadlessShell::fail_eval(const std::string& label, std::optional<std::string> text) {
  std::lock_guard lock(m_mu);
  if (text) {
    m_eval_failures[label] = *text;
  } else {
    m_eval_failures.erase(label);
  }
}

void HeadlessShell::send_command(const std::string& label, std::string cmd, json::Value args) {
  CommandSink sink;
  Caller caller{"main", label, app_config::built_in().zalo_chat_origin + "/"};
  {
    std::lock_guard lock(m_mu);
    sink = m_sink;
    auto page = m_pages.find(label);
    if (page != m_pages.end()) caller.origin_url = page->second.origin_url;
  }
  if (!sink) return;
  // Pages ignore what their commands answer.
  auto deliver = [sink, caller, cmd = std::move(cmd), args = std::move(args)]() mutable {
    sink(caller, std::move(cmd), std::move(args), [](Result<std::string>) {});
  };
  post_to_main(std::move(deliver));
}

void HeadlessShell::page_emit(const std::string& label, const std::string& kind,
                              json::Value payload) {
  send_command(label, "bridge_event", json::Value{{"kind", kind}, {"payload", std::move(payload)}});
}

// ---------------------------------------------------------------- records

std::vector<EventRecord> HeadlessShell::events() {
  std::lock_guard lock(m_mu);
  return m_events;
}

std::vector<EventRecord> HeadlessShell::events_named(std::string_view name) {
  std::lock_guard lock(m_mu);
  std::vector<EventRecord> out;
  for (const auto& e : m_events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<EvalRecord> HeadlessShell::evals() {
  std::lock_guard lock(m_mu);
  return m_evals;
}

std::optional<WebViewRecord> HeadlessShell::webview(std::string_view label) {
  std::lock_guard lock(m_mu);
  auto it = m_views.find(label);
  if (it == m_views.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessShell::closed_labels() {
  std::lock_guard lock(m_mu);
  return m_closed;
}

int HeadlessShell::add_count() {
  std::lock_guard lock(m_mu);
  return m_adds;
}

void HeadlessShell::clear_records() {
  std::lock_guard lock(m_mu);
  m_events.clear();
  m_evals.clear();
  m_closed.clear();
}

// ---------------------------------------------------------------- Shell

Result<std::string> HeadlessShell::app_data_dir() {
  if (m_options.app_data_dir.empty()) return fail("no application-data folder");
  return m_options.app_data_dir;
}

void HeadlessShell::set_command_sink(CommandSink sink) {
  std::lock_guard lock(m_mu);
  m_sink = std::move(sink);
}

bool HeadlessShell::has_main_window() {
  std::lock_guard lock(m_mu);
  return m_options.main_window;
}

Result<void> HeadlessShell::add_webview(const WebViewSpec& spec) {
  std::lock_guard lock(m_mu);
  ++m_adds;
  if (!m_options.main_window) return fail("no window main");
  if (m_views.count(spec.label)) return fail("a webview with label `" + spec.label + "` exists");
  bool keep = m_options.keep_views_without_page || page_for(spec.label);
  if (m_fail_next_add) {
    auto [text, create] = *m_fail_next_add;
    m_fail_next_add.reset();
    if (create && keep) m_views[spec.label] = WebViewRecord{spec, spec.bounds, false};
    return fail(text);
  }
  if (keep) m_views[spec.label] = WebViewRecord{spec, spec.bounds, false};
  return {};
}

bool HeadlessShell::has_webview(std::string_view label) {
  std::lock_guard lock(m_mu);
  return m_views.count(label) > 0;
}

std::vector<std::string> HeadlessShell::webview_labels() {
  std::lock_guard lock(m_mu);
  std::vector<std::string> out{"ui"};
  for (const auto& [label, view] : m_views) out.push_back(label);
  return out;
}

Result<void> HeadlessShell::place_webview(std::string_view label, const Rect& bounds) {
  std::lock_guard lock(m_mu);
  auto it = m_views.find(label);
  if (it == m_views.end()) return fail("no webview " + std::string(label));
  it->second.bounds = bounds;
  it->second.parked = false;
  return {};
}

Result<void> HeadlessShell::park_webview(std::string_view label) {
  std::lock_guard lock(m_mu);
  auto it = m_views.find(label);
  if (it == m_views.end()) return fail("no webview " + std::string(label));
  it->second.parked = true;
  return {};
}

Result<void> HeadlessShell::close_webview(std::string_view label) {
  std::lock_guard lock(m_mu);
  auto it = m_views.find(label);
  if (it == m_views.end()) return fail("no webview " + std::string(label));
  m_views.erase(it);
  m_closed.emplace_back(label);
  return {};
}

Result<void> HeadlessShell::eval(std::string_view label, std::string script) {
  PageScript page;
  {
    std::lock_guard lock(m_mu);
    if (!m_views.count(label)) return fail("no webview " + std::string(label));
    auto failure = m_eval_failures.find(label);
    if (failure != m_eval_failures.end()) return fail(failure->second);
    m_evals.push_back(EvalRecord{std::string(label), script});
    if (const auto* script = page_for(label)) page = *script;
  }
  if (!page) return {};
  auto call = parse_call(script);
  if (!call) return {};
  // The page runs the call after the evaluation was handed over, as a real page does.
  std::string owner(label);
  post_to_main([this, page, owner, call = std::move(*call)] {
    const std::string id = call.id;
    page(call, [this, owner, id](bool ok, json::Value data) {
      send_command(owner, "bridge_result",
                   json::Value{{"id", id}, {"ok", ok}, {"data", std::move(data)}});
    });
  });
  return {};
}

std::optional<std::string> HeadlessShell::webview_url(std::string_view label) {
  std::lock_guard lock(m_mu);
  auto page = m_pages.find(label);
  if (page != m_pages.end() && m_views.count(label)) return page->second.origin_url;
  auto it = m_views.find(label);
  if (it == m_views.end()) return std::nullopt;
  return it->second.spec.url;
}

void HeadlessShell::emit(std::string_view event, const json::Value& payload) {
  emit_text(event, json::dump(payload));
}

void HeadlessShell::emit_text(std::string_view event, std::string payload_json) {
  std::lock_guard lock(m_mu);
  m_events.push_back(EventRecord{std::string(event), std::move(payload_json)});
}

void HeadlessShell::notify(std::string title, std::string body) {
  emit("headless:notify", json::Value{{"title", std::move(title)}, {"body", std::move(body)}});
}

Result<void> HeadlessShell::set_autostart(bool enabled) {
  std::lock_guard lock(m_mu);
  m_autostart = enabled;
  return {};
}

Result<bool> HeadlessShell::autostart_enabled() {
  std::lock_guard lock(m_mu);
  return m_autostart;
}

void HeadlessShell::set_keep_awake(bool) {}

Result<json::Value> HeadlessShell::open_dialog(const OpenDialogOptions&) {
  return json::Value(nullptr);  // as if cancelled
}

Result<void> HeadlessShell::open_url(std::string_view) { return {}; }
Result<void> HeadlessShell::open_path(std::string_view) { return {}; }
Result<void> HeadlessShell::reveal_item(std::string_view) { return {}; }

}  // namespace torvane::platform::headless

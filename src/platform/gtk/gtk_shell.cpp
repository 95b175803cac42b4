/*
 * Runs the desktop side of the program on GTK and WebKit: the main window, a stack of web views in
 * an overlay, the tray icon, dialogs and an ordered shutdown. GTK is used from the main thread;
 * other threads reach it through on_main(), which waits for a result, or post_to_main(), which
 * does not. Page messages arrive in ShellAccess, go to the command sink and are answered through a
 * PendingReply, while events leave as scripts run in the interface view. The window must exist
 * before any view, and quit() posts the shutdown, which also ends the waits of other threads.
 */
#include "platform/gtk/gtk_shell.h"

#include <dirent.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "app/access.h"
#include "app/assets.h"
#include "base/log.h"
#include "contacts/export_cmd.h"
#include "platform/gtk/app_icon.h"
#include "platform/gtk/work_area.h"

namespace torvane::platform::gtk {

namespace {

// create_view() repeats this name as the detail of the signal it connects, so change both together
// or no message arrives.
constexpr const char* kHandlerName = "torvane";
constexpr const char* kInterfaceLabel = "ui";
// The smallest inner size. create_main_window() and fit_frame() lower it when the work area has
// less room, or the window could not fit the screen.
constexpr int kMinWidth = 1024;
constexpr int kMinHeight = 640;
constexpr unsigned kToastMs = 4000;
constexpr int kTrayIconLargest = 64;  // hosts draw the tray icon at panel size
constexpr const char* kToastClass = "torvane-toast";
constexpr const char* kToastCss =
    ".torvane-toast { background-color: #222222; color: #ffffff; padding: 10px 16px;"
    " border-radius: 8px; font-size: 13px; }";

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

// Gives 32 lowercase hex digits from 16 random bytes; a byte 0xa7 becomes "a7". getrandom() may
// fill only part of the buffer or be interrupted, so the loop asks again for what is still
// missing.
std::string draw_secret() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// How often each web process measures its own memory against WebKit's limits (WebKit's default
// is 30 s). A measurement reads the whole of /proc/self/smaps (10-25 ms here), and was
// the largest cost of an idle page. Our pages stay open all day and their footprint moves slowly,
// so they measure every two minutes; a machine short of memory is still answered at once
// (WebKit's system-wide monitor is not affected).
constexpr double kMemoryCheckSeconds = 120;

// A web context for one profile: its data manager, and the memory check above.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  // The new context keeps its own copy of the memory settings and its own reference to `data`. The
  // settings are therefore freed here, and the caller still releases its own reference to the data
  // manager.
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Moving on by the length of `to` skips the text just put in, so the loop ends even when `to`
  // contains `from`. `from` must not be empty, since an empty string is found at every position.
  for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) {
    text.replace(p, from.size(), to);
  }
  return text;
}

// What a Zalo view shows when its page cannot be loaded: the reason and a button that loads the
// start page again.
std::string failure_page(std::string_view start_url, std::string_view reason) {
  // Doubled braces are fmt's way to write a single one in the CSS and the script. The start
  // address sits in a data attribute that the script reads back, so HTML escaping is enough for it
  // and no quoting for JavaScript is needed.
  return fmt::format(
      R"(<!doctype html><html lang="vi"><head><meta charset="utf-8">
<title>Không kết nối được Zalo</title>
<style>
body {{ margin: 0; height: 100vh; display: flex; align-items: center; justify-content: center;
  font: 15px sans-serif; color: #081c36; background: #f4f6f9; }}
.box {{ max-width: 520px; padding: 24px; text-align: center; }}
h1 {{ font-size: 20px; }}
.reason {{ color: #7589a3; font-size: 13px; word-break: break-word; }}
button {{ font: inherit; padding: 8px 28px; border: 0; border-radius: 6px; background: #0068ff;
  color: #fff; cursor: pointer; }}
</style></head><body><div class="box">
<h1>Không kết nối được với Zalo</h1>
<p>Không tải được trang Zalo. Kiểm tra kết nối mạng rồi bấm "Thử lại".</p>
<p class="reason">{}</p>
<button id="retry" type="button" data-href="{}" autofocus>Thử lại</button>
</div><script>
document.getElementById('retry').addEventListener('click', function () {{
  location.href = this.dataset.href;
}});
</script></body></html>)",
      export_cmd::escape_html(reason), export_cmd::escape_html(start_url));
}

// Why a page could not load: the cause in Vietnamese for the usual network failures, then the
// engine's own message.
std::string failure_reason(const GError* error) {
  if (error == nullptr) return "Không tải được trang";
  std::string_view cause = "Không tải được trang";
  // The first match wins. The resolver and TLS tests accept any code of their domain, while the
  // G_IO_ERROR tests name single codes. An error that matches none keeps the general sentence,
  // still followed by the engine's message in brackets.
  if (error->domain == G_RESOLVER_ERROR) {
    cause = "Không tìm thấy máy chủ (không phân giải được tên miền)";
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
    cause = "Máy chủ từ chối kết nối";
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // A server that takes the connection and never answers: the network layer gives up on the
    // secure handshake after about 10 s by cancelling it (the user's own stops arrive as
    // WebKit's cancellation and never show this page).
    cause = "Hết thời gian chờ máy chủ trả lời";
  } else if (error->domain == G_TLS_ERROR) {
    cause = "Chứng chỉ bảo mật của máy chủ không hợp lệ";
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE)) {
    cause = "Không có mạng hoặc không tới được máy chủ";
  }
  return fmt::format("{} ({})", cause, error->message);
}

// The work area of the monitor that shows the window (the primary one before it is placed).
GdkRectangle work_area(GtkWidget* window, int fallback_width, int fallback_height) {
  // The caller's fallback size is the answer when there is no display or no monitor, so a window
  // of just that size counts as fitting.
  GdkRectangle area{0, 0, fallback_width, fallback_height};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return area;
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* w = gtk_widget_get_window(window)) {
    monitor = gdk_display_get_monitor_at_window(display, w);
  }
  // Before the window is realised it has no GdkWindow, so the primary monitor stands in. Wayland
  // reports no primary monitor, hence the further step to the first one.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The direct child processes of this process whose command name says they belong to WebKit
// (the web and network processes, and the sandbox launcher around them).
std::vector<pid_t> webkit_children() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Process folders have purely numeric names; this skips entries such as "self" or "meminfo".
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then simply not counted.
    if (!std::getline(stat, line)) continue;
    auto open = line.find('(');
    // The command name stands in brackets and may contain spaces and brackets itself, so its end
    // is the last ')' on the line.
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
      continue;
    }
    std::string comm = line.substr(open + 1, close - open - 1);
    // After ')' come a space, the state letter and a space, so the parent's id starts four
    // characters on: in "42 (bwrap) S 17" that is "17".
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (ppid != self) continue;
    // Linux cuts this name to 15 characters, so WebKit's longer process names are matched by their
    // prefix.
    if (comm.starts_with("WebKit") || comm == "bwrap" || comm == "xdg-dbus-proxy") {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return out;
}

}  // namespace

// The state of one web view, owned by m_views. Signal handlers and the widget's "torvane-view"
// data hold its raw address, so both must be detached before a View is freed. It holds its own
// references to `content` and `context`, which close_webview() and shutdown() give back; the
// widget belongs to the overlay.
struct GtkShell::View {
  GtkShell* shell = nullptr;
  std::string label;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebContext* context = nullptr;
  // Drawn anew for each view and written into its channel script. Each message from the page is
  // read against it in on_message().
  std::string secret;
  // The address of the document now running in the view, not of one still loading. It is what the
  // command sink sees as the caller's address.
  std::string committed_uri;
  // True from the start of a load until its commit; address changes in that time are ignored.
  bool provisional = false;
  bool interface_view = false;
  // A parked view stays shown and keeps running, but lies beneath the cover and the interface.
  bool parked = false;
  Rect bounds;
  std::string title;      // of its script dialogs
  std::string start_url;  // where "Thử lại" on the failure page goes
  // The reason shown on the failure page; empty again once a real page commits.
  std::optional<std::string> load_error;
  // Tells the commit of the failure page apart from that of a real page, so that showing the
  // failure does not clear load_error.
  bool failure_page_loading = false;
  // Its script dialogs waiting for the user; shared with each dialog, which may outlive the view.
  std::shared_ptr<int> open_dialogs = std::make_shared<int>(0);
};

// The reply of one page command: answered once, on the main thread, from whichever thread the
// command finished on. A reply dropped without an answer fails the page's call.
class PendingReply {
 public:
  // Takes its own references to the reply and the script context, because the command may finish
  // long after the message signal has returned.
  PendingReply(GtkShell* shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : m_shell(shell),
        m_main_thread(std::this_thread::get_id()),
        m_reply(webkit_script_message_reply_ref(reply)),
        m_context(JSC_CONTEXT(g_object_ref(context))) {}
  // The last holder may be a worker thread: WebKit objects are released on the main thread.
  ~PendingReply() {
    // Captures the pointers by value and not `this`, since a posted release runs after this object
    // is gone.
    auto release = [reply = m_reply, context = m_context, answered = m_answered.load()] {
      if (!answered) {
        webkit_script_message_reply_return_error_message(reply, "command dropped without answer");
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (std::this_thread::get_id() == m_main_thread) {
      release();
    } else {
      m_shell->post_to_main(release);
    }
  }

  void answer(Result<std::string> result) {
    // The first answer wins and later ones are ignored. The flag also tells the destructor that no
    // error is owed to the page.
    if (m_answered.exchange(true)) return;
    if (result) {
      JSCValue* value = jsc_value_new_string(m_context, result->c_str());
      webkit_script_message_reply_return_value(m_reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(m_reply, result.error().text.c_str());
    }
  }

  GtkShell* shell() const { return m_shell; }

 private:
  GtkShell* m_shell;
  std::thread::id m_main_thread;  // made in the message handler, on the main thread
  WebKitScriptMessageReply* m_reply;
  // Needed to create the string value that a successful answer returns.
  JSCContext* m_context;
  std::atomic<bool> m_answered{false};
};

// Reaches the shell's private parts from the C callbacks below.
struct ShellAccess {
  static void on_message(GtkShell::View* view, JSCValue* value, WebKitScriptMessageReply* reply) {
    GtkShell* shell = view->shell;
    // Made before any check, so that each refusal below can be answered and an early exit still
    // fails the page's call instead of leaving it waiting.
    auto pending = std::make_shared<PendingReply>(shell, reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
      pending->answer(fail(access::refusal_text("")));
      return;
    }
    char* text = jsc_value_to_string(value);
    auto message = access::read_message(text, view->secret);
    g_free(text);
    if (!message) {
      logger()->warn("refused a message without the channel secret in {}", view->label);
      pending->answer(fail(message.error().text));
      return;
    }
    CommandSink sink;
    {
      // The sink is copied under the lock and called outside it, so a command may take long, or
      // replace the sink, without blocking on m_sink_mu.
      std::lock_guard lock(shell->m_sink_mu);
      sink = shell->m_sink;
    }
    if (!sink) {
      pending->answer(fail(access::refusal_text(message->cmd)));
      return;
    }
    // The label and address come from the shell's own record of the view, not from the message
    // text.
    Caller caller{"main", view->label, view->committed_uri};
    // May be called from any thread; off the main thread the result is posted there first. Each
    // copy shares `pending`, so when the sink drops the last one unused, the destructor of
    // PendingReply reports the failure to the page.
    Reply answer = [pending](Result<std::string> result) {
      GtkShell* s = pending->shell();
      if (s->on_main_thread()) {
        pending->answer(std::move(result));
        return;
      }
      s->post_to_main(
          [pending, r = std::move(result)]() mutable { pending->answer(std::move(r)); });
    };
    // An exception must not travel back through WebKit's C signal code. The reply is not lost
    // either: once the references to it are gone, the page gets an error unless it was answered
    // before.
    try {
      sink(caller, std::move(message->cmd), std::move(message->args), std::move(answer));
    } catch (const std::exception& e) {
      logger()->error("command sink: {}", e.what());
    }
  }

  static void on_load_changed(GtkShell::View* view, WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
      view->provisional = true;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      view->provisional = false;
      if (view->interface_view) {
        // The listeners belonged to the document that this one replaces.
        std::lock_guard lock(view->shell->m_listeners_mu);
        view->shell->m_listeners.clear();
      }
      const char* uri = webkit_web_view_get_uri(view->web_view);
      view->committed_uri = uri != nullptr ? uri : "";
      // The failure page itself commits too; only a real page ends the failure.
      if (view->failure_page_loading) {
        view->failure_page_loading = false;
      } else {
        view->load_error.reset();
      }
    } else if (event == WEBKIT_LOAD_FINISHED) {
      if (view->interface_view) {
        logger()->debug("interface loaded");
      } else {
        logger()->debug("page loaded {}", view->label);
      }
    }
  }

  // A same-document navigation changes the address without a new commit.
  static void on_uri_changed(GtkShell::View* view) {
    // While a load is under way WebKit already gives the new address, but the old document still
    // runs and can send commands. Its address must stand until the commit.
    if (view->provisional) return;
    const char* uri = webkit_web_view_get_uri(view->web_view);
    view->committed_uri = uri != nullptr ? uri : "";
  }

  static void on_crash(GtkShell::View* view, WebKitWebProcessTerminationReason reason) {
    // A process ended through WebKit's API or during shutdown is no crash and must not be
    // reloaded.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view->shell->m_shutting_down) return;
    logger()->warn("web process of {} ended ({}); reloading", view->label,
                   reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit");
    // The commit that would have cleared this may never come after a crash. The reload sets it
    // again when it starts.
    view->provisional = false;
    webkit_web_view_reload(view->web_view);
    // Called after the reload has been requested, so the handler finds a view that is on its way
    // back, not one to reload itself.
    if (view->shell->m_crash_handler) view->shell->m_crash_handler(view->label);
  }

  // A Zalo page that cannot load shows the shell's page in Vietnamese instead of the engine's.
  static gboolean on_load_failed(GtkShell::View* view, const char* failing_uri, GError* error) {
    // FALSE leaves the failure to WebKit's own handling. The interface has no failure page, as its
    // files come from the program itself.
    if (view->interface_view || view->shell->m_shutting_down) return FALSE;
    // These are loads that were stopped or taken over, for example by a newer navigation or a
    // download, so the current page should stay.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
      return FALSE;
    }
    logger()->warn("{} could not load {}: {} ({} {})", view->label, log::escaped(failing_uri),
                   error != nullptr ? error->message : "unknown error",
                   error != nullptr ? g_quark_to_string(error->domain) : "",
                   error != nullptr ? error->code : 0);
    const std::string reason = failure_reason(error);
    view->load_error = reason;
    // Must be set before the alternate page is loaded: its commit looks at this flag to decide
    // whether load_error stays.
    view->failure_page_loading = true;
    const std::string page = failure_page(view->start_url, reason);
    // Passing failing_uri keeps the address that failed as the view's address while the failure
    // page is shown.
    webkit_web_view_load_alternate_html(view->web_view, page.c_str(), failing_uri, nullptr);
    return TRUE;
  }

  // A page's alert, confirm, prompt or leave question, as a native dialog above every view.
  static gboolean on_script_dialog(GtkShell::View* view, WebKitScriptDialog* dialog) {
    GtkShell* shell = view->shell;
    if (shell->m_shutting_down) return FALSE;
    const auto kind = webkit_script_dialog_get_dialog_type(dialog);
    const char* message = webkit_script_dialog_get_message(dialog);
    logger()->debug("script dialog in {}: {}", view->label,
                    log::escaped(message != nullptr ? message : ""));
    // The message comes from the page and goes through "%s", so a percent sign in it is shown as
    // text and not read as a format.
    GtkWidget* window = gtk_message_dialog_new(
        shell->m_window != nullptr ? GTK_WINDOW(shell->m_window) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s", message != nullptr ? message : "");
    const std::string& title = view->title.empty() ? shell->m_options.product_name : view->title;
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    // The extra reference keeps WebKit's dialog open after this handler returns. DialogCall is
    // freed in dialog_destroy_cb(), whichever way the window ends.
    auto* call =
        new DialogCall{webkit_script_dialog_ref(dialog), kind, nullptr, false, view->open_dialogs};
    ++*call->open_dialogs;
    if (kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      gtk_dialog_add_buttons(GTK_DIALOG(window), "Ở lại trang", GTK_RESPONSE_CANCEL, "Rời trang",
                             GTK_RESPONSE_OK, nullptr);
      // Enter stays on the page, so unsent input is not lost by a hasty key press.
      gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    } else {
      if (kind != WEBKIT_SCRIPT_DIALOG_ALERT) {
        gtk_dialog_add_button(GTK_DIALOG(window), "Huỷ", GTK_RESPONSE_CANCEL);
      }
      gtk_dialog_add_button(GTK_DIALOG(window), "Đồng ý", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    }
    if (kind == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      call->entry = gtk_entry_new();
      const char* value = webkit_script_dialog_prompt_get_default_text(dialog);
      gtk_entry_set_text(GTK_ENTRY(call->entry), value != nullptr ? value : "");
      // Enter in the text field then presses the default button, which is OK here.
      gtk_entry_set_activates_default(GTK_ENTRY(call->entry), TRUE);
      GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window));
      gtk_box_pack_end(GTK_BOX(area), call->entry, FALSE, FALSE, 0);
    }
    // A response destroys the window, which in turn runs the destroy handler; a window destroyed
    // without a response runs the destroy handler alone. Both share `call`, and only the latter
    // handler deletes it.
    g_signal_connect(window, "response", G_CALLBACK(dialog_response_cb), call);
    g_signal_connect(window, "destroy", G_CALLBACK(dialog_destroy_cb), call);
    gtk_widget_show_all(window);
    if (call->entry != nullptr) gtk_widget_grab_focus(call->entry);
    gtk_window_present(GTK_WINDOW(window));
    return TRUE;  // answered when the user has chosen
  }

  struct DialogCall {
    WebKitScriptDialog* dialog;
    WebKitScriptDialogType kind;
    GtkWidget* entry;
    bool answered;
    std::shared_ptr<int> open_dialogs;  // the view's count, lowered when the dialog goes
  };

  static void dialog_response_cb(GtkDialog* window, gint response, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    // Everything but OK counts as refusal, including Escape and the window's close button.
    const bool ok = response == GTK_RESPONSE_OK;
    if (call->kind == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      // Without a text set, the page's prompt() gets null, which scripts tell apart from an empty
      // answer.
      if (ok)
        webkit_script_dialog_prompt_set_text(call->dialog,
                                             gtk_entry_get_text(GTK_ENTRY(call->entry)));
    } else if (call->kind != WEBKIT_SCRIPT_DIALOG_ALERT) {
      webkit_script_dialog_confirm_set_confirmed(call->dialog, ok);
    }
    // Set before the window is destroyed: dialog_destroy_cb() runs inside that call, would
    // otherwise close the dialog a second time, and deletes `call`. Nothing may use `call` after
    // it.
    call->answered = true;
    webkit_script_dialog_close(call->dialog);
    gtk_widget_destroy(GTK_WIDGET(window));
  }

  // Also when window `main` goes first: an unanswered dialog counts as cancelled.
  static void dialog_destroy_cb(GtkWidget*, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    if (!call->answered) webkit_script_dialog_close(call->dialog);
    webkit_script_dialog_unref(call->dialog);
    // The count is shared, so lowering it works even when the view was closed while its dialog was
    // up.
    --*call->open_dialogs;
    delete call;
  }

  static gboolean child_position(GtkShell* shell, GtkWidget* widget, GdkRectangle* allocation) {
    auto* view = static_cast<GtkShell::View*>(g_object_get_data(G_OBJECT(widget), "torvane-view"));
    // The toast and the cover carry no view. FALSE lets GtkOverlay place them by their own
    // alignment and margins.
    if (view == nullptr) return FALSE;
    const int width = gtk_widget_get_allocated_width(shell->m_overlay);
    const int height = gtk_widget_get_allocated_height(shell->m_overlay);
    if (view->interface_view) {
      *allocation = {0, 0, width, height};
      return TRUE;
    }
    int x = static_cast<int>(view->bounds.x);
    int y = static_cast<int>(view->bounds.y);
    // A zero or negative size from the caller becomes one pixel, so the view always gets a real
    // allocation.
    int w = std::max(1, static_cast<int>(view->bounds.w));
    int h = std::max(1, static_cast<int>(view->bounds.h));
    // For an overlay of 1024x640, a parked view of 1200x600 at 300,80 becomes 1024x600 at 0,40:
    // the width is cut first, then each position is clamped to the room left. A placed view keeps
    // its rectangle even where it reaches outside.
    if (view->parked) {
      // Inside the window, so the engine keeps it visible; the interface covers it.
      w = std::min(w, std::max(1, width));
      h = std::min(h, std::max(1, height));
      x = std::clamp(x, 0, std::max(0, width - w));
      y = std::clamp(y, 0, std::max(0, height - h));
    }
    *allocation = {x, y, w, h};
    return TRUE;
  }

  static void hide_toast(GtkShell* shell) { shell->hide_toast(); }

  static void fit_frame(GtkShell* shell) { shell->fit_frame(); }

  static void work_area_changed(GtkShell* shell) { shell->on_work_area_changed(); }

  static gboolean delete_event(GtkShell* shell) {
    shell->on_close_request();
    return TRUE;  // the shell hides the window or shuts down in order itself
  }

  static void serve_asset(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets::lookup(path != nullptr ? path : "");
    // An unknown path ends the request with "not found"; without an answer the page would wait for
    // it.
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = asset->bytes.size();
    // g_bytes_new() copies the data, so the stream does not depend on how long the asset's memory
    // lives.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request now holds what it needs, so the three references made here are given back.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
};

namespace {

gboolean message_with_reply_cb(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
  ShellAccess::on_message(static_cast<GtkShell::View*>(data), value, reply);
  return TRUE;
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  ShellAccess::on_load_changed(static_cast<GtkShell::View*>(data), event);
}

void uri_changed_cb(GObject*, GParamSpec*, gpointer data) {
  ShellAccess::on_uri_changed(static_cast<GtkShell::View*>(data));
}

void crash_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  ShellAccess::on_crash(static_cast<GtkShell::View*>(data), reason);
}

// The opaque layer between the parked views and the interface, in the interface's background
// colour: whatever the interface view leaves unpainted shows this, never a parked Zalo view.
gboolean cover_draw_cb(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0xf4 / 255.0, 0xf6 / 255.0, 0xfa / 255.0);
  cairo_paint(cr);
  return TRUE;
}

gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  return ShellAccess::on_load_failed(static_cast<GtkShell::View*>(data), failing_uri, error);
}

gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  return ShellAccess::on_script_dialog(static_cast<GtkShell::View*>(data), dialog);
}

// Declared ahead because show_toast() needs it, while its body stands at the end.
gboolean toast_timeout_cb(gpointer data);

gboolean child_position_cb(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                           gpointer data) {
  return ShellAccess::child_position(static_cast<GtkShell*>(data), widget, allocation);
}

gboolean frame_changed_cb(GtkWidget*, GdkEvent*, gpointer data) {
  ShellAccess::fit_frame(static_cast<GtkShell*>(data));
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

void work_area_cb(void* data) { ShellAccess::work_area_changed(static_cast<GtkShell*>(data)); }

gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  return ShellAccess::delete_event(static_cast<GtkShell*>(data));
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer) { ShellAccess::serve_asset(request); }

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // Posted tasks run inside GLib's C loop, which an exception must not cross. One failed task is
  // logged and the loop goes on.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    logger()->error("posted task: {}", e.what());
  }
  // Makes this a one-shot source; GLib then calls free_posted(), which deletes the function.
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// After it frees a large block, glibc raises its mmap and trim thresholds to that block's size
// (up to 32 MiB) and from then on keeps that much freed memory in each arena. A chat web process
// frees such blocks after the busy overlay and each page task, and so kept about 13 MiB it no
// longer used, in every account. Any fixed threshold turns the raising off; this is glibc's own
// default.
void fix_child_malloc_trim() { g_setenv("MALLOC_TRIM_THRESHOLD_", "131072", FALSE); }

GtkShell::GtkShell(ShellOptions options)
    : m_options(std::move(options)),
      m_main_thread(std::this_thread::get_id()),
      m_notifier(m_options.product_name, m_options.identifier),
      m_inhibitor(m_options.product_name) {}

GtkShell::~GtkShell() = default;

template <class T>
Result<T> GtkShell::on_main(std::function<Result<T>()> fn) {
  // Waiting here for a posted task would block the very loop that has to run it.
  if (on_main_thread()) return fn();
  if (m_stopped) return fail("the application is closing");
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  // The caller may give up before this runs, so the task owns the promise and the function. For
  // the same reason `fn` must capture its data by value, not by reference to the caller's locals.
  post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  // Wakes every 200 ms to look at m_stopped: once the loop has ended, the posted task may never
  // run and the future would never be ready.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (m_stopped) return fail("the application is closing");
  }
  return future.get();
}

void GtkShell::post_to_main(std::function<void()> fn) {
  // Callable from any thread. The task runs in a later turn of the loop, even when posted from the
  // main thread, and tasks run in the order posted. The default priority keeps them from waiting
  // behind GTK's redraws, as plain idle sources would.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

Result<std::string> GtkShell::app_data_dir() { return m_options.data_dir; }

void GtkShell::set_command_sink(CommandSink sink) {
  // Guards against on_message() copying the sink at the same moment. Commands already handed out
  // keep the copy they were started with.
  std::lock_guard lock(m_sink_mu);
  m_sink = std::move(sink);
}

// ---- window

Result<void> GtkShell::create_main_window(const std::string& title, int width, int height) {
  if (m_window != nullptr) return fail("window main exists already");
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (m_window == nullptr) return fail("cannot create window main");
  gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
  // Every window of the program, its dialogs too.
  GList* icons = icon_pixbufs();
  gtk_window_set_default_icon_list(icons);
  // GTK has taken its own references to the pixbufs, so this list and its references are released.
  g_list_free_full(icons, g_object_unref);
  gtk_window_set_resizable(GTK_WINDOW(m_window), TRUE);
  gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
  const GdkRectangle area = work_area(m_window, width, height);
  // Asking for 1280x800 in an area of 1366x740 does not fit in height: the default size becomes
  // 1280x740 and the window starts maximised.
  const bool fits = area.width >= width && area.height >= height;
  gtk_window_set_default_size(GTK_WINDOW(m_window), std::min(width, area.width),
                              std::min(height, area.height));
  if (!fits) gtk_window_maximize(GTK_WINDOW(m_window));
  m_overlay = gtk_overlay_new();
  // The overlay's base child sets the smallest inner size; every web view is an overlay child.
  GtkWidget* base = gtk_drawing_area_new();
  // The frame is not known yet, so this ignores it; fit_frame() lowers the value once the frame
  // can be measured.
  gtk_widget_set_size_request(base, std::min(kMinWidth, area.width),
                              std::min(kMinHeight, area.height));
  gtk_container_add(GTK_CONTAINER(m_overlay), base);
  gtk_container_add(GTK_CONTAINER(m_window), m_overlay);
  m_base = base;
  g_signal_connect(m_overlay, "get-child-position", G_CALLBACK(child_position_cb), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(delete_event_cb), this);
  // The window manager's frame is known once the window is shown: it sets the frame extents and
  // moves the window into the frame.
  gtk_widget_add_events(m_window, GDK_PROPERTY_CHANGE_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(m_window, "configure-event", G_CALLBACK(frame_changed_cb), this);
  g_signal_connect(m_window, "property-notify-event", G_CALLBACK(frame_changed_cb), this);
  // The first overlay child: the interface comes above it, parked views go beneath it.
  GtkWidget* cover = gtk_drawing_area_new();
  g_signal_connect(cover, "draw", G_CALLBACK(cover_draw_cb), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), cover);
  // The cover only paints; pointer events are left to what lies beneath it.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(m_overlay), cover, TRUE);
  gtk_widget_show_all(m_window);
  // shutdown() unregisters with the same function and pointer, so keep the two calls alike.
  watch_work_area(work_area_cb, this);
  logger()->debug("main window shown at {}x{} in a work area of {}x{}", std::min(width, area.width),
                  std::min(height, area.height), area.width, area.height);
  return {};
}

// Counts the window manager's frame into the smallest inner size, so that the framed window fits
// the work area, and maximises a window whose frame would reach beyond it. Runs again when the
// frame or the work area changes (a panel started or ended after the window was shown); a window
// that still fits but lies partly outside the new work area is moved into it.
void GtkShell::fit_frame() {
  GdkWindow* window = m_window != nullptr ? gtk_widget_get_window(m_window) : nullptr;
  // There is no frame to measure before the window is mapped. m_area_changed stays set in that
  // case, so the work is done when the window is shown.
  if (window == nullptr || m_base == nullptr || !gtk_widget_get_mapped(m_window)) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(window, &frame);
  // Never negative, even if the two sizes are read at different stages of a resize.
  const int frame_width = std::max(0, frame.width - gdk_window_get_width(window));
  const int frame_height = std::max(0, frame.height - gdk_window_get_height(window));
  // Configure events come with each move and resize; without this check the user could not move a
  // window partly off the screen without it being pulled back.
  if (frame_width == m_frame_width && frame_height == m_frame_height && !m_area_changed) return;
  m_frame_width = frame_width;
  m_frame_height = frame_height;
  m_area_changed = false;
  const GdkRectangle area = work_area(m_window, kMinWidth + frame_width, kMinHeight + frame_height);
  // With an area of 1024x768 and a frame of 10x40 the smallest inner size becomes 1014x640: the
  // width has to give way to the frame, the height still has room.
  const int min_width = std::max(1, std::min(kMinWidth, area.width - frame_width));
  const int min_height = std::max(1, std::min(kMinHeight, area.height - frame_height));
  gtk_widget_set_size_request(m_base, min_width, min_height);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
  const bool fits = width + frame_width <= area.width && height + frame_height <= area.height;
  const bool maximised =
      (gdk_window_get_state(window) & GDK_WINDOW_STATE_MAXIMIZED) != 0;  // the manager fits it
  // The frame's corner inside the work area, where a window of this size lies wholly within it.
  const int x = std::clamp(frame.x, area.x, std::max(area.x, area.x + area.width - frame.width));
  // In an area from y 32 with height 736, a frame 700 high may lie between 32 and 68, so one at 0
  // moves to 32. The inner max keeps the upper bound from falling below the lower one, which
  // std::clamp does not allow, when the frame is larger than the area.
  const int y = std::clamp(frame.y, area.y, std::max(area.y, area.y + area.height - frame.height));
  // A maximised window is left to the window manager, and one that does not fit is maximised below
  // instead of moved.
  const bool move = fits && !maximised && (x != frame.x || y != frame.y);
  logger()->debug(
      "window frame {}x{} in a work area of {}x{} at {},{}: smallest inner size {}x{}{}",
      frame_width, frame_height, area.width, area.height, area.x, area.y, min_width, min_height,
      !fits  ? "; maximised"
      : move ? "; moved into it"
             : "");
  if (!fits) {
    gtk_window_maximize(GTK_WINDOW(m_window));
  } else if (move) {
    gtk_window_move(GTK_WINDOW(m_window), x, y);
  }
}

void GtkShell::on_work_area_changed() {
  m_area_changed = true;  // a hidden window is fitted when it is shown again
  fit_frame();
}

bool GtkShell::has_main_window() {
  // While the application is closing on_main() fails, which is answered as "no window".
  return on_main<bool>([this]() -> Result<bool> { return m_window != nullptr; }).value_or(false);
}

void GtkShell::show_main_window() {
  if (!on_main_thread()) {
    post_to_main([this] { show_main_window(); });
    return;
  }
  if (m_window == nullptr) return;
  gtk_widget_show(m_window);
  // A minimised window would otherwise stay minimised; present then raises it and asks for the
  // focus.
  gtk_window_deiconify(GTK_WINDOW(m_window));
  gtk_window_present(GTK_WINDOW(m_window));
}

void GtkShell::set_close_handler(std::function<void()> on_close) {
  // No lock guards the handler and on_close_request() reads it on the main thread, so set it there
  // or before the loop runs.
  m_close_handler = std::move(on_close);
}

void GtkShell::hide_main_window() {
  post_to_main([this] {
    // This ends the close request that on_close_request() began, whether the window is then hidden
    // or not. Without it later clicks on the close button would be ignored.
    m_close_pending = false;
    if (m_window == nullptr || m_shutting_down) return;
    // The host may have gone while the close was decided: nothing could show the window again.
    if (m_tray == nullptr || !m_tray->registered()) {
      logger()->info("no tray host: the window stays shown");
      return;
    }
    gtk_widget_hide(m_window);
    logger()->debug("main window hidden");
  });
}

void GtkShell::confirm_quit(std::string question) {
  post_to_main([this, question = std::move(question)] {
    if (m_window == nullptr || m_shutting_down) {
      // No question can be shown, so the pending close ends here.
      m_close_pending = false;
      return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(m_window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), m_options.product_name.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Huỷ", GTK_RESPONSE_CANCEL, "Thoát", GTK_RESPONSE_OK,
                           nullptr);
    // Enter keeps the application running; quitting takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* shell = static_cast<GtkShell*>(data);
                       // The dialog goes first and the flag is cleared next, so after a refusal
                       // the window can be closed again. Until then m_close_pending stays set, and
                       // further close requests do not stack up more questions.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       shell->m_close_pending = false;
                       if (response == GTK_RESPONSE_OK) shell->quit();
                     }),
                     this);
    logger()->debug("asking before quitting: {}", question);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void GtkShell::set_crash_handler(std::function<void(const std::string&)> handler) {
  // on_crash() reads this on the main thread without a lock, so set it there or before views
  // exist.
  m_crash_handler = std::move(handler);
}

void GtkShell::on_close_request() {
  logger()->debug("close requested");
  // Without a handler nobody else decides, so the close button quits.
  if (!m_close_handler) return quit();
  if (m_close_pending) return;
  // Stays set until hide_main_window() or confirm_quit() has finished with the request. The
  // handler may thus decide later and on another thread, and must end in one of these or in
  // quit().
  m_close_pending = true;
  try {
    m_close_handler();
  } catch (const std::exception& e) {
    logger()->error("close handler: {}", e.what());
    m_close_pending = false;
    // A handler that threw has decided nothing; quitting is better than a window that no longer
    // reacts to its close button.
    quit();
  }
}

// ---- web views

GtkShell::View* GtkShell::find(std::string_view label) {
  // For the main thread, where m_views is changed. The pointer is good until the view is closed,
  // so look it up anew in each posted task instead of keeping it.
  auto it = m_views.find(label);
  return it == m_views.end() ? nullptr : it->second.get();
}

Result<void> GtkShell::add_interface_view() {
  WebViewSpec spec;
  spec.label = kInterfaceLabel;
  spec.url = fmt::format("{}://{}/index.html", access::kLocalScheme, access::kLocalHost);
  spec.profile_dir = m_options.data_dir + "/ui";
  // Goes straight to create_view() without on_main(), so call it on the main thread, after
  // create_main_window().
  return create_view(spec, true);
}

Result<void> GtkShell::add_webview(const WebViewSpec& spec) {
  return on_main<void>([this, spec]() -> Result<void> {
    // Events and listeners are tied to this label, so an account's page must never carry it.
    if (spec.label == kInterfaceLabel) return fail("the label ui belongs to the interface");
    return create_view(spec, false);
  });
}

// Builds the view in the order WebKit needs: profile folder, data manager, context, content
// manager with its scripts, the widget, and the load at the very end. Runs on the main thread. A
// failure returns before the view is entered in m_views, so the label stays free for another
// attempt.
Result<void> GtkShell::create_view(const WebViewSpec& spec, bool interface_view) {
  if (m_shutting_down) return fail("the application is closing");
  if (m_overlay == nullptr) return fail("window main does not exist");
  if (find(spec.label) != nullptr)
    return fail(fmt::format("web view {} exists already", spec.label));
  std::error_code ec;
  std::filesystem::create_directories(spec.profile_dir, ec);
  if (ec) return fail(fmt::format("profile folder {}: {}", spec.profile_dir, ec.message()));

  auto view = std::make_unique<View>();
  view->shell = this;
  view->label = spec.label;
  view->interface_view = interface_view;
  view->bounds = spec.bounds;
  view->secret = draw_secret();
  view->title = spec.title;
  view->start_url = spec.url;

  const std::string cache_dir = spec.profile_dir + "/cache";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", spec.profile_dir.c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
  const std::string cookie_file = spec.profile_dir + "/cookies.sqlite";
  // WebKit keeps cookies in memory unless told where to store them; without this file each login
  // would end with the program.
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  view->context = new_web_context(data);
  g_object_unref(data);
  // WebKit accepts this only before the context has started a web process, so it comes before the
  // view is made.
  webkit_web_context_set_sandbox_enabled(view->context, m_options.sandbox);
  if (interface_view) {
    // Registered in the interface's context alone, so account pages have no handler for the
    // program's own files.
    webkit_web_context_register_uri_scheme(view->context, access::kLocalScheme.data(), scheme_cb,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(view->context);
    // Lets the interface use features that browsers keep for secure origins, though it is not
    // loaded over https.
    webkit_security_manager_register_uri_scheme_as_secure(security, access::kLocalScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                access::kLocalScheme.data());
  } else if (!m_options.trusted_cert.empty()) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(m_options.trusted_cert.c_str(), &error);
    // An unreadable certificate is only logged: the view is still created and normal certificate
    // checks apply.
    if (cert == nullptr) {
      logger()->warn("test certificate {}: {}", m_options.trusted_cert,
                     error != nullptr ? error->message : "unreadable");
      g_clear_error(&error);
    } else {
      for (const auto& host : m_options.trusted_hosts) {
        // The exception holds for this certificate on the listed hosts; other hosts in the same
        // context are checked as usual.
        webkit_web_context_allow_tls_certificate_for_host(view->context, cert, host.c_str());
      }
      g_object_unref(cert);
    }
  }

  view->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          view->content, kHandlerName, nullptr)) {
    // No widget owns these yet, so the references are given back by hand.
    g_object_unref(view->content);
    g_object_unref(view->context);
    return fail("cannot register the command channel");
  }
  g_signal_connect(view->content, "script-message-with-reply-received::torvane",
                   G_CALLBACK(message_with_reply_cb), view.get());
  const std::string channel =
      replace_all(std::string(assets::channel_script()), "@TORVANE_SECRET@", view->secret);
  // Scripts run in the order they are added, so the channel is there before spec.init_script
  // starts.
  for (const std::string* source : {&channel, &spec.init_script}) {
    if (source->empty()) continue;
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content, script);
    webkit_user_script_unref(script);
  }

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", view->context,
                                              "user-content-manager", view->content, nullptr));
  view->web_view = WEBKIT_WEB_VIEW(widget);
  if (interface_view) {
    // Composited, the interface left regions of its page unpainted (transparent) for good, and
    // a parked Zalo view beneath showed through them. Drawn in software it paints every pixel.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view->web_view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // This is how child_position() recognises a web view among the overlay's children.
  g_object_set_data(G_OBJECT(widget), "torvane-view", view.get());
  // The handlers get the raw View address, which stays the same when the unique_ptr moves into
  // m_views below. They must be disconnected before the View is freed.
  g_signal_connect(widget, "load-changed", G_CALLBACK(load_changed_cb), view.get());
  g_signal_connect(widget, "notify::uri", G_CALLBACK(uri_changed_cb), view.get());
  g_signal_connect(widget, "web-process-terminated", G_CALLBACK(crash_cb), view.get());
  g_signal_connect(widget, "load-failed", G_CALLBACK(load_failed_cb), view.get());
  g_signal_connect(widget, "script-dialog", G_CALLBACK(script_dialog_cb), view.get());

  // A new Zalo view starts parked, at its first rectangle: only place_webview brings it above the
  // interface, so it never shows over another tab while the core decides where it goes.
  view->parked = !interface_view;
  gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), widget);
  View* raw = view.get();
  // Entered before the load starts, so that callbacks and commands from the new page find the
  // view. `view` is empty afterwards, hence `raw`.
  m_views.emplace(spec.label, std::move(view));
  restack(raw);
  gtk_widget_show(widget);
  webkit_web_view_load_uri(raw->web_view, spec.url.c_str());
  return {};
}

// Placed views lie above the interface; parked ones beneath it and beneath the opaque cover
// under it (index 0); the toast above them all.
void GtkShell::restack(View* view) {
  // Stays where it was added, directly above the cover; both neighbours are moved around it.
  if (view->interface_view) return;
  GtkWidget* widget = GTK_WIDGET(view->web_view);
  // Index 0 is the bottom and -1 the top. With A placed and B parked the order from below is B,
  // cover, interface, A, toast.
  gtk_overlay_reorder_overlay(GTK_OVERLAY(m_overlay), widget, view->parked ? 0 : -1);
  gtk_widget_queue_draw(widget);
  if (m_toast != nullptr) gtk_overlay_reorder_overlay(GTK_OVERLAY(m_overlay), m_toast, -1);
  // Makes the overlay ask child_position() again; a changed rectangle or parked state has no
  // effect before that.
  gtk_widget_queue_resize(m_overlay);
}

bool GtkShell::has_webview(std::string_view label) {
  // Copy the label: if the caller gives up waiting at shutdown, the posted task may outlive the
  // text the view points to. The other methods that take a string_view label do the same.
  std::string l(label);
  return on_main<bool>([this, l]() -> Result<bool> { return find(l) != nullptr; }).value_or(false);
}

std::vector<std::string> GtkShell::webview_labels() {
  return on_main<std::vector<std::string>>([this]() -> Result<std::vector<std::string>> {
           std::vector<std::string> out;
           for (const auto& [label, view] : m_views) out.push_back(label);
           return out;
         })
      .value_or(std::vector<std::string>{});
}

Result<void> GtkShell::place_webview(std::string_view label, const Rect& bounds) {
  std::string l(label);
  return on_main<void>([this, l, bounds]() -> Result<void> {
    View* view = find(l);
    if (view == nullptr) return fail(fmt::format("no web view {}", l));
    if (view->interface_view) return fail("the interface view fills the window");
    view->bounds = bounds;
    view->parked = false;
    // The new bounds and parked state must be set before this, since it triggers the layout that
    // reads them.
    restack(view);
    gtk_widget_show(GTK_WIDGET(view->web_view));
    logger()->debug("placed {} at {},{} {}x{}", l, bounds.x, bounds.y, bounds.w, bounds.h);
    return {};
  });
}

Result<void> GtkShell::park_webview(std::string_view label) {
  std::string l(label);
  return on_main<void>([this, l]() -> Result<void> {
    View* view = find(l);
    if (view == nullptr) return fail(fmt::format("no web view {}", l));
    if (view->interface_view) return fail("the interface view fills the window");
    // The bounds are kept, so a parked view goes on at the size it had, cut to the window where
    // needed, and its page sees no needless resize.
    view->parked = true;
    restack(view);
    return {};
  });
}

Result<void> GtkShell::set_webview_title(std::string_view label, std::string title) {
  std::string l(label);
  return on_main<void>([this, l, t = std::move(title)]() -> Result<void> {
    View* view = find(l);
    if (view == nullptr) return fail(fmt::format("no web view {}", l));
    // Read when a dialog opens, so one already on screen keeps its old title.
    view->title = t;
    return {};
  });
}

std::optional<std::string> GtkShell::load_error(std::string_view label) {
  std::string l(label);
  auto r = on_main<std::optional<std::string>>([this, l]() -> Result<std::optional<std::string>> {
    View* view = find(l);
    if (view == nullptr) return std::optional<std::string>();
    return view->load_error;
  });
  // An unknown view, a page that loaded and a closing application all give nullopt, so this alone
  // does not prove that a page is up.
  return r ? *r : std::nullopt;
}

bool GtkShell::script_dialog_open(std::string_view label) {
  std::string l(label);
  auto r = on_main<bool>([this, l]() -> Result<bool> {
    View* view = find(l);
    return view != nullptr && *view->open_dialogs > 0;
  });
  // Counts dialogs still on screen, including several at once; an unknown view has none.
  return r && *r;
}

// ---- toast

void GtkShell::show_toast(std::string text) {
  post_to_main([this, t = std::move(text)] {
    if (m_overlay == nullptr || m_shutting_down) return;
    // Built at the first message and then reused; only the text and the timer change later.
    // shutdown() clears the pointer together with the window.
    if (m_toast == nullptr) {
      GtkCssProvider* css = gtk_css_provider_new();
      gtk_css_provider_load_from_data(css, kToastCss, -1, nullptr);
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(m_overlay),
                                                GTK_STYLE_PROVIDER(css),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
      m_toast = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_style_context_add_class(gtk_widget_get_style_context(m_toast), kToastClass);
      gtk_widget_set_halign(m_toast, GTK_ALIGN_CENTER);
      gtk_widget_set_valign(m_toast, GTK_ALIGN_END);
      gtk_widget_set_margin_bottom(m_toast, 20);
      m_toast_label = gtk_label_new("");
      gtk_label_set_line_wrap(GTK_LABEL(m_toast_label), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(m_toast_label), 100);
      gtk_label_set_justify(GTK_LABEL(m_toast_label), GTK_JUSTIFY_CENTER);
      gtk_container_add(GTK_CONTAINER(m_toast), m_toast_label);
      gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), m_toast);
      // Clicks go through to the page beneath, so a message never blocks a button it covers.
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(m_overlay), m_toast, TRUE);
      gtk_widget_show(m_toast_label);
    }
    gtk_label_set_text(GTK_LABEL(m_toast_label), t.c_str());
    // A view placed since the last message may lie above the toast, so raise it again.
    gtk_overlay_reorder_overlay(GTK_OVERLAY(m_overlay), m_toast, -1);
    gtk_widget_show(m_toast);
    // Restart the time for the new text: a message 3 s after another replaces it and stays until 7
    // s, instead of vanishing after 1 s.
    if (m_toast_timer != 0) g_source_remove(m_toast_timer);
    m_toast_timer = g_timeout_add(kToastMs, toast_timeout_cb, this);
    logger()->debug("toast: {}", t);
  });
}

void GtkShell::hide_toast() {
  // The timer that called this ends itself. Clearing its id keeps show_toast() and shutdown() from
  // removing a source that no longer exists.
  m_toast_timer = 0;
  if (m_toast != nullptr) gtk_widget_hide(m_toast);
}

Result<void> GtkShell::close_webview(std::string_view label) {
  std::string l(label);
  return on_main<void>([this, l]() -> Result<void> {
    auto it = m_views.find(l);
    if (it == m_views.end()) return fail(fmt::format("no web view {}", l));
    // std::function needs a copyable closure, so ownership moves from the unique_ptr to a
    // shared_ptr that the posted task can hold.
    std::shared_ptr<View> view(std::move(it->second));
    // Taken out at once: later calls no longer find the view, and the label can be used again
    // before the widget is destroyed.
    m_views.erase(it);
    // The callbacks carry the View's raw address. Disconnect them now, so that signals sent while
    // the widget is torn down do not reach it.
    g_signal_handlers_disconnect_by_data(view->content, view.get());
    g_signal_handlers_disconnect_by_data(view->web_view, view.get());
    // The widget stays in the overlay until the posted task runs, and a layout in between would
    // read the View through this pointer.
    g_object_set_data(G_OBJECT(view->web_view), "torvane-view", nullptr);
    // The view may be closing from inside its own message handler: destroy it afterwards.
    post_to_main([view] {
      gtk_widget_destroy(GTK_WIDGET(view->web_view));
      g_object_unref(view->content);
      g_object_unref(view->context);
    });
    return {};
  });
}

Result<void> GtkShell::eval(std::string_view label, std::string script) {
  std::string l(label);
  // Success means that the view exists and the script was handed over. With no callback given, a
  // script that throws is not reported.
  return on_main<void>([this, l, s = std::move(script)]() -> Result<void> {
    View* view = find(l);
    if (view == nullptr) return fail(fmt::format("no web view {}", l));
    webkit_web_view_evaluate_javascript(view->web_view, s.c_str(), static_cast<gssize>(s.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

Result<std::string> GtkShell::evaluate(std::string_view label, std::string script) {
  // The posted task and WebKit's callback share this promise, so the caller may leave at shutdown
  // while they still hold it. Never call this on the main thread: it would wait for a task that
  // only its own loop can run.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  std::string l(label);
  post_to_main([this, l, s = std::move(script), promise] {
    View* view = find(l);
    if (view == nullptr) return promise->set_value(fail(fmt::format("no web view {}", l)));
    // The C callback can carry just one pointer, so a shared_ptr on the heap keeps the promise
    // alive until the callback deletes it.
    auto* keep = new std::shared_ptr<std::promise<Result<std::string>>>(promise);
    webkit_web_view_evaluate_javascript(
        view->web_view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*p)->set_value(fail(error != nullptr ? error->message : "evaluation failed"));
            g_clear_error(&error);
          } else {
            // The answer is JSON text, so a string comes back in quotes. A value with no JSON
            // form, such as undefined, becomes "null".
            char* text = jsc_value_to_json(value, 0);
            (*p)->set_value(std::string(text != nullptr ? text : "null"));
            g_free(text);
            g_object_unref(value);
          }
          delete p;
        },
        keep);
  });
  // There is no time limit here: a slow script is waited for until it ends or the application
  // closes.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (m_stopped) return fail("the application is closing");
  }
  return future.get();
}

std::optional<std::string> GtkShell::webview_url(std::string_view label) {
  std::string l(label);
  auto r = on_main<std::optional<std::string>>([this, l]() -> Result<std::optional<std::string>> {
    View* view = find(l);
    if (view == nullptr) return std::optional<std::string>();
    // During a load this is still the address of the old document. A view that has not committed a
    // page yet gives an empty string, not nullopt.
    return std::optional<std::string>(view->committed_uri);
  });
  return r ? *r : std::nullopt;
}

void GtkShell::emit(std::string_view event, const json::Value& payload) {
  emit_text(event, json::dump(payload));
}

void GtkShell::listener_added(std::string_view webview_label, std::string_view event,
                              std::string id) {
  // emit_text() sends events to the interface alone, so listeners of other views are not recorded.
  if (webview_label != kInterfaceLabel) return;
  std::lock_guard lock(m_listeners_mu);
  // Keyed by listener id, so several listeners may share an event; an id used again takes the new
  // event.
  m_listeners.insert_or_assign(std::move(id), std::string(event));
}

void GtkShell::listener_removed(std::string_view webview_label, std::string_view id) {
  if (webview_label != kInterfaceLabel) return;
  std::lock_guard lock(m_listeners_mu);
  // An unknown id is ignored: a new document has already cleared the list when a late removal
  // arrives.
  if (auto it = m_listeners.find(id); it != m_listeners.end()) m_listeners.erase(it);
}

void GtkShell::emit_text(std::string_view event, std::string payload_json) {
  {
    // Nothing in the page would take it: no script to run there.
    std::lock_guard lock(m_listeners_mu);
    const bool heard = std::any_of(m_listeners.begin(), m_listeners.end(),
                                   [&](const auto& entry) { return entry.second == event; });
    // Decided now, not when the script runs: an event sent before its listener is registered is
    // dropped, not kept for later.
    if (!heard) return;
  }
  // payload_json goes in as a JavaScript expression and must be valid JSON, while the event name
  // is quoted here. A tray change runs dispatch("tray-host-changed",true). The leading test skips
  // pages where the internals are not set up.
  std::string script = "window.__TORVANE_INTERNALS__&&window.__TORVANE_INTERNALS__.dispatch(" +
                       json::quote(event) + "," + payload_json + ")";
  post_to_main([this, s = std::move(script)] {
    // Looked up when the task runs, as the interface may be gone by then.
    if (View* ui = find(kInterfaceLabel)) {
      webkit_web_view_evaluate_javascript(ui->web_view, s.c_str(), static_cast<gssize>(s.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// ---- tray

Result<void> GtkShell::build_tray(const std::vector<TrayEntry>& items,
                                  std::function<void(const std::string&)> on_item,
                                  std::function<void()> on_activate) {
  GError* error = nullptr;
  m_session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (m_session_bus == nullptr) {
    // No host could show the icon either: the application runs without it, and closing quits.
    logger()->warn("no tray icon: {}", error != nullptr ? error->message : "no session bus");
    g_clear_error(&error);
    // Reported as success with m_tray still null. tray_host_present() then answers false and
    // hide_main_window() leaves the window on screen.
    return {};
  }
  TrayOptions options;
  options.id = "main";
  options.title = m_options.product_name;
  options.tooltip = m_options.product_name;
  options.icon = icon_pixmaps(kTrayIconLargest);
  options.items = items;
  options.on_item = std::move(on_item);
  options.on_activate = std::move(on_activate);
  // Keeps the raw shell pointer; shutdown() destroys the tray while the shell still exists.
  options.on_host = [this](bool present) { on_tray_host(present); };
  m_tray = std::make_unique<StatusNotifier>(std::move(options));
  return m_tray->start(m_session_bus);
}

// A window hidden to the tray could not come back without a host: it is shown again. The
// interface hears of every change, as it asked at start, so its close switch follows.
void GtkShell::on_tray_host(bool present) {
  if (!present && m_window != nullptr && !m_shutting_down && !gtk_widget_get_visible(m_window)) {
    logger()->info("no tray host to bring the hidden window back: showing it");
    show_main_window();
  }
  logger()->debug("tray-host-changed: {}", present);
  emit("tray-host-changed", json::Value(present));
}

bool GtkShell::tray_host_present() {
  return on_main<bool>(
             [this]() -> Result<bool> { return m_tray != nullptr && m_tray->registered(); })
      .value_or(false);
}

// ---- run and shut down

void GtkShell::run() {
  // A quit may already have been handled in a nested loop, such as the one in open_dialog().
  // Entering gtk_main() then would wait for a second quit that is ignored.
  if (!m_stopped) gtk_main();
}

void GtkShell::quit() {
  // Always from the loop, so that the handler asking to quit (a tray item, a close request)
  // finishes first.
  post_to_main([this] {
    // Several quits may be queued, for example from the tray and the close button; the first does
    // the work.
    if (m_shutting_down) return;
    // A tray click that asked to quit is answered over the session bus: send that answer before
    // the connection goes away with the process.
    if (m_session_bus != nullptr) g_dbus_connection_flush_sync(m_session_bus, nullptr, nullptr);
    // Runs while the main loop is still on the stack, because WebKit needs the loop's events to
    // end its processes. Only then is the loop told to return.
    shutdown();
    gtk_main_quit();
  });
}

void GtkShell::restart() {
  // Set before the quit is posted, so it already stands when run() returns.
  m_restart.store(true);
  quit();
}

// Destroys the views, releases their contexts and waits for WebKit's processes to end, so that
// storage written just before quitting reaches the disk.
void GtkShell::shutdown() {
  // Both flags come first. m_shutting_down turns the callbacks below into no-ops, and m_stopped
  // lets threads waiting in on_main() or evaluate() give up instead of waiting for a loop that is
  // ending.
  m_shutting_down = true;
  m_stopped = true;
  logger()->debug("shutting down");
  if (m_toast_timer != 0) {
    // The timer holds the shell's address and must not fire once the window is gone.
    g_source_remove(m_toast_timer);
    m_toast_timer = 0;
  }
  for (auto& [label, view] : m_views) {
    // The same steps as close_webview(), but destroyed at once: this runs from quit()'s own task,
    // not from inside a view's handler.
    g_signal_handlers_disconnect_by_data(view->content, view.get());
    g_signal_handlers_disconnect_by_data(view->web_view, view.get());
    gtk_widget_destroy(GTK_WIDGET(view->web_view));
    g_object_unref(view->content);
    g_object_unref(view->context);
  }
  m_views.clear();
  if (m_window != nullptr) {
    // Done before the window goes, so that no late change calls fit_frame() through this pointer.
    unwatch_work_area(work_area_cb, this);
    gtk_widget_destroy(m_window);
    m_window = nullptr;
    // Destroying the window destroyed its children too. Cleared pointers let tasks that are still
    // queued see that there is nothing left to work on.
    m_overlay = nullptr;
    m_base = nullptr;
    m_toast = nullptr;
    m_toast_label = nullptr;
  }
  m_tray.reset();
  // The tray was started on this connection, so it is taken down before the reference is given
  // back.
  if (m_session_bus != nullptr) {
    g_object_unref(m_session_bus);
    m_session_bus = nullptr;
  }
  // At most 10 s: a process that hangs delays the exit but cannot prevent it, and is logged below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!webkit_children().empty() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // A short pause between rounds, since each one reads through /proc. The events are handled
    // just before it, because GLib and WebKit notice the end of their processes through the loop.
    g_usleep(20'000);
  }
  if (!webkit_children().empty()) logger()->warn("web processes still running at exit");
  m_inhibitor.set(false);
  logger()->debug("shut down");
}

// ---- desktop

void GtkShell::notify(std::string title, std::string body) {
  m_notifier.show(std::move(title), std::move(body));
}

Result<void> GtkShell::set_autostart(bool enabled) {
  return write_autostart(m_options.identifier, m_options.product_name, m_options.program_path,
                         enabled);
}

Result<bool> GtkShell::autostart_enabled() { return autostart_present(m_options.identifier); }

void GtkShell::set_keep_awake(bool awake) { m_inhibitor.set(awake); }

// ---- shell operations

Result<json::Value> GtkShell::open_dialog(const OpenDialogOptions& options) {
  // Shared by the waiting caller and the dialog's callback, so it lives until both are done, even
  // if the caller leaves first at shutdown.
  struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    bool multiple = false;
    std::promise<Result<json::Value>> promise;
  };
  auto pending = std::make_shared<Pending>();
  pending->multiple = options.multiple;
  auto future = pending->promise.get_future();
  // Captures the options by value: off the main thread it runs later, perhaps after the caller has
  // given up and its options are gone.
  auto start = [this, pending, options]() {
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Vietnamese whatever the desktop's language: the title (a folder or files when the
    // interface names none) and both buttons.
    const std::string title =
        options.title ? *options.title : (options.directory ? "Chọn thư mục" : "Chọn tệp");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), m_window != nullptr ? GTK_WINDOW(m_window) : nullptr, action, "Chọn", "Huỷ");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gchar* lower = g_ascii_strdown(ext.c_str(), -1);
        gchar* upper = g_ascii_strup(ext.c_str(), -1);
        // Filter patterns are case-sensitive, so "jpg" adds "*.jpg" and "*.JPG". A mixed form such
        // as "photo.Jpg" still matches neither.
        gtk_file_filter_add_pattern(filter, (std::string("*.") + lower).c_str());
        gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
        g_free(lower);
        g_free(upper);
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    pending->dialog = dialog;
    // Holds Pending for the callback, which deletes this pointer after it has set the answer.
    auto* keep = new std::shared_ptr<Pending>(pending);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<Pending>*>(data);
                       // A cancelled dialog answers null. Otherwise the answer is an array of
                       // paths when several may be chosen, even if one was picked, and a single
                       // string when not.
                       json::Value answer = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         json::Value list = json::Value::array();
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           list.push_back(static_cast<char*>(f->data));
                         }
                         g_slist_free_full(files, g_free);
                         if ((*p)->multiple) {
                           answer = list;
                         } else if (!list.empty()) {
                           answer = list[0];
                         }
                       }
                       (*p)->promise.set_value(answer);
                       // A native dialog is not a widget that its parent destroys, so the
                       // reference from its creation is released here.
                       g_object_unref(d);
                       delete p;
                     }),
                     keep);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  };
  if (on_main_thread()) {
    start();
    // Called on the main thread: wait in a nested loop.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (m_stopped) return fail("the application is closing");
      // TRUE sleeps until an event comes instead of spinning. Posted tasks run in here too, so a
      // quit can happen during the wait; the check above then ends the loop.
      g_main_context_iteration(nullptr, TRUE);
    }
    return future.get();
  }
  if (m_stopped) return fail("the application is closing");
  post_to_main(start);
  // The same 200 ms check as in on_main(): the answer comes when the user chooses, which may be
  // never once the application closes.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (m_stopped) return fail("the application is closing");
  }
  return future.get();
}

Result<void> GtkShell::open_url(std::string_view url) {
  std::string u(url);
  // The launch happens on the main thread and the caller waits for its result; during shutdown it
  // fails like any other on_main() call.
  return on_main<void>([u]() { return launch_uri(u); });
}

Result<void> GtkShell::open_path(std::string_view path) {
  std::string p(path);
  return on_main<void>([p]() { return launch_path(p); });
}

// Unlike the two calls above, this runs on the calling thread.
Result<void> GtkShell::reveal_item(std::string_view path) { return show_item(std::string(path)); }

namespace {

gboolean toast_timeout_cb(gpointer data) {
  ShellAccess::hide_toast(static_cast<GtkShell*>(data));
  // Ends the timer after one run, which is why hide_toast() can simply forget its id.
  return G_SOURCE_REMOVE;
}

}  // namespace

}  // namespace torvane::platform::gtk

// A bare WebKitGTK window showing a minimal windowed list (bench/list_bare.html), the baseline of
// the interface's figures in bench/webkit_bench.py. It answers the page's commands as the
// application's command channel does (a script message with a reply carrying the JSON text), from
// files: the command NAME answers the contents of ANSWERS/NAME.json.
//
//   list_bare DIR PAGE ANSWERS
//
// DIR is a fresh folder for the web context's data, PAGE the page's file. Like the application's
// interface view, the page is drawn in software. Each line read on the
// standard input is a script evaluated in the page; its value is printed as one line "= JSON", or
// "! TEXT" when it fails. "page loaded" is printed once the page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_answers;

std::string read_file(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void say(const char* mark, const char* text) {
  std::printf("%s %s\n", mark, text);
  std::fflush(stdout);
}

// The message is the JSON text {"cmd": NAME, "args": ...}; only the name is read.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  char* name = jsc_value_to_string(cmd);
  g_object_unref(cmd);
  bool ok = false;
  const std::string answer = read_file(g_answers + "/" + name + ".json", &ok);
  if (!ok) {
    const std::string text = std::string("no answer for ") + name;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  } else {
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }
  g_free(name);
  return TRUE;
}

void evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    say("!", error != nullptr ? error->message : "evaluation failed");
    g_clear_error(&error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  say("=", json != nullptr ? json : "null");
  g_free(json);
  g_object_unref(value);
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 && (condition & G_IO_IN) == 0) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(line);
    gtk_main_quit();
    return FALSE;
  }
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(data), line, static_cast<gssize>(length),
                                      nullptr, nullptr, nullptr, evaluated, nullptr);
  g_free(line);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: list_bare DIR PAGE ANSWERS\n");
    return 2;
  }
  const std::string dir = argv[1];
  g_answers = argv[3];

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "list_bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 860);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  const std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "torvane",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::torvane", G_CALLBACK(on_message),
                   nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  // Drawn as the application draws its interface view: in software.
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) say("page", "loaded");
                   }),
                   nullptr);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, view);

  gtk_widget_show_all(window);
  gchar* uri = g_filename_to_uri(argv[2], nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}

// A bare WebKitGTK window showing the embedded interface, nothing else: no channel, no tray, no
// database. The shell's start-up time and memory are measured beside it (bench/shell_measure.py).
// Prints "main window shown" and "interface loaded" as the application logs them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "assets.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = torvane::assets::lookup(path != nullptr ? path : "");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, asset->bytes.size());
  std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* dir = argc > 1 ? argv[1] : "/tmp/torvane-shell-bare";
  const std::string cache = std::string(dir) + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dir, "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "torvane", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "torvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "torvane");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Torvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 860);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::puts("interface loaded");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  std::puts("main window shown");
  std::fflush(stdout);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "torvane://localhost/index.html");
  gtk_main();
  return 0;
}

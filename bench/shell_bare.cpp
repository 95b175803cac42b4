// A bare WebKitGTK window, nothing else: no channel, no tray, no database, no injected script.
// The shell's start-up time and memory are measured beside it (bench/shell_measure.py).
//
//   shell_bare DIR                    the embedded interface, as the application shows it
//   shell_bare DIR URL CERT COUNT     COUNT views of the page at URL (its TLS certificate CERT
//                                     trusted), each in a web context and data folder of its own
//                                     as the application gives each account, opened one after
//                                     another once the previous one has loaded
//
// WebKit's web-process sandbox is on, as in the application. Prints "main window shown",
// "interface loaded" and "page loaded LABEL" at the points where the application logs them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/assets.h"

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

WebKitWebContext* new_context(const std::string& dir) {
  const std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  return context;
}

// The page views: the next one opens once the previous one has loaded.
struct Pages {
  GtkWidget* overlay = nullptr;
  std::string dir, url;
  GTlsCertificate* cert = nullptr;
  std::string host;
  int count = 0;
  int opened = 0;
};

void open_next(Pages* pages);

void page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* pages = static_cast<Pages*>(data);
  std::printf("page loaded %s\n",
              static_cast<const char*>(g_object_get_data(G_OBJECT(view), "label")));
  std::fflush(stdout);
  // Only the first finished load of a view opens the next one.
  if (g_object_get_data(G_OBJECT(view), "loaded") != nullptr) return;
  g_object_set_data(G_OBJECT(view), "loaded", view);
  open_next(pages);
}

void open_next(Pages* pages) {
  if (pages->opened >= pages->count) return;
  const int index = ++pages->opened;
  const std::string label = "account-" + std::to_string(index);
  WebKitWebContext* context = new_context(pages->dir + "/" + label);
  if (pages->cert != nullptr) {
    webkit_web_context_allow_tls_certificate_for_host(context, pages->cert, pages->host.c_str());
  }
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  g_object_set_data_full(G_OBJECT(view), "label", g_strdup(label.c_str()), g_free);
  g_signal_connect(view, "load-changed", G_CALLBACK(page_load_changed), pages);
  gtk_overlay_add_overlay(GTK_OVERLAY(pages->overlay), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), pages->url.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string dir = argc > 1 ? argv[1] : "/tmp/torvane-shell-bare";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Torvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 860);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  if (argc > 4) {
    static Pages pages;
    pages.overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(pages.overlay), gtk_drawing_area_new());
    gtk_container_add(GTK_CONTAINER(window), pages.overlay);
    pages.dir = dir;
    pages.url = argv[2];
    pages.count = std::atoi(argv[4]);
    GError* error = nullptr;
    pages.cert = g_tls_certificate_new_from_file(argv[3], &error);
    if (pages.cert == nullptr) {
      std::fprintf(stderr, "certificate %s: %s\n", argv[3], error->message);
      g_error_free(error);
      return 2;
    }
    GUri* uri = g_uri_parse(argv[2], G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
      std::fprintf(stderr, "not an address: %s\n", argv[2]);
      return 2;
    }
    pages.host = g_uri_get_host(uri);
    g_uri_unref(uri);
    gtk_widget_show_all(window);
    std::puts("main window shown");
    std::fflush(stdout);
    open_next(&pages);
    gtk_main();
    return 0;
  }

  WebKitWebContext* context = new_context(dir);
  webkit_web_context_register_uri_scheme(context, "torvane", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "torvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "torvane");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(window), view);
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

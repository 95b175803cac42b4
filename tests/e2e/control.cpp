#include "control.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/commands.h"
#include "base/app_config.h"
#include "base/json.h"
#include "base/log.h"

namespace torvane::e2e {
namespace {

void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string error_line(const std::string& text) { return "{\"err\":" + json::quote(text) + "}"; }

// The answer line for one request line; waits for asynchronous commands.
std::string answer(const platform::CommandSink& sink, const Evaluate& evaluate,
                   const std::string& line) {
  auto parsed = json::parse(line);
  if (!parsed) return error_line(parsed.error().text);
  if (!parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    return error_line("each line must be an object {\"cmd\": NAME, \"args\": ARGS}");
  }
  std::string cmd = (*parsed)["cmd"].get<std::string>();
  json::Value args = parsed->contains("args") ? (*parsed)["args"] : json::Value::object();
  if (cmd == "e2e_eval" && evaluate) {
    if (!args.is_object() || !args.contains("label") || !args.contains("script")) {
      return error_line("e2e_eval needs {\"label\", \"script\"}");
    }
    auto value = evaluate(args["label"].get<std::string>(), args["script"].get<std::string>());
    return value ? "{\"ok\":" + *value + "}" : error_line(value.error().text);
  }
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  run_on_main([&sink, cmd = std::move(cmd), args = std::move(args), done]() mutable {
    sink(commands::interface_caller(), std::move(cmd), std::move(args),
         [done](Result<std::string> r) { done->set_value(std::move(r)); });
  });
  auto r = result.get();
  if (!r) return error_line(r.error().text);
  return "{\"ok\":" + *r + "}";
}

bool write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void serve(platform::CommandSink sink, Evaluate evaluate, int fd) {
  std::string buffer;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!write_all(fd, answer(sink, evaluate, line) + "\n")) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

}  // namespace

void configure_from_env() {
  const char* origin = std::getenv("TORVANE_E2E_CHAT_ORIGIN");
  if (origin == nullptr || *origin == '\0') return;
  const char* cert = std::getenv("TORVANE_E2E_TRUST_CERT");
  app_config::use_test_origin(origin, cert != nullptr ? cert : "");
}

void start_control(platform::CommandSink sink, Evaluate evaluate) {
  const char* path = std::getenv("TORVANE_E2E_CONTROL");
  if (path == nullptr || *path == '\0') return;
  auto logger = log::get("");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    logger->error("control socket path too long: {}", path);
    return;
  }
  std::strcpy(addr.sun_path, path);
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 8) != 0) {
    logger->error("control socket {}: {}", path, std::strerror(errno));
    if (server >= 0) ::close(server);
    return;
  }
  logger->info("control socket at {}", path);
  std::thread([server, sink = std::move(sink), evaluate = std::move(evaluate)] {
    while (true) {
      int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::thread(serve, sink, evaluate, fd).detach();
    }
  }).detach();
}

}  // namespace torvane::e2e

// minimal_gapplication APP_ID NODE SCRIPT [--gapplication-service]: the floor of a click on a link, the
// least that any program reached the desktop's way can do. It starts the server (NODE SCRIPT, posix_spawn,
// its output on a pipe) and reads its banner, then runs a GApplication with the id APP_ID that takes
// org.freedesktop.Application.Open on the session bus and posts each URI, as {"url": ...}, to the server's
// /api/protocol-handler with one libcurl easy handle. Nothing else: no lock, no checks, no signals passed
// on. It stays running until SIGTERM, which it passes to the server.
#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

constexpr char kBanner[] = "Quorvane Desktop running successfully on http://127.0.0.1:";
pid_t server = 0;
CURL* easy = nullptr;
std::string endpoint;

size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void post(const std::string& uri) {
  if (easy == nullptr) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  }
  const std::string body = "{\"url\":" + quoted(uri) + "}";
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  if (curl_easy_perform(easy) != CURLE_OK) std::fprintf(stderr, "minimal_gapplication: a post failed\n");
}

void onOpen(GApplication* /*application*/, GFile** files, gint count, const gchar* /*hint*/, gpointer /*data*/) {
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    post(uri);
    g_free(uri);
  }
}

void onActivate(GApplication* /*application*/, gpointer /*data*/) {}

// Starts the server and returns its address once its banner has arrived (empty when it did not).
std::string startServer(char* node, char* script) {
  // The server leaves at the end of its input: this process holds the other end until it exits.
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  char* argv[] = {node, script, nullptr};
  if (posix_spawn(&server, node, &actions, nullptr, argv, environ) != 0) return {};
  close(input[0]);
  close(output[1]);
  std::string text;
  char chunk[4096];
  for (;;) {
    const std::size_t at = text.find(kBanner);
    const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      return "http://127.0.0.1:" + text.substr(at + sizeof kBanner - 1, end - at - (sizeof kBanner - 1));
    }
    const ssize_t count = read(output[0], chunk, sizeof chunk);
    if (count <= 0) return {};
    text.append(chunk, static_cast<std::size_t>(count));
  }
}

gboolean onTerminate(gpointer application) {
  if (server > 0) kill(server, SIGTERM);
  g_application_release(G_APPLICATION(application));
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: minimal_gapplication APP_ID NODE SCRIPT [--gapplication-service]\n");
    return 2;
  }
  const std::string address = startServer(argv[2], argv[3]);
  if (address.empty()) return 1;
  endpoint = address + "/api/protocol-handler";
  GApplication* application = g_application_new(argv[1], G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(application, "open", G_CALLBACK(onOpen), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(onActivate), nullptr);
  g_unix_signal_add(SIGTERM, onTerminate, application);
  g_application_hold(application);
  argv[3] = argv[0];
  const int status = g_application_run(application, argc - 3, argv + 3);
  g_object_unref(application);
  if (easy != nullptr) curl_easy_cleanup(easy);
  return status;
}

// The Windows host's parts on the real system (under Wine on the build machines): the child process with
// its pipes and job, the main queue, WinHTTP, the one-instance lock and pipe, and the command line.
// Winsock first, then the rest of Windows.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/localized.h"
#include "host/shared/instance_launch.h"
#include "host/windows/application.h"
#include "host/windows/child_process.h"
#include "host/windows/command_line.h"
#include "host/windows/hand_over_channel.h"
#include "host/windows/hand_over_pipe.h"
#include "host/windows/http_client.h"
#include "host/windows/instance_lock.h"
#include "host/windows/main_queue.h"
#include "host/windows/pipe.h"
#include "host/windows/process_system.h"
#include "host/windows/system.h"
#include "host/windows/user_language.h"
#include "host/windows/windows_log.h"
#include "host/windows/windows_text.h"
#include "tests/support/windows_pump.h"

namespace pellix::host::windows_host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using pellix::test_support::pumpUntil;

std::string helperPath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return narrow((std::filesystem::path(path).parent_path() / L"windows_child_helper.exe").native());
}

// Wine 8 lacks two things these tests check, which Windows documents: WinHTTP's receive time-out in
// synchronous mode, and console control events sent to another process group. Those tests are skipped
// there (with the reason) rather than passed.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool processAlive(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

// ---------------------------------------------------------------------------------------------------------
// Command line

TEST(CommandLineQuoting, ArgumentsComeBackUnchangedThroughCommandLineToArgvW) {
  // Input and quoted form, after libuv's quote_cmd_arg table, plus the empty, spaced and non-ASCII cases.
  const std::vector<std::pair<std::wstring, std::wstring>> table = {
      {L"hello\"world", L"\"hello\\\"world\""},
      {L"hello\"\"world", L"\"hello\\\"\\\"world\""},
      {L"hello\\world", L"hello\\world"},
      {L"hello\\\\world", L"hello\\\\world"},
      {L"hello\\\"world", L"\"hello\\\\\\\"world\""},
      {L"hello\\\\\"world", L"\"hello\\\\\\\\\\\"world\""},
      {L"hello world\\", L"\"hello world\\\\\""},
      {L"", L"\"\""},
      {L"C:\\Program Files\\Pellix\\resources\\app", L"\"C:\\Program Files\\Pellix\\resources\\app\""},
      {L"tab\there", L"\"tab\there\""},
      {L"pellix://x?a=1&b=\u00e9", L"pellix://x?a=1&b=\u00e9"},
  };
  for (const auto& [input, quoted] : table) {
    EXPECT_EQ(quoteArgument(input), quoted) << narrow(input);
    const std::wstring line = buildCommandLine(L"C:\\Pellix Dir\\node.exe", {input, L"after"});
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_EQ(count, 3) << narrow(line);
    EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Pellix Dir\\node.exe");
    EXPECT_EQ(std::wstring(parsed[1]), input) << narrow(line);
    EXPECT_EQ(std::wstring(parsed[2]), L"after");
    LocalFree(parsed);
  }
}

TEST(CommandLineParsing, TheRequestOrTheRefusal) {
  using R = CommandLine::Request;
  struct Row {
    std::vector<std::string> arguments;
    R request;
    std::string text;  // a part of the text, for refusals
  };
  const std::vector<Row> table = {
      {{}, R::kStart, ""},
      {{"pellix://a", "quorvane://b/c?d=e#f"}, R::kStart, ""},
      {{"--open"}, R::kOpenAction, ""},
      {{"--quit"}, R::kQuitAction, ""},
      {{"--help"}, R::kHelp, "--quit"},
      {{"-h", "--bogus"}, R::kRefused, "Unknown option --bogus"},
      {{"--version"}, R::kVersion, "pellix "},
      {{"--open", "--quit"}, R::kRefused, "cannot be combined"},
      {{"--quit", "pellix://a"}, R::kRefused, "--quit takes no links"},
      {{"--quit=now"}, R::kRefused, "Unknown option --quit=now"},
      {{"--", "--open"}, R::kRefused, "'--open' is not a link"},
      {{"not a link"}, R::kRefused, "is not a link"},
  };
  for (const Row& row : table) {
    const CommandLine command = parseCommandLine(row.arguments);
    EXPECT_EQ(command.request, row.request) << ::testing::PrintToString(row.arguments);
    EXPECT_THAT(command.text, HasSubstr(row.text));
  }
  EXPECT_THAT(parseCommandLine({"pellix://a", "pellix://b"}).links, ElementsAre("pellix://a", "pellix://b"));
}

// The tray menu and a refusal in the user's display language. The test prefix runs in English; CTest runs this
// case once more with a German user language (LC_ALL for Wine), and PELLIX_TEST_LANGUAGE then names the
// catalogue the run must have chosen.
TEST(UserLanguage, TheTrayMenuAndTheMessagesSpeakTheUsersDisplayLanguage) {
  const char* expected = std::getenv("PELLIX_TEST_LANGUAGE");
  const std::string language = expected != nullptr ? expected : "";
  ASSERT_EQ(userCatalogueLanguage(), language);
  struct Row {
    const char* language;
    std::vector<std::wstring> titles;
    const char* refusal;
    // The refusal of too many links, for one link and for two: a text with plural forms.
    std::vector<std::string> tooMany;
  };
  const std::vector<Row> table = {
      {"",
       {L"&Open Pellix", L"", L"&Quit Pellix"},
       "pellix: Unknown option --bogus",
       {"Pellix cannot take 1 link now: at most 10000 may wait",
        "Pellix cannot take 2 links now: at most 10000 may wait"}},
      {"de",
       {L"&Pellix öffnen", L"", L"P&ellix beenden"},
       "pellix: Unbekannte Option --bogus",
       {"Pellix kann 1 Link jetzt nicht annehmen: höchstens 10000 dürfen warten",
        "Pellix kann 2 Links jetzt nicht annehmen: höchstens 10000 dürfen warten"}},
  };
  const auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.language == language; });
  ASSERT_NE(row, table.end()) << "no expectations for " << language;
  // The items as the shell makes them.
  const std::vector<MenuItem> items = {
      {false, localized("Open Pellix"), "o", MenuAction::kOpenPellix, {}},
      MenuItem::makeSeparator(),
      {false, localized("Quit Pellix"), "q", MenuAction::kTerminate, {}},
  };
  EXPECT_EQ(trayMenuTitles(items), row->titles);
  EXPECT_THAT(parseCommandLine({"--bogus"}).text, HasSubstr(row->refusal));
  EXPECT_EQ((std::vector<std::string>{tooManyLinks(1), tooManyLinks(2)}), row->tooMany);
}

// The raw command line as Windows makes it from the registered link command `"…\pellix.exe"
// --single-argument %1` (the link's text put in place of %1 as it is), and what the launch is asked to do.
TEST(CommandLineParsing, TheLinkCommandDeliversItsTextAsOneLinkOrRefusesItWhole) {
  using R = CommandLine::Request;
  struct Row {
    std::wstring raw;
    R request;
    std::vector<std::string> links;
    std::string text;  // a part of the text, for refusals
  };
  const std::wstring program = L"\"C:\\Program Files\\Pellix\\pellix.exe\" ";
  const std::vector<Row> table = {
      {program + L"--single-argument pellix://plain/1?a=b#c", R::kStart, {"pellix://plain/1?a=b#c"}, ""},
      {program + L"--single-argument quorvane://x/\u00e9", R::kRefused, {}, "is not a link"},
      // Crafted links: under Windows' own splitting they would be an option, or two links.
      {program + L"--single-argument pellix://a\" --help \"",
       R::kRefused,
       {},
       "'pellix://a\" --help \"' is not a link"},
      {program + L"--single-argument pellix://a\" --version", R::kRefused, {}, "is not a link"},
      {program + L"--single-argument pellix://a\" \"quorvane://b", R::kRefused, {}, "is not a link"},
      {program + L"--single-argument pellix://a\" --quit \"", R::kRefused, {}, "is not a link"},
      {program + L"--single-argument --quit", R::kRefused, {}, "'--quit' is not a link"},
      {program + L"--single-argument pellix://a --open", R::kRefused, {}, "'pellix://a --open' is not a link"},
      // Only the form the command makes: the option first, unquoted, then one space and the text.
      {program + L"--single-argument", R::kRefused, {}, "takes exactly one link"},
      {program + L"--single-argument ", R::kRefused, {}, "takes exactly one link"},
      {program + L"\"--single-argument\" pellix://a", R::kRefused, {}, "takes exactly one link"},
      {program + L"--single-argument  pellix://a", R::kRefused, {}, "' pellix://a' is not a link"},
      {L"C:\\Pellix\\pellix.exe --single-argument pellix://a", R::kStart, {"pellix://a"}, ""},
      {L"pellix\t--single-argument\tpellix://a", R::kStart, {"pellix://a"}, ""},
      // Anywhere else it is no option of a launch typed by hand.
      {program + L"pellix://a --single-argument pellix://b", R::kRefused, {}, "Unknown option --single-argument"},
      {program + L"pellix://a pellix://b", R::kStart, {"pellix://a", "pellix://b"}, ""},
      {program + L"--help", R::kHelp, {}, ""},
  };
  for (const Row& row : table) {
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(row.raw.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> arguments;
    for (const std::wstring& argument :
         launchArguments(row.raw, std::vector<std::wstring>(parsed + 1, parsed + count))) {
      arguments.push_back(narrow(argument));
    }
    LocalFree(parsed);
    const CommandLine command = parseCommandLine(arguments);
    EXPECT_EQ(command.request, row.request) << narrow(row.raw);
    EXPECT_EQ(command.links, row.links) << narrow(row.raw);
    EXPECT_THAT(command.text, HasSubstr(row.text)) << narrow(row.raw);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Main queue

// The contract's order and delays: tests/contract/main_queue_contract.h. Here what is Windows' own.
TEST(WindowsMainQueue, HeldTasksWaitAndThenRunInOrder) {
  WindowsMainQueue queue;
  std::vector<int> order;
  queue.async([&] {
    order.push_back(1);
    queue.hold(true);
  });
  queue.async([&] { order.push_back(2); });
  queue.asyncAfter(std::chrono::milliseconds(0), [&] { order.push_back(3); });
  pumpUntil([] { return false; }, std::chrono::seconds(0));
  ASSERT_TRUE(pumpUntil([&] { return !order.empty(); }));
  // A modal loop would dispatch messages here; the held queue runs nothing.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_THAT(order, ElementsAre(1));
  queue.hold(false);
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
}

// ---------------------------------------------------------------------------------------------------------
// Child process, pipes and job

class ChildTest : public ::testing::Test {
 protected:
  // Starts the helper with `arguments`; its output is collected as the core collects it: the readability
  // handler posts each chunk to the main queue.
  bool start(std::vector<std::string> arguments, Environment environment = {}) {
    if (environment.empty()) environment = processes.environment();
    ChildConfiguration configuration;
    configuration.executable = helperPath();
    configuration.arguments = std::move(arguments);
    configuration.workingDirectory = std::filesystem::temp_directory_path().generic_string();
    configuration.environment = std::move(environment);
    configuration.standardInput = input.get();
    configuration.standardOutput = output.get();
    child->configure(std::move(configuration));
    child->setTerminationHandler([this] { ++terminations; });
    output->fileHandleForReading().setReadabilityHandler([this](FileHandle& handle) {
      Bytes data = handle.availableData();
      if (data.empty()) handle.setReadabilityHandler(nullptr);
      queue.async([this, data = std::move(data)] {
        if (data.empty()) outputEnded = true;
        text.append(data.begin(), data.end());
      });
    });
    return child->launch();
  }
  void writeInput(const std::string& data) {
    DWORD written = 0;
    WriteFile(static_cast<WindowsPipe&>(*input).writing().native(), data.data(), static_cast<DWORD>(data.size()),
              &written, nullptr);
  }
  bool waitForExit() {
    return pumpUntil([&] { return !child->isRunning(); });
  }
  bool waitForTreeEnd() {
    return pumpUntil([&] { return !child->treeRemains(); });
  }

  WindowsMainQueue queue;
  WindowsProcessSystem processes{queue};
  std::unique_ptr<ChildProcess> child = processes.makeChildProcess();
  std::unique_ptr<Pipe> input = processes.makePipe();
  std::unique_ptr<Pipe> output = processes.makePipe();
  std::string text;
  bool outputEnded = false;
  int terminations = 0;
};

TEST_F(ChildTest, EchoesItsInputAndExitsAtTheEndOfIt) {
  ASSERT_TRUE(start({"echo"})) << child->launchError();
  EXPECT_TRUE(child->isRunning());
  EXPECT_FALSE(child->exitStatus());
  writeInput("hello, ");
  writeInput("world\n");
  input->fileHandleForWriting().closeFile();
  ASSERT_TRUE(waitForExit());
  ASSERT_TRUE(pumpUntil([&] { return outputEnded; }));
  EXPECT_EQ(text, "hello, world\n");
  EXPECT_EQ(terminations, 1);
  ASSERT_TRUE(child->exitStatus());
  EXPECT_EQ(child->exitStatus()->status, 0);
  EXPECT_EQ(child->exitStatus()->signal, 0);
  EXPECT_FALSE(child->treeRemains());
}

// The arguments, the environment and the exit status: tests/contract/child_process_contract.h. Here what is
// Windows' own.

// What the shell names when it tells the user about the runtime: the file Windows would run.
TEST(WindowsFileSystem, TheExecutableFileIsTheExeWithBackslashes) {
  const struct {
    std::string path;
    std::string file;
  } cases[] = {
      {"C:/Program Files/Pellix/node", "C:\\Program Files\\Pellix\\node.exe"},
      {"C:\\Pellix\\node.exe", "C:\\Pellix\\node.exe"},
      // A dot in a folder's name is not the program's extension.
      {"C:\\Pellix 1.0\\node", "C:\\Pellix 1.0\\node.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsFileSystem().executableFile(c.path), c.file) << c.path;
}

TEST(EnvironmentBlock, SortedWithoutRegardToCaseAndEndedByTwoNulls) {
  const struct {
    Environment environment;
    std::wstring block;
  } cases[] = {
      {{{"b", "2"}, {"A", "1"}, {"=C:", "C:\\x"}, {"c", "\u00e9"}},
       std::wstring(L"=C:=C:\\x\0A=1\0b=2\0c=\u00e9\0\0", 22)},
      {{}, std::wstring(L"\0\0", 2)},
      // An inherited variable that differs from the shell's own only in case does not override it.
      {{{"Pellix_Desktop_Port", "8080"},
        {"PELLIX_DESKTOP_PORT", "0"},
        {"pellix_app_exe", "C:\\evil.exe"},
        {"PELLIX_APP_EXE", "C:\\P\\pellix.exe"}},
       std::wstring(L"PELLIX_APP_EXE=C:\\P\\pellix.exe\0PELLIX_DESKTOP_PORT=0\0\0", 54)},
      // Otherwise, of names that differ only in case, the last in the map's order.
      {{{"Path", "a"}, {"path", "b"}}, std::wstring(L"path=b\0\0", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(environmentBlock(c.environment), c.block);
}

TEST_F(ChildTest, InheritsNoHandleButItsOwn) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const UniqueHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const auto value = reinterpret_cast<std::uintptr_t>(event.get());
  ASSERT_TRUE(start({"handle", std::to_string(value)}));
  ASSERT_TRUE(waitForExit());
  ASSERT_TRUE(pumpUntil([&] { return outputEnded; }));
  EXPECT_EQ(text, "not inherited\n");
}

TEST_F(ChildTest, AMissingProgramIsALaunchErrorAndNothingRuns) {
  ChildConfiguration configuration;
  configuration.executable = "C:/no/such/folder/node";
  configuration.workingDirectory = "C:/";
  configuration.standardInput = input.get();
  configuration.standardOutput = output.get();
  child->configure(configuration);
  EXPECT_FALSE(child->launch());
  EXPECT_THAT(child->launchError(), HasSubstr("node.exe"));
  EXPECT_FALSE(child->isRunning());
  EXPECT_FALSE(child->treeRemains());
}

TEST_F(ChildTest, AGrandchildKeepsTheTreeAliveUntilKilled) {
  ASSERT_TRUE(start({"grandchild"}));
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(child->exitStatus()->status, 0);
  ASSERT_TRUE(pumpUntil([&] { return text.find('\n') != std::string::npos; }));
  const DWORD grandchild = static_cast<DWORD>(std::stoul(text));
  EXPECT_TRUE(processAlive(grandchild));
  EXPECT_TRUE(child->treeRemains());
  child->kill();
  ASSERT_TRUE(waitForTreeEnd());
  EXPECT_FALSE(processAlive(grandchild));
}

TEST_F(ChildTest, AChildThatIgnoresTheEndOfInputEndsWhenKilled) {
  ASSERT_TRUE(start({"ignore-input"}));
  input->fileHandleForWriting().closeFile();
  pumpUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(child->isRunning());
  child->kill();
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(child->treeRemains());
  ASSERT_TRUE(pumpUntil([&] { return outputEnded; }));
}

TEST_F(ChildTest, DestroyingTheChildObjectEndsTheWholeTree) {
  ASSERT_TRUE(start({"grandchild"}));
  ASSERT_TRUE(pumpUntil([&] { return text.find('\n') != std::string::npos; }));
  const DWORD grandchild = static_cast<DWORD>(std::stoul(text));
  ASSERT_TRUE(processAlive(grandchild));
  child.reset();
  EXPECT_TRUE(pumpUntil([&] { return !processAlive(grandchild); }));
}

TEST_F(ChildTest, TheStopRequestReachesTheChildAsCtrlBreak) {
  if (underWine()) GTEST_SKIP() << "Wine 8 does not deliver CTRL_BREAK_EVENT to another process group";
  ASSERT_TRUE(start({"break"}));
  ASSERT_TRUE(pumpUntil([&] { return text == "ready\n"; }));
  child->terminate();
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(child->exitStatus()->status, 7);
  EXPECT_EQ(text, "ready\nbreak\n");
}

// ---------------------------------------------------------------------------------------------------------
// WinHTTP

// A loopback HTTP server on a thread: answers each request with `status` after recording it, or, with
// `answer` false, reads the request and never answers.
class LoopbackServer {
 public:
  explicit LoopbackServer(int status, bool answer = true) : status_(status), answer_(answer) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    closesocket(listener_);
    thread_.join();
    for (SOCKET client : held_) closesocket(client);
    WSACleanup();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[4096];
      for (;;) {
        const std::size_t headerEnd = request.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          const std::size_t field = request.find("Content-Length: ");
          const std::size_t length = field == std::string::npos ? 0 : std::stoul(request.substr(field + 16));
          if (request.size() >= headerEnd + 4 + length) break;
        }
        const int got = recv(client, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, got);
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      if (!answer_) {
        held_.push_back(client);
        continue;
      }
      const std::string response =
          "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      send(client, response.data(), static_cast<int>(response.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  int status_;
  bool answer_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<SOCKET> held_;
  std::thread thread_;
};

HttpRequest post(int port, std::string body, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  HttpRequest request{
      *Url::parse("http://127.0.0.1:" + std::to_string(port) + "/api/protocol-handler"), "POST", {}, {}};
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = timeout;
  return request;
}

TEST(WinHttpClient, PostsTheBodyAndCompletesOnceOnTheMainThreadAfterSend) {
  LoopbackServer server(204);
  WindowsMainQueue queue;
  WinHttpClient client(queue);
  const DWORD mainThread = GetCurrentThreadId();
  std::vector<HttpOutcome> outcomes;
  bool offMain = false;
  bool sending = true;
  bool insideSend = false;
  for (const char* body : {R"({"url":"pellix://a"})", R"({"url":"pellix://\u00e9"})"}) {
    client.send(post(server.port(), body), [&](const HttpOutcome& outcome) {
      insideSend = insideSend || sending;
      offMain = offMain || GetCurrentThreadId() != mainThread;
      outcomes.push_back(outcome);
    });
  }
  sending = false;
  ASSERT_TRUE(pumpUntil([&] { return outcomes.size() == 2; }));
  pumpUntil([] { return false; }, std::chrono::seconds(0));
  EXPECT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(insideSend);
  EXPECT_FALSE(offMain);
  for (const HttpOutcome& outcome : outcomes) EXPECT_EQ(outcome.status, 204) << outcome.error;
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("POST /api/protocol-handler HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\n{\"url\":\"pellix://a\"}"));
  EXPECT_THAT(requests[1], ::testing::EndsWith("{\"url\":\"pellix://\\u00e9\"}"));
}

TEST(WinHttpClient, AnErrorStatusIsAnAnswer) {
  LoopbackServer server(500);
  WindowsMainQueue queue;
  WinHttpClient client(queue);
  std::optional<HttpOutcome> outcome;
  client.send(post(server.port(), "{}"), [&](const HttpOutcome& o) { outcome = o; });
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->status, 500);
}

TEST(WinHttpClient, ARefusedConnectionIsAnErrorWithoutStatus) {
  int closedPort = 0;
  { closedPort = LoopbackServer(204).port(); }
  WindowsMainQueue queue;
  WinHttpClient client(queue);
  std::optional<HttpOutcome> outcome;
  client.send(post(closedPort, "{}"), [&](const HttpOutcome& o) { outcome = o; });
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->status);
  EXPECT_FALSE(outcome->error.empty());
}

TEST(WinHttpClient, ASilentServerIsAnErrorAfterTheIdleTimeOut) {
  if (underWine()) GTEST_SKIP() << "Wine 8's WinHTTP waits for an answer past the receive time-out";
  LoopbackServer silent(204, false);
  WindowsMainQueue queue;
  WinHttpClient client(queue);
  std::optional<HttpOutcome> outcome;
  client.send(post(silent.port(), "{}", std::chrono::milliseconds(500)), [&](const HttpOutcome& o) { outcome = o; });
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->status);
  EXPECT_FALSE(outcome->error.empty());
  EXPECT_EQ(silent.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------------------
// The log that stands for standard error

// Read as an editor that shares everything would read it: the log may move the file meanwhile.
std::string fileText(const std::filesystem::path& path) {
  const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (file && ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

// The lines of a log file without their time stamps ("YYYY-MM-DD HH:MM:SS ").
std::vector<std::string> logLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(fileText(path));
  for (std::string line; std::getline(text, line);) {
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[13] == ':' && line.back() == '\r') << line;
    lines.push_back(line.substr(20, line.size() - 21));
  }
  return lines;
}

TEST(RotatingLogFile, KeepsTheNewestLinesInTwoBoundedFilesAndTakesTheLinesOfAPipe) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::filesystem::path folder =
      std::filesystem::path(temp) / (L"pellix-log-test-" + std::to_wstring(GetCurrentProcessId())) / L"logs";
  std::filesystem::remove_all(folder.parent_path());
  const std::filesystem::path current = folder / L"pellix.log";
  const std::filesystem::path previous = folder / L"pellix.1.log";
  {
    // A line of the shell takes 37 bytes with its time stamp and CR LF: four fit under the limit.
    RotatingLogFile log(folder.native(), 150);
    for (int i = 10; i < 20; ++i) log.writeLine("pellix: line " + std::to_string(i));
    UniqueHandle pipe = log.pipeWriter("server: ");
    ASSERT_TRUE(pipe);
    DWORD written = 0;
    for (const std::string chunk : {"one\r\ntw", "o\nthr", "ee"}) {
      WriteFile(pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr);
    }
    // The end of the pipe ends its last line.
    pipe.reset();
    ASSERT_TRUE(pumpUntil([&] { return fileText(current).find("server: three") != std::string::npos; }));
  }
  // Lines 10 to 17 went with two rotations.
  EXPECT_THAT(logLines(previous), ElementsAre("pellix: line 18", "pellix: line 19", "server: one", "server: two"));
  EXPECT_THAT(logLines(current), ElementsAre("server: three"));
  EXPECT_LE(std::filesystem::file_size(previous), 150u);
  std::filesystem::remove_all(folder.parent_path());
}

// ---------------------------------------------------------------------------------------------------------
// One instance

InstanceNames testNames() { return InstanceNames::forCurrentUser(L"-test-" + std::to_wstring(GetCurrentProcessId())); }

TEST(InstanceLock, OneOwnerAtATimeAndAnAbandonedLockIsTakenOver) {
  const InstanceNames names = testNames();
  // A mutex is owned by a thread: each launch here is a thread of its own.
  std::thread([&] {
    InstanceLock first = InstanceLock::open(names);
    EXPECT_TRUE(first.tryAcquire());
    std::thread([&] { EXPECT_FALSE(InstanceLock::open(names).tryAcquire()); }).join();
    // The first "dies" without releasing: its thread ends while it owns the mutex.
    new InstanceLock(std::move(first));
  }).join();
  std::thread([&] { EXPECT_TRUE(InstanceLock::open(names).tryAcquire()); }).join();
}

// A launch's exchange over the pipe, on a thread of its own while this thread pumps the main queue.
std::optional<host::HandOverReply> sendOver(PipeChannel& channel, const host::HandOverWork& work,
                                            long* serving = nullptr) {
  std::optional<host::HandOverReply> reply;
  std::atomic<bool> done{false};
  std::thread client([&] {
    if (const std::unique_ptr<host::HandOverPeer> peer = channel.connect()) {
      if (const std::unique_ptr<host::InstanceProcess> process = peer->process(); process && serving) {
        *serving = process->id();
      }
      reply = peer->send(work, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    }
    done = true;
  });
  EXPECT_TRUE(pumpUntil([&] { return done.load(); }));
  client.join();
  return reply;
}

// The startup alert holds the main queue: the sequence's rule answers on the pipe's thread, with the reason.
class AlertApplication final : public host::Application {
 public:
  std::function<void()> whileAlertShown;

 private:
  void endRunImpl() override {}
  void runModalAlertImpl(const std::string&, const std::string&) override { whileAlertShown(); }
  void openUrlImpl(const Url&) override {}
  void setMainMenuImpl(const host::Menu&) override {}
};

TEST(HandOverPipeServer, WhileTheStartupAlertIsUpALaunchIsToldWhyAndTheMainThreadIsNotAsked) {
  const InstanceNames names = testNames();
  PipeChannel channel(names);
  WindowsMainQueue queue;
  AlertApplication application;
  bool asked = false;
  HandOverPipeServer server(
      names, host::refuseDuringAlert(application,
                                     onMainThread(queue, [&](const host::HandOverWork&, const host::HandOverSender&) {
                                       asked = true;
                                       return host::HandOverReply{};
                                     })));
  ASSERT_TRUE(server.started());
  std::optional<host::HandOverReply> reply;
  application.whileAlertShown = [&] {
    queue.hold(true);
    reply = sendOver(channel, {host::HandOverWork::Kind::kLinks, {"pellix://a"}});
    queue.hold(false);
  };
  application.runModalAlert("Pellix could not start", "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answer, host::HandOverAnswer::kFailed);
  EXPECT_EQ(reply->detail, host::kAlertShownReason);
  // Had the work been posted, it would run before a task posted now.
  bool marker = false;
  queue.async([&] { marker = true; });
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  EXPECT_FALSE(asked);
}

// The encoding itself is shared and tested in tests/unit/hand_over_message_test.cpp; here it crosses the pipe.
TEST(HandOverEncoding, OnlyKnownVerbsAndLinksOnlyWithLinks) {
  EXPECT_EQ(host::decodeHandOver(host::encodeHandOver({"links", {"a:b", "c:d"}, {}}))->links,
            (std::vector<std::string>{"a:b", "c:d"}));
  EXPECT_EQ(host::decodeHandOver("open\n\n\n")->verb, "open");
  EXPECT_FALSE(host::decodeHandOver("open\n\na:b\n\n"));
  EXPECT_FALSE(host::decodeHandOver("delete\n\n\n"));
  EXPECT_FALSE(host::decodeHandOver("quit"));
  EXPECT_FALSE(host::decodeHandOver(""));
}

}  // namespace
}  // namespace pellix::host::windows_host

#include "host/windows/child_process.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "host/windows/command_line.h"
#include "host/windows/pipe.h"
#include "host/windows/windows_text.h"

namespace pellix::host::windows_host {

namespace {

// An inheritable duplicate of `handle`, for the child only; null when there is none to give.
UniqueHandle inheritableCopy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

// The child's standard error: a pipe to the log when there is one, else the shell's standard error, else
// the null device.
UniqueHandle childStandardError(RotatingLogFile* errorLog) {
  if (errorLog != nullptr) {
    if (UniqueHandle toLog = errorLog->pipeWriter("server: ")) return inheritableCopy(toLog.get());
  }
  UniqueHandle copy = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  if (copy) return copy;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
  return UniqueHandle(
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr));
}

std::wstring upper(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The program's file: a name without an extension means the ".exe" file.
std::wstring programPath(const std::string& executable) {
  std::wstring path = widePath(executable);
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (!name.has_extension()) path += L".exe";
  return path;
}

}  // namespace

std::wstring environmentBlock(const Environment& environment) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : environment) {
    const std::wstring wideName = widen(name);
    const std::wstring key = upper(wideName);
    const auto same =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return upper(e.first) == key; });
    if (same != entries.end()) {
      // The shell's own variables are spelt in upper case, and an inherited variable that differs only in
      // case must not override them (the map orders "Pellix_Desktop_Port" after "PELLIX_DESKTOP_PORT").
      if (same->first == key && wideName != key) continue;
      entries.erase(same);
    }
    entries.emplace_back(wideName, widen(value));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return upper(a.first) < upper(b.first); });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // An empty environment is still two nulls.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct WindowsChildProcess::State : std::enable_shared_from_this<State> {
  State(MainQueue& queue, RotatingLogFile* errorLog) : queue(queue), errorLog(errorLog) {}

  MainQueue& queue;
  RotatingLogFile* errorLog;
  ChildConfiguration configuration;
  TerminationHandler handler;
  std::string launchError;
  UniqueHandle job;
  UniqueHandle process;
  DWORD processId = 0;
  HANDLE wait = nullptr;
  bool running = false;  // main thread
  std::optional<ChildExit> exit;
};

WindowsChildProcess::WindowsChildProcess(MainQueue& queue, RotatingLogFile* errorLog)
    : state_(std::make_shared<State>(queue, errorLog)) {}

WindowsChildProcess::~WindowsChildProcess() {
  // Waits for a callback in progress; the task it posted holds the state, not this object.
  if (state_->wait != nullptr) UnregisterWaitEx(state_->wait, INVALID_HANDLE_VALUE);
}

void WindowsChildProcess::configure(ChildConfiguration configuration) {
  state_->configuration = std::move(configuration);
}

void WindowsChildProcess::setTerminationHandler(TerminationHandler handler) { state_->handler = std::move(handler); }

std::string WindowsChildProcess::launchError() const { return state_->launchError; }

bool WindowsChildProcess::isRunning() const { return state_->running; }

std::optional<ChildExit> WindowsChildProcess::exitStatus() const { return state_->exit; }

unsigned long WindowsChildProcess::processId() const { return state_->processId; }

bool WindowsChildProcess::launch() {
  State& s = *state_;
  const ChildConfiguration& configuration = s.configuration;
  auto fail = [&](const std::string& what, DWORD code) {
    s.launchError = what + ": " + describeError(code);
    return false;
  };

  auto* input = dynamic_cast<WindowsPipe*>(configuration.standardInput);
  auto* output = dynamic_cast<WindowsPipe*>(configuration.standardOutput);
  UniqueHandle childInput = input != nullptr ? inheritableCopy(input->reading().native()) : UniqueHandle();
  UniqueHandle childOutput = output != nullptr ? inheritableCopy(output->writing().native()) : UniqueHandle();
  UniqueHandle childError = childStandardError(s.errorLog);
  std::vector<HANDLE> inherited;
  for (const UniqueHandle* handle : {&childInput, &childOutput, &childError}) {
    if (handle->valid()) inherited.push_back(handle->get());
  }

  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeStorage(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    return fail("cannot prepare the inherited handles", GetLastError());
  }
  struct AttributeListOwner {
    explicit AttributeListOwner(LPPROC_THREAD_ATTRIBUTE_LIST owned) : list(owned) {}
    AttributeListOwner(const AttributeListOwner&) = delete;
    AttributeListOwner& operator=(const AttributeListOwner&) = delete;
    ~AttributeListOwner() { DeleteProcThreadAttributeList(list); }
    LPPROC_THREAD_ATTRIBUTE_LIST list;
  } attributeOwner{attributes};
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail("cannot name the inherited handles", GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childInput.get();
  startup.StartupInfo.hStdOutput = childOutput.get();
  startup.StartupInfo.hStdError = childError.get();
  startup.lpAttributeList = attributes;

  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail("cannot create a job object", GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A crash of a process of the tree ends it at once, without Windows' error report holding it open.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return fail("cannot set up the job object", GetLastError());
  }

  const std::wstring program = programPath(configuration.executable);
  std::vector<std::wstring> arguments;
  for (const std::string& argument : configuration.arguments) arguments.push_back(widen(argument));
  std::wstring commandLine = buildCommandLine(program, arguments);
  std::wstring environment = environmentBlock(configuration.environment);
  const std::wstring directory = widePath(configuration.workingDirectory);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  // Without a console of the shell's to share, the server gets its own, never shown.
  if (GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                      directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info)) {
    return fail("cannot start " + narrow(program), GetLastError());
  }
  UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = GetLastError();
    // As libuv does: the shell is itself in a job that allows no nested job (Windows before 8, or a job
    // without breakaway). The server then runs without a job of its own; it is still stopped and killed,
    // but a process it starts is not.
    if (error != ERROR_ACCESS_DENIED) {
      TerminateProcess(process.get(), 1);
      return fail("cannot put the server in a job object", error);
    }
    job.reset();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = GetLastError();
    TerminateProcess(process.get(), 1);
    return fail("cannot start the server's thread", error);
  }

  // The child's ends are the child's now: the shell's copies would keep the pipes open after it ends.
  if (input != nullptr) input->reading().closeFile();
  if (output != nullptr) output->writing().closeFile();

  s.job = std::move(job);
  s.process = std::move(process);
  s.processId = info.dwProcessId;
  s.running = true;
  if (!RegisterWaitForSingleObject(&s.wait, s.process.get(), &WindowsChildProcess::exited, &s, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    s.wait = nullptr;
  }
  return true;
}

void CALLBACK WindowsChildProcess::exited(void* context, BOOLEAN /*timedOut*/) {
  auto* state = static_cast<State*>(context);
  state->queue.async([state = state->shared_from_this()] {
    DWORD code = 0;
    GetExitCodeProcess(state->process.get(), &code);
    state->exit = ChildExit{static_cast<int>(code), 0};
    state->running = false;
    if (state->handler) {
      const TerminationHandler handler = state->handler;
      handler();
    }
  });
}

bool WindowsChildProcess::treeRemains() {
  if (state_->running) return true;
  if (!state_->job) return false;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(state_->job.get(), JobObjectBasicAccountingInformation, &accounting,
                                 sizeof(accounting), nullptr)) {
    return false;
  }
  return accounting.ActiveProcesses > 0;
}

void WindowsChildProcess::terminate() {
  if (!state_->process || !treeRemains()) return;
  const DWORD group = state_->processId;
  if (GetConsoleWindow() != nullptr) {
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group);
    return;
  }
  // The server's console is its own: the shell joins it for the moment of the request. The event goes to
  // the server's process group only, which the shell is not part of.
  if (AttachConsole(group)) {
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group);
    FreeConsole();
  }
}

void WindowsChildProcess::kill() {
  if (state_->job) {
    TerminateJobObject(state_->job.get(), 1);
  } else if (state_->running) {
    TerminateProcess(state_->process.get(), 1);
  }
}

}  // namespace pellix::host::windows_host

#include "host/windows/child_process.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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

// Sets `error` to the step that failed and Windows' reason for `code`; false, for the step to return.
bool failed(std::string& error, const std::string& what, DWORD code) {
  error = what + ": " + describeError(code);
  return false;
}

// The child's standard handles: inheritable copies of its ends of the configuration's pipes (none where it
// gives none) and its standard error (childStandardError).
class ChildStandardHandles {
 public:
  ChildStandardHandles(const ChildConfiguration& configuration, RotatingLogFile* errorLog)
      : input_(dynamic_cast<WindowsPipe*>(configuration.standardInput)),
        output_(dynamic_cast<WindowsPipe*>(configuration.standardOutput)),
        childInput_(input_ != nullptr ? inheritableCopy(input_->reading().native()) : UniqueHandle()),
        childOutput_(output_ != nullptr ? inheritableCopy(output_->writing().native()) : UniqueHandle()),
        childError_(childStandardError(errorLog)) {}

  // The handles the child inherits; no other.
  std::vector<HANDLE> inherited() const {
    std::vector<HANDLE> handles;
    for (const UniqueHandle* handle : {&childInput_, &childOutput_, &childError_}) {
      if (handle->valid()) handles.push_back(handle->get());
    }
    return handles;
  }

  // The start-up information that gives the child these handles and `attributes`.
  STARTUPINFOEXW startupInfo(LPPROC_THREAD_ATTRIBUTE_LIST attributes) const {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childInput_.get();
    startup.StartupInfo.hStdOutput = childOutput_.get();
    startup.StartupInfo.hStdError = childError_.get();
    startup.lpAttributeList = attributes;
    return startup;
  }

  // Once the child runs, its ends are its own: the shell's would keep the pipes open after it ends.
  void closeShellsEnds() {
    if (input_ != nullptr) input_->reading().closeFile();
    if (output_ != nullptr) output_->writing().closeFile();
  }

 private:
  WindowsPipe* input_;
  WindowsPipe* output_;
  UniqueHandle childInput_;
  UniqueHandle childOutput_;
  UniqueHandle childError_;
};

// The attribute list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) that names the only handles a child inherits. It
// keeps the handles' list, which Windows reads from where it was given until the attribute list is deleted.
class InheritedHandleList {
 public:
  InheritedHandleList() = default;
  ~InheritedHandleList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  // Names `handles`; false, with `error` set, when Windows refuses.
  bool name(std::vector<HANDLE> handles, std::string& error) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
      return failed(error, "cannot prepare the inherited handles", GetLastError());
    }
    initialized_ = true;
    if (!handles_.empty() && !UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return failed(error, "cannot name the inherited handles", GetLastError());
    }
    return true;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

// A job that ends every process in it when its last handle closes, and a process of it that crashes at once,
// without Windows' error report holding it open. None, with `error` set, when Windows refuses.
UniqueHandle killOnCloseJob(std::string& error) {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    failed(error, "cannot create a job object", GetLastError());
    return {};
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    failed(error, "cannot set up the job object", GetLastError());
    return {};
  }
  return job;
}

// A process started and not yet running.
struct SuspendedProcess {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD id = 0;
};

// Creates the configuration's process, suspended, in a process group of its own, with `startup`'s handles.
std::optional<SuspendedProcess> startSuspended(const ChildConfiguration& configuration, STARTUPINFOEXW& startup,
                                               std::string& error) {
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
    failed(error, "cannot start " + narrow(program), GetLastError());
    return std::nullopt;
  }
  return SuspendedProcess{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId};
}

// Puts `process` in `job`. As libuv does, a shell that is itself in a job that allows no nested job (Windows
// before 8, or a job without breakaway) runs the server without one: `job` is then closed, and the server is
// still stopped and killed, but a process it starts is not. On any other failure the process is ended and
// `error` set.
bool joinJob(UniqueHandle& job, HANDLE process, std::string& error) {
  if (AssignProcessToJobObject(job.get(), process)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    job.reset();
    return true;
  }
  TerminateProcess(process, 1);
  return failed(error, "cannot put the server in a job object", code);
}

// Lets the suspended process run; on failure it is ended and `error` set.
bool resume(const SuspendedProcess& started, std::string& error) {
  if (ResumeThread(started.thread.get()) != static_cast<DWORD>(-1)) return true;
  const DWORD code = GetLastError();
  TerminateProcess(started.process.get(), 1);
  return failed(error, "cannot start the server's thread", code);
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
  ChildStandardHandles standard(s.configuration, s.errorLog);
  InheritedHandleList inherited;
  if (!inherited.name(standard.inherited(), s.launchError)) return false;
  STARTUPINFOEXW startup = standard.startupInfo(inherited.get());
  UniqueHandle job = killOnCloseJob(s.launchError);
  if (!job) return false;
  std::optional<SuspendedProcess> started = startSuspended(s.configuration, startup, s.launchError);
  if (!started || !joinJob(job, started->process.get(), s.launchError) || !resume(*started, s.launchError)) {
    return false;
  }
  standard.closeShellsEnds();
  s.job = std::move(job);
  s.process = std::move(started->process);
  s.processId = started->id;
  s.running = true;
  watchExit();
  return true;
}

void WindowsChildProcess::watchExit() {
  State& s = *state_;
  if (!RegisterWaitForSingleObject(&s.wait, s.process.get(), &WindowsChildProcess::exited, &s, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    s.wait = nullptr;
  }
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

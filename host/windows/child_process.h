#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/main_queue.h"
#include "host/process.h"
#include "host/windows/windows_handle.h"
#include "host/windows/windows_log.h"

namespace pellix::host::windows_host {

// The server child started with CreateProcessW: it inherits exactly its two pipe ends and the shell's
// standard error or a pipe to the log that stands for it (PROC_THREAD_ATTRIBUTE_HANDLE_LIST; no other handle
// of the shell), starts suspended and
// is put in a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE (and DIE_ON_UNHANDLED_EXCEPTION) before it
// runs, so the job holds its whole tree and the tree ends when the shell's job handle closes (with this
// object, or when the shell dies). A shell that is itself in a job which allows no nested one runs the
// server without a job (as libuv does): then only the server itself is stopped and killed. It gets a process group of
// its own and, when the shell has no console, a console of its own without a window. A path without an extension names
// the ".exe" file (as CreateProcess's own search does); '/' in paths is read as '\'.
//
// Its exit is seen by a wait registration (RegisterWaitForSingleObject) whose callback posts to the main
// queue; the main-queue task marks the exit and calls the termination handler. The tree: the processes
// the job holds (QueryInformationJobObject). Stop request: CTRL_BREAK_EVENT to the child's process group
// (Node.js sees SIGBREAK). Kill: TerminateJobObject.
//
// Destroying it cancels the wait registration and closes the job handle, which ends the tree.
class WindowsChildProcess final : public ChildProcess {
 public:
  // With `errorLog`, the child's standard error goes there instead of the shell's.
  explicit WindowsChildProcess(MainQueue& queue, RotatingLogFile* errorLog = nullptr);
  ~WindowsChildProcess() override;

  WindowsChildProcess(const WindowsChildProcess&) = delete;
  WindowsChildProcess& operator=(const WindowsChildProcess&) = delete;

  void configure(ChildConfiguration configuration) override;
  void setTerminationHandler(TerminationHandler handler) override;
  bool launch() override;
  std::string launchError() const override;
  bool isRunning() const override;
  std::optional<ChildExit> exitStatus() const override;
  bool treeRemains() override;
  void terminate() override;
  void kill() override;

  // The child's process id once launched; 0 before.
  unsigned long processId() const;

 private:
  struct State;
  // From a launch on: the exit of the child's process is watched, and reported by exited().
  void watchExit();
  static void CALLBACK exited(void* context, BOOLEAN timedOut);

  std::shared_ptr<State> state_;
};

// The environment block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT): NAME=VALUE entries in UTF-16,
// sorted by name without regard to case as Windows keeps them, each ended by a null and the block by
// another. Of names that differ only in case, the one spelt in upper case (as the shell's own variables
// are) is kept, else the last in the map's order.
std::wstring environmentBlock(const Environment& environment);

}  // namespace pellix::host::windows_host

#pragma once

// A simulated platform for tests of the core. Time is virtual and moves only when a test moves it; the
// main queue runs only when a test runs it; every platform call is written to one event log, so a test
// can assert the exact sequence. "Background" callbacks (output data, the child's exit, HTTP
// completions) are made by the test or by scripted events on the virtual timeline, never by a thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/json/json_encoder.h"

namespace pellix::host::sim {

using Duration = std::chrono::milliseconds;

// The virtual timeline: main-queue tasks and scripted platform events, ordered by due time and then by
// the order in which they were posted. It keeps two clocks: the monotonic one (now(), on which tasks fall
// due), which moves only with advanceBy, and a wall clock, which also moves when a test steps it, as a
// time sync or the user would. The core is given only the monotonic one. Tasks may be posted from any
// thread, as on every host; they run only on the thread that runs the scheduler.
class Scheduler final : public MainQueue {
 public:
  using WallTimePoint = std::chrono::system_clock::time_point;

  void async(Task task) override;
  void asyncAfter(std::chrono::milliseconds delay, Task task) override;
  TimePoint now() const override { return monotonicStart_ + elapsed(); }

  WallTimePoint wallNow() const { return wallStart_ + elapsed() + wallStep_; }
  // Sets the wall clock forward (positive) or back (negative) by `step`; nothing else moves.
  void stepWallClock(Duration step) { wallStep_ += step; }

  // Schedules a platform event (not a main-queue task) `delay` from now.
  void at(Duration delay, Task event);

  // Runs every task and event that is due now, including those posted while running. Time stands still,
  // so a repeating poll never makes this spin.
  void runUntilIdle();
  // Moves time forward by `d`, running each task and event at its due time on the way.
  void advanceBy(Duration d);

  Duration elapsed() const {
    const std::lock_guard lock(mutex_);
    return elapsed_;
  }
  std::size_t pendingCount() const {
    const std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // Delay until the next task or event, if any.
  std::optional<Duration> nextDelay() const;

 private:
  struct Key {
    Duration due;
    std::uint64_t sequence;
    bool operator<(const Key& other) const { return due != other.due ? due < other.due : sequence < other.sequence; }
  };
  void post(Duration delay, Task task);
  bool runNextDueBy(Duration limit);

  mutable std::mutex mutex_;  // guards elapsed_, nextSequence_ and tasks_; never held while a task runs
  TimePoint monotonicStart_ = TimePoint(std::chrono::hours(24 * 7));
  WallTimePoint wallStart_ = WallTimePoint(std::chrono::hours(24 * 365 * 56));
  Duration wallStep_{0};
  Duration elapsed_{0};
  std::uint64_t nextSequence_ = 0;
  std::map<Key, Task> tasks_;
};

// Everything the simulated platform did, in order, as short texts such as "open http://127.0.0.1:80".
using EventLog = std::vector<std::string>;

// The shared application object with hooks that record what a platform would show, and the platform's
// own entry points (launch finished, URLs from the desktop, menu choices) made by the test.
class SimApplication final : public Application {
 public:
  explicit SimApplication(EventLog& log) : log_(log) {}

  // The URLs of the texts that are URLs (`Url::parse`), in order, as the desktop delivers them; whether
  // they were taken.
  bool openUrls(const std::vector<std::string>& texts);
  // Chooses a menu item by title, as a user would; throws when the menu has no such item.
  void chooseMenuItem(const std::string& title);
  using Application::chooseMenuItem;

  bool terminated() const { return ended(); }
  // Runs while the alert is up, as the platform's nested loop would (serving requests, a user's delay).
  std::function<void()> whileAlertShown;

 private:
  void endRunImpl() override {}
  void runModalAlertImpl(const std::string& messageText, const std::string& informativeText) override;
  void openUrlImpl(const Url& url) override;
  void setMainMenuImpl(const Menu& menu) override;
  void traceHandshake(std::string_view step) override { log_.emplace_back(step); }

  EventLog& log_;
};

class SimFileHandle final : public FileHandle {
 public:
  SimFileHandle(EventLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  void setReadabilityHandler(ReadabilityHandler handler) override;
  Bytes availableData() override;
  void closeFile() override;

  // The other end wrote these bytes: the handler is called as the platform would call it.
  void deliver(const Bytes& bytes);
  // The other end closed: the handler sees the end of the data.
  void deliverEnd();

  bool hasReadabilityHandler() const { return static_cast<bool>(handler_); }
  const ReadabilityHandler& handler() const { return handler_; }
  bool closed() const { return closed_; }
  std::function<void()> onClose;  // told when the shell closes this end

 private:
  EventLog& log_;
  std::string name_;
  ReadabilityHandler handler_;
  Bytes available_;
  bool closed_ = false;
};

class SimPipe final : public Pipe {
 public:
  SimPipe(EventLog& log, const std::string& name) : read_(log, name + ".read"), write_(log, name + ".write") {}
  FileHandle& fileHandleForReading() override { return read_; }
  FileHandle& fileHandleForWriting() override { return write_; }
  SimFileHandle& readEnd() { return read_; }
  SimFileHandle& writeEnd() { return write_; }

 private:
  SimFileHandle read_;
  SimFileHandle write_;
};

// How a scripted child answers the end of its input and the stop request.
struct ChildBehaviour {
  std::optional<Duration> exitAfterInputClosed = Duration{0};  // no value: ignores the end of input
  std::optional<Duration> exitAfterStopRequest = Duration{0};  // no value: ignores the stop request
  // How the helpers the child started (SimChildProcess::startHelpers) answer: the stop request; the
  // child's exit (by default they outlive it, as helpers that left its process group would); the kill
  // (by default it ends them; a process stuck in the kernel would survive it).
  std::optional<Duration> helpersExitAfterStopRequest = Duration{0};  // no value: they ignore it
  bool helpersEndWithChild = false;
  bool helpersSurviveKill = false;
};

class SimChildProcess final : public ChildProcess {
 public:
  SimChildProcess(EventLog& log, Scheduler& scheduler) : log_(log), scheduler_(scheduler) {}

  void configure(ChildConfiguration configuration) override;
  void setTerminationHandler(TerminationHandler handler) override;
  bool launch() override;
  std::string launchError() const override { return launchError_; }
  bool isRunning() const override { return running_; }
  std::optional<ChildExit> exitStatus() const override { return exit_; }
  bool treeRemains() override { return running_ || helpers_ > 0; }
  void terminate() override;
  void kill() override;

  // Scripting, done by the test.
  bool failLaunch = false;
  ChildBehaviour behaviour;
  // The child starts `count` more processes of its tree now.
  void startHelpers(int count) { helpers_ += count; }
  int helpers() const { return helpers_; }
  // The child writes to its standard output / exits. Both happen now; use Scheduler::at for later.
  void writeOutput(const std::string& text);
  void writeOutput(const Bytes& bytes);
  // The child ends: with `status`, or, for a negative value, by the signal -status. Its standard output
  // ends with it, unless `outputStaysOpen`: a process it started still holds the write end.
  void exit(int status, bool outputStaysOpen = false);

  const std::optional<ChildConfiguration>& configuration() const { return configuration_; }
  bool hasTerminationHandler() const { return static_cast<bool>(terminationHandler_); }
  bool launched() const { return launched_; }

 private:
  SimPipe& outputPipe() const;

  EventLog& log_;
  Scheduler& scheduler_;
  std::optional<ChildConfiguration> configuration_;
  TerminationHandler terminationHandler_;
  bool launched_ = false;
  bool running_ = false;
  bool outputHeldAfterExit_ = false;  // the child exited, a process it started still writes
  std::string launchError_;
  std::optional<ChildExit> exit_;
  int helpers_ = 0;  // live processes of the tree besides the child
  void endHelpers();
};

class SimProcessSystem final : public ProcessSystem {
 public:
  SimProcessSystem(EventLog& log, Scheduler& scheduler) : log_(log), scheduler_(scheduler) {}

  std::unique_ptr<ChildProcess> makeChildProcess() override;
  std::unique_ptr<Pipe> makePipe() override;
  Environment environment() const override { return environment_; }

  Environment environment_;
  // The objects made so far, in order (they belong to the delegate: valid while it lives).
  std::vector<SimChildProcess*> children;
  std::vector<SimPipe*> pipes;

 private:
  EventLog& log_;
  Scheduler& scheduler_;
};

class SimHttpClient final : public HttpClient {
 public:
  SimHttpClient(EventLog& log, Scheduler& scheduler) : log_(log), scheduler_(scheduler) {}

  // Records the request. It stays in flight until the test answers it or its time-out runs out on the
  // virtual clock (the platform's idle time-out, for a server that never answers).
  void send(HttpRequest request, Completion completion) override;

  struct Sent {
    HttpRequest request;
    Completion completion;
    bool done = false;
  };
  // Completes request `index` (in order of sending) with an answer or a failure.
  void answer(std::size_t index, int status);
  void fail(std::size_t index, const std::string& error);
  // Answers every request with `status` after `delay`, as a server would.
  std::optional<std::pair<Duration, int>> autoAnswer;

  std::vector<std::unique_ptr<Sent>> sent;
  std::size_t inFlight() const;

 private:
  void complete(Sent& s, const HttpOutcome& outcome);
  EventLog& log_;
  Scheduler& scheduler_;
};

class SimBundle final : public Bundle {
 public:
  std::optional<std::string> executablePath() const override { return executable; }
  std::optional<std::string> resourcePath() const override { return resources; }
  std::optional<std::string> executable = "/opt/Pellix/pellix";
  std::optional<std::string> resources = "/opt/Pellix/resources";
};

class SimFileSystem final : public FileSystem {
 public:
  explicit SimFileSystem(EventLog& log) : log_(log) {}
  bool isExecutableFile(const std::string& path) const override;
  bool fileExists(const std::string& path) const override;
  std::set<std::string> executables;
  std::set<std::string> entries;  // existing entries of any kind (executables count too)

 private:
  EventLog& log_;
};

// Standard error, kept apart from the event log so that tests of the sequence of platform calls need not
// name every line of it.
class SimErrorLog final : public ErrorLog {
 public:
  void writeLine(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

class SimConsole final : public Console {
 public:
  explicit SimConsole(EventLog& log) : log_(log) {}
  void writeLine(std::string_view text) override;

 private:
  EventLog& log_;
};

class SimJsonEncoder final : public JsonEncoder {
 public:
  std::optional<std::string> encode(const std::map<std::string, std::string>& object) const override;
  bool refuse = false;  // when set, every encoding fails

 private:
  NlohmannJsonEncoder real_;
};

// The whole simulated platform, laid out as a good bundle (/opt/Pellix) by default.
class SimHost {
 public:
  SimHost();

  Host& host() { return host_; }
  SimChildProcess& child() { return *processes.children.at(0); }
  SimPipe& inputPipe() { return *processes.pipes.at(0); }
  SimPipe& outputPipe() { return *processes.pipes.at(1); }

  // The event log since the last call, which it clears.
  EventLog takeEvents();

  EventLog log;
  Scheduler scheduler;
  SimApplication application{log};
  SimBundle bundle;
  SimFileSystem files{log};
  SimProcessSystem processes{log, scheduler};
  SimHttpClient http{log, scheduler};
  SimJsonEncoder json;
  SimConsole console{log};
  SimErrorLog errors;

 private:
  Host host_;
};

}  // namespace pellix::host::sim

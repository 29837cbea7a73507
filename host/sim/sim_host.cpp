/*
 * Plays the platform's part towards the core: a test scripts what the child process, the pipes and
 * the HTTP server do, and reads the results as an ordered log of texts. Delayed events wait in the
 * scheduler's map, keyed by due time and posting order, until the test runs the scheduler. Calls
 * such as writeOutput, exit and answer reach the core's handlers at once, inside the call. Closing
 * the child's input, a stop request and an HTTP time-out become events on that timeline instead.
 * SimHost owns the log and the scheduler, which the parts share by reference.
 */
#include "host/sim/sim_host.h"

#include <stdexcept>

namespace pellix::host::sim {

// --- Scheduler ---------------------------------------------------------------------------------------

void Scheduler::post(Duration delay, Task task) {
  // One lock covers the clock and the sequence number, so two threads that post at once still get
  // different keys; emplace would drop a task whose key exists already.
  const std::lock_guard lock(mutex_);
  tasks_.emplace(Key{elapsed_ + delay, nextSequence_++}, std::move(task));
}

void Scheduler::async(Task task) { post(Duration{0}, std::move(task)); }

void Scheduler::asyncAfter(std::chrono::milliseconds delay, Task task) { post(delay, std::move(task)); }

void Scheduler::at(Duration delay, Task event) { post(delay, std::move(event)); }

bool Scheduler::runNextDueBy(Duration limit) {
  Task task;
  {
    const std::lock_guard lock(mutex_);
    if (tasks_.empty() || tasks_.begin()->first.due > limit) return false;
    auto node = tasks_.extract(tasks_.begin());
    // The clock reaches the due time before the task runs, so now() and the delays of tasks posted
    // from inside it count from that moment.
    if (node.key().due > elapsed_) elapsed_ = node.key().due;
    task = std::move(node.mapped());
  }
  // Called with the mutex free, because a task may post more tasks or read the clock, and both
  // take the lock.
  task();
  return true;
}

void Scheduler::runUntilIdle() {
  // The limit is the current time: a task posted with no delay by a running one still runs in this
  // call, one posted 1 ms ahead stays queued.
  while (runNextDueBy(elapsed())) {
  }
}

void Scheduler::advanceBy(Duration d) {
  const Duration target = elapsed() + d;
  // Tasks posted on the way run too if they fall due by the target. From time 0, advanceBy(100)
  // with a task at 30 that posts another 50 ahead runs them at 30 and 80, then sets the clock to
  // 100.
  while (runNextDueBy(target)) {
  }
  const std::lock_guard lock(mutex_);
  elapsed_ = target;
}

std::optional<Duration> Scheduler::nextDelay() const {
  const std::lock_guard lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.due - elapsed_;
}

// --- Application -------------------------------------------------------------------------------------

void SimApplication::setMainMenuImpl(const Menu& /*menu*/) { log_.push_back("menu installed"); }

void SimApplication::runModalAlertImpl(const std::string& messageText, const std::string& informativeText) {
  log_.push_back("alert " + messageText + " | " + informativeText);
  // Runs before the alert returns, so whoever showed the alert is held up meanwhile.
  if (whileAlertShown) whileAlertShown();
}

void SimApplication::openUrlImpl(const Url& url) { log_.push_back("open " + url.absoluteString()); }

bool SimApplication::openUrls(const std::vector<std::string>& texts) {
  // As every host does with what it is sent: a text that is not a URL never reaches the delegate.
  return Application::openUrls(parseUrls(texts));
}

void SimApplication::chooseMenuItem(const std::string& title) {
  const std::vector<MenuItem>& items = mainMenu().items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Separators are never chosen but still count in the index, which is a position in the whole
    // menu.
    if (!items[i].separator && items[i].title == title) {
      chooseMenuItem(i);
      return;
    }
  }
  throw std::logic_error("no menu item " + title);
}

// --- Pipes and file handles --------------------------------------------------------------------------

void SimFileHandle::setReadabilityHandler(ReadabilityHandler handler) {
  log_.push_back(name_ + (handler ? " handler set" : " handler removed"));
  handler_ = std::move(handler);
}

// Hands the bytes over and leaves the buffer empty, so a handler that has read everything gets an
// empty result at deliverEnd, its sign that the data has ended.
Bytes SimFileHandle::availableData() { return std::exchange(available_, {}); }

void SimFileHandle::closeFile() {
  if (closed_) return;
  closed_ = true;
  log_.push_back(name_ + " closed");
  if (onClose) onClose();
}

void SimFileHandle::deliver(const Bytes& bytes) {
  // An empty delivery would look like the end of the data, so it is ignored. Bytes that arrive
  // while no handler is set are dropped, not kept for a later one.
  if (bytes.empty() || !handler_) return;
  available_.insert(available_.end(), bytes.begin(), bytes.end());
  // Copy: the handler may remove itself.
  ReadabilityHandler handler = handler_;
  handler(*this);
}

void SimFileHandle::deliverEnd() {
  if (!handler_) return;
  ReadabilityHandler handler = handler_;
  handler(*this);
}

// --- Child process -----------------------------------------------------------------------------------

void SimChildProcess::configure(ChildConfiguration configuration) {
  log_.push_back("configure");
  configuration_ = std::move(configuration);
}

void SimChildProcess::setTerminationHandler(TerminationHandler handler) {
  log_.push_back("termination handler set");
  terminationHandler_ = std::move(handler);
}

bool SimChildProcess::launch() {
  if (launched_) throw std::logic_error("a child process object is launched once");
  launched_ = true;
  // A failed launch uses the object up as well: running_ stays false, no exit status is set and
  // the termination handler is not called.
  if (failLaunch || !configuration_) {
    launchError_ = "No such file or directory";
    log_.push_back("launch failed");
    return false;
  }
  log_.push_back("launch");
  running_ = true;
  // The simulated platform only ever hands its own pipes to its processes.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast)
  if (auto* input = static_cast<SimPipe*>(configuration_->standardInput)) {
    // The behaviour is read when the input closes, not at launch, so a test can still change it in
    // between.
    input->writeEnd().onClose = [this] {
      if (running_ && behaviour.exitAfterInputClosed) {
        scheduler_.at(*behaviour.exitAfterInputClosed, [this] { exit(0); });
      }
    };
  }
  return true;
}

void SimChildProcess::terminate() {
  log_.push_back("stop request");
  if (running_ && behaviour.exitAfterStopRequest) {
    // If the child has ended by then, for instance by a kill, exit does nothing.
    scheduler_.at(*behaviour.exitAfterStopRequest, [this] { exit(-15); });
  }
  if (helpers_ > 0 && behaviour.helpersExitAfterStopRequest) {
    scheduler_.at(*behaviour.helpersExitAfterStopRequest, [this] { endHelpers(); });
  }
}

void SimChildProcess::kill() {
  log_.push_back("kill");
  // The termination handler runs inside this call, before the helpers end, so treeRemains() can
  // still be true there.
  exit(-9);
  if (!behaviour.helpersSurviveKill) endHelpers();
}

void SimChildProcess::endHelpers() {
  if (helpers_ == 0) return;
  helpers_ = 0;
  log_.push_back("helpers exited");
}

SimPipe& SimChildProcess::outputPipe() const {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): as in launch()
  return *static_cast<SimPipe*>(configuration_->standardOutput);
}

void SimChildProcess::writeOutput(const std::string& text) { writeOutput(Bytes(text.begin(), text.end())); }

void SimChildProcess::writeOutput(const Bytes& bytes) {
  if (!running_ && !outputHeldAfterExit_) throw std::logic_error("the child is not running");
  outputPipe().readEnd().deliver(bytes);
}

void SimChildProcess::exit(int status, bool outputStaysOpen) {
  if (!running_) return;
  running_ = false;
  // A negative status means a signal: -15 becomes signal 15 with status 0, while 3 becomes status
  // 3 with signal 0. Both this and running_ are set before the handlers below are called, which
  // may ask for them.
  exit_ = status < 0 ? ChildExit{.status = 0, .signal = -status} : ChildExit{.status = status, .signal = 0};
  log_.push_back("child exited " + std::to_string(status));
  if (behaviour.helpersEndWithChild) endHelpers();
  outputHeldAfterExit_ = outputStaysOpen;
  // The end of the output comes before the termination handler. With `outputStaysOpen` no end is
  // delivered here, and writeOutput keeps working after the exit.
  if (!outputStaysOpen) outputPipe().readEnd().deliverEnd();
  if (terminationHandler_) terminationHandler_();
}

std::unique_ptr<ChildProcess> SimProcessSystem::makeChildProcess() {
  auto child = std::make_unique<SimChildProcess>(log_, scheduler_);
  children.push_back(child.get());
  return child;
}

std::unique_ptr<Pipe> SimProcessSystem::makePipe() {
  // Names go by order of creation: the first pipe is "input", later ones are "output", matching
  // SimHost::inputPipe and outputPipe.
  auto pipe = std::make_unique<SimPipe>(log_, pipes.empty() ? "input" : "output");
  pipes.push_back(pipe.get());
  return pipe;
}

// --- HTTP --------------------------------------------------------------------------------------------

void SimHttpClient::send(HttpRequest request, Completion completion) {
  log_.push_back(request.method + " " + request.url.absoluteString());
  const std::size_t index = sent.size();
  const auto timeout = std::chrono::duration_cast<Duration>(request.timeout);
  // Each entry has its own allocation, so a reference held by complete stays valid when a
  // completion sends another request and the vector grows.
  sent.push_back(std::make_unique<Sent>(Sent{std::move(request), std::move(completion)}));
  if (autoAnswer) {
    const auto [delay, status] = *autoAnswer;
    scheduler_.at(delay, [this, index, status = status] { answer(index, status); });
  }
  // The time-out is posted even when an automatic answer is due, and the first to run wins. At
  // equal times that is the answer, posted earlier. A time-out that lost stays queued until its
  // time and then does nothing.
  scheduler_.at(timeout, [this, index] { complete(*sent.at(index), HttpOutcome{std::nullopt, "timed out"}); });
}

void SimHttpClient::complete(Sent& s, const HttpOutcome& outcome) {
  if (s.done) return;
  // Set before the call, so an answer or failure made from inside the completion cannot complete
  // the request twice.
  s.done = true;
  s.completion(outcome);
}

void SimHttpClient::answer(std::size_t index, int status) { complete(*sent.at(index), HttpOutcome{status, {}}); }

void SimHttpClient::fail(std::size_t index, const std::string& error) {
  complete(*sent.at(index), HttpOutcome{std::nullopt, error});
}

std::size_t SimHttpClient::inFlight() const {
  std::size_t n = 0;
  for (const auto& s : sent) n += s->done ? 0 : 1;
  return n;
}

// --- The rest ----------------------------------------------------------------------------------------

bool SimFileSystem::isExecutableFile(const std::string& path) const {
  // The query itself is logged, so the number and order of the core's checks show in the event
  // sequence.
  log_.push_back("isExecutableFile " + path);
  return executables.contains(path);
}

bool SimFileSystem::fileExists(const std::string& path) const {
  log_.push_back("fileExists " + path);
  return entries.contains(path) || executables.contains(path);
}

void SimConsole::writeLine(std::string_view text) { log_.push_back("console " + std::string(text)); }

std::optional<std::string> SimJsonEncoder::encode(const std::map<std::string, std::string>& object) const {
  if (refuse) return std::nullopt;
  return real_.encode(object);
}

SimHost::SimHost() : host_{application, scheduler, bundle, files, processes, http, json, console, errors} {
  files.executables.insert("/opt/Pellix/node");
  files.entries.insert("/opt/Pellix/resources/app/dist/src/bin/desktop.js");
}

// Empties the log in place, so the references that the parts hold to it stay valid.
EventLog SimHost::takeEvents() { return std::exchange(log, {}); }

}  // namespace pellix::host::sim

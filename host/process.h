#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellix::host {

using Bytes = std::vector<std::uint8_t>;

// One end of a pipe.
class FileHandle {
 public:
  // Called each time data can be read or the end has been reached, on a thread of the platform's
  // choosing (a background queue on macOS; the Linux host calls it from the main loop), so it must only
  // read and hand what it read to the main queue. Calls for one handle come one at a time, in the order
  // of the data.
  using ReadabilityHandler = std::function<void(FileHandle&)>;

  virtual ~FileHandle() = default;

  // Installs or, with an empty function, removes the handler. The handler may remove itself.
  virtual void setReadabilityHandler(ReadabilityHandler handler) = 0;
  // The bytes that can be read now (at most 128 KiB); empty only at the end of the data. A read error
  // other than an interruption counts as the end.
  virtual Bytes availableData() = 0;
  virtual void closeFile() = 0;
};

// A pipe: the child gets one end, the shell keeps the other.
class Pipe {
 public:
  virtual ~Pipe() = default;
  virtual FileHandle& fileHandleForReading() = 0;
  virtual FileHandle& fileHandleForWriting() = 0;
};

using Environment = std::map<std::string, std::string>;

// How the child is started. Standard error is always inherited from the shell.
struct ChildConfiguration {
  std::string executable;              // absolute path of the program to run
  std::vector<std::string> arguments;  // arguments after the program name
  std::string workingDirectory;        // absolute path
  Environment environment;             // exactly the child's environment
  // Names of variables of `environment` that are set for this child alone: its helpers, which inherit
  // them, are told by them from the shell's other programs, which are started without them.
  std::vector<std::string> ownVariables;
  Pipe* standardInput = nullptr;   // the child reads this pipe's read end
  Pipe* standardOutput = nullptr;  // the child writes this pipe's write end
};

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
  int status = 0;  // the status it exited with; 0 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited
};

// The server child process and the processes it starts, its tree: which processes belong to the tree is
// the platform's to tell (on Linux, see host/linux/child_process.cpp). One object serves one launch; it is
// never restarted. Destroying it stops nothing.
class ChildProcess {
 public:
  // Called once, after the child has exited, on a thread of the platform's choosing.
  using TerminationHandler = std::function<void()>;

  virtual ~ChildProcess() = default;
  virtual void configure(ChildConfiguration configuration) = 0;
  virtual void setTerminationHandler(TerminationHandler handler) = 0;
  // Starts the child; false if it could not be started, with the platform's reason in launchError().
  virtual bool launch() = 0;
  virtual std::string launchError() const = 0;
  // True from a successful launch until the exit has been observed on the main thread.
  virtual bool isRunning() const = 0;
  // How the child ended, once its exit has been observed; no value before.
  virtual std::optional<ChildExit> exitStatus() const = 0;
  // True while the child runs or any other process of its tree is alive, also after the child has
  // exited. Processes of the tree that have ended and were left to the shell are reaped on the way.
  // Main thread only.
  virtual bool treeRemains() = 0;
  // Sends the stop request once to each process of the tree that remains, the child included while it
  // runs, and returns at once.
  virtual void terminate() = 0;
  // Ends each process of the tree that remains at once, in a way that cannot be caught or ignored, and
  // returns at once. Later calls of treeRemains reap what it ended.
  virtual void kill() = 0;
};

// Creates the process objects and pipes, and answers questions about the running shell.
class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;
  virtual std::unique_ptr<ChildProcess> makeChildProcess() = 0;
  virtual std::unique_ptr<Pipe> makePipe() = 0;
  // The shell's own environment.
  virtual Environment environment() const = 0;
};

}  // namespace pellix::host

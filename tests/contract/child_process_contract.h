#pragma once

// The contract of the child process, which every host keeps: the child gets exactly the arguments and the
// environment it was given; its exit status is reported once, after which it no longer runs; closing its
// input reaches it as the end of input; its output ends; a process it started keeps its tree alive after it
// has exited, until the kill ends the tree.
//
// The child is the host's helper program, which takes its behaviour from its first argument:
//   args A...      writes each further argument on a line of its own, exits 0
//   env NAME...    writes the value of each variable NAME on a line, or "(unset)", exits 0
//   exit N         exits with status N
//   input-end      reads its input to the end, writes "input ended", exits 0
//   grandchild     starts a process of its tree that keeps running, writes a line, exits 0
//
// Instantiate with a type whose objects have
//   host::ProcessSystem& processes();
//   host::ChildConfiguration helper(std::vector<std::string> arguments);  // no pipes, no environment yet
//   host::Environment environment();   // what the helper needs to run at all (may be empty)
//   void started(host::ChildProcess& child);  // after the launch (the simulated host plays the helper)
//   bool runUntil(const std::function<bool()>& done);
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/process.h"

namespace pellix::testing {

template <typename Host>
class ChildProcessContract : public ::testing::Test {
 protected:
  // Starts the helper with `arguments` and `variables` added to the environment it needs; its output is
  // collected as the core collects it.
  void start(std::vector<std::string> arguments, host::Environment variables = {}) {
    host::ChildConfiguration configuration = host.helper(std::move(arguments));
    configuration.environment = host.environment();
    configuration.environment.insert(variables.begin(), variables.end());
    configuration.standardInput = input.get();
    configuration.standardOutput = output.get();
    child->configure(std::move(configuration));
    child->setTerminationHandler([this] { ++terminations; });
    output->fileHandleForReading().setReadabilityHandler([this](host::FileHandle& handle) {
      const host::Bytes data = handle.availableData();
      if (data.empty()) {
        outputEnded = true;
        handle.setReadabilityHandler(nullptr);
      }
      text.append(data.begin(), data.end());
    });
    ASSERT_TRUE(child->launch()) << child->launchError();
    // Running from the launch until the exit has been seen on the main thread.
    EXPECT_TRUE(child->isRunning());
    EXPECT_FALSE(child->exitStatus());
    host.started(*child);
  }
  // A new child object and new pipes, for another launch in the same test.
  void renew() {
    child = host.processes().makeChildProcess();
    input = host.processes().makePipe();
    output = host.processes().makePipe();
    text.clear();
    outputEnded = false;
    terminations = 0;
  }
  // Waits for the exit and the end of the output.
  void finish() {
    ASSERT_TRUE(host.runUntil([this] { return !child->isRunning() && outputEnded; }))
        << "running: " << child->isRunning() << ", output so far: " << text;
  }

  Host host;
  std::unique_ptr<host::ChildProcess> child = host.processes().makeChildProcess();
  std::unique_ptr<host::Pipe> input = host.processes().makePipe();
  std::unique_ptr<host::Pipe> output = host.processes().makePipe();
  std::string text;
  bool outputEnded = false;
  int terminations = 0;
};
TYPED_TEST_SUITE_P(ChildProcessContract);

TYPED_TEST_P(ChildProcessContract, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> arguments = {"two words",
                                              "",
                                              "a \"quoted\" one",
                                              "back\\slash\\",
                                              "--flag=x",
                                              "C:\\Program Files\\P\xc3\xa9llix\\resources\\app\\desktop.js",
                                              "\xe6\x97\xa5\xe6\x9c\xac"};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  this->start(command);
  this->finish();
  std::string expected;
  for (const std::string& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(this->text, expected);
}

// PATH is in the environment of every test program, and not in the one given.
TYPED_TEST_P(ChildProcessContract, TheEnvironmentIsExactlyTheOneGiven) {
  this->start({"env", "PELLIX_CONTRACT_VALUE", "PATH"}, {{"PELLIX_CONTRACT_VALUE", "a b=c \xc3\xbc"}});
  this->finish();
  EXPECT_EQ(this->text, "a b=c \xc3\xbc\n(unset)\n");
}

TYPED_TEST_P(ChildProcessContract, TheExitStatusIsReportedOnce) {
  for (const int status : {0, 3, 255}) {
    SCOPED_TRACE(status);
    this->renew();
    this->start({"exit", std::to_string(status)});
    this->finish();
    ASSERT_TRUE(this->child->exitStatus());
    EXPECT_EQ(this->child->exitStatus()->status, status);
    EXPECT_EQ(this->child->exitStatus()->signal, 0);
    EXPECT_EQ(this->terminations, 1);
  }
}

TYPED_TEST_P(ChildProcessContract, ClosingItsInputIsTheEndOfInput) {
  this->start({"input-end"});
  this->input->fileHandleForWriting().closeFile();
  this->finish();
  ASSERT_TRUE(this->child->exitStatus());
  EXPECT_EQ(this->child->exitStatus()->status, 0);
}

TYPED_TEST_P(ChildProcessContract, AProcessItStartedKeepsTheTreeUntilTheKill) {
  this->start({"grandchild"});
  ASSERT_TRUE(this->host.runUntil([this] { return !this->child->isRunning(); }));
  EXPECT_EQ(this->child->exitStatus()->status, 0);
  EXPECT_TRUE(this->child->treeRemains());
  this->child->kill();
  EXPECT_TRUE(this->host.runUntil([this] { return !this->child->treeRemains(); }));
  EXPECT_EQ(this->terminations, 1);
}

REGISTER_TYPED_TEST_SUITE_P(ChildProcessContract, ArgumentsArriveExactlyAsGiven, TheEnvironmentIsExactlyTheOneGiven,
                            TheExitStatusIsReportedOnce, ClosingItsInputIsTheEndOfInput,
                            AProcessItStartedKeepsTheTreeUntilTheKill);

}  // namespace pellix::testing

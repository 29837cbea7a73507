#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellix::host {

// Where the running program and its resources are.
class Bundle {
 public:
  virtual ~Bundle() = default;
  // Absolute path of the shell's own executable.
  virtual std::optional<std::string> executablePath() const = 0;
  // Absolute path of the directory that holds the bundle's resources.
  virtual std::optional<std::string> resourcePath() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The file of the program named `path`, as this platform spells it (on Windows with ".exe"), so that
  // what the shell tells the user names the file that is there, or should be.
  virtual std::string executableFile(const std::string& path) const { return path; }
  virtual bool isExecutableFile(const std::string& path) const = 0;
  // True for an entry of any kind.
  virtual bool fileExists(const std::string& path) const = 0;
};

// The shell's standard output.
class Console {
 public:
  virtual ~Console() = default;
  // Writes the text and a line feed without ever blocking the caller. An output that cannot take the
  // line at once gets it later, when it can; the Linux console drops a line that the output takes
  // nothing of for some seconds, or that is still pending when the program ends, with a note on
  // standard error.
  virtual void writeLine(std::string_view text) = 0;
};

// The shell's standard error: one line for each failure, so that a person who looks (on Linux: in the user's
// journal) finds why something did not work. Never the shell's standard output.
class ErrorLog {
 public:
  virtual ~ErrorLog() = default;
  // Writes the text and a line feed.
  virtual void writeLine(std::string_view text) = 0;
};

// Compact UTF-8 JSON for a map from text to text; no value when the encoder refuses the input.
class JsonEncoder {
 public:
  virtual ~JsonEncoder() = default;
  virtual std::optional<std::string> encode(const std::map<std::string, std::string>& object) const = 0;
};

}  // namespace pellix::host

#include "host/linux/command_line.h"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/glib_ptr.h"
#include "host/localized.h"

namespace pellix::host::linux_host {

namespace {

// Every option of this program is a flag, but GOption takes "--NAME=VALUE" for a flag as the flag and drops
// the value ("--quit=now" would quit), and "--=TEXT" as TEXT given to the entry of the remaining arguments
// (whose long name is empty), which is not the argument given. The first such argument before "--", if any:
// an unknown option.
std::optional<std::string> flagWithValue(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) return argument;
  }
  return std::nullopt;
}

// The arguments as GOption takes them: a C argument vector after the program's name. GOption rearranges the
// vector and may drop entries from it; the strings stay owned here.
class ArgumentVector {
 public:
  explicit ArgumentVector(const std::vector<std::string>& arguments) {
    copies_.reserve(arguments.size() + 1);
    copies_.emplace_back("pellix");
    copies_.insert(copies_.end(), arguments.begin(), arguments.end());
    pointers_.reserve(copies_.size() + 1);
    for (std::string& copy : copies_) pointers_.push_back(copy.data());
    pointers_.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
  ~ArgumentVector() = default;

  int count() const { return static_cast<int>(copies_.size()); }
  char** vector() { return pointers_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<char*> pointers_;
};

// The options and links that GOption reads from `arguments`; none, with GOption's message in `error`, when it
// refuses them.
std::optional<ParsedOptions> readOptions(const std::vector<std::string>& arguments, std::string& error) {
  gboolean help = FALSE;
  gboolean version = FALSE;
  gboolean open = FALSE;
  gboolean quit = FALSE;
  gboolean service = FALSE;
  gchar** remaining = nullptr;
  const GOptionEntry entries[] = {
      // The help is the one every platform prints (helpText), not GOption's: no descriptions here.
      {"help", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &help, nullptr, nullptr},
      {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version, nullptr, nullptr},
      {"open", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &open, nullptr, nullptr},
      {"quit", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &quit, nullptr, nullptr},
      // How the session bus starts the program for D-Bus activation; not for people.
      {"gapplication-service", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &service, nullptr, nullptr},
      {G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME_ARRAY, &remaining, nullptr, nullptr},
      {nullptr, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  const GUniquePtr<GOptionContext> context(g_option_context_new("[LINK…]"));
  g_option_context_set_help_enabled(context.get(), FALSE);
  g_option_context_add_main_entries(context.get(), entries, nullptr);

  ArgumentVector argv(arguments);
  int count = argv.count();
  char** vector = argv.vector();
  GUniquePtr<GError> parseError;
  const bool parsed = g_option_context_parse(context.get(), &count, &vector, GErrorOut(parseError)) != FALSE;
  const GUniquePtr<gchar*> remainingOwner(remaining);
  if (!parsed) {
    error = parseError->message;
    return std::nullopt;
  }
  ParsedOptions options;
  for (gchar** link = remaining; link != nullptr && *link != nullptr; ++link) options.links.emplace_back(*link);
  options.help = help != FALSE;
  options.version = version != FALSE;
  options.open = open != FALSE;
  options.quit = quit != FALSE;
  options.service = service != FALSE;
  return options;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  if (const std::optional<std::string> option = flagWithValue(arguments)) {
    return refusedCommandLine(fillIn(localized("Unknown option %s"), {*option}));
  }
  std::string error;
  std::optional<ParsedOptions> options = readOptions(arguments, error);
  if (!options) return refusedCommandLine(error);
  return decideCommandLine(std::move(*options));
}

}  // namespace pellix::host::linux_host

#include "host/linux/command_line.h"

#include <glib.h>

#include <memory>
#include <utility>

#include "host/linux/glib_ptr.h"
#include "host/localized.h"

namespace pellix::host::linux_host {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  // Every option of this program is a flag, but GOption takes "--NAME=VALUE" for a flag as the flag and
  // drops the value ("--quit=now" would quit), and "--=TEXT" as TEXT given to the entry of the remaining
  // arguments (whose long name is empty), which is not the argument given. Both are unknown options.
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) {
      return refusedCommandLine(fillIn(localized("Unknown option %s"), {argument}));
    }
  }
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

  // GOption rearranges the array and may drop entries; the strings stay owned by `copies`.
  std::vector<std::string> copies;
  copies.reserve(arguments.size() + 1);
  copies.emplace_back("pellix");
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(copies.size());
  char** argvPointer = argv.data();

  GUniquePtr<GError> error;
  const bool parsed = g_option_context_parse(context.get(), &argc, &argvPointer, GErrorOut(error)) != FALSE;
  const GUniquePtr<gchar*> remainingOwner(remaining);
  if (!parsed) return refusedCommandLine(error->message);
  ParsedOptions options;
  for (gchar** link = remaining; link != nullptr && *link != nullptr; ++link) options.links.emplace_back(*link);
  options.help = help != FALSE;
  options.version = version != FALSE;
  options.open = open != FALSE;
  options.quit = quit != FALSE;
  options.service = service != FALSE;
  return decideCommandLine(std::move(options));
}

}  // namespace pellix::host::linux_host

// empty_shell: a program that does nothing, linked with the libraries the shell links (GIO, GObject,
// GModule, GLib, the C++ library), so that starting it costs what the dynamic loader and those libraries'
// constructors cost the shell before its own first line. The floor of what the shell adds to time to ready.
#include <gio/gio.h>
#include <gmodule.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // Never taken: the calls only keep each library a dependency of this program, as it is of the shell.
  if (argc > 1 && std::string(argv[1]) == "--use-the-libraries") {
    std::printf("%d %s %p\n", g_module_supported(), g_type_name(G_TYPE_OBJECT),
                static_cast<void*>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)));
  }
  return 0;
}

# The link schemes Pellix takes, in one list. Everything that names them is made from it: the link rule
# and the help (host/link_schemes.h, generated), the desktop file's MimeType, the AppStream file, the
# package description and the Windows installers' scheme registrations (link_schemes.nsh for the per-user
# installer, link_schemes.wxs for the per-machine MSI; both generated).
# Adding a scheme is adding it here.
set(PELLIX_LINK_SCHEMES pellix quorvane)

set(PELLIX_LINK_MIME_TYPES "")
set(PELLIX_LINK_MEDIATYPES "")
set(PELLIX_LINK_SCHEME_ARRAY "")
set(PELLIX_LINK_NSIS_REGISTER "")
set(PELLIX_LINK_NSIS_UNREGISTER "")
set(PELLIX_LINK_WIX_COMPONENTS "")
set(PELLIX_LINK_WIX_REFS "")
# The MSI's component GUIDs are name-based (UUID version 5), so every build of the same list gives the same
# GUIDs, and a scheme keeps its component from one version to the next. The namespace is the UUID version 5
# of "app.pellix.Pellix/msi" in the URL namespace.
set(PELLIX_MSI_NAMESPACE ad475e2c-514f-50b8-80dc-a1abe865ab95)
set(prefixes "")
foreach(scheme IN LISTS PELLIX_LINK_SCHEMES)
  if(NOT scheme MATCHES "^[a-z][a-z0-9+.-]*$")
    message(FATAL_ERROR "link scheme '${scheme}': a URL scheme is a lower-case letter, then letters, digits, + . -")
  endif()
  string(APPEND PELLIX_LINK_MIME_TYPES "x-scheme-handler/${scheme};")
  if(PELLIX_LINK_MEDIATYPES)
    string(APPEND PELLIX_LINK_MEDIATYPES "\n    ")
  endif()
  string(APPEND PELLIX_LINK_MEDIATYPES "<mediatype>x-scheme-handler/${scheme}</mediatype>")
  string(APPEND PELLIX_LINK_SCHEME_ARRAY "\"${scheme}\", ")
  string(SUBSTRING "${scheme}" 0 1 first)
  string(SUBSTRING "${scheme}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  string(APPEND PELLIX_LINK_NSIS_REGISTER "  !insertmacro RegisterScheme \"${scheme}\" \"URL:${first}${rest} link\"\n")
  string(APPEND PELLIX_LINK_NSIS_UNREGISTER "  !insertmacro UnregisterScheme \"${scheme}\"\n")
  string(UUID guid NAMESPACE ${PELLIX_MSI_NAMESPACE} NAME "link-scheme:${scheme}" TYPE SHA1 UPPER)
  string(APPEND PELLIX_LINK_WIX_COMPONENTS
    "      <Component Id=\"LinkScheme_${scheme}\" Guid=\"${guid}\" Win64=\"yes\">\n"
    "        <RegistryKey Root=\"HKLM\" Key=\"Software\\Classes\\${scheme}\">\n"
    "          <RegistryValue Type=\"string\" Value=\"URL:${first}${rest} link\" KeyPath=\"yes\"/>\n"
    "          <RegistryValue Type=\"string\" Name=\"URL Protocol\" Value=\"\"/>\n"
    "          <RegistryValue Type=\"string\" Key=\"DefaultIcon\" Value=\"[INSTALLDIR]pellix.exe,0\"/>\n"
    "          <RegistryValue Type=\"string\" Key=\"shell\\open\\command\" Value=\"&quot;[INSTALLDIR]pellix.exe&quot; --single-argument %1\"/>\n"
    "        </RegistryKey>\n"
    "      </Component>\n")
  string(APPEND PELLIX_LINK_WIX_REFS "      <ComponentRef Id=\"LinkScheme_${scheme}\"/>\n")
  list(APPEND prefixes "${scheme}://")
endforeach()
list(LENGTH PELLIX_LINK_SCHEMES PELLIX_LINK_SCHEME_COUNT)
# "pellix:// or quorvane://", as the help and the descriptions say it.
list(POP_BACK prefixes last)
list(JOIN prefixes ", " PELLIX_LINK_PREFIXES)
if(PELLIX_LINK_PREFIXES)
  string(APPEND PELLIX_LINK_PREFIXES " or ${last}")
else()
  set(PELLIX_LINK_PREFIXES "${last}")
endif()
unset(prefixes)

configure_file(${CMAKE_CURRENT_LIST_DIR}/../host/link_schemes.h.in ${PROJECT_BINARY_DIR}/generated/host/link_schemes.h
  @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/link_schemes.nsh.in
  ${PROJECT_BINARY_DIR}/generated/link_schemes.nsh @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/link_schemes.wxs.in
  ${PROJECT_BINARY_DIR}/generated/link_schemes.wxs @ONLY)

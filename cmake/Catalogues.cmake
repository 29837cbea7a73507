# The translation catalogues: po/<language>.po for each language named in po/LINGUAS (po/catalogues.py
# extracts, merges and checks them). Compiled here into
#   locale/<language>/LC_MESSAGES/pellix.mo
# beside `pellix` in the build folder, where the program looks first (host/linux/user_language.cpp); the
# bundle and the installation (share/locale) copy that folder. The desktop file and the AppStream file take
# their translations from the same catalogues (cmake/Install.cmake).
find_program(PELLIX_MSGFMT msgfmt REQUIRED)
file(STRINGS ${PROJECT_SOURCE_DIR}/po/LINGUAS PELLIX_LANGUAGES REGEX "^[^#]")
set(PELLIX_LOCALE_DIR ${PROJECT_BINARY_DIR}/locale)
set(PELLIX_CATALOGUE_FILES)
foreach(language IN LISTS PELLIX_LANGUAGES)
  set(catalogue ${PELLIX_LOCALE_DIR}/${language}/LC_MESSAGES/pellix.mo)
  add_custom_command(OUTPUT ${catalogue}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PELLIX_LOCALE_DIR}/${language}/LC_MESSAGES
    COMMAND ${PELLIX_MSGFMT} --check-format --output-file ${catalogue} ${PROJECT_SOURCE_DIR}/po/${language}.po
    DEPENDS ${PROJECT_SOURCE_DIR}/po/${language}.po
    COMMENT "Compiling the ${language} catalogue"
    VERBATIM)
  list(APPEND PELLIX_CATALOGUE_FILES ${catalogue})
endforeach()
add_custom_target(catalogues ALL DEPENDS ${PELLIX_CATALOGUE_FILES})

# `cmake --build --preset dev --target pot`: the texts to translate, in build/<preset>/po/pellix.pot.
# `--target update-po`: every catalogue merged with the texts of the code (new texts then wait for a
# translation, and the catalogue check fails until they have one).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(pot
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/po/catalogues.py extract ${PROJECT_BINARY_DIR}/po/pellix.pot
  COMMENT "Extracting the texts to translate into po/pellix.pot"
  VERBATIM)
add_custom_target(update-po
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/po/catalogues.py update
  COMMENT "Merging the texts to translate into every catalogue"
  VERBATIM)

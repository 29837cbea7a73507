# Fuzz targets (sources in tests/fuzz/). Each one always builds with a replay main that runs it over its
# seed corpus as a unit test; with -DPELLIX_FUZZ=ON and clang it also builds as a libFuzzer binary:
#   CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DPELLIX_FUZZ=ON && cmake --build build/fuzz --target banner_fuzz
#   build/fuzz/tests/banner_fuzz -dict=tests/fuzz/banner.dict -max_total_time=300 <work dir> tests/fuzz/corpus/banner
# scripts/test runs every target for a bounded time, starting from its seed corpus.
# The target compiles the scanner itself, so that libFuzzer instruments it.
set(PELLIX_FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(PELLIX_BANNER_FUZZ_SOURCES ${PELLIX_FUZZ_DIR}/banner_fuzz.cpp ${PROJECT_SOURCE_DIR}/supervisor/banner_scanner.cpp)

add_executable(banner_fuzz_replay ${PELLIX_BANNER_FUZZ_SOURCES} ${PELLIX_FUZZ_DIR}/replay_main.cpp)
target_include_directories(banner_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME banner_fuzz_corpus COMMAND banner_fuzz_replay ${PELLIX_FUZZ_DIR}/corpus/banner)
set_tests_properties(banner_fuzz_corpus PROPERTIES LABELS unit TIMEOUT 60)

# Link intake (the Linux command line and hand-over, then the core on the simulated platform) and the
# JSON body of a link request. Their replay builds link the libraries; their libFuzzer builds compile
# the code under test themselves.
get_target_property(PELLIX_FUZZ_CORE_SOURCES pellix_core SOURCES)
list(TRANSFORM PELLIX_FUZZ_CORE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
get_target_property(PELLIX_FUZZ_BASE_SOURCES pellix_host_base SOURCES)
list(TRANSFORM PELLIX_FUZZ_BASE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
get_target_property(PELLIX_FUZZ_SIM_SOURCES pellix_host_sim SOURCES)
set(PELLIX_FUZZ_SHELL_SOURCES ${PELLIX_FUZZ_CORE_SOURCES} ${PELLIX_FUZZ_BASE_SOURCES} ${PELLIX_FUZZ_SIM_SOURCES}
  ${PROJECT_SOURCE_DIR}/host/json/json_encoder.cpp)

add_executable(link_intake_fuzz_replay ${PELLIX_FUZZ_DIR}/link_intake_fuzz.cpp ${PELLIX_FUZZ_DIR}/replay_main.cpp)
target_link_libraries(link_intake_fuzz_replay PRIVATE
  pellix_core pellix_host_sim pellix_host_linux PkgConfig::GLIB nlohmann_json::nlohmann_json)
add_executable(json_body_fuzz_replay ${PELLIX_FUZZ_DIR}/json_body_fuzz.cpp ${PELLIX_FUZZ_DIR}/replay_main.cpp)
target_link_libraries(json_body_fuzz_replay PRIVATE pellix_core pellix_host_sim nlohmann_json::nlohmann_json)
foreach(target link_intake json_body)
  add_test(NAME ${target}_fuzz_corpus COMMAND ${target}_fuzz_replay ${PELLIX_FUZZ_DIR}/corpus/${target})
  set_tests_properties(${target}_fuzz_corpus PROPERTIES LABELS unit TIMEOUT 60)
endforeach()

if(PELLIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PELLIX_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  set(PELLIX_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  add_executable(banner_fuzz ${PELLIX_BANNER_FUZZ_SOURCES})
  add_executable(link_intake_fuzz ${PELLIX_FUZZ_DIR}/link_intake_fuzz.cpp ${PELLIX_FUZZ_SHELL_SOURCES}
    ${PROJECT_SOURCE_DIR}/host/linux/command_line.cpp)
  target_link_libraries(link_intake_fuzz PRIVATE PkgConfig::GLIB nlohmann_json::nlohmann_json)
  add_executable(json_body_fuzz ${PELLIX_FUZZ_DIR}/json_body_fuzz.cpp ${PELLIX_FUZZ_SHELL_SOURCES})
  target_link_libraries(json_body_fuzz PRIVATE nlohmann_json::nlohmann_json)
  foreach(target banner_fuzz link_intake_fuzz json_body_fuzz)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${PELLIX_FUZZ_FLAGS} -g -O1)
    # They compile the host base's sources themselves, --version's text included.
    target_compile_definitions(${target} PRIVATE PELLIX_VERSION="${PROJECT_VERSION}")
    target_link_options(${target} PRIVATE ${PELLIX_FUZZ_FLAGS})
  endforeach()
endif()

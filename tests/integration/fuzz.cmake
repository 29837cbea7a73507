# Fuzz targets (sources in tests/fuzz/). Each one always builds with a replay main that runs it over its
# seed corpus as a unit test; with -DPELLIX_FUZZ=ON and clang it also builds as a libFuzzer binary:
#   CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DPELLIX_FUZZ=ON && cmake --build build/fuzz --target banner_fuzz
#   build/fuzz/tests/banner_fuzz -dict=tests/fuzz/banner.dict -max_total_time=300 <work dir> tests/fuzz/corpus/banner
# The target compiles the scanner itself, so that libFuzzer instruments it.
set(PELLIX_FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(PELLIX_BANNER_FUZZ_SOURCES ${PELLIX_FUZZ_DIR}/banner_fuzz.cpp ${PROJECT_SOURCE_DIR}/supervisor/banner_scanner.cpp)

add_executable(banner_fuzz_replay ${PELLIX_BANNER_FUZZ_SOURCES} ${PELLIX_FUZZ_DIR}/replay_main.cpp)
target_include_directories(banner_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME banner_fuzz_corpus COMMAND banner_fuzz_replay ${PELLIX_FUZZ_DIR}/corpus/banner)
set_tests_properties(banner_fuzz_corpus PROPERTIES LABELS unit TIMEOUT 60)

if(PELLIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PELLIX_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  set(PELLIX_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  add_executable(banner_fuzz ${PELLIX_BANNER_FUZZ_SOURCES})
  target_include_directories(banner_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(banner_fuzz PRIVATE ${PELLIX_FUZZ_FLAGS} -g -O1)
  target_link_options(banner_fuzz PRIVATE ${PELLIX_FUZZ_FLAGS})
endif()

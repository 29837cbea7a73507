# Throughput of the banner scanner beside memchr, and its constant memory.
#   build/<dir>/bench/banner_scanner_bench   (build in Release for meaningful figures)
# It compiles the scanner alone, with the same flags as the core, so it needs nothing else of the core.
add_executable(banner_scanner_bench ${CMAKE_CURRENT_LIST_DIR}/banner_scanner_bench.cpp
                                    ${PROJECT_SOURCE_DIR}/supervisor/banner_scanner.cpp)
target_include_directories(banner_scanner_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(banner_scanner_bench PRIVATE benchmark::benchmark)

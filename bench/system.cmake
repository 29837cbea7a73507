# Helpers of the whole-process benchmarks that bench/run drives (bench/system_bench.py): a stand-in for
# `node` that stamps its start or floods its standard output, a program that stamps the time of an exec,
# and the plain libcurl loop that link forwarding through the shell is compared with.
add_executable(stand_in_server ${CMAKE_CURRENT_LIST_DIR}/stand_in_server.cpp)
# Linked statically, so that its own start (its first instruction is its first stamp) costs next to
# nothing and the figures show the program that starts it.
target_link_options(stand_in_server PRIVATE -static)
# The page's web browser: stamps its start. Static for the same reason.
add_executable(browser_stamp ${CMAKE_CURRENT_LIST_DIR}/browser_stamp.cpp)
target_link_options(browser_stamp PRIVATE -static)
add_executable(exec_stamp ${CMAKE_CURRENT_LIST_DIR}/exec_stamp.cpp)
add_executable(curl_post_loop ${CMAKE_CURRENT_LIST_DIR}/curl_post_loop.cpp)
target_link_libraries(curl_post_loop PRIVATE CURL::libcurl nlohmann_json::nlohmann_json)
# The floor of time to ready: an empty program linked like the shell.
add_executable(empty_shell ${CMAKE_CURRENT_LIST_DIR}/empty_shell.cpp)
target_link_libraries(empty_shell PRIVATE PkgConfig::GLIB PkgConfig::GMODULE)
# The floor of the shell's share of time to ready: the same libraries, the server started and its banner
# relayed, nothing else.
add_executable(minimal_relay ${CMAKE_CURRENT_LIST_DIR}/minimal_relay.cpp)
target_link_libraries(minimal_relay PRIVATE PkgConfig::GLIB PkgConfig::GMODULE)
# The floor of a click on a link: a GApplication that takes Open on the bus and posts the link.
add_executable(minimal_gapplication ${CMAKE_CURRENT_LIST_DIR}/minimal_gapplication.cpp)
target_link_libraries(minimal_gapplication PRIVATE PkgConfig::GIO CURL::libcurl)

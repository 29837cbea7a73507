# Link forwarding through the libcurl client beside a plain libcurl loop, against a local Node.js server.
find_program(PELLIX_NODE_EXECUTABLE node)
if(PELLIX_NODE_EXECUTABLE)
  add_executable(link_forwarding_bench ${CMAKE_CURRENT_LIST_DIR}/link_forwarding_bench.cpp)
  target_link_libraries(link_forwarding_bench PRIVATE pellix_http_curl pellix_json pellix_host_base CURL::libcurl PkgConfig::GLIB
    Threads::Threads)
  target_compile_definitions(link_forwarding_bench PRIVATE
    PELLIX_NODE="${PELLIX_NODE_EXECUTABLE}"
    PELLIX_LINK_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/link_server.js")
else()
  message(STATUS "node not found: link_forwarding_bench is not built")
endif()

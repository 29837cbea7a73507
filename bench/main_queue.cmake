# The Linux main queue: tasks per second from another thread and from the main thread, beside one GLib
# idle source per task.
add_executable(main_queue_bench ${CMAKE_CURRENT_LIST_DIR}/main_queue_bench.cpp)
target_link_libraries(main_queue_bench PRIVATE pellix_host_linux PkgConfig::GLIB benchmark::benchmark Threads::Threads)

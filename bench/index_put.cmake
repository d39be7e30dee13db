# Time and files of storing and deleting one large image index (through the
# storage library); prints key=value.
add_executable(index_put_bench ${CMAKE_CURRENT_LIST_DIR}/index_put_bench.cpp)
target_link_libraries(index_put_bench PRIVATE reg_storage)

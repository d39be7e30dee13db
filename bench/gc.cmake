# Time of garbage collection on a store of many blobs and manifests (built
# through the storage library, then collected with reg_gc); prints key=value.
add_executable(gc_bench ${CMAKE_CURRENT_LIST_DIR}/gc_bench.cpp)
target_link_libraries(gc_bench PRIVATE reg_storage)
# scripts/bench_gc.sh at a toy size with this build's programs, so that the
# benchmark cannot rot (the peer too where docker-registry is installed).
if(REG_BUILD_TESTS)
    add_test(NAME BenchGc.Smoke COMMAND ${CMAKE_SOURCE_DIR}/scripts/bench_gc.sh 200)
    set_tests_properties(BenchGc.Smoke PROPERTIES
        ENVIRONMENT "BUILD=0;BUILD_DIR=${CMAKE_BINARY_DIR};RUNS=1;REPOS=3"
        TIMEOUT 120)
endif()

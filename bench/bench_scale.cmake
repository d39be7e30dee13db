# The growth benchmark (scripts/bench_scale.sh) is a command of its own,
# never part of the suite; its tiny --smoke run is, so that it cannot rot.
# It serves the programs of this build (and the trivial FastCGI responder
# where this build has one) behind lighttpd.
if(REG_BUILD_TESTS)
    add_test(NAME BenchScale.Smoke COMMAND ${CMAKE_SOURCE_DIR}/scripts/bench_scale.sh --smoke)
    set_tests_properties(BenchScale.Smoke PROPERTIES
        ENVIRONMENT "CGI_DIR=${CMAKE_BINARY_DIR}/cgi-bin;TRIVIAL_DIR=${CMAKE_BINARY_DIR}/bench/fcgi-bin"
        TIMEOUT 180)
endif()

# Shared target helpers: every target gets the same warnings and sanitizer flags.

# The house's warnings, as errors. Third-party headers come in as system includes, so only our
# own code answers for them.
function(fennock_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
        -Wsign-conversion -Wnon-virtual-dtor -Woverloaded-virtual -Werror)
    # Sanitizer builds use -O1: fast enough to run, and far quicker to compile than -O2.
    if(FENNOCK_SANITIZE STREQUAL "address")
        target_compile_options(${target} PRIVATE -O1 -fsanitize=address,undefined
            -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    elseif(FENNOCK_SANITIZE STREQUAL "thread")
        # -Wtsan flags the std::atomic_thread_fence of Asio's handler invocation (inlined from
        # its headers), which ThreadSanitizer does not model; our own code uses no fence.
        target_compile_options(${target} PRIVATE -O1 -fsanitize=thread -fno-omit-frame-pointer
            -Wno-tsan)
        target_link_options(${target} PRIVATE -fsanitize=thread)
    elseif(NOT FENNOCK_SANITIZE STREQUAL "")
        message(FATAL_ERROR "Unknown FENNOCK_SANITIZE value: ${FENNOCK_SANITIZE}")
    endif()
endfunction()

# A subsystem library: every .cpp of its folder except the program's entry file.
function(fennock_add_library name dir)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    fennock_warnings(${name})
endfunction()

# One GoogleTest program linking the test helpers and the program libraries in LIBS; its
# tests are registered with CTest one by one. Every test program depends on the program, which
# the black-box tests run.
function(fennock_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    fennock_warnings(${name})
    target_link_libraries(${name} PRIVATE fennock_test_support ${ARG_LIBS} GTest::gtest_main)
    add_dependencies(${name} fennock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endfunction()

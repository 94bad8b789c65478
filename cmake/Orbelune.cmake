# Shared build settings and the helpers every folder uses.
if(WIN32)
  # Windows 10 and later; a static executable that needs no DLL beside it:
  # the libraries are archives (libsodium, miniupnpc and their users are
  # told so), and the C++ runtime and winpthread are linked in.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX SODIUM_STATIC MINIUPNP_STATICLIB)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_link_options(-static)
  # RapidJSON is header-only: the prefix holds a folder with only its
  # headers, so nothing else of the build machine's include folder is seen.
  include_directories(SYSTEM ${ORBELUNE_WINDOWS_PREFIX}/rapidjson)
endif()
if(ORBELUNE_RELEASE)
  # Only archives: pkg_check_modules and find_library then resolve libsodium,
  # Nettle, zlib and miniupnpc to their .a files, so the executable
  # needs nothing of the machine but the C library.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  # Compiled as the normal build is; the link drops unused sections and the
  # debug information.
  add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1 -s)
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> behind __cpp_concepts >= 202002L, which clang
  # 16 implements (P0848) but does not advertise yet.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      -Wno-builtin-macro-redefined)
  add_compile_options(-Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
  if(ORBELUNE_WERROR)
    add_compile_options(-Werror)
  endif()
endif()

if(ORBELUNE_SANITIZE)
  add_compile_options(-fsanitize=${ORBELUNE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${ORBELUNE_SANITIZE})
endif()

if(ORBELUNE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ORBELUNE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ORBELUNE_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# orbelune_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# Labels: "concurrency" (threads, sockets or timers: also run under
# ThreadSanitizer), "netns" (builds network namespaces, needs root),
# "slow" (more than a few seconds), "fault" (fault and load tests of the
# robustness report).
function(orbelune_test name)
  if(NOT ORBELUNE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # Sources are named relative to the list file that defines the test: a
  # folder's unit_tests.cmake is included from the top level.
  list(TRANSFORM T_SOURCES PREPEND "${CMAKE_CURRENT_LIST_DIR}/" REGEX "^[^/]")
  orbelune_valid_test_for_target(valid LABELS ${T_LABELS} LIBS ${T_LIBS} SOURCES ${T_SOURCES})
  if(NOT valid)
    # A target outside `all` and no test: what the folder's list says of
    # the target next still applies, and nothing builds or runs it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Listing the tests starts the executable: under an emulator (Wine, qemu)
  # on a loaded machine that takes longer than the default 5 s.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # List-valued properties (several labels, two environment entries) do not
  # survive gtest_discover_tests' PROPERTIES in CMake 3.25: only their first
  # item arrives. Set them after discovery instead, on the list of tests the
  # discovery leaves in ${name}_TESTS.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props}"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES\n"
    "    LABELS \"${T_LABELS}\"\n"
    "    ENVIRONMENT \"ORBELUNE_BUILD_DIR=${CMAKE_BINARY_DIR};ORBELUNE_SOURCE_DIR=${CMAKE_SOURCE_DIR}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()

# The test support that only Linux has: network namespaces, processes the
# tests fork, the NAT and gateway labs and the sessions built on them
# (testing/CMakeLists.txt leaves them out of other systems' builds).
set(ORBELUNE_LINUX_TEST_LIBS orbelune_session_lab)
set(ORBELUNE_LINUX_TEST_HEADERS netns netns_socket process run_command gateway_lab scripted_igd host_channel
    two_host_lab gateway_pair relay_load)
list(TRANSFORM ORBELUNE_LINUX_TEST_HEADERS REPLACE "^(.+)$" "testing/\\1.h")

# orbelune_valid_test_for_target(<out var> LABELS ... LIBS ... SOURCES ...):
# whether a test builds for the target system. Elsewhere than on Linux, a
# test that builds namespaces (label netns), links the Linux-only test
# libraries or includes their headers is left out.
function(orbelune_valid_test_for_target out)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  set(valid TRUE)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(linux_libs ${T_LIBS})
    list(FILTER linux_libs INCLUDE REGEX "^(${ORBELUNE_LINUX_TEST_LIBS})$")
    if("netns" IN_LIST T_LABELS OR linux_libs)
      set(valid FALSE)
    endif()
    string(REPLACE ";" "|" headers "${ORBELUNE_LINUX_TEST_HEADERS}")
    string(REPLACE "." "\\." headers "${headers}")
    foreach(source IN LISTS T_SOURCES)
      file(STRINGS "${source}" linux_includes REGEX "#include \"(${headers})\"")
      if(linux_includes)
        set(valid FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${valid} PARENT_SCOPE)
endfunction()

# orbelune_benchmark(<name> SOURCES ... [LIBS ...])
function(orbelune_benchmark name)
  if(NOT ORBELUNE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# orbelune_fuzzer(<name> SOURCES ... [LIBS ...]); the seed corpus lives in
# native/direct-engine/fuzz/corpus/<name>.
function(orbelune_fuzzer name)
  if(NOT ORBELUNE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

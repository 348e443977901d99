# Shared helpers for the runtime's targets and tests.
include(GoogleTest)

# quarn_add_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest executable and registers each of its tests with CTest;
# ctest runs every test in a process of its own.
function(quarn_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# quarn_add_subsystem(<name> [sources...])
# One static library per subsystem of the runtime. Sources may also be added
# later with target_sources from the subsystem's other folders. Every
# subsystem library is linked whole into the shared library.
function(quarn_add_subsystem name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_property(GLOBAL APPEND PROPERTY QUARN_RUNTIME_LIBRARIES ${name})
endfunction()

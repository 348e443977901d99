# Shared helpers for the runtime's targets and tests.
include(GoogleTest)

# Tests: one executable per folder under tests/, which CTest runs whole, in one
# process, beside the other folders' executables. Tests that need a process of
# their own go into the folder's second executable, whose tests CTest runs one
# per process. Every test executable links the one test main (quarn_test_main)
# and compiles with the precompiled headers of its group (see
# tests/CMakeLists.txt).
#
# quarn_add_test(<name> SOURCES <files...> LIBS <targets...>
#                [FRESH_PROCESS] [ENVIRONMENT <VAR=value>...] [SHARDS <count>]
#                [BOTH_DRAW_PIPE_WAYS <gtest patterns...>] [ALONE <gtest names...>])
# Adds the sources to the folder's test executable, whose sources compile
# together in batches (one set of fixed costs a batch, not a test). <name> is
# an interface library that the executable's objects use: give it the
# definitions, include folders or dependencies its sources need, with the
# INTERFACE keyword. FRESH_PROCESS: each test of these sources runs in
# a process of its own; say why at the call (a switch read once per process, a
# process-wide singleton, start-up or a window). ENVIRONMENT: variables the
# executable's tests run with. SHARDS: CTest runs the folder's executable as
# that many processes side by side, each with its share of the tests (the
# largest count any call gives). BOTH_DRAW_PIPE_WAYS: the executable's tests
# that match these patterns (as --gtest_filter reads them, e.g. "Suite.*")
# run twice, once with the draw pipe off and once on (QUARN_DRAW_PIPE=0 and
# 1), whatever the machine's thread count would choose; the second run's
# names end in "/draw_pipe" (fresh process) or the entry's in "_draw_pipe"
# (followed by the shard's number where the executable runs in SHARDS, as each
# way does then). ALONE: tests of the whole executable that CTest runs as
# entries of their own with nothing else beside them (RUN_SERIAL), under their
# own names: they time what a window shows, and on a machine whose every core
# runs another test the shared virtual display shows frames seconds late.
function(quarn_add_test name)
  cmake_parse_arguments(ARG "FRESH_PROCESS" "SHARDS"
    "SOURCES;LIBS;ENVIRONMENT;BOTH_DRAW_PIPE_WAYS;ALONE" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" executable "${folder}")
  if(ARG_FRESH_PROCESS)
    string(APPEND executable _fresh_tests)
  else()
    string(APPEND executable _tests)
  endif()
  if(NOT TARGET ${executable})
    _quarn_test_executable(${executable} ${ARG_FRESH_PROCESS})
  endif()

  # A source two tests of the folder share is compiled once.
  get_target_property(compiled ${executable} QUARN_TEST_SOURCES)
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path IN_LIST compiled)
      list(APPEND sources ${path})
    endif()
  endforeach()
  set_property(TARGET ${executable} APPEND PROPERTY QUARN_TEST_SOURCES ${sources})

  target_sources(${executable}_objects PRIVATE ${sources})
  # The precompiled headers are C++; a C source compiles without them, and
  # on its own.
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(sources)
    set_source_files_properties(${sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
      SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  target_link_libraries(${executable}_objects PUBLIC ${name})
  # An object library among LIBS (a shared test library) reaches the link only
  # when the executable names it.
  foreach(library IN LISTS ARG_LIBS)
    if(TARGET ${library})
      get_target_property(type ${library} TYPE)
      if(type STREQUAL "OBJECT_LIBRARY")
        target_link_libraries(${executable} PRIVATE ${library})
      endif()
    endif()
  endforeach()
  set_property(TARGET ${executable} APPEND PROPERTY QUARN_TEST_ENVIRONMENT ${ARG_ENVIRONMENT})
  set_property(TARGET ${executable} APPEND PROPERTY QUARN_TEST_DRAW_PIPE_FILTERS
    ${ARG_BOTH_DRAW_PIPE_WAYS})
  set_property(TARGET ${executable} APPEND PROPERTY QUARN_TEST_ALONE ${ARG_ALONE})
  get_target_property(shards ${executable} QUARN_TEST_SHARDS)
  if(ARG_SHARDS AND ARG_SHARDS GREATER shards)
    set_target_properties(${executable} PROPERTIES QUARN_TEST_SHARDS ${ARG_SHARDS})
  endif()
endfunction()

# The executable of a folder's tests; registered with CTest once the folder's
# list has been read, so that every call's ENVIRONMENT is known.
function(_quarn_test_executable executable fresh_process)
  # The stand-in host provides functions the runtime's libraries call: its
  # objects go in whole, whatever order the folder's libraries link in. Each
  # object of a library holds a batch of its sources, so a test that uses one
  # function of a library may bring in sources that call the host.
  add_executable(${executable} $<TARGET_OBJECTS:quarn_test_main>
    $<TARGET_OBJECTS:quarn_host_runtime>)
  # The folder's test sources, which each call adds to.
  add_library(${executable}_objects OBJECT)
  target_link_libraries(${executable}_objects PUBLIC GTest::gtest Threads::Threads)
  target_include_directories(${executable}_objects PRIVATE ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${executable} PRIVATE ${executable}_objects quarn_sanitizer_defaults)
  set_target_properties(${executable} PROPERTIES QUARN_TEST_SOURCES "" QUARN_TEST_ENVIRONMENT ""
    QUARN_TEST_SHARDS 1 QUARN_TEST_DRAW_PIPE_FILTERS "" QUARN_TEST_ALONE "")
  # A deferred call reads its arguments when it runs: pass them as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _quarn_register_tests [[${executable}]] [[${fresh_process}]])")
endfunction()

function(_quarn_register_tests executable fresh_process)
  # The precompiled headers of the group that every call's libraries call for.
  quarn_precompile_headers(${executable}_objects test)
  # Test executables do not link the library's wiring. Those that can make
  # images carry the step it installs, which frees the spare image blocks
  # before a device's allocator goes.
  _quarn_links(${executable}_objects quarn_vk_runtime makes_images)
  if(makes_images)
    target_sources(${executable}_objects PRIVATE
      ${PROJECT_SOURCE_DIR}/tests/common/image_memory_hook.cpp)
  endif()
  get_target_property(environment ${executable} QUARN_TEST_ENVIRONMENT)
  get_target_property(pipe_filters ${executable} QUARN_TEST_DRAW_PIPE_FILTERS)
  list(JOIN pipe_filters ":" pipe_filter)
  if(fresh_process)
    # Discovery keeps only the first value of a list property: the
    # executable runs, for listing and for each test, under cmake -E env.
    if(environment)
      set_target_properties(${executable} PROPERTIES
        CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${environment}")
    endif()
    if(pipe_filter)
      gtest_discover_tests(${executable} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${pipe_filter}")
      gtest_discover_tests(${executable} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "${pipe_filter}" PROPERTIES ENVIRONMENT QUARN_DRAW_PIPE=0)
      gtest_discover_tests(${executable} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "${pipe_filter}" TEST_SUFFIX "/draw_pipe"
        PROPERTIES ENVIRONMENT QUARN_DRAW_PIPE=1)
    else()
      gtest_discover_tests(${executable} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
  else()
    # A folder's whole executable runs for up to minutes: CTest starts these
    # first, so that the short tests of their own process fill the end of the
    # run rather than one of these holding it up alone.
    # Each way of the draw pipe runs in as many shards as the rest.
    get_target_property(shards ${executable} QUARN_TEST_SHARDS)
    get_target_property(alone ${executable} QUARN_TEST_ALONE)
    foreach(test IN LISTS alone)
      add_test(NAME ${test} COMMAND ${executable} --gtest_filter=${test})
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}" RUN_SERIAL TRUE)
    endforeach()
    set(left_out ${pipe_filters} ${alone})
    list(JOIN left_out ":" left_out)
    set(rest)
    if(left_out)
      set(rest --gtest_filter=-${left_out})
    endif()
    if(pipe_filter)
      foreach(way IN ITEMS 0 1)
        set(way_name ${executable}_no_draw_pipe)
        if(way)
          set(way_name ${executable}_draw_pipe)
        endif()
        set(way_environment ${environment} QUARN_DRAW_PIPE=${way})
        _quarn_add_shards(${way_name} ${executable} ${shards} "${way_environment}"
          --gtest_filter=${pipe_filter})
      endforeach()
    endif()
    _quarn_add_shards(${executable} ${executable} ${shards} "${environment}" ${rest})
  endif()
endfunction()

# The CTest entry <name> running <executable> with the arguments that follow,
# or with more than one shard the entries <name>_0, <name>_1, ..., each
# running its share of the tests.
function(_quarn_add_shards name executable shards environment)
  if(shards GREATER 1)
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      set(shard_environment ${environment} GTEST_TOTAL_SHARDS=${shards}
        GTEST_SHARD_INDEX=${index})
      add_test(NAME ${name}_${index} COMMAND ${executable} ${ARGN})
      set_tests_properties(${name}_${index} PROPERTIES ENVIRONMENT "${shard_environment}"
        COST 10)
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${executable} ${ARGN})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" COST 10)
  endif()
endfunction()

# Precompiled headers, one set per group of targets that share them: the
# common ones (the standard library, fmt, the foundation's most included
# headers), with the shader IR for targets that link the shader front end, or
# with Vulkan (through the renderer's one include of it) for targets that link
# the Vulkan library; tests add GoogleTest. Each set is built once, by a target
# of its own, and reused by every target of its group.
# A compiler cache would not cache sources compiled with them: where one is
# set, they are off unless asked for.
if("${CMAKE_CXX_COMPILER_LAUNCHER}" MATCHES "ccache")
  option(QUARN_PRECOMPILED_HEADERS "Compile with precompiled headers" OFF)
else()
  option(QUARN_PRECOMPILED_HEADERS "Compile with precompiled headers" ON)
endif()
set(QUARN_COMMON_HEADERS
  <algorithm> <array> <atomic> <bit> <chrono> <cstdint> <cstdlib> <cstring> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>
  <fmt/format.h> <common/assert.h> <common/log.h> <common/types.h>)
set(QUARN_SHADER_HEADERS
  <shader_recompiler/frontend/translate/translate.h> <shader_recompiler/info.h>
  <shader_recompiler/ir/basic_block.h> <shader_recompiler/ir/ir_emitter.h>
  <shader_recompiler/ir/value.h>)
set(QUARN_VULKAN_HEADERS <video_core/renderer_vulkan/vk_common.h>)
set(QUARN_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# quarn_precompile_headers(<target> <runtime|test>)
function(quarn_precompile_headers target kind)
  # The tests' own code takes little of the time they run, and compiling it
  # without optimisation takes about half as long; the runtime they test stays
  # optimised in the sanitized build. A group's headers compile as its targets.
  set(options)
  if(kind STREQUAL "test" AND QUARN_SANITIZE)
    set(options -O0)
  endif()
  target_compile_options(${target} PRIVATE ${options})
  if(NOT QUARN_PRECOMPILED_HEADERS)
    return()
  endif()
  _quarn_links(${target} quarn_vulkan vulkan)
  _quarn_links(${target} quarn_shader_frontend shader)
  # The target that builds a group's headers compiles with the definitions of
  # the group's targets (a precompiled header is used only where the macros
  # it depends on are the same): for the runtime, those of the packages the
  # libraries link; for tests, those of the library they test.
  set(headers ${QUARN_COMMON_HEADERS})
  set(runtime_links fmt::fmt PkgConfig::SDL2)
  if(vulkan)
    set(group vulkan)
    list(APPEND headers ${QUARN_VULKAN_HEADERS})
    list(APPEND runtime_links Boost::headers Vulkan::Headers)
    set(test_links quarn_vulkan)
  elseif(shader)
    set(group shader)
    list(APPEND headers ${QUARN_SHADER_HEADERS})
    set(test_links quarn_shader_frontend)
  else()
    set(group common)
    set(test_links quarn_foundation)
  endif()
  if(kind STREQUAL "test")
    list(APPEND headers ${QUARN_TEST_HEADERS})
    set(group_links ${test_links} GTest::gtest GTest::gmock)
  else()
    set(group_links ${runtime_links})
  endif()
  set(owner quarn_${kind}_headers_${group})
  if(NOT TARGET ${owner})
    set(source ${PROJECT_BINARY_DIR}/precompiled_headers.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds a group's precompiled headers.\n")
    add_library(${owner} OBJECT ${source})
    target_compile_options(${owner} PRIVATE ${options})
    target_link_libraries(${owner} PRIVATE ${group_links})
    target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_precompile_headers(${owner} PRIVATE ${headers})
    set_target_properties(${owner} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# Sets <result> when <target> links <library>, directly or through others.
function(_quarn_links target library result)
  set(pending ${target})
  set(seen)
  set(found FALSE)
  while(pending AND NOT found)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL library)
      set(found TRUE)
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} LINK_LIBRARIES)
      if(links)
        list(APPEND pending ${links})
      endif()
    endif()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# quarn_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# A Google Benchmark executable; CTest smoke-runs it (one short repetition of
# each benchmark) and never judges a time. Its entry sets
# QUARN_BENCHMARK_SHORT=1, with which a benchmark of long runs (frames, rounds
# of host runs) measures over fewer of them (tests/common/benchmark_short.h);
# a run by hand measures in full.
function(quarn_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  # With the stand-in host's objects, as the test executables, and with their
  # serialised environment (tests/environment_lock.cpp).
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:quarn_host_runtime>
    ${PROJECT_SOURCE_DIR}/tests/environment_lock.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark quarn_sanitizer_defaults)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # As a test program: one that can make images frees the spare image blocks
  # before a device's allocator goes.
  _quarn_links(${name} quarn_vk_runtime makes_images)
  if(makes_images)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/image_memory_hook.cpp)
  endif()
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json;QUARN_BENCHMARK_SHORT=1")
endfunction()

# One static library per subsystem of the runtime, linked whole into the
# shared library. Any folder may add sources and link requirements to a
# subsystem; src/CMakeLists.txt creates the libraries once every folder has
# spoken. Imported targets used here must be global (find_package ... GLOBAL,
# pkg_check_modules ... IMPORTED_TARGET GLOBAL).

# Sets <out_var> to the paths, made absolute from the calling folder.
function(_quarn_absolute_paths out_var)
  set(absolute)
  foreach(path IN LISTS ARGN)
    get_filename_component(absolute_path ${path} ABSOLUTE)
    list(APPEND absolute ${absolute_path})
  endforeach()
  set(${out_var} ${absolute} PARENT_SCOPE)
endfunction()

# quarn_subsystem_sources(<library> <sources...>)
function(quarn_subsystem_sources library)
  _quarn_absolute_paths(absolute ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUARN_SOURCES_${library} ${absolute})
  set_property(GLOBAL APPEND PROPERTY QUARN_FOLDERS_${library} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# quarn_subsystem_seams(<library> <headers...>)
# Headers of the library that earlier subsystems may include: the narrow
# interfaces through which they reach it. A seam stays header-only, so that no
# earlier library needs a later one to link.
function(quarn_subsystem_seams library)
  _quarn_absolute_paths(absolute ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUARN_SEAMS_${library} ${absolute})
  set_property(GLOBAL APPEND PROPERTY QUARN_FOLDERS_${library} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# quarn_subsystem_link(<library> <PUBLIC|PRIVATE> <items...>)
function(quarn_subsystem_link library)
  set_property(GLOBAL APPEND PROPERTY QUARN_LINK_${library} ${ARGN})
endfunction()

# Creates each listed subsystem library that has sources, in dependency order,
# and writes the order with each library's folders, sources and seams to
# subsystems.txt in the build folder, where the layout test reads it.
function(quarn_create_subsystems)
  set(manifest "# Subsystem libraries in dependency order.\n")
  foreach(library IN LISTS ARGN)
    get_property(sources GLOBAL PROPERTY QUARN_SOURCES_${library})
    get_property(folders GLOBAL PROPERTY QUARN_FOLDERS_${library})
    get_property(seams GLOBAL PROPERTY QUARN_SEAMS_${library})
    string(APPEND manifest "library ${library}\n")
    list(REMOVE_DUPLICATES folders)
    foreach(kind IN ITEMS folder source seam)
      foreach(path IN LISTS ${kind}s)
        string(APPEND manifest "${kind} ${path}\n")
      endforeach()
    endforeach()
    if(NOT sources)
      continue()
    endif()
    add_library(${library} STATIC ${sources})
    target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    get_property(link GLOBAL PROPERTY QUARN_LINK_${library})
    if(link)
      target_link_libraries(${library} ${link})
    endif()
    quarn_precompile_headers(${library} runtime)
    set_property(GLOBAL APPEND PROPERTY QUARN_RUNTIME_LIBRARIES ${library})
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/subsystems.txt CONTENT "${manifest}" @ONLY)
endfunction()

# gcn_assemble(<name>)
# Assembles <name>.s of the calling folder for the console's GPU into <name>.bin
# (the code words) and <name>.lst (the assembler's listing with encodings) in
# its build folder; the target <name>_gcn builds both.
function(gcn_assemble name)
  find_program(LLVM_MC llvm-mc-14 REQUIRED)
  find_program(LLVM_OBJCOPY llvm-objcopy-14 REQUIRED)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}.s)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${out}.bin ${out}.lst
    COMMAND ${LLVM_MC} -arch=amdgcn -mcpu=bonaire -show-encoding ${source} -o ${out}.lst
    COMMAND ${LLVM_MC} -arch=amdgcn -mcpu=bonaire -filetype=obj ${source} -o ${out}.o
    COMMAND ${LLVM_OBJCOPY} -O binary --only-section=.text ${out}.o ${out}.bin
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${name}_gcn DEPENDS ${out}.bin ${out}.lst)
endfunction()

# The constant name of a generated word array: k and the words of the
# snake-case stem, each capitalised (demo_vertex -> kDemoVertex).
function(_quarn_array_name stem out_var)
  string(REPLACE "_" ";" words ${stem})
  set(name k)
  foreach(word IN LISTS words)
    string(SUBSTRING ${word} 0 1 first)
    string(SUBSTRING ${word} 1 -1 rest)
    string(TOUPPER ${first} first)
    string(APPEND name ${first}${rest})
  endforeach()
  set(${out_var} ${name} PARENT_SCOPE)
endfunction()

# gcn_program_headers(<target> NAMESPACE <namespace> SOURCES <files...>)
# Assembles each GCN source for the console's GPU (as gcn_assemble does) and
# makes the interface target <target> whose includers find, as
# "<target>/<file>.h" (demo_vertex.s -> <target>/demo_vertex.h), one constant
# word array per program named after the file (kDemoVertex) in <namespace>.
function(gcn_program_headers target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "SOURCES" ${ARGN})
  find_program(LLVM_MC llvm-mc-14 REQUIRED)
  find_program(LLVM_OBJCOPY llvm-objcopy-14 REQUIRED)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(headers)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source_path ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    _quarn_array_name(${stem} array_name)
    set(header ${out_dir}/${stem}.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${LLVM_MC} -arch=amdgcn -mcpu=bonaire -filetype=obj ${source_path} -o ${out_dir}/${stem}.o
      COMMAND ${LLVM_OBJCOPY} -O binary --only-section=.text ${out_dir}/${stem}.o ${out_dir}/${stem}.bin
      COMMAND ${CMAKE_COMMAND} -DCODE=${out_dir}/${stem}.bin -DHEADER=${header} -DARRAY=${array_name}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${PROJECT_SOURCE_DIR}/cmake/QuarnGcnHeader.cmake
      DEPENDS ${source_path} ${PROJECT_SOURCE_DIR}/cmake/QuarnGcnHeader.cmake
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  add_custom_target(${target}_gcn DEPENDS ${headers})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${target} ${target}_gcn)
endfunction()

# quarn_glsl_shaders(<target> NAMESPACE <namespace> SOURCES <files...>
#                    [INCLUDES <files...>] [VAL_OPTIONS <options...>])
# Compiles the runtime's own GLSL (stage from the file extension) to SPIR-V for
# Vulkan 1.2 with glslangValidator, checks every module with spirv-val, and
# makes the interface target <target> whose includers find, as
# "<target>/<file>.h" (blit.frag -> <target>/blit_frag.h), one constant word
# array per module named after the file (kBlitFrag) in <namespace>. INCLUDES
# are files the sources include; VAL_OPTIONS go to spirv-val (for instance
# --scalar-block-layout for blocks of the scalar layout).
function(quarn_glsl_shaders target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "SOURCES;INCLUDES;VAL_OPTIONS" ${ARGN})
  set(includes)
  foreach(include IN LISTS ARG_INCLUDES)
    get_filename_component(include_path ${include} ABSOLUTE)
    list(APPEND includes ${include_path})
  endforeach()
  find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
  find_program(SPIRV_VAL spirv-val REQUIRED)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(headers)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source_path ${source} ABSOLUTE)
    get_filename_component(file ${source} NAME)
    string(MAKE_C_IDENTIFIER ${file} stem)
    _quarn_array_name(${stem} array_name)
    set(spv ${out_dir}/${stem}.spv)
    set(words_file ${out_dir}/${stem}.words)
    set(header ${out_dir}/${stem}.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${GLSLANG_VALIDATOR} -V --quiet --target-env vulkan1.2 -o ${spv} ${source_path}
      COMMAND ${SPIRV_VAL} --target-env vulkan1.2 ${ARG_VAL_OPTIONS} ${spv}
      COMMAND ${GLSLANG_VALIDATOR} -V --quiet --target-env vulkan1.2 -x -o ${words_file} ${source_path}
      COMMAND ${CMAKE_COMMAND} -DWORDS=${words_file} -DHEADER=${header} -DARRAY=${array_name}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${PROJECT_SOURCE_DIR}/cmake/QuarnGlslHeader.cmake
      DEPENDS ${source_path} ${includes} ${PROJECT_SOURCE_DIR}/cmake/QuarnGlslHeader.cmake
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  add_custom_target(${target}_spirv DEPENDS ${headers})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${target} ${target}_spirv)
endfunction()

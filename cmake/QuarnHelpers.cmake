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

# One static library per subsystem of the runtime, linked whole into the
# shared library. Any folder may add sources and link requirements to a
# subsystem; src/CMakeLists.txt creates the libraries once every folder has
# spoken. Imported targets used here must be global (find_package ... GLOBAL,
# pkg_check_modules ... IMPORTED_TARGET GLOBAL).

# quarn_subsystem_sources(<library> <sources...>)
function(quarn_subsystem_sources library)
  set(absolute)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND absolute ${path})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUARN_SOURCES_${library} ${absolute})
endfunction()

# quarn_subsystem_link(<library> <PUBLIC|PRIVATE> <items...>)
function(quarn_subsystem_link library)
  set_property(GLOBAL APPEND PROPERTY QUARN_LINK_${library} ${ARGN})
endfunction()

# Creates each listed subsystem library that has sources, in dependency order.
function(quarn_create_subsystems)
  foreach(library IN LISTS ARGN)
    get_property(sources GLOBAL PROPERTY QUARN_SOURCES_${library})
    if(NOT sources)
      continue()
    endif()
    add_library(${library} STATIC ${sources})
    target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    get_property(link GLOBAL PROPERTY QUARN_LINK_${library})
    if(link)
      target_link_libraries(${library} ${link})
    endif()
    set_property(GLOBAL APPEND PROPERTY QUARN_RUNTIME_LIBRARIES ${library})
  endforeach()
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

# quarn_glsl_shaders(<target> NAMESPACE <namespace> SOURCES <files...>)
# Compiles the runtime's own GLSL (stage from the file extension) to SPIR-V for
# Vulkan 1.2 with glslangValidator, checks every module with spirv-val, and
# makes the interface target <target> whose includers find, as
# "<target>/<file>.h" (blit.frag -> <target>/blit_frag.h), one constant word
# array per module named after the file (kBlitFrag) in <namespace>.
function(quarn_glsl_shaders target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "SOURCES" ${ARGN})
  find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
  find_program(SPIRV_VAL spirv-val REQUIRED)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(headers)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source_path ${source} ABSOLUTE)
    get_filename_component(file ${source} NAME)
    string(MAKE_C_IDENTIFIER ${file} stem)
    string(REPLACE "_" ";" words ${stem})
    set(array_name k)
    foreach(word IN LISTS words)
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 rest)
      string(TOUPPER ${first} first)
      string(APPEND array_name ${first}${rest})
    endforeach()
    set(spv ${out_dir}/${stem}.spv)
    set(words_file ${out_dir}/${stem}.words)
    set(header ${out_dir}/${stem}.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${GLSLANG_VALIDATOR} -V --quiet --target-env vulkan1.2 -o ${spv} ${source_path}
      COMMAND ${SPIRV_VAL} --target-env vulkan1.2 ${spv}
      COMMAND ${GLSLANG_VALIDATOR} -V --quiet --target-env vulkan1.2 -x -o ${words_file} ${source_path}
      COMMAND ${CMAKE_COMMAND} -DWORDS=${words_file} -DHEADER=${header} -DARRAY=${array_name}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${PROJECT_SOURCE_DIR}/cmake/QuarnGlslHeader.cmake
      DEPENDS ${source_path} ${PROJECT_SOURCE_DIR}/cmake/QuarnGlslHeader.cmake
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  add_custom_target(${target}_spirv DEPENDS ${headers})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${target} ${target}_spirv)
endfunction()

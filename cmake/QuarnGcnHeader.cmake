# Script of gcn_program_headers: wraps the code words of an assembled GCN
# program (CODE, little-endian bytes) into a header (HEADER) holding the
# constant array ARRAY in namespace NAMESPACE.
file(READ ${CODE} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR remainder "${length} % 8")
if(length EQUAL 0 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${CODE} does not hold whole code words")
endif()
set(words "")
math(EXPR last "${length} - 8")
foreach(at RANGE 0 ${last} 8)
  string(SUBSTRING "${hex}" ${at} 8 word)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" word "${word}")
  string(APPEND words "    0x${word},\n")
endforeach()
file(WRITE ${HEADER}
  "// Generated from GCN assembly by gcn_program_headers.\n"
  "#pragma once\n\n#include <cstdint>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "inline constexpr std::uint32_t ${ARRAY}[] = {\n${words}};\n\n"
  "} // namespace ${NAMESPACE}\n")

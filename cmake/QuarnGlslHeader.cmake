# Script of quarn_glsl_shaders: wraps the comma-separated SPIR-V words that
# glslangValidator -x wrote (WORDS) into a header (HEADER) holding the constant
# array ARRAY in namespace NAMESPACE.
file(READ ${WORDS} words)
string(REGEX REPLACE "^[ \t\r\n]*//[^\n]*\n" "" words "${words}")
file(WRITE ${HEADER}
  "// Generated from GLSL by quarn_glsl_shaders; checked by spirv-val.\n"
  "#pragma once\n\n#include <cstdint>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "inline constexpr std::uint32_t ${ARRAY}[] = {\n${words}\n};\n\n"
  "} // namespace ${NAMESPACE}\n")

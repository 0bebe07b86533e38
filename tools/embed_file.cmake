# Compiles one file into the program as its exact bytes, behind a function that returns
# them as a std::string_view.
#
# Included from a CMakeLists.txt, it defines
#   mirevo_embed_file(<target> FILE <path> FUNCTION <name> HEADER <include path>)
# which adds a generated source defining `std::string_view mirevo::<name>() noexcept` (the
# header declares it) to <target>. Run with `cmake -P`, it writes that source:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -DHEADER=<include> -P embed_file.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  # A line break every 32 bytes keeps the generated lines short.
  string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(source "// Generated at build time; do not edit.\n#include \"${HEADER}\"\n\n")
  string(APPEND source "namespace mirevo {\nnamespace {\n\nconstexpr unsigned char bytes[] = {\n${hex}\n};\n\n}  // namespace\n\n")
  string(APPEND source "std::string_view ${FUNCTION}() noexcept {\n")
  string(APPEND source "  return {reinterpret_cast<const char*>(bytes), sizeof bytes};\n}\n\n}  // namespace mirevo\n")
  file(WRITE "${OUTPUT}" "${source}")
  return()
endif()

set(MIREVO_EMBED_FILE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(mirevo_embed_file target)
  cmake_parse_arguments(E "" "FILE;FUNCTION;HEADER" "" ${ARGN})
  set(input "${E_FILE}")
  if(NOT IS_ABSOLUTE "${input}")
    set(input "${PROJECT_SOURCE_DIR}/${input}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${E_FUNCTION}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${out}" "-DFUNCTION=${E_FUNCTION}"
            "-DHEADER=${E_HEADER}" -P "${MIREVO_EMBED_FILE_SCRIPT}"
    DEPENDS "${input}" "${MIREVO_EMBED_FILE_SCRIPT}"
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

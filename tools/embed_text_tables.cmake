# Compiles the text tables ui/i18n/<code>.json into the program as their exact bytes.
#
# Included from a CMakeLists.txt, it defines mirevo_embed_text_tables(<target>), which adds
# the generated source to <target>. Run with `cmake -P`, it writes that source:
#   cmake -DTABLE_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_text_tables.cmake
# A table that does not exist yet is embedded as empty text (the catalogue then treats
# that language as empty and falls back to English).

set(MIREVO_TEXT_TABLE_CODES en es pt tr ru ar ja ko)

if(CMAKE_SCRIPT_MODE_FILE)
  set(body "")
  set(cases "")
  foreach(code IN LISTS MIREVO_TEXT_TABLE_CODES)
    set(file "${TABLE_DIR}/${code}.json")
    set(size 0)
    if(EXISTS "${file}")
      file(SIZE "${file}" size)
    endif()
    if(size GREATER 0)
      file(READ "${file}" hex HEX)
      # A line break every 32 bytes keeps the generated lines short.
      string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
      string(APPEND body "constexpr unsigned char table_${code}[] = {\n${hex}\n};\n\n")
      string(APPEND cases "  if (code == \"${code}\") return {reinterpret_cast<const char*>(table_${code}), sizeof table_${code}};\n")
    endif()
  endforeach()
  set(source "// Generated from ui/i18n/*.json at build time; do not edit.\n")
  string(APPEND source "#include \"app/text/text_tables.hpp\"\n\nnamespace mirevo {\nnamespace {\n\n")
  string(APPEND source "${body}}  // namespace\n\n")
  string(APPEND source "std::string_view embedded_text_table(std::string_view code) noexcept {\n")
  string(APPEND source "${cases}  return {};\n}\n\n}  // namespace mirevo\n")
  file(WRITE "${OUTPUT}" "${source}")
  return()
endif()

set(MIREVO_EMBED_TEXT_TABLES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(mirevo_embed_text_tables target)
  set(dir "${PROJECT_SOURCE_DIR}/ui/i18n")
  # A table added later re-runs the configure step, which then makes the source depend on it.
  file(GLOB tables CONFIGURE_DEPENDS "${dir}/*.json")
  # Naming the present tables on the command line makes a removed table re-run it too.
  set(present "")
  foreach(table IN LISTS tables)
    get_filename_component(name "${table}" NAME_WE)
    string(APPEND present "${name},")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_tables.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DTABLE_DIR=${dir}" "-DOUTPUT=${out}" "-DPRESENT=${present}" -P "${MIREVO_EMBED_TEXT_TABLES_SCRIPT}"
    DEPENDS ${tables} "${MIREVO_EMBED_TEXT_TABLES_SCRIPT}"
    COMMENT "Embedding the text tables"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

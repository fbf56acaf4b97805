# The export files of the library, made from the one list of its exports
# (src/exports/export_list.h) when CMake configures:
#   KESTRUNE_EXPORT_MAP    the version script of libkestrune.so
#   KESTRUNE_EXPORT_DEF    the module-definition file of Kestrune.dll
#   KESTRUNE_EXPORT_NAMES  one name a line, for the export tests
#   KESTRUNE_EXPORT_TABLE  "ordinal name" a line, for the Windows export tests
set(_kestrune_export_list ${CMAKE_SOURCE_DIR}/src/exports/export_list.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kestrune_export_list})
file(READ ${_kestrune_export_list} _kestrune_export_text)
# The macro's line ends would escape the list separators.
string(REPLACE "\\" "" _kestrune_export_text "${_kestrune_export_text}")
string(REGEX MATCHALL "\n +X\\([^\n]*" _kestrune_export_lines "${_kestrune_export_text}")

set(_kestrune_names "")
set(_kestrune_map "/* The library's exports: made from src/exports/export_list.h. */\n{\n  global:\n")
set(_kestrune_def
    "; Kestrune.dll: made from src/exports/export_list.h. The exports are
; undecorated (the linker's --kill-at strips the stdcall suffix), with
; ordinals in the order of the list. Each entry names the stdcall symbol
; with its argument bytes, so a function whose argument list changed no
; longer links.
LIBRARY Kestrune.dll
EXPORTS
")
set(_kestrune_table "")
set(_kestrune_ordinal 0)
set(_kestrune_previous "")
foreach(_line IN LISTS _kestrune_export_lines)
  if(NOT _line MATCHES "^\n +X\\(([A-Za-z_][A-Za-z0-9_]*), ([0-9]+)\\) *$")
    message(FATAL_ERROR "${_kestrune_export_list}: not an export line: '${_line}'")
  endif()
  set(_name ${CMAKE_MATCH_1})
  set(_bytes ${CMAKE_MATCH_2})
  # Ordinals are positions in the list, so the list must stay sorted.
  if(NOT _kestrune_previous STREQUAL "" AND NOT _kestrune_previous STRLESS _name)
    message(FATAL_ERROR "${_kestrune_export_list}: ${_name} is out of order after ${_kestrune_previous}")
  endif()
  set(_kestrune_previous ${_name})
  math(EXPR _kestrune_ordinal "${_kestrune_ordinal} + 1")
  string(APPEND _kestrune_names "${_name}\n")
  string(APPEND _kestrune_map "    ${_name};\n")
  string(APPEND _kestrune_def "    ${_name}@${_bytes} @${_kestrune_ordinal}\n")
  string(APPEND _kestrune_table "${_kestrune_ordinal} ${_name}\n")
endforeach()
if(_kestrune_ordinal EQUAL 0)
  message(FATAL_ERROR "${_kestrune_export_list}: no exports read")
endif()
string(APPEND _kestrune_map "  local:\n    *;\n};\n")

set(KESTRUNE_EXPORT_MAP ${CMAKE_BINARY_DIR}/exports/kestrune.map)
set(KESTRUNE_EXPORT_DEF ${CMAKE_BINARY_DIR}/exports/kestrune.def)
set(KESTRUNE_EXPORT_NAMES ${CMAKE_BINARY_DIR}/exports/export_names.txt)
set(KESTRUNE_EXPORT_TABLE ${CMAKE_BINARY_DIR}/exports/export_table.txt)
# Written only when they change, so that an unchanged list relinks nothing.
foreach(_kind map def names table)
  string(TOUPPER ${_kind} _upper)
  file(WRITE ${KESTRUNE_EXPORT_${_upper}}.new "${_kestrune_${_kind}}")
  configure_file(${KESTRUNE_EXPORT_${_upper}}.new ${KESTRUNE_EXPORT_${_upper}} COPYONLY)
  file(REMOVE ${KESTRUNE_EXPORT_${_upper}}.new)
endforeach()

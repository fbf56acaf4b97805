# Kestrune.dll: the library entry and the whole core, exported through the
# module-definition file (plain names, ordinals 1 to 39). --kill-at strips
# the stdcall suffix from the exported names while the file's entries, which
# carry it, make the link fail for a function whose argument bytes changed.
add_library(kestrune SHARED ${CMAKE_SOURCE_DIR}/src/exports/entry_win32.cpp
                            ${KESTRUNE_EXPORT_DEF})
kestrune_room(kestrune ROOM exports USES ${KESTRUNE_EXPORTS_USES} HEADERS kestrune.h ksv_api.h)
target_link_libraries(kestrune PRIVATE -Wl,--whole-archive kestrune_core -Wl,--no-whole-archive kestrune_warnings)
target_link_options(kestrune PRIVATE -Wl,--kill-at -Wl,--no-undefined)
set_target_properties(kestrune PROPERTIES OUTPUT_NAME Kestrune PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
                      LINK_DEPENDS ${KESTRUNE_EXPORT_DEF})

# The linker's own import library would name the undecorated symbols, which
# no stdcall caller references: dlltool makes one whose symbols keep their
# suffix and import the plain names.
add_custom_command(TARGET kestrune POST_BUILD
                   COMMAND ${CMAKE_DLLTOOL} -d ${KESTRUNE_EXPORT_DEF} -D Kestrune.dll -k
                           -l $<TARGET_LINKER_FILE:kestrune>
                   VERBATIM)

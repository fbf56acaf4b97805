# KSV_API.dll: the software token as the device library that Kestrune.dll
# loads by name on Windows.
add_library(ksv_soft SHARED ${CMAKE_SOURCE_DIR}/softtoken/library.cpp
                            ${CMAKE_SOURCE_DIR}/softtoken/win32/ksv_api.def)
target_link_libraries(ksv_soft PRIVATE -Wl,--whole-archive ksv_soft_core -Wl,--no-whole-archive kestrune_warnings)
target_link_options(ksv_soft PRIVATE -Wl,--kill-at -Wl,--no-undefined)
set_target_properties(ksv_soft PROPERTIES OUTPUT_NAME KSV_API PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
                      LINKER_LANGUAGE CXX LINK_DEPENDS ${CMAKE_SOURCE_DIR}/softtoken/win32/ksv_api.def)

# An import library whose stdcall symbols import the plain names (see
# src/exports/kestrune_dll.cmake).
add_custom_command(TARGET ksv_soft POST_BUILD
                   COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_SOURCE_DIR}/softtoken/win32/ksv_api.def -D KSV_API.dll -k
                           -l $<TARGET_LINKER_FILE:ksv_soft>
                   VERBATIM)

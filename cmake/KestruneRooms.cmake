# kestrune_room(<target> [ROOM <room>] [USES <entry>...] [HEADERS <header>...]
#               [INCLUDES <folder>...])
#
# Gives <target> the one include folder it may see our headers through, so
# that an include across a forbidden arrow fails to compile instead of being
# caught (or not) in review. Our headers are written "room/file.h" relative
# to src/, and the public ones <file.h> relative to include/; the folder
# (build/rooms/<target>) holds links to only what the target may use:
#   ROOM     the target's own room under src/ (all of it);
#   USES     other rooms under src/ ("call"), or one header of a room
#            ("keys/public_key.h") where only that header is allowed;
#   HEADERS  files of include/ ("ksv_api.h");
#   INCLUDES further folders of the target's own, as they are (a device
#            library's src/, a tool's folder).
# The kit (common/) is under every room, so every folder links it. The
# folder is the target's only way into src/ and include/: link nothing to it
# that carries either as a usage requirement. For an INTERFACE target the
# folder is what its users get; otherwise it serves the target's own sources.
#
# The folder is kept in KESTRUNE_ROOM_FOLDER, and tests/layers compiles
# probes with the target's include setting to show that it holds.
function(kestrune_room target)
  cmake_parse_arguments(ARG "" "ROOM" "USES;HEADERS;INCLUDES" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrune_room(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(folder ${PROJECT_BINARY_DIR}/rooms/${target})
  # Made afresh at each configure, so that a use taken out of the list is gone.
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})

  set(entries common)
  if(ARG_ROOM)
    list(APPEND entries ${ARG_ROOM})
  endif()
  list(APPEND entries ${ARG_USES})
  list(REMOVE_DUPLICATES entries)
  foreach(entry ${entries})
    _kestrune_room_link(${target} ${PROJECT_SOURCE_DIR}/src/${entry} ${folder}/${entry})
  endforeach()
  foreach(header ${ARG_HEADERS})
    _kestrune_room_link(${target} ${PROJECT_SOURCE_DIR}/include/${header} ${folder}/${header})
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PRIVATE)
  endif()
  target_include_directories(${target} ${scope} ${ARG_INCLUDES} ${folder})
  set_target_properties(${target} PROPERTIES KESTRUNE_ROOM_FOLDER ${folder})
endfunction()

function(_kestrune_room_link target source link)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "kestrune_room(${target}): ${source} does not exist")
  endif()
  # Already there through a link to the whole room (ROOM keys, USES keys/public_key.h).
  if(EXISTS ${link})
    return()
  endif()
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${source} ${link} SYMBOLIC RESULT failed)
  if(failed)
    message(FATAL_ERROR "kestrune_room(${target}): cannot link ${link}: ${failed}")
  endif()
endfunction()

# cmake -DFOLDERS="a;b" -P relative_includes.cmake
# A quoted include that climbs out of its file's folder ("../call/call.h") is
# found next to the file, not through its room's include folder, and would
# pass over the room's limits unseen: none may exist.
set(found "")
foreach(folder ${FOLDERS})
  file(GLOB_RECURSE sources ${folder}/*.h ${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
    foreach(line ${lines})
      list(APPEND found "${source}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "includes that climb out of their folder:\n  ${text}")
endif()

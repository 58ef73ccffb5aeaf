# Root's rights come back only through the named operations of platform/rootrights.h: outside the file
# that defines them and the guard's own files, no source of the programs may name the guard that takes
# them back, so a new use of root's rights cannot slip in beside them.
# Run with -DSOURCE_DIR=<the source tree>.
cmake_minimum_required(VERSION 3.25)
set(allowed platform/asuser.h platform/asuser.cpp platform/rootrights.cpp)
set(found "")
foreach(folder base engine helper platform shell)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    if(source IN_LIST allowed)
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "ActingAsRoot")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${source}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "root's rights taken back outside platform/rootrights.cpp:${found}")
endif()

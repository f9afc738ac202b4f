# cmake -DLAYER=name -DALLOWED="a;b;c" -DLAYERS="all;layer;names" -DSOURCE_DIR=src
#   [-DFILES="files;to;check"] -DSTAMP=file -P check_layer_includes.cmake
# Fails when a file of src/LAYER (FILES, by default every .h, .cpp and .inc there) includes a
# header of a project layer that LAYER does not depend on (directly or through its
# dependencies). Writes STAMP when the layer is clean.
if(DEFINED FILES)
  set(files ${FILES})
else()
  file(GLOB_RECURSE files ${SOURCE_DIR}/${LAYER}/*.h ${SOURCE_DIR}/${LAYER}/*.cpp
       ${SOURCE_DIR}/${LAYER}/*.inc)
endif()
set(bad "")
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" top "${line}")
    list(FIND LAYERS "${top}" is_layer)
    list(FIND ALLOWED "${top}" is_allowed)
    if(NOT is_layer EQUAL -1 AND is_allowed EQUAL -1)
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      string(APPEND bad "\n  src/${rel}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "layer '${LAYER}' includes layers it does not depend on "
                      "(allowed: ${ALLOWED}):${bad}")
endif()
file(WRITE ${STAMP} "ok\n")

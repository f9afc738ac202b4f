# OpenCV from Debian's per-module packages (core, imgproc, imgcodecs, dnn). Those packages
# ship no CMake package file, so the modules are found here and offered as imported targets
# opencv::core, opencv::imgproc, opencv::imgcodecs and opencv::dnn. highgui is never used.
find_path(KORVANE_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
set(KORVANE_OPENCV_LIBS)
foreach(module core imgproc imgcodecs dnn)
  find_library(KORVANE_OPENCV_${module}_LIBRARY NAMES opencv_${module} REQUIRED)
  if(NOT TARGET opencv::${module})
    add_library(opencv::${module} UNKNOWN IMPORTED)
    set_target_properties(opencv::${module} PROPERTIES
      IMPORTED_LOCATION ${KORVANE_OPENCV_${module}_LIBRARY}
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${KORVANE_OPENCV_INCLUDE_DIR}
      INTERFACE_INCLUDE_DIRECTORIES ${KORVANE_OPENCV_INCLUDE_DIR})
  endif()
  list(APPEND KORVANE_OPENCV_LIBS opencv::${module})
endforeach()
set(OpenCV_LIBS ${KORVANE_OPENCV_LIBS})

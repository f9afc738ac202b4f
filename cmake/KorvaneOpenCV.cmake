# OpenCV's modules core, imgproc, imgcodecs and dnn as the imported targets opencv::core,
# opencv::imgproc, opencv::imgcodecs and opencv::dnn (OpenCV_LIBS lists them). highgui is
# never used, and imgcodecs only by the test suites, as the reference of src/imaging (the
# programs read and write image files through that layer).
#
# On Windows OpenCV comes with its CMake package (the static build of
# scripts/build-windows-deps, or vcpkg's). A static dnn links protobuf, whose target the
# package expects to exist already, so Protobuf is found first.
#
# Debian's per-module packages ship no CMake package file, so on Linux the modules are found
# here one by one.
set(KORVANE_OPENCV_MODULES core imgproc imgcodecs dnn)
set(KORVANE_OPENCV_LIBS)
if(WIN32)
  find_package(Protobuf REQUIRED)
  find_package(OpenCV REQUIRED COMPONENTS ${KORVANE_OPENCV_MODULES})
  foreach(module ${KORVANE_OPENCV_MODULES})
    if(NOT TARGET opencv::${module})
      add_library(opencv::${module} INTERFACE IMPORTED)
      set_target_properties(opencv::${module} PROPERTIES
        INTERFACE_LINK_LIBRARIES opencv_${module})
    endif()
    list(APPEND KORVANE_OPENCV_LIBS opencv::${module})
  endforeach()
else()
  find_path(KORVANE_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  foreach(module ${KORVANE_OPENCV_MODULES})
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
endif()
set(OpenCV_LIBS ${KORVANE_OPENCV_LIBS})

# cmake -DKORVANE=exe [-DRUNNER=emulator] -DAPP_DIR=dir [-DAPP_DIR_ARG=text] -DRESOURCES=dir
#   -P korvane_app_dir.cmake
# Runs `korvane --headless --app-dir APP_DIR_ARG` (the start-up alone) on a fresh APP_DIR and
# checks what it leaves there: the settings file, and the reference images copied byte for
# byte from RESOURCES/images into images/1080p (obstacles kept in their sub-folder).
# APP_DIR_ARG is the same folder as the program sees it (by default APP_DIR itself).
if(NOT DEFINED APP_DIR_ARG)
  set(APP_DIR_ARG "${APP_DIR}")
endif()
file(REMOVE_RECURSE "${APP_DIR}")
execute_process(
  COMMAND ${RUNNER} "${KORVANE}" --headless --app-dir "${APP_DIR_ARG}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "korvane exited with ${status}:\n${out}\n${err}")
endif()
if(NOT EXISTS "${APP_DIR}/config.json")
  message(FATAL_ERROR "no config.json in ${APP_DIR}:\n${out}\n${err}")
endif()
file(READ "${APP_DIR}/config.json" settings LIMIT 32)
if(NOT settings MATCHES "^{\r?\n    \"race_count\": 99,")
  message(FATAL_ERROR "unexpected settings file: ${settings}")
endif()
foreach(image 1080p/start.png 1080p/obstacles/exit-b.png)
  string(REPLACE "1080p/" "" copied "${image}")
  set(copy "${APP_DIR}/images/1080p/${copied}")
  if(NOT EXISTS "${copy}")
    message(FATAL_ERROR "${image} was not copied to ${copy}:\n${out}\n${err}")
  endif()
  file(SHA256 "${RESOURCES}/images/${image}" want)
  file(SHA256 "${copy}" got)
  if(NOT want STREQUAL got)
    message(FATAL_ERROR "${copy} differs from ${RESOURCES}/images/${image}")
  endif()
endforeach()
if(EXISTS "${APP_DIR}/images/1080p/1080p")
  message(FATAL_ERROR "the image copy repeated the profile folder: ${APP_DIR}/images/1080p/1080p")
endif()
message(STATUS "korvane set up ${APP_DIR}")

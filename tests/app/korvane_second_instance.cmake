# cmake -DKORVANE=exe -DWORK=dir -P korvane_second_instance.cmake
# A second `korvane` in an application folder that another one holds (here `flock` holds the
# folder's lock file, as a running Korvane does) exits with status 10 before its start-up:
# no settings file, no image copy. Once the folder is free, the same start-up runs.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/app")
execute_process(
  COMMAND flock "${WORK}/app/.korvane.lock" "${KORVANE}" --headless --start race
          --app-dir "${WORK}/app"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 10)
  message(FATAL_ERROR "a second korvane exited with ${status}, expected 10:\n${out}\n${err}")
endif()
if(NOT err MATCHES "another Korvane is running in the application folder .*/app; this one does nothing and exits")
  message(FATAL_ERROR "no message about the other Korvane:\n${err}")
endif()
if(EXISTS "${WORK}/app/config.json" OR EXISTS "${WORK}/app/images")
  message(FATAL_ERROR "the refused start-up touched the folder")
endif()
execute_process(
  COMMAND "${KORVANE}" --headless --app-dir "${WORK}/app"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/app/config.json")
  message(FATAL_ERROR "the start-up in the free folder failed (${status}):\n${out}\n${err}")
endif()
message(STATUS "a second korvane was refused")

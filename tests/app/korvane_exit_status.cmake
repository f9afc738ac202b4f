# korvane itself exits with the status of how its run ended: a headless run against the
# simulated game in virtual time, for each scenario below, must exit with its status.
#   cmake -DKORVANE=path/to/korvane -DWORK=folder -P korvane_exit_status.cmake
set(cases
  "no_game|{\"process_ids\": []}|3"
  "splash_only|{\"splash_seconds\": 1000000}|4")
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 scenario)
  list(GET parts 2 expected)
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/scenario.json" "${scenario}")
  execute_process(
    COMMAND "${KORVANE}" --headless "--simulate=${dir}/scenario.json" --virtual-time
            --start race --app-dir "${dir}/app"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
  if(NOT status STREQUAL expected)
    message(FATAL_ERROR "${name}: korvane exited with ${status}, expected ${expected}:\n${out}\n${err}")
  endif()
  message(STATUS "${name}: exit status ${status}")
endforeach()

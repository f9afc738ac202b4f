# A scenario naming a screen the game does not have is refused by `korvane-sim
# check-scenario` and by a run of `korvane --simulate`, each with the message that names it.
file(MAKE_DIRECTORY "${WORK}")
set(file "${WORK}/misspelt_screen.json")
file(WRITE "${file}" "{\"slow_screens\": {\"purchase_confrim\": 2}}")
set(expected "unknown screen purchase_confrim in slow_screens")

execute_process(COMMAND "${SIM}" check-scenario "${file}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(status EQUAL 0 OR NOT err MATCHES "${expected}")
  message(FATAL_ERROR "check-scenario: status ${status}, stderr: ${err}")
endif()

execute_process(COMMAND "${KORVANE}" --simulate=${file} --virtual-time --headless
                        --app-dir "${WORK}/app"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 2 OR NOT err MATCHES "${expected}")
  message(FATAL_ERROR "korvane --simulate: status ${status}, stderr: ${err}")
endif()

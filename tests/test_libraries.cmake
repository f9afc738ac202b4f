# Libraries shared by the test suites and the benchmarks.

# Fakes, temporary folders and the source tree's resources; header-only fakes include the
# layer headers they stand in for.
file(GLOB testsupport_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/testsupport/*.cpp)
add_library(korvane_testsupport STATIC ${testsupport_srcs})
target_include_directories(korvane_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvane_testsupport PUBLIC korvane_support korvane_platform)
target_compile_definitions(korvane_testsupport PRIVATE
  KORVANE_BUILT_SOURCE_DIR="${KORVANE_TARGET_SOURCE_DIR}")
korvane_warnings(korvane_testsupport)

# The bot's components that the task flows reach, wired over a given platform.
add_library(korvane_flowstack STATIC ${CMAKE_CURRENT_LIST_DIR}/flowstack/flow_stack.cpp)
target_link_libraries(korvane_flowstack PUBLIC korvane_flows korvane_testsupport)
korvane_warnings(korvane_flowstack)

# One headless run of the bot against the simulated game (tests/headless): the harness of
# the cycle suites and the cycle and soak benchmarks.
add_library(korvane_headless STATIC ${CMAKE_CURRENT_LIST_DIR}/headless/headless_run.cpp)
target_link_libraries(korvane_headless PUBLIC korvane_app korvane_sim korvane_testsupport)
korvane_warnings(korvane_headless)

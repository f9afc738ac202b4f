# korvane_layer(NAME [SUBDIRS dir...] [DEPS target...] [PRIVATE_DEPS target...])
# One static library per layer: every .cpp in src/NAME (and in the listed
# sub-folders of it) is part of korvane_NAME. Headers are included as
# "NAME/file.h" from src/.
#
# The dependency rule is checked by the build: a file of src/NAME that includes a header of
# a layer that NAME does not depend on (through the korvane_* targets of DEPS and
# PRIVATE_DEPS, transitively) fails the build before the layer compiles.
function(korvane_layer name)
  cmake_parse_arguments(L "" "" "SUBDIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  foreach(sub ${L_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${sub}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace korvane {}\n")
    set(srcs ${stub})
  endif()
  add_library(korvane_${name} STATIC ${srcs})
  target_include_directories(korvane_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(korvane_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  korvane_warnings(korvane_${name})

  # The layers this one may include: itself and, transitively, the layers it links.
  set(allowed ${name})
  foreach(dep ${L_DEPS} ${L_PRIVATE_DEPS})
    if(dep MATCHES "^korvane_(.+)$")
      get_property(reach GLOBAL PROPERTY KORVANE_LAYER_REACH_${CMAKE_MATCH_1})
      list(APPEND allowed ${reach})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY KORVANE_LAYER_REACH_${name} ${allowed})
  set_property(GLOBAL APPEND PROPERTY KORVANE_LAYERS ${name})
  get_property(layers GLOBAL PROPERTY KORVANE_LAYERS)

  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.inc)
  # An executable's main.cpp is not part of the library; it may reach what the executable links.
  list(FILTER checked EXCLUDE REGEX "/main\\.cpp$")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layer_check/${name}.ok)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} "-DALLOWED=${allowed}"
            "-DLAYERS=${KORVANE_ALL_LAYERS}" -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
            "-DFILES=${checked}" -DSTAMP=${stamp} -P ${KORVANE_LAYER_CHECK_SCRIPT}
    DEPENDS ${checked} ${KORVANE_LAYER_CHECK_SCRIPT}
    COMMENT "Checking the includes of layer ${name}"
    VERBATIM)
  add_custom_target(korvane_${name}_includes DEPENDS ${stamp})
  add_dependencies(korvane_${name} korvane_${name}_includes)
endfunction()

set(KORVANE_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)

function(korvane_warnings target)
  if(MSVC)
    # /utf-8: the sources and Korvane's texts are UTF-8 whatever the system's code page.
    target_compile_options(${target} PRIVATE /W4 /WX /utf-8 /permissive-)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# korvane_test(NAME DEPS target...): tests/NAME/*.cpp as one GoogleTest suite.
#
# Under Wine only the suites named in KORVANE_WINE_SUITES are built and run, each as one CTest
# entry; WINE_EXCLUDE names cases (gtest patterns) left out of that run.
function(korvane_test name)
  cmake_parse_arguments(T "" "" "DEPS;WINE_EXCLUDE" ${ARGN})
  if(KORVANE_UNDER_WINE AND NOT name IN_LIST KORVANE_WINE_SUITES)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # The suites read and write their image files through Korvane's own codecs (src/imaging).
  # OpenCV's codecs are only the imaging suite's reference and the app-folder suite's byte
  # check: linked into every suite, they load some 120 more shared libraries (Debian's build
  # brings GDAL, GDCM, OpenEXR, ...) into every test process, a fifth of a second each.
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} korvane_imaging korvane_testsupport
                        GTest::gmock GTest::gtest_main)
  if(name STREQUAL "imaging" OR name STREQUAL "app_folder")
    target_link_libraries(test_${name} PRIVATE opencv::imgcodecs)
  endif()
  korvane_warnings(test_${name})
  # The test code itself is not where the time goes; -O1 compiles it markedly faster.
  if(NOT MSVC)
    target_compile_options(test_${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  endif()
  if(KORVANE_UNDER_WINE)
    # Under Wine each suite is one CTest entry: listing the cases first would start Wine once
    # more per suite, and the suites are short. They share the Wine prefix of the run.
    set(filter "")
    if(T_WINE_EXCLUDE)
      list(JOIN T_WINE_EXCLUDE ":" excluded)
      set(filter "--gtest_filter=-${excluded}")
    endif()
    add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1 ${filter})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "KORVANE_SOURCE_DIR=${KORVANE_TARGET_SOURCE_DIR};KORVANE_WINEPREFIX=${KORVANE_WINEPREFIX}"
      FIXTURES_REQUIRED wine_prefix
      TIMEOUT 600)
    return()
  endif()
  # One CTest entry per test case, so `ctest -j2` spreads the long simulated cases over both
  # cores and a preset can leave cases out by name.
  gtest_discover_tests(test_${name}
    EXTRA_ARGS --gtest_brief=1
    PROPERTIES ENVIRONMENT "KORVANE_SOURCE_DIR=${KORVANE_TARGET_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 120)
endfunction()

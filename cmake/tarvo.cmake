# tarvo_library(NAME SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
# One static library per component, named tarvo_<NAME>, whose include root is src/.
function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  add_library(tarvo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarvo_${name} PRIVATE tarvo_warnings)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(tarvo_${name} PUBLIC tarvo_${dep})
  endforeach()
  if(ARG_SYSTEM_DEPS)
    target_link_libraries(tarvo_${name} PUBLIC ${ARG_SYSTEM_DEPS})
  endif()
endfunction()

# tarvo_unit_test(NAME SOURCES ... DEPS ...)
# A GoogleTest executable whose cases ctest lists one by one. Each case runs in a working
# folder of its own and carries the label `unit`, and `concurrent` where it runs threads
# (cmake/unit_test_properties.cmake says how that is decided).
function(tarvo_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvo_warnings GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name} PRIVATE tarvo_${dep})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
    PROPERTIES ENVIRONMENT "TARVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

  # Read by ctest after the discovered cases (include files run in the order added).
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND sources ${source})
  endforeach()
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties}
    "set(tarvo_test_list [==[${name}_TESTS]==])\n"
    "set(tarvo_test_sources [==[${sources}]==])\n"
    "set(tarvo_test_work [==[${CMAKE_CURRENT_BINARY_DIR}/work/${name}]==])\n"
    "include([==[${PROJECT_SOURCE_DIR}/cmake/unit_test_properties.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()

# tarvo_component(NAME [DEPS ...] [SYSTEM_DEPS ...])
# The library of the component in src/NAME: every .cpp below that folder.
# Globbing keeps the component's own files out of shared build files.
function(tarvo_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  tarvo_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} SYSTEM_DEPS ${ARG_SYSTEM_DEPS})
endfunction()

# tarvo_component_tests(COMPONENT [DEPS ...])
# One GoogleTest executable per *_test.cpp in the current folder, linked with
# the component and the given further components.
function(tarvo_component_tests component)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    tarvo_unit_test(${component}_${stem} SOURCES ${test} DEPS ${component} ${ARG_DEPS})
  endforeach()
endfunction()

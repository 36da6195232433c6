# Run by ctest when it reads the cases of one unit-test executable (see tarvo_unit_test in
# cmake/tarvo.cmake), with
#   tarvo_test_list     the name of the variable that lists the discovered cases
#   tarvo_test_sources  the executable's source files
#   tarvo_test_work     a folder for the executable's cases
#
# Labels. Every case carries `unit`. A case carries `concurrent`, and so runs under
# ThreadSanitizer in CI (ctest -L concurrent), when
#   - its name (Suite.Case) contains "Concurren", "Thread" or "Parallel", or
#   - its source file starts threads itself: std::thread, std::jthread, std::async or
#     platform::StartDetachedThread.
#
# Working folders. Each case starts in an empty folder of its own below tarvo_test_work,
# made afresh whenever ctest runs, so cases that ctest runs side by side never meet in
# files that they name relative to where they run (temporary files, say).

set(tarvo_threaded FALSE)
foreach(tarvo_source IN LISTS tarvo_test_sources)
  if(EXISTS "${tarvo_source}")
    file(STRINGS "${tarvo_source}" tarvo_hits
      REGEX "std::(j?thread|async)|StartDetachedThread")
    if(tarvo_hits)
      set(tarvo_threaded TRUE)
    endif()
  endif()
endforeach()

file(REMOVE_RECURSE "${tarvo_test_work}")
set(tarvo_index 0)
foreach(tarvo_test IN LISTS ${tarvo_test_list})
  math(EXPR tarvo_index "${tarvo_index} + 1")
  set(tarvo_labels unit)
  if(tarvo_threaded OR tarvo_test MATCHES "Concurren|Thread|Parallel")
    list(APPEND tarvo_labels concurrent)
  endif()
  string(MAKE_C_IDENTIFIER "${tarvo_test}" tarvo_folder)
  string(SUBSTRING "${tarvo_folder}" 0 80 tarvo_folder)
  set(tarvo_folder "${tarvo_test_work}/${tarvo_index}_${tarvo_folder}")
  file(MAKE_DIRECTORY "${tarvo_folder}")
  set_tests_properties("${tarvo_test}" PROPERTIES
    LABELS "${tarvo_labels}" WORKING_DIRECTORY "${tarvo_folder}")
endforeach()

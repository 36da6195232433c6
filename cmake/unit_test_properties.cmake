# Run by ctest when it reads the cases of one unit-test executable (see tarvo_unit_test in
# cmake/tarvo.cmake), with
#   tarvo_test_list     the name of the variable that lists the discovered cases
#   tarvo_test_sources  the executable's source files
#   tarvo_test_work     a folder for the executable's cases
#
# Labels. Every case carries `unit`. A case carries `concurrent`, and so runs under
# ThreadSanitizer in CI (ctest -L concurrent), when
#   - its name (Suite.Case) contains "Concurren", "Thread" or "Parallel", or
#   - its source file, or a header of the tests that it includes, starts threads itself: std::thread, std::jthread, std::async or platform::StartDetachedThread,
#   - or it drives a part of the program that runs threads of its own: the background queues
#     (ProcessingQueue, the export and delayed-job queues), the folder monitor, the prefetcher.
#
# Peers. The cases of an executable that starts DCMTK's servers as its peers (each on ports it
# picked free a moment before) hold one lock, so that two such cases never run side by side
# and take each other's ports.
#
# Working folders. Each case starts in an empty folder of its own below tarvo_test_work,
# made afresh whenever ctest runs, so cases that ctest runs side by side never meet in
# files that they name relative to where they run (temporary files, say).

set(tarvo_thread_pattern
  "std::(j?thread|async)|StartDetachedThread|ProcessingQueue|QueueForExport|StartExportQueues|StartExportConverters|EnqueueDelayedJob|DelayedJobQueue|StartMonitorThread|PrefetchPatientData")
set(tarvo_threaded FALSE)
set(tarvo_peers FALSE)
# The test sources and the headers of the tests that they include, two levels deep: "name.h"
# beside the source or "folder/name.h" below tests/unit (program headers do not exist there).
set(tarvo_scanned "")
set(tarvo_pending "${tarvo_test_sources}")
foreach(tarvo_depth RANGE 2)
  set(tarvo_next "")
  foreach(tarvo_source IN LISTS tarvo_pending)
    list(FIND tarvo_scanned "${tarvo_source}" tarvo_seen)
    if(NOT EXISTS "${tarvo_source}" OR tarvo_seen GREATER -1)
      continue()
    endif()
    list(APPEND tarvo_scanned "${tarvo_source}")
    get_filename_component(tarvo_here "${tarvo_source}" DIRECTORY)
    get_filename_component(tarvo_tests "${tarvo_here}" DIRECTORY)
    file(STRINGS "${tarvo_source}" tarvo_includes REGEX "^#include \"[a-z_/]+\\.h\"")
    foreach(tarvo_include IN LISTS tarvo_includes)
      string(REGEX REPLACE "^#include \"([a-z_/]+\\.h)\".*" "\\1" tarvo_header
        "${tarvo_include}")
      foreach(tarvo_base IN ITEMS "${tarvo_here}" "${tarvo_tests}")
        if(EXISTS "${tarvo_base}/${tarvo_header}")
          list(APPEND tarvo_next "${tarvo_base}/${tarvo_header}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(tarvo_pending "${tarvo_next}")
endforeach()
foreach(tarvo_source IN LISTS tarvo_scanned)
  file(STRINGS "${tarvo_source}" tarvo_hits REGEX "${tarvo_thread_pattern}")
  if(tarvo_hits)
    set(tarvo_threaded TRUE)
  endif()
  file(STRINGS "${tarvo_source}" tarvo_peer_hits REGEX "/usr/bin/(storescp|dcmqrscp)")
  if(tarvo_peer_hits)
    set(tarvo_peers TRUE)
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
  if(tarvo_peers)
    set_tests_properties("${tarvo_test}" PROPERTIES RESOURCE_LOCK dcmtk_peers)
  endif()
endforeach()

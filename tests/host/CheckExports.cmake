# Fails unless the dynamic symbol table of LIBRARY defines exactly the nine functions of
# the C interface. Run with -DLIBRARY=<path> -DNM=<nm>.
set(expected
  tovelAddAudio tovelAddAudioInterleaved tovelCreateProcessor tovelDeleteProcessor
  tovelGetAudio tovelGetAudioInterleaved tovelGetNumOfPendingSamples tovelGetProcessorInfo
  tovelResetProcessorState)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

set(exported)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ from the C interface:\n  exported: ${exported}\n  expected: ${expected}")
endif()
message(STATUS "exports: ${exported}")

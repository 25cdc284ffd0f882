# Checks the tables of a built Windows DLL:
#   cmake -DOBJDUMP=<objdump> -DDLL=<file.dll> -DEXPORTS=<a;b;...> -P CheckDllTables.cmake
# - the export table names exactly EXPORTS (no C++ symbol leaks out, none is missing or
#   decorated);
# - every imported DLL belongs to Windows itself, so the compiler's runtime (libstdc++,
#   libgcc, winpthread) was linked in and the DLL needs nothing shipped beside it.

foreach(required OBJDUMP DLL EXPORTS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "CheckDllTables.cmake needs -D${required}=...")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  OUTPUT_VARIABLE dump ERROR_VARIABLE dumpErrors RESULT_VARIABLE dumpResult)
if(NOT dumpResult EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${dumpErrors}")
endif()

string(REPLACE "\n" ";" lines "${dump}")
set(inExportNames OFF)
set(exported "")
set(imported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(inExportNames ON)
  elseif(inExportNames AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(inExportNames)
    set(inExportNames OFF)
  endif()
  if(line MATCHES "DLL Name: (.+)$")
    list(APPEND imported "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT exported)
set(expected ${EXPORTS})
list(SORT expected)
string(REPLACE ";" "\n  " exportedText "${exported}")
message(STATUS "Exports of ${DLL}:\n  ${exportedText}")
string(REPLACE ";" " " importedText "${imported}")
message(STATUS "Imported DLLs: ${importedText}")

set(failures "")
if(NOT exported STREQUAL expected)
  set(missing ${expected})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  list(LENGTH extra extraCount)
  if(extraCount GREATER 20)
    list(SUBLIST extra 0 20 extra)
    list(APPEND extra "...")
  endif()
  string(APPEND failures "export table differs: missing [${missing}], unexpected [${extra}]\n")
endif()

foreach(dll IN LISTS imported)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|ntdll|advapi32|user32|bcrypt)\\.dll$"
     AND NOT lower MATCHES "^api-ms-win-.*\\.dll$")
    string(APPEND failures "imports ${dll}, which Windows does not provide\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()

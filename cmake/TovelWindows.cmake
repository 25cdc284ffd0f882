# Windows-only parts of the build, for the DLL target `tovel` once it exists:
# - the file is named tovel.dll (MinGW would call it libtovel.dll); the import library
#   keeps MinGW's name, libtovel.dll.a;
# - a test reads the DLL's tables: exactly the nine C functions exported, nothing but
#   Windows' own DLLs imported;
# - a C host program loads the DLL with LoadLibraryW and drives it (tests/host).
# The runtime libraries are linked statically by the toolchain file's flags.

if(NOT WIN32 OR NOT TARGET tovel)
  return()
endif()

set_target_properties(tovel PROPERTIES PREFIX "")

# The C functions are also compiled into the static core, which the tests link directly:
# there they must be plain definitions, not dllimport declarations of the DLL's exports.
# The DLL's own compilation marks them for export, which the header checks first.
target_compile_definitions(tovel_core PUBLIC TOVEL_STATIC)

if(NOT TOVEL_WITH_TESTS)
  return()
endif()

set(TOVEL_EXPORTED_FUNCTIONS
  tovelCreateProcessor tovelDeleteProcessor tovelAddAudio tovelAddAudioInterleaved
  tovelGetNumOfPendingSamples tovelGetAudio tovelGetAudioInterleaved
  tovelResetProcessorState tovelGetProcessorInfo)
string(REPLACE ";" "\\;" exportsArgument "${TOVEL_EXPORTED_FUNCTIONS}")
add_test(NAME tovel_dll_tables
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:tovel>
          -DEXPORTS=${exportsArgument} -P ${CMAKE_CURRENT_LIST_DIR}/CheckDllTables.cmake)

# The host finds the nine functions at run time; it links nothing of the library.
add_executable(tovel_host_smoke_win ${PROJECT_SOURCE_DIR}/tests/host/host_smoke_win.c)
set_target_properties(tovel_host_smoke_win PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(tovel_host_smoke_win PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(tovel_host_smoke_win PRIVATE UNICODE _UNICODE)
target_link_libraries(tovel_host_smoke_win PRIVATE tovel_warnings)
add_dependencies(tovel_host_smoke_win tovel)
add_test(NAME tovel_host_smoke_win COMMAND tovel_host_smoke_win $<TARGET_FILE:tovel>)

# Whether the optional parts are built: the unit tests need GoogleTest with GoogleMock, the
# benchmarks Google Benchmark; the library and the tools need neither. TOVEL_BUILD_TESTS
# and TOVEL_BUILD_BENCHMARKS each say AUTO, ON or OFF (top-level CMakeLists.txt):
#   OFF   the part is left out and its framework is not looked for;
#   AUTO  the part is built when its framework is found, and one line says it is skipped
#         when not;
#   ON    the configure fails without the framework: a command that asks for a part must
#         not pass having built none of it.
# The find_package calls run in the top directory, so their imported targets are seen by
# the whole project.

# Sets `choice` to AUTO, ON or OFF from the value of the option named `option`.
function(tovel_part_choice choice option)
  string(TOUPPER "${${option}}" value)
  if(value STREQUAL "AUTO")
    set(${choice} AUTO PARENT_SCOPE)
  elseif(value MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(${choice} ON PARENT_SCOPE)
  elseif(value MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(${choice} OFF PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${option} is '${${option}}'; it takes AUTO, ON or OFF")
  endif()
endfunction()

# Sets `result` from `choice` and whether the framework was `found`; `installs` is the
# part of scripts/install-deps that installs it.
function(tovel_decide_part result choice found option part needs installs)
  if(choice STREQUAL "OFF")
    set(${result} FALSE PARENT_SCOPE)
  elseif(found)
    set(${result} TRUE PARENT_SCOPE)
  elseif(choice STREQUAL "ON")
    message(FATAL_ERROR "${option} is ON but ${needs} was not found: install it "
      "(scripts/install-deps ${installs}), or configure with -D${option}=AUTO or OFF")
  else()
    message(STATUS "Tovel: ${part} skipped: ${needs} not found (scripts/install-deps ${installs})")
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

macro(tovel_find_test_framework result)
  tovel_part_choice(_tovel_choice TOVEL_BUILD_TESTS)
  set(_tovel_found FALSE)
  set(_tovel_needs "GoogleTest with GoogleMock")
  set(_tovel_installs test)
  if(CMAKE_CROSSCOMPILING)
    # The system's GoogleTest libraries are built for the host; a cross-build compiles
    # GoogleTest from Debian's source package (googletest) with the cross toolchain instead
    # (tests/CMakeLists.txt).
    set(TOVEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree for cross-builds")
    set(_tovel_needs "GoogleTest's source tree ${TOVEL_GOOGLETEST_SOURCE}")
    set(_tovel_installs windows)
    if(EXISTS ${TOVEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
      set(_tovel_found TRUE)
    endif()
  elseif(NOT _tovel_choice STREQUAL "OFF")
    find_package(GTest QUIET)
    if(GTest_FOUND AND TARGET GTest::gtest AND TARGET GTest::gtest_main AND TARGET GTest::gmock)
      set(_tovel_found TRUE)
    endif()
  endif()
  tovel_decide_part(${result} ${_tovel_choice} ${_tovel_found} TOVEL_BUILD_TESTS "unit tests" "${_tovel_needs}"
    "${_tovel_installs}")
endmacro()

macro(tovel_find_benchmark_framework result)
  tovel_part_choice(_tovel_choice TOVEL_BUILD_BENCHMARKS)
  set(_tovel_found FALSE)
  if(NOT _tovel_choice STREQUAL "OFF")
    find_package(benchmark QUIET)
    if(benchmark_FOUND AND TARGET benchmark::benchmark AND TARGET benchmark::benchmark_main)
      set(_tovel_found TRUE)
    endif()
  endif()
  tovel_decide_part(${result} ${_tovel_choice} ${_tovel_found} TOVEL_BUILD_BENCHMARKS "benchmarks" "Google Benchmark" bench)
endmacro()

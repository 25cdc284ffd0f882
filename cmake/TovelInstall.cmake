# What `cmake --install` puts where (GNUInstallDirs, relative to the prefix):
#   include/tovel.h                    the C interface
#   lib/libtovel.so.* and its links    the shared library (Windows: bin/tovel.dll, with its
#                                      import library lib/libtovel.dll.a)
#   bin/tovel-process                  the command-line host, when the tools are built
#   share/tovel/*.tovel                the shipped models
#   lib/cmake/Tovel/                   the CMake package: find_package(Tovel) gives tovel::tovel
#   lib/pkgconfig/tovel.pc             the same for pkg-config
# The package and tovel.pc find the prefix from their own place, so it may be chosen when
# installing (cmake --install BUILD --prefix DIR).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tovel EXPORT TovelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tovel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

file(GLOB TOVEL_SHIPPED_MODELS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/models/*.tovel)
install(FILES ${TOVEL_SHIPPED_MODELS} DESTINATION ${CMAKE_INSTALL_DATADIR}/tovel)

if(TARGET tovel-process)
  # The build tree keeps the installed layout around the tool: the models in share/tovel,
  # one level above the tool's own directory (tools/ here, bin/ when installed).
  foreach(model IN LISTS TOVEL_SHIPPED_MODELS)
    cmake_path(GET model FILENAME modelName)
    configure_file(${model} ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/tovel/${modelName} COPYONLY)
  endforeach()
  if(NOT WIN32 AND NOT APPLE)
    # The installed tool finds the installed library wherever the prefix lies.
    file(RELATIVE_PATH TOVEL_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(tovel-process PROPERTIES INSTALL_RPATH "$ORIGIN/${TOVEL_LIBDIR_FROM_BINDIR}")
  endif()
  install(TARGETS tovel-process RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(TOVEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tovel)
install(EXPORT TovelTargets NAMESPACE tovel:: DESTINATION ${TOVEL_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TovelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TovelConfig.cmake
  INSTALL_DESTINATION ${TOVEL_CMAKE_PACKAGE_DIR})
# The C interface changes compatibly within one major version (the library's SONAME).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TovelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TovelConfig.cmake ${PROJECT_BINARY_DIR}/TovelConfigVersion.cmake
  DESTINATION ${TOVEL_CMAKE_PACKAGE_DIR})

# tovel.pc finds the prefix from its own directory (pkg-config's pcfiledir).
file(RELATIVE_PATH TOVEL_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TOVEL_PC_PREFIX "\${pcfiledir}/${TOVEL_PC_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TOVEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TOVEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tovel.pc.in ${PROJECT_BINARY_DIR}/tovel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tovel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

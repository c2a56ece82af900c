# Install rules: the filter, the host library with its headers and a CMake
# package and pkg-config file, the tool and its manual page.
include(CMakePackageConfigHelpers)

set(TAZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/taz)

if(TARGET vs_taz)
  install(TARGETS vs_taz LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(_taz_installed taz_host)
if(TARGET taz_restore)
  list(APPEND _taz_installed taz_restore)
endif()
install(TARGETS ${_taz_installed} EXPORT tazTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/source/host/include/taz
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tazTargets NAMESPACE taz:: DESTINATION ${TAZ_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tazConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tazConfig.cmake
  INSTALL_DESTINATION ${TAZ_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tazConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tazConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tazConfigVersion.cmake
  DESTINATION ${TAZ_CMAKE_DIR})

file(RELATIVE_PATH TAZ_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/taz.pc.in ${CMAKE_CURRENT_BINARY_DIR}/taz.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/taz.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS taz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/taz.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

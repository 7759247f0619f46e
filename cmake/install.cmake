# What `cmake --install` puts under the prefix: the header, the shared
# library (with its import library on Windows), the tool, a CMake package
# (find_package(quorvel) gives the target quorvel::quorvel), a pkg-config
# file and, outside Windows, the manual pages. The version of every piece is
# the project's version, set once in the top-level CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

install(TARGETS quorvel EXPORT quorvelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/quorvel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR})
configure_package_config_file(cmake/quorvelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
# Within one major version the four functions and their meaning stay.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quorvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so that a tree
# installed with `cmake --install --prefix P` works wherever P is.
file(RELATIVE_PATH QUORVEL_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUORVEL_PC_TO_PREFIX "${QUORVEL_PC_TO_PREFIX}")
configure_file(cmake/quorvel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(NOT WIN32)
  install(FILES docs/man/quorvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/man/quorvel.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  # "man 3 OpenQueue" and the other function names find the same page,
  # through the manual's own include request.
  foreach(name OpenQueue Enqueue Dequeue CloseQueue QueueLastError)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/man3/${name}.3 ".so man3/quorvel.3\n")
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man3/${name}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  endforeach()
endif()
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

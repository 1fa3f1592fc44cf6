# Installation: the header, the shared library, a pkg-config file and a CMake
# package whose imported target is telvar::telvar. The telvar command adds
# itself in cli/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The same name for hosts that add this tree with add_subdirectory().
add_library(telvar::telvar ALIAS telvar)

set(TELVAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/telvar)

install(FILES ${PROJECT_SOURCE_DIR}/include/telvar.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS telvar EXPORT telvarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT telvarTargets NAMESPACE telvar:: DESTINATION ${TELVAR_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/telvarConfig.cmake.in
  ${PROJECT_BINARY_DIR}/telvarConfig.cmake
  INSTALL_DESTINATION ${TELVAR_CMAKE_DIR})
# 0.x releases keep the SONAME major 0, so the major version is the promise.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/telvarConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/telvarConfig.cmake ${PROJECT_BINARY_DIR}/telvarConfigVersion.cmake
  DESTINATION ${TELVAR_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so the installed
# tree still works after `cmake --install --prefix` elsewhere or a move.
function(telvar_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TELVAR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TELVAR_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" TELVAR_PC_UP "${TELVAR_PC_UP}")
  set(TELVAR_PC_PREFIX "\${pcfiledir}/${TELVAR_PC_UP}")
endif()
telvar_pc_dir(TELVAR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
telvar_pc_dir(TELVAR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/telvar.pc.in ${PROJECT_BINARY_DIR}/telvar.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/telvar.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Node package's sources, to be packed or installed from there (see
# node/README.md); the bundled library and npm's own tree stay behind.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/node/ DESTINATION ${CMAKE_INSTALL_DATADIR}/telvar/node
  PATTERN node_modules EXCLUDE PATTERN lib EXCLUDE PATTERN "*.tgz" EXCLUDE)

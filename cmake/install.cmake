# Install rules: the shared library with its SONAME links, the public header, a CMake package
# (find_package(ruvudidazarezu) gives the imported target ruvudidazarezu::ruvudidazarezu) and a
# pkg-config file. The Android libraries are linked privately and found through the library's
# runpath, so a consumer needs neither their headers nor a link flag for them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUVU_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ruvudidazarezu")

install(TARGETS ruvudidazarezu
  EXPORT ruvudidazarezuTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/include/pcm_dump_cust.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

install(EXPORT ruvudidazarezuTargets
  NAMESPACE ruvudidazarezu::
  FILE ruvudidazarezuTargets.cmake
  DESTINATION "${RUVU_INSTALL_CMAKEDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_SOURCE_DIR}/cmake/ruvudidazarezuConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/ruvudidazarezuConfig.cmake"
  INSTALL_DESTINATION "${RUVU_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/ruvudidazarezuConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/ruvudidazarezuConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/ruvudidazarezuConfigVersion.cmake"
  DESTINATION "${RUVU_INSTALL_CMAKEDIR}")

# The .pc file names the prefix that the tree is installed to, which `cmake --install --prefix`
# may choose only then: it is written at install time (DESTDIR is added by file(INSTALL)), in a
# folder of the build tree of its own for each prefix.
install(CODE "
  set(RUVU_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 RUVU_PC_KEY \"\${CMAKE_INSTALL_PREFIX}\")
  set(RUVU_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(RUVU_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(RUVU_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/ruvudidazarezu.pc.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${RUVU_PC_KEY}/ruvudidazarezu.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${RUVU_PC_KEY}/ruvudidazarezu.pc\")
")

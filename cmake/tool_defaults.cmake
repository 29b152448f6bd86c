# The defaults of RUVU_BUILD_SCAN and RUVU_BUILD_ALSA_TAP.
#   top-level project:                 both on (a cross build of the tap needs the target's
#                                      alsa-lib, which it may not have: off there)
#   add_subdirectory with RUVU_INSTALL: each on when its dependencies are found, so that the
#                                      parent's install ships them with the library
#   add_subdirectory alone:            both off, the library alone
set(RUVU_SCAN_DEFAULT OFF)
set(RUVU_TAP_DEFAULT OFF)
if(RUVU_TOP_LEVEL)
  set(RUVU_SCAN_DEFAULT ON)
  if(NOT CMAKE_CROSSCOMPILING)
    set(RUVU_TAP_DEFAULT ON)
  endif()
elseif(RUVU_INSTALL)
  pkg_check_modules(RUVU_SCAN_PROBE QUIET sndfile kissfft-float libpng soxr)
  find_package(nlohmann_json QUIET)
  find_package(CLI11 QUIET)
  if(RUVU_SCAN_PROBE_FOUND AND nlohmann_json_FOUND AND CLI11_FOUND)
    set(RUVU_SCAN_DEFAULT ON)
  endif()
  pkg_check_modules(RUVU_TAP_PROBE QUIET alsa)
  if(RUVU_TAP_PROBE_FOUND)
    set(RUVU_TAP_DEFAULT ON)
  endif()
endif()

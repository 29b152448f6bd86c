# Checks that a shared library's RUNPATH (and RPATH) holds only absolute or $ORIGIN-based
# directories: the loader reads an empty element, or a relative one, against the working
# directory, so a library built with one loads code from wherever its host happens to run.
# Run as: cmake -DREADELF=<readelf> -DLIBRARY=<file> -P check_runpath.cmake
execute_process(COMMAND "${READELF}" -d "${LIBRARY}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "\\((RUNPATH|RPATH)\\)[^[]*\\[(.*)\\]")
    set(found TRUE)
    set(tag "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    # Split on ':' by hand: a list would drop the empty elements this check looks for.
    string(REPLACE ":" ";" elements "${value};")
    string(REGEX REPLACE ";$" "" elements "${elements}")
    if(value STREQUAL "" OR value MATCHES "^:" OR value MATCHES ":$" OR value MATCHES "::")
      message(SEND_ERROR "${LIBRARY}: ${tag} [${value}] has an empty element")
    endif()
    foreach(element IN LISTS elements)
      if(NOT element STREQUAL "" AND NOT element MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
        message(SEND_ERROR "${LIBRARY}: ${tag} [${value}] has a relative element: ${element}")
      endif()
    endforeach()
    message(STATUS "${tag}: ${value}")
  endif()
endforeach()
if(NOT found)
  message(STATUS "${LIBRARY}: no RUNPATH")
endif()

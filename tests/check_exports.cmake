# Checks that the shared library's dynamic symbol table defines exactly the six functions of the
# public header. Run as: cmake -DNM=<nm> -DLIBRARY=<file> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    list(APPEND found "${CMAKE_MATCH_2}")
    if(NOT CMAKE_MATCH_1 STREQUAL "T")
      message(SEND_ERROR "${CMAKE_MATCH_2} is exported as '${CMAKE_MATCH_1}', not as a function")
    endif()
  endif()
endforeach()
list(SORT found)
set(expected
  _Z17AudioDumpFileOpenPKc
  _Z18AudioDumpFileCloseP8_IO_FILE
  _Z18AudioDumpFileWritePvjP8_IO_FILE
  audio_dump_file_close
  audio_dump_file_open
  audio_dump_file_write)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols:\n  ${found}\nexpected:\n  ${expected}")
endif()
message(STATUS "exports: ${found}")

# pcm_dump_live (pcm_dump_live.cpp beside this file): the examples, the follow tests and the
# follow benchmark each need it; whichever of them comes first in the tree defines it, and it
# lands in the build's examples/ folder either way.
if(NOT TARGET pcm_dump_live)
  add_executable(pcm_dump_live "${CMAKE_CURRENT_LIST_DIR}/pcm_dump_live.cpp")
  ruvu_enable_warnings(pcm_dump_live)
  target_link_libraries(pcm_dump_live PRIVATE ruvudidazarezu)
  set_target_properties(pcm_dump_live PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/examples")
endif()

# Warnings are errors for everything built here, set on each target rather than on the directory,
# so that nothing reaches a parent project that adds this repository with add_subdirectory.
set(RUVU_WARNING_OPTIONS -Wall -Wextra -Werror)

function(ruvu_enable_warnings target)
  target_compile_options(${target} PRIVATE ${RUVU_WARNING_OPTIONS})
endfunction()

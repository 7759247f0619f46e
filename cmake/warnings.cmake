# The one warning list, for every target of the project. Warnings are errors
# with QUORVEL_WARNINGS_AS_ERRORS, which the presets and CI turn on.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUORVEL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sets up or shuts down the wine prefix of the Windows builds' tests (run
# with cmake -P by the wine_prefix and wine_shutdown tests).
#   PREFIX      the prefix folder (inside the build folder)
#   WINEBOOT    wineboot, WINESERVER wineserver
#   MODE        setup or shutdown
#
# Setup makes the prefix afresh and leaves its wineserver running, with the
# system processes wine starts beside it (services, explorer, device
# manager), until shutdown. They are started here with their output going
# nowhere. Otherwise the first test program would start them, they would
# inherit that test's output pipe, and ctest would wait for them, that is
# for the whole run, before it counted that test as finished.
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
# No display is needed, and none must be waited for.
unset(ENV{DISPLAY})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  set(result ${result} PARENT_SCOPE)
endfunction()

# A server left from an interrupted run goes first, in either mode.
if(EXISTS ${PREFIX})
  run(${WINESERVER} -k)
endif()
if(MODE STREQUAL "shutdown")
  return()
endif()

# A prefix left from earlier may predate the 32-bit wine (and then cannot
# start 32-bit programs) or hold files of an interrupted run.
file(REMOVE_RECURSE ${PREFIX})
# The server starts in the prefix folder, so that must exist first.
file(MAKE_DIRECTORY ${PREFIX})
run(${WINESERVER} -p)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineserver -p failed: ${result}")
endif()
run(${WINEBOOT} -i)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot -i failed: ${result}")
endif()
if(NOT EXISTS ${PREFIX}/drive_c/windows/system32)
  message(FATAL_ERROR "wineboot left no prefix at ${PREFIX}")
endif()

# Makes a fresh wine prefix at PREFIX (run with cmake -P by the wine_prefix
# test). wineserver -w waits until the prefix's server has gone, so that the
# tests start with the prefix complete on disk.
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
# A display is not needed, and an absent one must not make wineboot wait.
unset(ENV{DISPLAY})
if(EXISTS ${PREFIX})
  execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${PREFIX})
endif()
execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot -i failed: ${result}")
endif()
execute_process(COMMAND ${WINESERVER} -w)
if(NOT EXISTS ${PREFIX}/system.reg)
  message(FATAL_ERROR "wineboot left no prefix at ${PREFIX}")
endif()

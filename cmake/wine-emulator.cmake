# Tests of the Windows builds run under wine, in a prefix of their own inside
# the build folder, never the user's.
find_program(QUORVEL_WINE wine)
if(QUORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
    ${QUORVEL_WINE})
endif()

# Checks the shared library's export table with binutils on the build
# machine (run with cmake -P by the "exports" test).
#   LIBRARY  the .so or .dll
#   TOOL     nm (for a .so) or objdump (for a .dll)
#   WINDOWS  true for a DLL
#
# It also reads the library's whole symbol table and fails when the host
# services (quorvel::host) or the tests' wrapper platform were linked in:
# they belong to the tool, the tests and the benchmarks, never to what
# callers load.
set(expected CloseQueue Dequeue Enqueue OpenQueue QueueLastError)

if(WINDOWS)
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} -p ${LIBRARY} failed")
  endif()
  # The ordinal of each name, from the export address table's view:
  # "[   0] +base[   1] 14b0 Export RVA" gives ordinal 1 at index 0, and
  # "[Ordinal/Name Pointer] Table" lists "[index] Name".
  string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" ordinals "${dump}")
  # Five functions in an address table of six entries: ordinal 5, where an
  # earlier revision exported CloseQueue, is empty (objdump leaves it out).
  list(LENGTH ordinals ordinal_count)
  if(NOT ordinal_count EQUAL 5)
    message(FATAL_ERROR "expected 5 exported entries, found ${ordinal_count}:\n${dump}")
  endif()
  string(REGEX MATCH "Export Address Table[ \t]+0*([0-9a-fA-F]+)" ignored "${dump}")
  if(NOT CMAKE_MATCH_1 STREQUAL "6")
    message(FATAL_ERROR "the address table has ${CMAKE_MATCH_1} entries, not 6:\n${dump}")
  endif()
  if(dump MATCHES "\+base\[ *5\]")
    message(FATAL_ERROR "ordinal 5 is in use:\n${dump}")
  endif()
  string(REGEX MATCH "Ordinal Base ([0-9]+)" ignored "${dump}")
  if(NOT CMAKE_MATCH_1 EQUAL 1)
    message(FATAL_ERROR "the ordinal base is ${CMAKE_MATCH_1}, not 1")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[ *[0-9]+\\] [^\n]+\n)+)"
    ignored "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${CMAKE_MATCH_1}")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" ignored "${entry}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + 1")
    set(name "${CMAKE_MATCH_2}")
    list(APPEND names "${name}")
    set(ordinal_of_${name} ${ordinal})
  endforeach()
  list(SORT names)
  if(NOT names STREQUAL expected)
    message(FATAL_ERROR "exported names are [${names}], expected [${expected}]")
  endif()
  set(position 1)
  foreach(name OpenQueue Enqueue Dequeue CloseQueue QueueLastError)
    if(name STREQUAL "QueueLastError")
      set(position 6)
    endif()
    if(NOT ordinal_of_${name} EQUAL position)
      message(FATAL_ERROR "${name} is at ordinal ${ordinal_of_${name}}, expected ${position}")
    endif()
    math(EXPR position "${position} + 1")
  endforeach()
  # Only system DLLs: the C++ runtime, libgcc and winpthread are linked in.
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  foreach(import IN LISTS imports)
    string(TOLOWER "${import}" lower)
    if(lower MATCHES "libstdc|libgcc|winpthread|libwinpthread|mingw")
      message(FATAL_ERROR "the DLL depends on a runtime DLL: ${import}")
    endif()
  endforeach()
  message(STATUS "exports: ${names} at ordinals 1..4 and 6; imports: ${imports}")
else()
  execute_process(COMMAND ${TOOL} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE dump RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} -D --defined-only ${LIBRARY} failed")
  endif()
  # Text symbols only; the version node the script defines shows as an
  # absolute symbol and is no function.
  string(REGEX MATCHALL "[0-9a-fA-F]+ [TtWiI] [^\n]+" symbols "${dump}")
  set(names "")
  foreach(symbol IN LISTS symbols)
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${symbol}")
    list(APPEND names "${name}")
  endforeach()
  list(SORT names)
  if(NOT names STREQUAL expected)
    message(FATAL_ERROR "exported functions are [${names}], expected [${expected}]:\n${dump}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [BbDdRrVvGgSsuU] [^\n]+" data "${dump}")
  if(data)
    message(FATAL_ERROR "the library exports data: ${data}")
  endif()
  message(STATUS "exports: ${names}")
endif()

# The whole symbol table, mangled: quorvel::host is "7quorvel4host" and the
# tests' wrapper is the class TestingPlatform. A library whose table holds
# no symbol of CFileQueue has been stripped, and the check would prove
# nothing.
if(WINDOWS)
  set(symbol_command ${TOOL} -t ${LIBRARY})
else()
  set(symbol_command ${TOOL} ${LIBRARY})
endif()
execute_process(COMMAND ${symbol_command} OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${symbol_command} failed")
endif()
if(NOT table MATCHES "10CFileQueue")
  message(FATAL_ERROR "the library's symbol table holds nothing of CFileQueue: stripped?")
endif()
string(REGEX MATCHALL "[^ \n]*(7quorvel4host|TestingPlatform)[^ \n]*" foreign "${table}")
if(foreign)
  list(REMOVE_DUPLICATES foreign)
  list(JOIN foreign "\n  " foreign)
  message(FATAL_ERROR "the library holds host or testing code:\n  ${foreign}")
endif()
message(STATUS "symbols: no host or testing code")

# Test registration for the Windows builds, which run under wine.

# A fresh wine prefix inside the build folder, made before any test of the
# run, with its server kept running until the last test has finished (see
# wine-prefix.cmake).
function(quorvel_wine_prefix_fixture)
  find_program(QUORVEL_WINEBOOT wineboot REQUIRED)
  find_program(QUORVEL_WINESERVER wineserver REQUIRED)
  foreach(mode setup shutdown)
    set(name wine_${mode})
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DPREFIX=${CMAKE_BINARY_DIR}/wineprefix -DMODE=${mode}
        -DWINEBOOT=${QUORVEL_WINEBOOT} -DWINESERVER=${QUORVEL_WINESERVER}
        -P ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.cmake)
  endforeach()
  # Making a prefix starts wine from nothing, which on a busy machine takes
  # longer than any test should.
  set_tests_properties(wine_setup PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
  set_tests_properties(wine_shutdown PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 120)
endfunction()

# Registers one test per GoogleTest suite found in `sources`, each running
# `target` once with a filter for that suite, and one more for every test
# that none of those filters selects.
function(quorvel_add_suite_tests target sources)
  set(suites "")
  foreach(source IN LISTS sources)
    # Editing a test file may add a suite: configure again then.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,")
        list(APPEND suites ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(SORT suites)

  # A suite's tests are named Suite.Test, Prefix/Suite.Test/N (value
  # parameters) or Suite/N.Test (typed tests).
  set(everything "")
  foreach(suite IN LISTS suites)
    set(patterns "${suite}.*:${suite}/*:*/${suite}.*")
    list(APPEND everything "${patterns}")
    add_test(NAME ${suite} COMMAND ${target} --gtest_filter=${patterns})
    set_tests_properties(${suite} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endforeach()
  list(JOIN everything ":" everything)
  add_test(NAME ${target}.unlisted COMMAND ${target} --gtest_filter=-${everything})
  set_tests_properties(${target}.unlisted PROPERTIES FIXTURES_REQUIRED wine_prefix)
endfunction()

# Helpers shared by every folder's CMakeLists.txt.

# Adds each listed folder; a folder without a CMakeLists.txt stops the configuration.
function(taloran_subdirs)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "taloran_subdirs: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# taloran_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# One GoogleTest executable registered with CTest; tests run from the source tree root
# so fixtures can be found by relative path.
function(taloran_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TALORAN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TALORAN_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# taloran_pg_variant(BASE NAME)
# The database suite BASE once more, as NAME labelled "postgres", against the server of
# TALORAN_TEST_PG_URL: the same executable (built once) with TALORAN_TEST_BACKEND=postgres.
function(taloran_pg_variant base name)
  if(NOT TALORAN_PG_TESTS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${base} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS postgres ENVIRONMENT
    "TALORAN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TALORAN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TALORAN_TEST_BACKEND=postgres")
endfunction()

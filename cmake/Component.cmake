# One CMake library per component.
#
#   td_component(NAME td_core
#                DEPS <public link deps...>
#                PRIVATE_DEPS <private link deps...>
#                TEST_DEPS <extra deps of the test executable...>)
#
# Sources: src/**/*.cpp (and .c). Public headers: include/. Tests: tests/**/*.cpp form one
# executable NAME_tests, registered with ctest (discovered when ctest runs, so building
# never runs a test binary).
set(TD_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Test and benchmark programs carry line tables only: full debug information of their template-heavy
# units costs a quarter of their compile time. The daemon's own code keeps full debug information.
set(TD_TEST_DEBUG_INFO -g1)

# td_test_target(TARGET): the debug information of a test or benchmark program.
function(td_test_target target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TD_TEST_DEBUG_INFO}>)
endfunction()

function(td_component)
  cmake_parse_arguments(C "HEADER_ONLY" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  # Our own components that do not exist yet are left out, so a component can name what it will
  # use before that code lands. Components are added in dependency order (see the top level).
  foreach(list_name C_DEPS C_PRIVATE_DEPS C_TEST_DEPS)
    set(kept)
    foreach(dep IN LISTS ${list_name})
      if(dep MATCHES "^(tdlib_|td_)" AND NOT TARGET ${dep})
        continue()
      endif()
      list(APPEND kept ${dep})
    endforeach()
    set(${list_name} ${kept})
  endforeach()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  list(APPEND srcs ${C_EXTRA_SOURCES})
  if(srcs)
    add_library(${C_NAME} STATIC ${srcs})
    target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    target_compile_options(${C_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TD_WARNINGS}>)
  else()
    add_library(${C_NAME} INTERFACE)
    target_include_directories(${C_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${C_NAME} INTERFACE ${C_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY TD_ALL_COMPONENTS ${C_NAME})

  if(TD_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${C_NAME}_tests ${tests})
      target_include_directories(${C_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${C_NAME}_tests PRIVATE ${C_NAME} ${C_TEST_DEPS}
                            td_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${C_NAME}_tests PRIVATE ${TD_WARNINGS})
      td_test_target(${C_NAME}_tests)
      # Listing the tests of a large sanitizer build on a busy machine takes well over the
      # default 5 s, which would fail the whole binary before any test runs.
      gtest_discover_tests(${C_NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES ENVIRONMENT "TD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

if(TD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

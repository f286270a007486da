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
# g++ 12 reports Asio's coroutine frame allocator as mismatched in every coroutine; it is not.
set(TD_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-mismatched-new-delete)
# Test and benchmark programs carry line tables only: full debug information of their template-heavy
# units costs a quarter of their compile time. The daemon's own code keeps full debug information.
set(TD_TEST_DEBUG_INFO -g1)
set(TD_UNITY_BATCH 8 CACHE STRING "Files per batch when TD_UNITY is on")

# Test, benchmark and seed-replay programs link the daemon's libraries, and with them those
# libraries' full debug information: a hundred copies of it filled thirteen gigabytes of a build
# tree. Outside the sanitizer builds, whose reports name source lines, they are linked without any;
# the daemon and the services keep theirs.
if(TD_SANITIZE OR TD_SANITIZE_THREAD)
  set(TD_TEST_LINK_OPTIONS "")
else()
  set(TD_TEST_LINK_OPTIONS -Wl,--strip-debug)
endif()

# td_test_target(TARGET): the debug information of a test, benchmark or fuzz program or of a
# library only they link.
function(td_test_target target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TD_TEST_DEBUG_INFO}>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${TD_TEST_LINK_OPTIONS})
  endif()
endfunction()

# The unity batches' one way into the source tree (see td_batches).
set(TD_BATCH_ROOT ${PROJECT_BINARY_DIR}/td_batch_root)
if(TD_UNITY)
  file(MAKE_DIRECTORY ${TD_BATCH_ROOT})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${TD_BATCH_ROOT}/td_source SYMBOLIC)
endif()

# td_batches(TARGET): compile a target's C++ files in batches of TD_UNITY_BATCH (see TD_UNITY).
# Each batch is a file in the build tree that includes its members by their path in the source tree
# below one link to it (`td_source/td-infra/src/...`, found through -iquote and mapped back to the
# source path in file names), so the batch's text and its line markers are the same in every clone
# and the compiler cache serves one clone's batches to another. The link's name is the only one
# the -iquote directory holds, so a member cannot reach another component by its path from the
# root. Source files name their log target `kTarget` (or, through TD_LOG_MODULE,
# `td_log_module_target`) at namespace scope, one per file; within a batch each member's name is
# made its own by the member's number.
function(td_batches target)
  if(NOT TD_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(members)
  foreach(src IN LISTS srcs)
    if(src MATCHES "\\.cpp$")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      list(APPEND members ${abs})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  list(SORT members)
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.batches)
  set(link_dir ${TD_BATCH_ROOT})
  set(batch 0)
  set(index 0)
  set(text "")
  set(batch_files)
  foreach(abs IN LISTS members)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel MATCHES "^\\.\\./")
      set(rel ${abs})  # generated outside the source tree
    else()
      set(rel td_source/${rel})
    endif()
    string(APPEND text
      "#define kTarget kTarget_${index}\n#define td_log_module_target td_log_module_target_${index}\n"
      "#include \"${rel}\"\n#undef kTarget\n#undef td_log_module_target\n")
    math(EXPR index "${index} + 1")
    math(EXPR in_batch "${index} % ${TD_UNITY_BATCH}")
    if(in_batch EQUAL 0 OR index EQUAL count)
      set(out ${batch_dir}/batch_${batch}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "// Generated: one batch of ${target}'s files.\n${text}" @ONLY)
      list(APPEND batch_files ${out})
      set(text "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batch_files})
  # Types in a member file's anonymous namespace are members' own, as without batches; the compiler
  # takes the included members for headers and would warn about every such use.
  target_compile_options(${target} PRIVATE -iquote ${link_dir} -ffile-prefix-map=${link_dir}/td_source/=
                                            -Wno-subobject-linkage)
endfunction()

# Registers the tests of `target` with ctest. Those matching the gtest filter `serial` (empty: none)
# run with the machine to themselves (RUN_SERIAL): those that time a genuine client while an
# adversary holds a server, so that what they measure is the server under attack, not the tests
# beside them, and the floods of thousands of connections, whose churn and handshakes would take
# the machine from the tests beside them and make them crawl. Further arguments are test
# properties for all of them.
function(td_discover_tests target serial)
  # Listing the tests of a large sanitizer build on a busy machine takes well over the default 5 s,
  # which would fail the whole binary before any test runs.
  if(serial STREQUAL "")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${ARGN})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-${serial}"
                         PROPERTIES ${ARGN})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${serial}"
                         PROPERTIES RUN_SERIAL TRUE ${ARGN})
  endif()
endfunction()

function(td_component)
  cmake_parse_arguments(C "HEADER_ONLY" "NAME;SERIAL_TESTS" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  # Every name must be a target that already exists: components are added in dependency order (see
  # the top level), so a misspelt name or one added after its user fails here instead of being
  # taken by the linker for a system library.
  foreach(dep IN LISTS C_DEPS C_PRIVATE_DEPS C_TEST_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${C_NAME}: unknown dependency '${dep}' (no such target, or not added yet)")
    endif()
  endforeach()
  # What it may use is stated in cmake/Layering.cmake, checked once every target exists.
  td_layer_known(${C_NAME} known)
  if(NOT known)
    message(FATAL_ERROR "${C_NAME} is not in cmake/Layering.cmake: add it with what it may use")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  list(APPEND srcs ${C_EXTRA_SOURCES})
  if(srcs)
    add_library(${C_NAME} STATIC ${srcs})
    target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    target_compile_options(${C_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TD_WARNINGS}>)
    td_batches(${C_NAME})
    # An include across the layering fails the build of every component (see check-layering).
    add_dependencies(${C_NAME} td_layering)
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
                            td_test_support GTest::gtest GTest::gmock td_test_main)
      target_compile_options(${C_NAME}_tests PRIVATE ${TD_WARNINGS})
      td_test_target(${C_NAME}_tests)
      td_batches(${C_NAME}_tests)
      td_discover_tests(${C_NAME}_tests "${C_SERIAL_TESTS}" ENVIRONMENT "TD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

if(TD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Optimised lightly, so the daemon's races show in a run of bearable length with whole stacks;
# Asio's fences, which ThreadSanitizer does not model, are warned about once per file otherwise.
if(TD_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -O1 -g -fno-omit-frame-pointer "$<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>")
  add_link_options(-fsanitize=thread)
endif()

# qx_package(NAME <target> [DEPS <targets>...] [TEST_DEPS <targets>...] [NO_TEST]
#            [SHARDS <n>] [LABELS <labels>...])
#
# One folder is one package: every .cpp beside the CMakeLists.txt that is not a
# *_test.cpp builds the static library <target>; the *_test.cpp files build one
# GoogleTest binary <target>_test registered with ctest under the label "unit"
# and any LABELS given. With SHARDS n the binary is registered as n tests
# <target>/0 .. <target>/n-1, each running every n-th test case, so a long
# suite spreads over ctest's parallel jobs.
function(qx_package)
  cmake_parse_arguments(P "NO_TEST" "NAME;SHARDS" "DEPS;TEST_DEPS;EXCLUDE;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  foreach(ex ${P_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${P_NAME} STATIC ${srcs})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${P_NAME} PUBLIC dep_common ${P_DEPS})
  if(tests AND NOT P_NO_TEST)
    add_executable(${P_NAME}_test ${tests})
    set_target_properties(${P_NAME}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set(env "QX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    if(NOT P_SHARDS OR P_SHARDS LESS 2)
      add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test)
      set_tests_properties(${P_NAME} PROPERTIES LABELS "unit;${P_LABELS}" TIMEOUT 600
        ENVIRONMENT "${env}")
    else()
      math(EXPR last "${P_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${P_NAME}/${i} COMMAND ${P_NAME}_test)
        set_tests_properties(${P_NAME}/${i} PROPERTIES LABELS "unit;${P_LABELS}" TIMEOUT 600
          ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${i}")
      endforeach()
    endif()
  endif()
endfunction()

# qx_embed(<target> <file> <symbol> <namespace>): compiles <file> into
# <target> as `std::string_view <namespace>::<symbol>()`.
function(qx_embed target file symbol ns)
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUT=${out}
            -DSYMBOL=${symbol} -DNAMESPACE=${ns} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# Project helpers: libraries, tests and the embedded asset store.

# cloistra_library(NAME SOURCES... [PUBLIC deps...] [PRIVATE deps...])
# One static library per subsystem, with the alias cloistra::NAME.
function(cloistra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(cloistra_${name} STATIC ${A_SOURCES})
  add_library(cloistra::${name} ALIAS cloistra_${name})
  target_include_directories(cloistra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cloistra_${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
endfunction()

# cloistra_test(NAME SOURCES... LIBS... [LABELS ...] [AS_USER] [TIMEOUT s] [RUN_SERIAL])
# A GoogleTest executable registered with ctest. Label "unit" marks the fast
# tests that need nothing outside the process; AS_USER also registers a
# second run as the unprivileged test user (when the tests run as root).
function(cloistra_test name)
  cmake_parse_arguments(A "AS_USER;RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77)
  if(A_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(A_AS_USER)
    add_test(NAME ${name}_as_user COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-as-test-user $<TARGET_FILE:${name}>)
    set_tests_properties(${name}_as_user PROPERTIES LABELS "${A_LABELS};as_user" TIMEOUT ${A_TIMEOUT}
                         SKIP_RETURN_CODE 77)
    if(A_RUN_SERIAL)
      set_tests_properties(${name}_as_user PROPERTIES RUN_SERIAL TRUE)
    endif()
  endif()
endfunction()

# cloistra_assets(NAME=PATH... [DEPENDS targets-or-files...])
# Adds files to the asset store every build embeds.
function(cloistra_assets)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY CLOISTRA_ASSETS ${A_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY CLOISTRA_ASSET_DEPENDS ${A_DEPENDS})
endfunction()

# cloistra_deployment_assets(DEPLOYMENT NAME=PATH... [DEPENDS ...])
# Adds trust anchors, pins and endpoints of one deployment ("default" or "test").
function(cloistra_deployment_assets deployment)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY CLOISTRA_ASSETS_${deployment} ${A_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY CLOISTRA_ASSET_DEPENDS_${deployment} ${A_DEPENDS})
endfunction()

# cloistra_deployment_value(DEPLOYMENT NAME VALUE)
# A short text of one deployment that is not a file (a key identifier);
# read with data::MustDeploymentValue.
function(cloistra_deployment_value deployment name value)
  set_property(GLOBAL APPEND PROPERTY CLOISTRA_VALUES_${deployment} "@${name}=${value}")
endfunction()

# cloistra_asset_table(TARGET DEPLOYMENT): a static library holding the
# generated table of every asset plus one deployment's. Called once per
# deployment, after every subsystem has declared its assets.
function(cloistra_asset_table target deployment)
  get_property(common GLOBAL PROPERTY CLOISTRA_ASSETS)
  get_property(common_deps GLOBAL PROPERTY CLOISTRA_ASSET_DEPENDS)
  get_property(dep GLOBAL PROPERTY CLOISTRA_ASSETS_${deployment})
  get_property(dep_deps GLOBAL PROPERTY CLOISTRA_ASSET_DEPENDS_${deployment})
  get_property(values GLOBAL PROPERTY CLOISTRA_VALUES_${deployment})
  set(files)
  foreach(pair IN LISTS common dep)
    string(FIND "${pair}" "=" eq)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${pair}" ${after} -1 path)
    list(APPEND files "${path}")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND cloistra_embed_gen ${out} ${common} ${dep} ${values}
    DEPENDS cloistra_embed_gen ${files} ${common_deps} ${dep_deps}
    COMMENT "Embedding assets (${deployment} deployment)"
    VERBATIM)
  # An object library, so the table is linked in wherever it is named,
  # whatever the order of the static libraries that read it.
  add_library(cloistra_${target} OBJECT ${out})
  target_include_directories(cloistra_${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_library(cloistra::${target} ALIAS cloistra_${target})
endfunction()

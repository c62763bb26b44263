# corvanthis_module(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Builds the static library corvanthis_<name> from a module folder. The folder's
# parent (src/) is the include root, so headers are included as "<module>/x.h".
function(corvanthis_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(corvanthis_${name} STATIC ${M_SOURCES})
  target_include_directories(corvanthis_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvanthis_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  corvanthis_warnings(corvanthis_${name})
endfunction()

function(corvanthis_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # Optimising g++ 12 reports -Wrestrict on `"literal" + std::string&&` (its bug
  # 105651) and -Wmaybe-uninitialized on a moved-from std::optional<std::vector>,
  # false positives that g++ 13 no longer gives.
  target_compile_options(${target} PRIVATE
    "$<$<AND:$<NOT:$<CONFIG:Debug>>,$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict;-Wno-maybe-uninitialized>")
  if(CORVANTHIS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# corvanthis_test(<module> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK name]
#                 [WRAPPER program])
# One GoogleTest executable per module: test_<module>. Tests that share a
# RESOURCE_LOCK never run at the same time; a WRAPPER runs each of them (and
# the listing) as `program test_<module> ARGS...`.
function(corvanthis_test module)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK;WRAPPER" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${module} ${T_SOURCES})
  target_link_libraries(test_${module} PRIVATE ${T_DEPS} corvanthis_test_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  corvanthis_warnings(test_${module})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # gtest_discover_tests flattens list-valued properties, so each test gets one
  # label: the one given (such as "display"), else the module's name.
  set(_label ${module})
  if(T_LABELS)
    list(GET T_LABELS 0 _label)
  endif()
  set(_lock)
  if(T_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_WRAPPER)
    set_property(TARGET test_${module} PROPERTY CROSSCOMPILING_EMULATOR ${T_WRAPPER})
  endif()
  gtest_discover_tests(test_${module}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${_label} ${_lock}
    ENVIRONMENT "CORVANTHIS_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# corvanthis_bench(<name> SOURCES ... DEPS ...)
function(corvanthis_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  corvanthis_warnings(bench_${name})
  set_property(GLOBAL APPEND PROPERTY CORVANTHIS_BENCHES bench_${name})
endfunction()

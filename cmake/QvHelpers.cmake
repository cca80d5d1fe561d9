# qv_test(NAME name SOURCES ... LIBS ... [LABELS label] [FIXTURES ...] [TIMEOUT s] [SERIAL])
# One GoogleTest binary; its cases are registered with CTest one by one when it runs.
function(qv_test)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/test/openssl_no_atexit.cpp)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
    OpenSSL::Crypto)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    # gtest_discover_tests flattens its properties: a second label would be read as a property
    # name and shift the rest (a test lost its fixture that way).
    list(LENGTH T_LABELS nlabels)
    if(nlabels GREATER 1)
      message(FATAL_ERROR "qv_test(${T_NAME}): one label only, got ${T_LABELS}")
    endif()
    list(APPEND props LABELS ${T_LABELS})
  endif()
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props}
    EXTRA_ARGS --gtest_color=no)
endfunction()

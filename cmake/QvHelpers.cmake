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

# qv_protoc(<out-var> OUT <dir> ROOT <proto root> FILE <path relative to root> [GRPC] [DEPENDS <files>])
# The one protoc rule: <dir>/<stem>.pb.{cc,h}, and with GRPC also .grpc.pb.{cc,h} (only for files
# with services). DEPENDS names the files this one imports, so a change there regenerates it.
function(qv_protoc out)
  cmake_parse_arguments(P "GRPC" "OUT;ROOT;FILE" "DEPENDS" ${ARGN})
  string(REGEX REPLACE "\\.proto$" "" stem ${P_FILE})
  set(outputs ${P_OUT}/${stem}.pb.cc ${P_OUT}/${stem}.pb.h)
  set(args --proto_path=${P_ROOT} --cpp_out=${P_OUT})
  set(deps ${P_ROOT}/${P_FILE} ${P_DEPENDS} protobuf::protoc)
  if(P_GRPC)
    list(APPEND outputs ${P_OUT}/${stem}.grpc.pb.cc ${P_OUT}/${stem}.grpc.pb.h)
    list(APPEND args --grpc_out=${P_OUT} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    list(APPEND deps gRPC::grpc_cpp_plugin)
  endif()
  file(MAKE_DIRECTORY ${P_OUT})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND protobuf::protoc ${args} ${P_ROOT}/${P_FILE}
    DEPENDS ${deps}
    COMMENT "protoc ${P_FILE}"
    VERBATIM)
  set(${out} ${outputs} PARENT_SCOPE)
endfunction()

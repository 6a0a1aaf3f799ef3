# The stand-ins of the vendor's OESIS proxy libraries, one directory per
# variant under oesisstandin/ (see tests/logon/oesisstandin/oesis_standin.cpp).
set(qv_oesis_src ${CMAKE_SOURCE_DIR}/tests/logon/oesisstandin/oesis_standin.cpp)
foreach(variant base base-nonew base-resident v4 v4-noversion)
  set(target qv_oesis_${variant})
  string(REPLACE "-" "_" target ${target})
  add_library(${target} SHARED ${qv_oesis_src})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  if(variant MATCHES "^v4")
    set(stem OesisProxyV4)
    target_compile_definitions(${target} PRIVATE QV_OESIS_V4)
  else()
    set(stem OesisProxy)
  endif()
  if(variant MATCHES "nonew")
    target_compile_definitions(${target} PRIVATE QV_OESIS_NO_NEW)
  endif()
  # Stays loaded after dlclose, as C++ libraries with unique symbols do.
  if(variant MATCHES "resident")
    target_link_options(${target} PRIVATE -Wl,-z,nodelete)
  endif()
  if(variant MATCHES "noversion")
    target_compile_definitions(${target} PRIVATE QV_OESIS_NO_VERSION)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem} PREFIX lib SUFFIX .so
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/oesisstandin/${variant})
  if(TARGET unit_logon)
    add_dependencies(unit_logon ${target})
  endif()
endforeach()

# The DoSi exchange with the real service (tests/e2e/dosi_test.py).
qv_e2e_test(dosi_exchange /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/dosi_test.py)
set_tests_properties(dosi_exchange PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

# The same exchange from a set-user-id root installation run by an unused uid
# (tests/e2e/dosi_setuid_test.py).
qv_e2e_test(dosi_setuid /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/dosi_setuid_test.py)
set_tests_properties(dosi_setuid PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

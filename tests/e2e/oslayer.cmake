# The Linux host layer: a stand-in libhal.so.1 for the HAL tests of
# unit_linux, and the check that every caller of getifaddrs gets ours.
add_library(qv_hal_standin SHARED ${CMAKE_SOURCE_DIR}/tests/Linux/halstandin/libhal_standin.c)
set_target_properties(qv_hal_standin PROPERTIES OUTPUT_NAME hal SOVERSION 1
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/halstandin)

set(qv_ifaddrs_exes $<TARGET_FILE:QuorvaneConnect>)
if(TARGET unit_linux)
  add_dependencies(unit_linux qv_hal_standin)
  list(APPEND qv_ifaddrs_exes $<TARGET_FILE:unit_linux>)
endif()
qv_e2e_test(ifaddrs_bindings /bin/bash ${CMAKE_SOURCE_DIR}/tests/e2e/ifaddrs_bindings.sh
  ${qv_ifaddrs_exes})

add_executable(priv_probe ${CMAKE_CURRENT_SOURCE_DIR}/probes/priv_probe.cpp)
target_link_libraries(priv_probe PRIVATE qvcommon)
add_executable(daemon_probe ${CMAKE_CURRENT_SOURCE_DIR}/probes/daemon_probe.cpp)
target_link_libraries(daemon_probe PRIVATE qvcommon)

# The service runs as root outside a sandbox here: a /run of its own (tools/private-run.sh).
qv_e2e_test(privileges_setuid ${CMAKE_SOURCE_DIR}/tools/private-run.sh bash
            ${CMAKE_CURRENT_SOURCE_DIR}/privileges_test.sh $<TARGET_FILE:priv_probe>
            $<TARGET_FILE:QuorvaneConnect>)
qv_e2e_test(daemon_start ${CMAKE_SOURCE_DIR}/tools/private-run.sh bash
            ${CMAKE_CURRENT_SOURCE_DIR}/daemon_test.sh $<TARGET_FILE:daemon_probe>
            $<TARGET_FILE:QuorvaneConnect>)

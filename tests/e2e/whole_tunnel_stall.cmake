# An appliance that stops reading: bounded memory and the stale rule (skipped
# without root, namespaces or /dev/net/tun).
qv_e2e_test(whole_tunnel_stall ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 170 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_stall_test.py)
set_tests_properties(whole_tunnel_stall PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

# The whole tunnel: the real service, the appliance simulator with its tun
# device and the resource host behind it, in the namespaces of
# tools/tunnel-sandbox.sh (skipped without root, namespaces or /dev/net/tun).
qv_e2e_test(whole_tunnel ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 280 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_test.py)
set_tests_properties(whole_tunnel PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)
# Ten connect/disconnect cycles of one service (tools/tunnel-cycles.py runs 100 by hand).
qv_e2e_test(whole_tunnel_cycles ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 200 --
            /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/tunnel-cycles.py --cycles 10)
set_tests_properties(whole_tunnel_cycles PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

# The ESP data channel end to end against the simulator's ESP peer (skipped
# without root, namespaces or /dev/net/tun).
qv_e2e_test(whole_tunnel_esp ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 200 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_esp_test.py)
set_tests_properties(whole_tunnel_esp PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

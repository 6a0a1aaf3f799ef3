# The data path end to end: host routes from DNS answers, non-resources kept
# out of the tunnel in split mode, the same bytes with and without LZ4
# (skipped without root, namespaces or /dev/net/tun).
qv_e2e_test(whole_tunnel_data ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 120 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_data_test.py)
set_tests_properties(whole_tunnel_data PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

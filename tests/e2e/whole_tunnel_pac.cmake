# The browser proxy files of a whole tunnel: written while it is up, gone
# after Disconnect, a lost tunnel and SIGTERM (skipped without root,
# namespaces, /dev/net/tun or node).
qv_e2e_test(whole_tunnel_pac ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 200 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_pac_test.py)
set_tests_properties(whole_tunnel_pac PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

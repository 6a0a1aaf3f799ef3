# Tunnel sessions of the real service: Connect, StartTunnel against the TLS
# test server (directly and through tinyproxy / microsocks), TunnelOff,
# Disconnect and SIGTERM (tools/ui_peer.py, tools/tls_test_server.py,
# tools/proxy_peer.py). Loopback only.
qv_e2e_test(tunnel_session /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_session_test.py)
set_tests_properties(tunnel_session PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)
# The case that reaches the tun set-up runs again inside the namespace sandbox.
qv_e2e_test(tunnel_session_simulator ${CMAKE_SOURCE_DIR}/tools/netns-sandbox.sh --tun --timeout 200 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_session_test.py AgainstTheSimulator)
set_tests_properties(tunnel_session_simulator PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

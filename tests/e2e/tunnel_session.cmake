# Tunnel sessions of the real service: Connect, StartTunnel against the TLS
# test server (directly and through tinyproxy / microsocks), TunnelOff,
# Disconnect and SIGTERM (tools/ui_peer.py, tools/tls_test_server.py,
# tools/proxy_peer.py). Loopback only.
qv_e2e_test(tunnel_session /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_session_test.py)
set_tests_properties(tunnel_session PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

# ReStartTunnel where the tunnel's earlier reports are read after it (a
# resumption probe's success, the first report after TunnelOff) and against
# the user's TunnelOff or Disconnect, in the namespaces of
# tools/tunnel-sandbox.sh (skipped without root, namespaces or /dev/net/tun).
qv_e2e_test(tunnel_restart ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 200 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_restart_test.py)
set_tests_properties(tunnel_restart PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect> TIMEOUT 240)

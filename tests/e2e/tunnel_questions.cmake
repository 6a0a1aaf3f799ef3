# The user's ReStartTunnel, TunnelOff and Disconnect while a question of the
# tunnel's connection waits, in the namespaces of tools/tunnel-sandbox.sh
# (skipped without root, namespaces or /dev/net/tun).
qv_e2e_test(tunnel_questions ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 400 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_questions_test.py)
set_tests_properties(tunnel_questions PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect> TIMEOUT 450)

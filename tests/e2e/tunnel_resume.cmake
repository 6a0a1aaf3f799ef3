# Resumption of a lost tunnel against the simulator's resumption peer, in the
# namespaces of tools/tunnel-sandbox.sh (skipped without root, namespaces or
# /dev/net/tun).
qv_e2e_test(tunnel_resume ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 150 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_resume_test.py)
set_tests_properties(tunnel_resume PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

# Sessions of the real service with the user-interface peer (tools/ui_peer.py).
# Run as root outside a sandbox: a /run of its own (tools/private-run.sh).
qv_e2e_test(service_session ${CMAKE_SOURCE_DIR}/tools/private-run.sh /usr/bin/python3
            ${CMAKE_CURRENT_SOURCE_DIR}/service_session_test.py)
set_tests_properties(service_session PROPERTIES DEPENDS "" REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

# Sessions of the real service with the user-interface peer (tools/ui_peer.py).
qv_e2e_test(service_session /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/service_session_test.py)
set_tests_properties(service_session PROPERTIES DEPENDS "" REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

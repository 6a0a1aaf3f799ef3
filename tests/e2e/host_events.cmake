# Host events of the real service (resolver rewrites, a moved default route)
# told to tools/ui_peer.py; inside the namespace sandbox.
qv_e2e_test(host_events /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host_events_test.py)
set_tests_properties(host_events PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

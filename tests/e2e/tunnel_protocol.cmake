# The tunnel protocol end to end: the real service, tools/ui_peer.py and the
# appliance simulator (tools/appliance), inside the namespace sandbox.
qv_e2e_test(tunnel_protocol ${CMAKE_SOURCE_DIR}/tools/netns-sandbox.sh --timeout 280 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_protocol_test.py)
set_tests_properties(tunnel_protocol PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

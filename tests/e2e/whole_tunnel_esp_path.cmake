# The ESP data channel on narrow paths, under forged ICMP and for the
# integrity of what it carries (skipped without root, namespaces or /dev/net/tun).
qv_e2e_test(whole_tunnel_esp_path ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 280 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_esp_path_test.py EspPaths)
set_tests_properties(whole_tunnel_esp_path PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)
# A LAN router answering the client's ESP with ICMP errors: each row waits
# out the doubt's window, so they run apart from the rows above.
qv_e2e_test(whole_tunnel_esp_refusal ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 280 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_esp_path_test.py EspRefusals)
set_tests_properties(whole_tunnel_esp_refusal PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

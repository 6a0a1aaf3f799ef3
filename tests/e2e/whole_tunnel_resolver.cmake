# The host's resolv.conf (and the drop-in) across reboots, `ip netns exec` and
# a service's own /run, with the real service (skipped without root,
# namespaces or /dev/net/tun).
qv_e2e_test(whole_tunnel_resolver ${CMAKE_SOURCE_DIR}/tools/tunnel-sandbox.sh --timeout 200 --
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whole_tunnel_resolver_test.py)
set_tests_properties(whole_tunnel_resolver PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

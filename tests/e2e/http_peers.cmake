# Self-tests of the HTTP test server and the proxy launcher (tools/).
qv_e2e_test(http_peers_selftest /usr/bin/python3
  ${CMAKE_SOURCE_DIR}/tools/tests/run_tests.py "test_http_peers.py")

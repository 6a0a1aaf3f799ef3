# Self-tests of the TLS test server (tools/tls_test_server.py) and of the test
# certificates (tools/make_test_certs.sh); skipped without the openssl command.
qv_e2e_test(tls_test_server_selftest /usr/bin/python3
  ${CMAKE_SOURCE_DIR}/tools/tests/run_tests.py "test_tls_test_server.py")

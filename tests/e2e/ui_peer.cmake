# Self-tests of the user-interface peer (tools/ui_peer.py, tools/ipcwire.py):
# wire codec, session cipher, and a session against a stand-in service.
qv_e2e_test(ui_peer_selftest /usr/bin/python3
  ${CMAKE_SOURCE_DIR}/tools/tests/run_tests.py "test_ui_peer.py")

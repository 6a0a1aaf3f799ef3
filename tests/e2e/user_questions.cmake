# Questions to the user through the real service: CertAccept (late and stray
# answers too), two threads' questions at once, ClientCert with
# SignData, proxy credentials through tinyproxy (tools/ui_peer.py,
# tools/tls_test_server.py, tools/proxy_peer.py). Loopback only.
qv_e2e_test(user_questions /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/user_questions_test.py)
set_tests_properties(user_questions PROPERTIES REQUIRED_FILES $<TARGET_FILE:QuorvaneConnect>)

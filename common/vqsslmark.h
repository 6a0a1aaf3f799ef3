// The tunnel-protocol mark of a TLS handshake: the ALPN list "RIVIV", or the
// private compression method 0xEC inserted into the ClientHello on its way out
// (OpenSSL's own transcript keeps the hello as it built it).
//
// Both functions read the record through SpanReader and trust no length in it
// beyond the bytes given. Pure: no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// ALPN protocol list as OpenSSL takes it and the wire carries it.
inline constexpr uint8_t kVelmAlpn[] = {5, 'R', 'I', 'V', 'I', 'V'};
inline constexpr uint8_t kVelmCompressionMark = 0xEC;

// Offset, in record, of the compression-methods count of the ClientHello that
// starts the record; -1 unless the bytes hold a whole handshake record (type
// 22, its length inside the bytes) whose one message is a whole ClientHello
// (type 1, length filling the record) with at least one and at most 254
// compression methods inside the message.
int FindClientHelloCompressionList(std::span<const uint8_t> record);

// out := record with kVelmCompressionMark before the last compression method,
// the method count, record length and handshake length one larger; bytes after
// the record follow unchanged. False (out untouched) when the record does not
// pass FindClientHelloCompressionList or its lengths cannot grow.
bool MarkClientHello(std::span<const uint8_t> record, std::vector<uint8_t>* out);

// The ClientHello mark: where the compression list is found, how the record is
// rewritten, and every malformed or truncated record refused.
#include "common/vqsslmark.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/sslptr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A handshake record with one ClientHello: session id, cipher suites and
// extensions of the given sizes (filled with recognisable bytes).
Bytes Hello(size_t sessionId, size_t ciphers, const Bytes& methods, size_t extensions) {
  // Body: version 03 03, 32 random bytes, a one-byte session id length, a two-byte cipher suite
  // length, a one-byte method count, then an optional two-byte extension length; a zero extension
  // size leaves the field out entirely.
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xAA);  // random
  body.push_back(static_cast<uint8_t>(sessionId));
  body.insert(body.end(), sessionId, 0xBB);
  body.push_back(static_cast<uint8_t>(ciphers >> 8));
  body.push_back(static_cast<uint8_t>(ciphers));
  body.insert(body.end(), ciphers, 0xCC);
  body.push_back(static_cast<uint8_t>(methods.size()));
  body.insert(body.end(), methods.begin(), methods.end());
  if (extensions > 0) {
    body.push_back(static_cast<uint8_t>(extensions >> 8));
    body.push_back(static_cast<uint8_t>(extensions));
    body.insert(body.end(), extensions, 0xDD);
  }
  const size_t h = body.size();
  // Nine header bytes: five of record header (type 22, version 03 01, two-byte length) and four of
  // handshake header (type 1, three-byte length).
  Bytes rec(9 + h);
  std::copy(body.begin(), body.end(), rec.begin() + 9);
  rec[0] = 22;
  rec[1] = 0x03;
  rec[2] = 0x01;
  rec[5] = 1;
  // The record length also counts the four handshake header bytes; with no session id, two cipher
  // bytes, one method and no extensions, h is 41, l is 45 and the record 50 bytes.
  const size_t l = h + 4;
  rec[3] = static_cast<uint8_t>(l >> 8);
  rec[4] = static_cast<uint8_t>(l);
  rec[6] = static_cast<uint8_t>(h >> 16);
  rec[7] = static_cast<uint8_t>(h >> 8);
  rec[8] = static_cast<uint8_t>(h);
  return rec;
}

// Big-endian readers of the two-byte record length and three-byte handshake length.
unsigned U16(const Bytes& b, size_t at) { return (b[at] << 8) | b[at + 1]; }
unsigned U24(const Bytes& b, size_t at) { return (b[at] << 16) | (b[at + 1] << 8) | b[at + 2]; }

TEST(ClientHelloMark, FindsTheListAndInsertsTheMarkBeforeTheLastMethod) {
  struct Case {
    size_t sessionId;
    size_t ciphers;
    Bytes methods;
    size_t extensions;
    Bytes after;  // the methods after marking
  };
  const Case cases[] = {
      {0, 2, {0x00}, 0, {0xEC, 0x00}},
      {32, 62, {0x00}, 300, {0xEC, 0x00}},
      {0, 4, {0x01, 0x00}, 10, {0x01, 0xEC, 0x00}},
      {16, 2, Bytes(254, 0x00), 0, {}},  // the largest list that can grow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionId * 1000 + c.methods.size());
    const Bytes in = Hello(c.sessionId, c.ciphers, c.methods, c.extensions);
    const int at = FindClientHelloCompressionList(in);
    // The count byte sits after 9 header bytes, 2 of version, 32 of random, 1 of session id length
    // and 2 of cipher length: 46 plus the session id and cipher sizes.
    ASSERT_EQ(at, static_cast<int>(46 + c.sessionId + c.ciphers));
    Bytes after = c.after;
    if (after.empty()) {
      after.assign(c.methods.begin(), c.methods.end() - 1);
      // Expected: every method but the last, then the mark 0xEC, then the last method.
      after.insert(after.end(), {0xEC, c.methods.back()});
    }
    Bytes out;
    ASSERT_TRUE(MarkClientHello(in, &out));
    ASSERT_EQ(out.size(), in.size() + 1);
    // Record and handshake lengths each grow by exactly the one inserted byte.
    EXPECT_EQ(U16(out, 3), U16(in, 3) + 1);
    EXPECT_EQ(U24(out, 6), U24(in, 6) + 1);
    EXPECT_EQ(out[at], c.methods.size() + 1);
    EXPECT_EQ(Bytes(out.begin() + at + 1, out.begin() + at + 2 + c.methods.size()), after);
    // Everything after the method list moves up one byte unchanged.
    EXPECT_EQ(Bytes(out.begin() + at + 2 + c.methods.size(), out.end()),
              Bytes(in.begin() + at + 1 + c.methods.size(), in.end()));
    // Bytes between the headers and the count byte are untouched.
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + at), Bytes(in.begin() + 9, in.begin() + at));
  }
}

TEST(ClientHelloMark, BytesAfterTheRecordFollowUnchanged) {
  Bytes in = Hello(0, 2, {0x00}, 4);
  const size_t record = in.size();
  // Bytes following the record, here the start of another record, must be copied after the marked
  // one.
  in.insert(in.end(), {0x14, 0x03, 0x03});
  Bytes out;
  ASSERT_TRUE(MarkClientHello(in, &out));
  EXPECT_EQ(Bytes(out.begin() + record + 1, out.end()), Bytes({0x14, 0x03, 0x03}));
}

TEST(ClientHelloMark, MalformedRecordsAreRefused) {
  const Bytes good = Hello(32, 4, {0x00}, 8);
  // Offset of the method count byte: 46 plus 32 of session id plus 4 of ciphers, 82.
  const size_t c = 46 + 32 + 4;
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"content type not handshake", 0, 23},
      {"record longer than the bytes", 4, static_cast<uint8_t>(good[4] + 1)},
      {"handshake type not ClientHello", 5, 2},
      {"handshake length short of the record", 8, static_cast<uint8_t>(good[8] - 1)},
      {"handshake length past the record", 8, static_cast<uint8_t>(good[8] + 1)},
      {"session id past the end", 43, 0xFF},
      {"cipher suites past the end", 44 + 32, 0xFF},
      {"no compression method", c, 0},
      {"methods past the end", c, 0x40},
      {"count 255", c, 0xFF},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes bad = good;
    bad[k.offset] = k.value;
    // Preset so the test shows a refused record leaves the output untouched.
    Bytes out = {0x55};
    EXPECT_EQ(FindClientHelloCompressionList(bad), -1);
    EXPECT_FALSE(MarkClientHello(bad, &out));
    EXPECT_EQ(out, Bytes({0x55}));
  }
  // Every truncation, down to nothing.
  for (size_t n = 0; n < good.size(); ++n) {
    // Every prefix shorter than the whole record, down to zero bytes, is refused.
    EXPECT_EQ(FindClientHelloCompressionList(std::span<const uint8_t>(good.data(), n)), -1) << n;
  }
}

// OpenSSL's own first flight, as the TLS connection will see it in its memory
// BIO: found and marked like the synthetic records.
TEST(ClientHelloMark, OpenSslClientHello) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SslPtr ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_set_bio passes both memory BIOs to ssl.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_tlsext_host_name(ssl.get(), "vpn.test");
  // With no reply in the read BIO the handshake stops after writing the ClientHello to out, so
  // SSL_connect returns -1.
  EXPECT_EQ(SSL_connect(ssl.get()), -1);
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(out, &mem);
  ASSERT_NE(mem, nullptr);
  const Bytes hello(mem->data, mem->data + mem->length);
  const int c = FindClientHelloCompressionList(hello);
  ASSERT_GT(c, 0);
  // OpenSSL offers a one-entry method list holding only method 0.
  EXPECT_EQ(hello[c], 1);
  EXPECT_EQ(hello[c + 1], 0);
  Bytes marked;
  ASSERT_TRUE(MarkClientHello(hello, &marked));
  // The count becomes 2, with the mark placed before the original method 0.
  EXPECT_EQ(marked[c], 2);
  EXPECT_EQ(marked[c + 1], 0xEC);
  EXPECT_EQ(marked[c + 2], 0);
}

}  // namespace

// The session controller against a recording sender: permissions, errors,
// Init/Settings/KeyChainOperation answers, the session cipher and the end of
// the session. Answers are checked byte for byte where the layout is fixed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/vqcrypt.h"
#include "common/vqdns.h"
#include "common/vqssl.h"
#include "service/IpcBuffUtil.h"
#include "service/SessionController.h"
#include "tests/service/session_support.h"

namespace {

// Little-endian fields of a message or element.
uint32_t U32At(const Bytes& b, size_t at) {
  // The last byte is widened before its shift, because a byte of 0x80 or more shifted 24 places as
  // an int would overflow. The lower three shifts fit in an int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// A controller writing into a FakeSender whose `sent` list keeps a copy of every message, in
// order.
struct Session {
  FakeSender sender;
  SessionController controller{&sender};

  void Handle(const Bytes& m) { controller.HandleIpc(m); }
  // Init accepted and its answer dropped from the record.
  void Init() {
    // The Init answer is kept in `init` so the layout and key tests can read it after `sent` is
    // cleared.
    Handle(Request(IpcType::Init, 0x11));
    ASSERT_EQ(controller.GetState(), SessionState::INIT);
    ASSERT_EQ(sender.sent.size(), 1u);
    init = sender.sent[0];
    sender.sent.clear();
  }
  // eCode of the only Error sent since the last call.
  int64_t OnlyErrorCode() {
    EXPECT_EQ(sender.sent.size(), 1u);
    // Returning -999 makes the caller's comparison fail as well, instead of indexing into a
    // message that is not there.
    if (sender.sent.size() != 1) return -999;
    Bytes e = sender.sent[0];
    sender.sent.clear();
    EXPECT_EQ(e[1], static_cast<uint8_t>(IpcType::Error));
    // The Error layout puts an 8-byte header and the 14-byte type element before the eCode element
    // at 22. That element has a 10-byte head, so its value sits at 32.
    return static_cast<int64_t>(U64At(e, 22 + 10));
  }
  Bytes init;
};

// The logger level is process-wide, so tests that change it restore it on leaving scope.
class LogLevelGuard {
 public:
  LogLevelGuard() : level_(Logger::Instance().GetLogLevel()) {}
  ~LogLevelGuard() { Logger::Instance().SetLogLevel(level_); }

 private:
  int level_;
};

// ------------------------------------------------------------- dispatch

TEST(SessionDispatch, NothingIsAnsweredBeforeInit) {
  Session s;
  // Connect first: refused with eCode 5 but not reported in UNKNOWN.
  s.Handle(Request(IpcType::Connect));
  s.Handle(RawType(18));
  // The first refusal kept is the one recorded. The wrong-version Init leaves the state UNKNOWN
  // and records ECODE_VERSION over the earlier codes.
  s.Handle(Request(IpcType::Init, 0x20));  // wrong version: no answer at all
  EXPECT_TRUE(s.sender.sent.empty());
  EXPECT_EQ(s.controller.GetState(), SessionState::UNKNOWN);
  EXPECT_EQ(s.controller.GetErrorRecord().eCode, SessionController::ECODE_VERSION);
}

TEST(SessionDispatch, RefusalKeptFromUnknownIsReportedAfterInit) {
  Session s;
  // Type 200 is refused while UNKNOWN and only recorded: nothing is sent before Init.
  s.Handle(RawType(200));
  EXPECT_EQ(s.controller.GetErrorRecord().eCode, SessionController::ECODE_UNKNOWN_TYPE);
  s.Init();
  // A further refusal replaces the code; a failing request without a code of
  // its own would have carried the 3.
  s.Handle(Request(IpcType::SignData));
  // After Init, the first Error sent carries the new refusal's code, not the unknown-type code
  // kept from UNKNOWN.
  EXPECT_EQ(s.OnlyErrorCode(), SessionController::ECODE_NOT_ALLOWED);
}

TEST(SessionDispatch, OneErrorPerRequestInInit) {
  struct Case {
    Bytes message;
    int64_t eCode;  // 0: no Error expected
    uint8_t answerType;
  } cases[] = {
      {RawType(18), SessionController::ECODE_UNKNOWN_TYPE, 0},
      {RawType(255), SessionController::ECODE_UNKNOWN_TYPE, 0},
      {Request(IpcType::SignData), SessionController::ECODE_NOT_ALLOWED, 0},
      {Request(IpcType::Init), SessionController::ECODE_NOT_ALLOWED, 0},  // second Init
      {Request(IpcType::StartTunnel), SessionController::ECODE_NOT_ALLOWED, 0},
      {Request(IpcType::Error), SessionController::ECODE_NOT_ALLOWED, 0},
      {Request(IpcType::CertAccept), 0, 0},  // unasked reply: accepted and ignored
      {Request(IpcType::Settings), 0, static_cast<uint8_t>(IpcType::Settings)},
  };
  // A single session runs all cases. Each branch leaves `sent` empty, either through OnlyErrorCode
  // or by clearing it, so every case sees only its own messages.
  Session s;
  s.Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.message[1]));
    s.Handle(c.message);
    if (c.eCode != 0) {
      EXPECT_EQ(s.OnlyErrorCode(), c.eCode);
      // The record is emptied after it was sent; its type stays.
      EXPECT_FALSE(s.controller.GetErrorRecord().HasError());
      // Type 2 is the value the emptied record keeps in this state.
      EXPECT_EQ(s.controller.GetErrorRecord().type, 2u);
    } else if (c.answerType != 0) {
      ASSERT_EQ(s.sender.sent.size(), 1u);
      // A Settings request in INIT is answered with a bare 8-byte header, prefix 0x11, and the
      // state stays INIT.
      EXPECT_EQ(s.sender.sent[0], (Bytes{0x11, c.answerType, 0, 0, 8, 0, 0, 0}));
      s.sender.sent.clear();
    } else {
      EXPECT_TRUE(s.sender.sent.empty());
    }
  }
  EXPECT_EQ(s.controller.GetState(), SessionState::INIT);
}

TEST(SessionDispatch, PermissionTableRows) {
  using T = IpcType;
  using S = SessionState;
  // Allowed types per state; everything else is refused.
  const std::vector<std::pair<S, std::vector<T>>> rows = {
      {S::UNKNOWN, {T::Init, T::Disconnect}},
      {S::INIT, {T::Connect, T::CertAccept, T::DoSi, T::Settings, T::Disconnect,
                 T::KeyChainOperation}},
      {S::CONNECTED, {T::DoSi, T::Settings, T::Disconnect, T::KeyChainOperation}},
      {S::LOGON, {T::Authentication, T::DoSi, T::StartTunnel, T::ReStartTunnel, T::Settings,
                  T::TunnelOff, T::Disconnect, T::KeyChainOperation}},
      {S::TUNNEL, {T::DoSi, T::ReStartTunnel, T::TunnelStatus, T::SystemEvent, T::Settings,
                   T::TunnelOff, T::Disconnect, T::KeyChainOperation}},
      {S::RESUME, {T::DoSi, T::ReStartTunnel, T::TunnelStatus, T::SystemEvent, T::Settings,
                   T::TunnelOff, T::Disconnect, T::KeyChainOperation}},
      {S::TUNNELOFF, {T::Connect, T::CertAccept, T::DoSi, T::StartTunnel, T::ReStartTunnel,
                      T::TunnelStatus, T::SystemEvent, T::Settings, T::TunnelOff, T::Disconnect,
                      T::KeyChainOperation}},
      {S::DISCONNECT, {T::TunnelStatus, T::KeyChainOperation}},
      {S::DISCONNECTED, {}},
  };
  // Every state is checked against the types 0 to 19. A type is expected to be allowed only when
  // its row lists it, and the static IsAllowed needs no controller.
  for (const auto& [state, allowed] : rows) {
    for (uint32_t type = 0; type < 20; ++type) {
      bool want = false;
      for (T t : allowed) want |= static_cast<uint32_t>(t) == type;
      EXPECT_EQ(SessionController::IsAllowed(state, type), want)
          << SessionStateName(state) << " type " << type;
    }
  }
}

TEST(SessionDispatch, SystemEventIsIgnoredWhereAllowedAndRefusedElsewhere) {
  Session s;
  s.Init();
  s.controller.SetState(SessionState::TUNNEL);
  // TUNNEL allows SystemEvent, yet nothing is sent back. DISCONNECTED allows nothing, so even
  // KeyChainOperation, allowed in DISCONNECT, is refused there.
  s.Handle(Request(IpcType::SystemEvent));
  EXPECT_TRUE(s.sender.sent.empty());
  s.controller.SetState(SessionState::DISCONNECTED);
  s.Handle(Request(IpcType::KeyChainOperation));
  EXPECT_EQ(s.OnlyErrorCode(), SessionController::ECODE_NOT_ALLOWED);
}

TEST(SessionDispatch, TunnelRequestsWithoutATunnel) {
  // TUNNELOFF with no server from Connect: StartTunnel is refused with 4, a
  // status is answered with code 5, TunnelOff with its 8-byte answer.
  Session s;
  s.Init();
  s.controller.SetState(SessionState::TUNNELOFF);
  s.Handle(Request(IpcType::StartTunnel));
  EXPECT_EQ(s.OnlyErrorCode(), SessionController::ECODE_INVALID_SERVER);
  s.Handle(Request(IpcType::TunnelStatus));
  ASSERT_EQ(s.sender.sent.size(), 1u);
  const Bytes status = s.sender.sent[0];
  // The status answer is 198 bytes. Its first element's value sits at 18, after the 8-byte header
  // and the 10-byte element head.
  ASSERT_EQ(status.size(), 198u);
  EXPECT_EQ(status[1], static_cast<uint8_t>(IpcType::TunnelStatus));
  EXPECT_EQ(status[8 + 10], 5);
  s.sender.sent.clear();
  s.Handle(Request(IpcType::TunnelOff));
  ASSERT_EQ(s.sender.sent.size(), 1u);
  // TunnelOff answers with type 15 and no elements, and the session stays in TUNNELOFF.
  EXPECT_EQ(s.sender.sent[0], (Bytes{0x11, 15, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(s.controller.GetState(), SessionState::TUNNELOFF);
}

TEST(SessionDispatch, StartTunnelMayNameTheServerConnectLeftOut) {
  Session s;
  s.Init();
  s.controller.SetState(SessionState::TUNNELOFF);
  s.Handle(RequestWithText(IpcType::StartTunnel, 1, "127.0.0.1:9"));
  EXPECT_TRUE(s.sender.sent.empty()) << "no Error: the request named its server";
  EXPECT_EQ(s.controller.GetServer().hostName, "127.0.0.1");
  EXPECT_EQ(s.controller.GetServer().port, 9);
  EXPECT_EQ(s.controller.GetState(), SessionState::LOGON);
  EXPECT_TRUE(s.controller.GetTunnel().IsInitialized());
}

TEST(SessionDispatch, ReStartTunnelByStateAndLastAddress) {
  struct Case {
    SessionState state;
    uint32_t lastVip;
    bool restarts;
  } cases[] = {
      {SessionState::LOGON, 0, false},  // nothing to restart: Error with eCode 1
      {SessionState::LOGON, 0x0a000001, true},
      {SessionState::TUNNEL, 0, true},
      {SessionState::RESUME, 0, true},
      {SessionState::TUNNELOFF, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << SessionStateName(c.state) << " vip " << c.lastVip);
    Session s;
    s.Init();
    s.controller.SetState(c.state);
    {
      VpnTunnel& tunnel = s.controller.GetTunnel();
      // The client config is changed while the tunnel's lock is held.
      VQLock hold(&tunnel.GetLock());
      tunnel.GetClientConfig().SetLastVip(c.lastVip);
      tunnel.GetClientConfig().SetVpnHost("127.0.0.1", 9);
    }
    SockAddrBuf any;
    any.len = sizeof(sockaddr_in);
    // A cache entry put in before the request shows whether a restart emptied the shared resolver
    // cache.
    DnsCache::Instance().Store("restart.example", any);
    s.Handle(Request(IpcType::ReStartTunnel));
    SockAddrBuf found;
    if (c.restarts) {
      EXPECT_TRUE(s.sender.sent.empty());
      EXPECT_EQ(s.controller.GetState(), SessionState::TUNNEL);
      EXPECT_TRUE(s.controller.GetTunnel().IsInitialized());
      EXPECT_FALSE(DnsCache::Instance().Lookup("restart.example", &found)) << "the resolver cache is emptied";
    } else {
      EXPECT_EQ(s.OnlyErrorCode(), SessionController::ECODE_FAILED);
      EXPECT_EQ(s.controller.GetState(), c.state);
      EXPECT_FALSE(s.controller.GetTunnel().IsInitialized());
      EXPECT_TRUE(DnsCache::Instance().Lookup("restart.example", &found));
    }
    // The cache is a singleton, so it is cleared after each case to keep the entry out of the next
    // case and out of later tests.
    DnsCache::Instance().Clear();
  }
}

// ------------------------------------------------------------- errors

TEST(SessionErrors, ErrorMessageLayout) {
  // The text element stores (size + 4) rounded down to a multiple of 4: 0 and 3 characters take 4
  // bytes, 4 characters take 8. That gives totals of 86 + 4 = 90 and 86 + 8 = 94.
  struct Case {
    int32_t eCode, exCode, sCode;
    std::string text;
    uint32_t total;
  } cases[] = {
      {-1, 0, 0, "", 90},
      {0, 7, 0, "abcd", 94},  // 4 characters: stored 8
      {110, 3, -2, "abc", 90},
  };
  for (const Case& c : cases) {
    ErrorRecord r(4);
    r.eCode = c.eCode;
    r.exCode = c.exCode;
    r.sCode = c.sCode;
    r.message = c.text;
    StreamBuf out;
    ASSERT_TRUE(CreateErrorMsg(&out, r));
    Bytes m(out.Data(), out.Data() + out.Length());
    ASSERT_EQ(m.size(), c.total);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 8),
              (Bytes{0x10, 2, 0, 0, static_cast<uint8_t>(c.total), 0, 0, 0}));
    // The first element has kind 3, id 1, length 1 and 4 stored bytes, and its value 4 is the type
    // given to the record.
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 22), (Bytes{3, 1, 1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}));
    const int32_t codes[] = {c.eCode, c.exCode, c.sCode};
    for (int i = 0; i < 3; ++i) {
      // The three code elements of 18 bytes each start at 22, 40 and 58. Each has kind 4, id 2 +
      // i, length 8, 8 stored bytes, then the value.
      size_t at = 22 + 18 * i;
      EXPECT_EQ(Bytes(m.begin() + at, m.begin() + at + 10),
                (Bytes{4, static_cast<uint8_t>(2 + i), 8, 0, 0, 0, 8, 0, 0, 0}));
      // Codes are sign-extended to 64 bits, so -1 is stored as all ones and -2 likewise.
      EXPECT_EQ(U64At(m, at + 10), static_cast<uint64_t>(static_cast<int64_t>(codes[i])));
    }
    // The text element starts at 76 with kind 2 and id 5. Its length is at 78 and its characters
    // at 86, followed by zero padding up to the total.
    EXPECT_EQ(m[76], 2);
    EXPECT_EQ(m[77], 5);
    EXPECT_EQ(U32At(m, 78), c.text.size());
    EXPECT_EQ(std::string(m.begin() + 86, m.begin() + 86 + c.text.size()), c.text);
    for (size_t i = 86 + c.text.size(); i < m.size(); ++i) EXPECT_EQ(m[i], 0) << i;
  }
}

TEST(SessionErrors, ExtraCodeAloneIsSentWithoutGenericCode) {
  Session s;
  s.Init();
  s.controller.GetErrorRecord().exCode = 7;
  s.controller.SendIPCErrorMsg("test");
  ASSERT_EQ(s.sender.sent.size(), 1u);
  // Offset 32 is the eCode value, which stays 0. Offset 50 (22 + 18 + 10) is the exCode value.
  EXPECT_EQ(U64At(s.sender.sent[0], 32), 0u);
  EXPECT_EQ(U64At(s.sender.sent[0], 50), 7u);
}

TEST(SessionErrors, FailedSendStillEmptiesTheRecord) {
  Session s;
  s.Init();
  // With sendResult false the sender reports the send as failed, yet the record is still emptied.
  s.sender.sendResult = false;
  s.controller.GetErrorRecord().eCode = 9;
  s.controller.SendIPCErrorMsg("test");
  EXPECT_FALSE(s.controller.GetErrorRecord().HasError());
}

// ------------------------------------------------------------- Init etc.

TEST(SessionInit, AnswerLayoutWithLogPath) {
  char dir[] = "/tmp/qv-session-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s.log";
  LogLevelGuard level;
  // The logger writes to a file in a fresh temporary directory, so the Init answer carries that
  // path.
  Logger::Instance().Open("t", LOG_I, path.c_str());
  Session s;
  s.Init();
  Logger::Instance().Close();
  const Bytes& a = s.init;
  // A path of 28 characters, for example, is stored as (28 + 4) & ~3 = 32 bytes.
  const uint32_t stored = (path.size() + 4) & ~3u;
  // 76 is the 58 bytes up to the path's text plus the 18-byte pid element after it.
  ASSERT_EQ(a.size(), 76 + stored);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x11, 1, 0, 0}));
  EXPECT_EQ(U32At(a, 4), a.size());
  // The version element has kind 2, id 2, 11 characters and 12 stored bytes, its terminating zero
  // included.
  EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 18), (Bytes{2, 2, 11, 0, 0, 0, 12, 0, 0, 0}));
  EXPECT_EQ(std::string(a.begin() + 18, a.begin() + 30), std::string("12.50.01108\0", 12));
  // Element 3 holds 8 bytes at 40 to 48, which the next test reads as the session key.
  EXPECT_EQ(Bytes(a.begin() + 30, a.begin() + 40), (Bytes{4, 3, 8, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(a[48], 2);
  EXPECT_EQ(a[49], 4);
  EXPECT_EQ(U32At(a, 50), path.size());
  EXPECT_EQ(std::string(a.begin() + 58, a.begin() + 58 + path.size()), path);
  size_t pidAt = 58 + stored;
  EXPECT_EQ(Bytes(a.begin() + pidAt, a.begin() + pidAt + 10), (Bytes{4, 5, 8, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(U64At(a, pidAt + 10), static_cast<uint64_t>(getpid()));
  unlink(path.c_str());
  rmdir(dir);
}

TEST(SessionInit, FreshKeyPerSessionAndCipherRoundTrip) {
  Session one, two;
  one.Init();
  two.Init();
  // Each controller puts its own key in its Init answer at bytes 40 to 48.
  Bytes keyOne(one.init.begin() + 40, one.init.begin() + 48);
  Bytes keyTwo(two.init.begin() + 40, two.init.begin() + 48);
  EXPECT_NE(keyOne, keyTwo);

  CryptText cipher, plain;
  ASSERT_TRUE(one.controller.Crypt("token-1234", &cipher, true));
  // The user interface decrypts with the key it got in the answer.
  BufMemPtr theirs;
  ASSERT_TRUE(VQSsl::DecryptBase64(cipher.get(), &theirs, keyOne.data(), 8, kSessionCipherName,
                                   kSessionDigestName));
  EXPECT_EQ(std::string(theirs->data, theirs->length), "token-1234");
  ASSERT_TRUE(one.controller.Crypt(cipher.get(), &plain, false));
  EXPECT_STREQ(plain.get(), "token-1234");
  // Another session's key does not give the text back.
  CryptText other;
  // Decrypting with the other session's key may fail or give other text; the test only requires
  // that it is not the original.
  if (two.controller.Crypt(cipher.get(), &other, false)) {
    EXPECT_STRNE(other.get(), "token-1234");
  }
  // A failed decryption leaves the output pointer null.
  EXPECT_FALSE(one.controller.Crypt("not base64 !!", &other, false));
  EXPECT_EQ(other.get(), nullptr);
}

TEST(SessionInit, LogLevelWish) {
  LogLevelGuard guard;
  struct Case {
    int wish;  // -1: no element
    int before, after;
  } cases[] = {
      {1, LOG_I, LOG_D}, {2, LOG_I, LOG_P}, {7, LOG_D, LOG_I}, {0, LOG_D, LOG_I}, {-1, LOG_D, LOG_D},
  };
  for (const Case& c : cases) {
    Logger::Instance().SetLogLevel(c.before);
    Session s;
    s.Init();
    s.Handle(c.wish < 0 ? Request(IpcType::Settings)
                        : RequestWithByte(IpcType::Settings, 1, static_cast<uint8_t>(c.wish)));
    EXPECT_EQ(Logger::Instance().GetLogLevel(), c.after) << "wish " << c.wish;
    ASSERT_EQ(s.sender.sent.size(), 1u);
    // Whatever the wish, Settings is answered with a bare header of type 14.
    EXPECT_EQ(s.sender.sent[0], (Bytes{0x11, 14, 0, 0, 8, 0, 0, 0}));
  }
}

TEST(SessionInit, KeyChainOperationAnswer) {
  IpcElementList list;
  list.AddByte(1, 3);
  list.AddText(2, "vpn-key");
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // The bytes element stores its 5 bytes in 8, padded with zeros.
  list.AddBytes(3, data);
  StreamBuf req;
  ASSERT_TRUE(BuildIpcMessage(&req, 0x10, IpcType::KeyChainOperation, 0, list));
  Session s;
  s.Init();
  s.controller.HandleIpc(req.View());
  ASSERT_EQ(s.sender.sent.size(), 1u);
  const Bytes expect = {
      0x11, 17, 0, 0, 54, 0, 0, 0,                       // total 46 + stored 8
      3, 1, 1, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,          // the operation
      1, 3, 5, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0,  // the data, unchanged
      3, 4, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,          // result 0
  };
  EXPECT_EQ(s.sender.sent[0], expect);
  // Without elements: operation 0, empty data.
  s.sender.sent.clear();
  s.controller.SetState(SessionState::DISCONNECT);  // still allowed there
  s.Handle(Request(IpcType::KeyChainOperation));
  ASSERT_EQ(s.sender.sent.size(), 1u);
  // Without elements the answer has an empty data element that still takes 4 stored bytes, so the
  // total is 8 + 14 + 14 + 14 = 50.
  EXPECT_EQ(s.sender.sent[0].size(), 50u);
}

// ------------------------------------------------------------- the end

TEST(SessionEnd, DisconnectSendsOneNoticeThenStops) {
  Session s;
  s.Init();
  s.controller.GetErrorRecord().eCode = 42;
  // A Disconnect carrying byte element 1 set to 1 moves the session straight to DISCONNECTED and
  // sends one notice.
  s.Handle(RequestWithByte(IpcType::Disconnect, 1, 1));
  EXPECT_EQ(s.controller.GetState(), SessionState::DISCONNECTED);
  ASSERT_EQ(s.sender.sent.size(), 1u);
  const Bytes& n = s.sender.sent[0];
  ASSERT_EQ(n.size(), 110u);
  // The notice's single element (kind 1, id 2, length 90, 92 stored) wraps a whole Error message
  // starting at 18. That message is the 90-byte form with empty text.
  EXPECT_EQ(Bytes(n.begin(), n.begin() + 18),
            (Bytes{0x11, 16, 0, 0, 110, 0, 0, 0, 1, 2, 90, 0, 0, 0, 92, 0, 0, 0}));
  EXPECT_EQ(n[18], 0x10);
  EXPECT_EQ(n[19], 2);
  // The nested eCode is at 18 + 32, the same offset as in a top-level Error.
  EXPECT_EQ(U64At(n, 18 + 32), 42u);  // the record at this moment, not cleared
  EXPECT_EQ(s.controller.GetErrorRecord().eCode, 42);
  // The sender's disconnect is only called on the next Tick, not by the Disconnect request itself.
  EXPECT_EQ(s.sender.disconnected, 0);

  // Ticks and a second trigger never repeat the notice.
  s.controller.Tick();
  EXPECT_EQ(s.sender.disconnected, 1);
  s.controller.TriggerDisconnect();
  s.controller.DoDisconnect(true);
  EXPECT_EQ(s.controller.GetState(), SessionState::DISCONNECTED);
  ASSERT_EQ(s.sender.sent.size(), 1u);
  // Nothing more is handled once disconnected.
  s.sender.sent.clear();
  s.Handle(Request(IpcType::Disconnect));
  EXPECT_EQ(s.OnlyErrorCode(), SessionController::ECODE_NOT_ALLOWED);
}

TEST(SessionEnd, DisposeOutsideActiveStatesStopsAtOnce) {
  for (bool init : {false, true}) {
    Session s;
    if (init) s.Init();
    // In UNKNOWN and in INIT, Dispose disconnects the sender at once, with no notice and no call
    // to Poll.
    s.controller.Dispose(true);
    EXPECT_EQ(s.sender.disconnected, 1);
    EXPECT_TRUE(s.sender.sent.empty());
    EXPECT_EQ(s.sender.polls, 0);
  }
}

TEST(SessionEnd, DisposeInActiveStateWithoutTunnelDoesNotPump) {
  Session s;
  s.Init();
  s.controller.SetState(SessionState::LOGON);
  // In LOGON, with no tunnel started, Dispose does not pump the sender's loop. It sends the
  // Disconnect notice (type 16) and ends in DISCONNECTED.
  s.controller.Dispose(true);
  // No tunnel to wait for: the notice goes at once.
  EXPECT_EQ(s.sender.polls, 0);
  EXPECT_EQ(s.controller.GetState(), SessionState::DISCONNECTED);
  EXPECT_EQ(s.sender.Types(), (std::vector<uint8_t>{16}));
}

}  // namespace

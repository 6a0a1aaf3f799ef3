/*
 * Tests the socket layer against real kernel sockets. It covers address-to-text formatting for
 * IPv4, IPv6 and Unix paths, and TCP, UDP and Unix connect, accept and data exchange driven
 * through a VQPoller. It also checks the error records left by refused connects, out-of-range
 * ports, pending socket errors, over-long paths and failed options. Fixture tests share one poller
 * and one recording handler; sockets report events to that handler, and PumpUntil spins the poller
 * until a predicate holds or the time limit runs out.
 */
#include "common/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/transport.h"
#include "common/vqpoller.h"
#include "net_support.h"

namespace {

using nettest::PumpUntil;
using nettest::RecordingHandler;

SockAddrBuf V4(const char* ip, uint16_t port) { return nettest::Addr(ip, port); }

// Only the port goes through htons; the scope id is stored in host order. The length is set to
// sizeof(sockaddr_in6), so the formatter sees a complete IPv6 address.
SockAddrBuf V6(const char* ip, uint16_t port, uint32_t scope) {
  SockAddrBuf a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &in6->sin6_addr);
  a.len = sizeof(sockaddr_in6);
  return a;
}

// The length counts the path without its terminating NUL: "/run/qv.sock" has 12 characters, so len
// is offsetof(sun_path) plus 12.
SockAddrBuf Unix(const char* path) {
  SockAddrBuf a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.addr);
  un->sun_family = AF_UNIX;
  strcpy(un->sun_path, path);
  a.len = offsetof(sockaddr_un, sun_path) + strlen(path);
  return a;
}

// The process id in the name keeps parallel test runs from binding the same socket file.
std::string TempPath(const char* name) {
  return std::string("/tmp/qvnet-") + std::to_string(getpid()) + "-" + name;
}

TEST(SockAddrToText, Families) {
  struct {
    SockAddrBuf addr;
    bool withPort;
    const char* expect;
  } cases[] = {
      {V4("192.0.2.7", 8443), true, "192.0.2.7:8443"},
      {V4("192.0.2.7", 8443), false, "192.0.2.7"},
      // The scope id is the interface index as it is: 3 prints 3, not 50331648.
      {V6("fe80::1", 443, 3), true, "fe80::1:443@3"},
      {V6("2001:db8::5", 80, 0), false, "2001:db8::5"},
      {Unix("/run/qv.sock"), true, "/run/qv.sock"},
  };
  for (const auto& c : cases) {
    // Starting from "old" shows whether the call replaced the text or left it alone.
    std::string text = "old";
    SockAddrToText(c.addr, &text, c.withPort);
    EXPECT_EQ(text, c.expect);
  }
  // An unknown family (AF_PACKET) clears the text to empty, while a too-short length leaves it
  // untouched.
  SockAddrBuf other;
  other.addr.ss_family = AF_PACKET;
  std::string text = "old";
  SockAddrToText(other, &text, true);
  EXPECT_EQ(text, "");
  // A length too short for the family leaves the text as it was.
  SockAddrBuf cut = V6("::1", 1, 0);
  // The length is cut to an IPv4-sized address while the family still says IPv6.
  cut.len = sizeof(sockaddr_in);
  text = "old";
  SockAddrToText(cut, &text, true);
  EXPECT_EQ(text, "old");
}

class SocketTest : public testing::Test {
 protected:
  VQPoller poller;
  // Members are built in declaration order, so the poller already exists when the handler takes
  // its address.
  RecordingHandler handler{&poller};
};

TEST_F(SocketTest, TcpConnectAcceptAndExchange) {
  std::unique_ptr<Transport> server(CreateTransport(nullptr, 0, TRANSPORT_TCP, true));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->GetHost(), "127.0.0.1");
  EXPECT_EQ(server->GetStream()->GetFamily(), AF_INET);
  server->GetStream()->SetHandler(&handler);
  ASSERT_TRUE(server->Serve(4));
  ASSERT_NE(server->GetPort(), 0);
  EXPECT_EQ(server->GetStream()->GetLocalText(), "127.0.0.1:" + std::to_string(server->GetPort()));

  std::unique_ptr<Transport> client(
      CreateTransport("127.0.0.1", server->GetPort(), TRANSPORT_TCP, true));
  ASSERT_TRUE(client);
  Socket* cs = client->GetStream();
  cs->SetHandler(&handler);
  cs->SetNonBlocking(true);
  // On a non-blocking socket, Connect returns true while the connect is still in progress;
  // completion arrives later as STREAM_CONNECTED through the poller.
  ASSERT_TRUE(client->Connect(5, nullptr, 0));
  std::unique_ptr<Transport> accepted;
  // The listening socket reports STREAM_ACCEPT to the same handler, and Accept runs only once so
  // repeated events don't leak extra transports.
  handler.onEvent = [&](Stream*, int32_t ev, uint64_t) {
    if (ev == STREAM_ACCEPT && !accepted) accepted.reset(server->Accept());
  };
  ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.Has(STREAM_CONNECTED, cs) && accepted; }, 5000));
  EXPECT_EQ(cs->GetPeerText(), "127.0.0.1:" + std::to_string(server->GetPort()));
  EXPECT_EQ(cs->GetName(), "[" + cs->GetLocalText() + "]-->[" + std::to_string(cs->GetFD()) +
                               "]-->[" + cs->GetPeerText() + "]");
  Socket* as = accepted->GetStream();
  // An accepted socket starts with the listening socket's handler.
  EXPECT_EQ(as->GetHandler(), &handler);
  EXPECT_EQ(as->GetPeerText(), cs->GetLocalText());

  as->SetNonBlocking(true);
  ASSERT_EQ(cs->Write("ping", 4, 0, 5), 4);
  // Read may hand data to the handler at once or return 0 and wait; either way the bytes end up in
  // handler.received.
  ASSERT_GE(as->Read(100, 0, 5), 0);
  ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.received == "ping"; }, 5000));
  EXPECT_TRUE(cs->IsAlive());
}

TEST_F(SocketTest, RefusedPortIsAnError) {
  // FreeLoopbackPort gives a port with no listener, so the connect is refused.
  std::unique_ptr<Transport> t(
      CreateTransport("127.0.0.1", nettest::FreeLoopbackPort(), TRANSPORT_TCP, true));
  ASSERT_TRUE(t);
  t->GetStream()->SetHandler(&handler);
  t->GetStream()->SetNonBlocking(true);
  // The refusal may come synchronously, making Connect fail, or later as STREAM_ERROR; both paths
  // must leave ECONNREFUSED in the error record.
  if (t->Connect(5, nullptr, 0)) {
    ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.Has(STREAM_ERROR); }, 5000));
    EXPECT_EQ(handler.ArgOf(STREAM_ERROR), ECONNREFUSED);
    EXPECT_FALSE(handler.Has(STREAM_CONNECTED));
  }
  EXPECT_EQ(t->GetStream()->GetError().sysError, ECONNREFUSED);
}

TEST_F(SocketTest, StreamErrorTakesSoError) {
  // A connected UDP socket that sent to a closed port holds ECONNREFUSED in
  // SO_ERROR; STREAM_ERROR with argument 0 must reach the handler as 111.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  SockAddrBuf to = V4("127.0.0.1", static_cast<uint16_t>(nettest::FreeLoopbackPort()));
  ASSERT_EQ(connect(fd, to.Sa(), to.len), 0);
  ASSERT_EQ(send(fd, "x", 1, 0), 1);
  // The pause gives the kernel time to turn the rejected datagram into the socket's pending error.
  usleep(50000);
  std::unique_ptr<Socket> s(Socket::InitBaseSock(AF_INET, SOCK_DGRAM, IPPROTO_UDP, fd, false));
  ASSERT_TRUE(s);
  s->SetHandler(&handler);
  s->DispatchEvent(STREAM_ERROR, 0);
  EXPECT_EQ(handler.ArgOf(STREAM_ERROR), ECONNREFUSED);
  s->Close();
}

TEST_F(SocketTest, PollErrorIsThePendingErrorAndNoneOnceTaken) {
  // A connected UDP socket's POLLERR, dispatched after a call earlier in the
  // pass took the error (SO_ERROR 0), delivers nothing; with the error still
  // pending it delivers that error. A POLLERR on another descriptor still
  // reaches the handler.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  SockAddrBuf to = V4("127.0.0.1", static_cast<uint16_t>(nettest::FreeLoopbackPort()));
  ASSERT_EQ(connect(fd, to.Sa(), to.len), 0);
  std::unique_ptr<Socket> s(Socket::InitBaseSock(AF_INET, SOCK_DGRAM, IPPROTO_UDP, fd, false));
  ASSERT_TRUE(s);
  s->SetHandler(&handler);
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "pending");
    handler.events.clear();
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    // No events are requested, but poll still reports POLLERR once the error is pending.
    pollfd p{fd, 0, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char byte;
    if (taken) {
      // The failed recv consumes the pending error, so SO_ERROR reads 0 when HandlePoll runs.
      ASSERT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    }
    s->HandlePoll(POLLERR, 0);
    EXPECT_EQ(handler.Has(STREAM_ERROR), !taken);
    if (!taken) {
      EXPECT_EQ(handler.ArgOf(STREAM_ERROR), ECONNREFUSED);
    }
  }
  s->Close();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A plain Stream on a pipe has no SO_ERROR to consult, so its POLLERR is passed on as it is.
  Stream other;
  other.SetHandler(&handler);
  other.SetFD(pipeFds[0]);
  handler.events.clear();
  other.HandlePoll(POLLERR, 0);
  EXPECT_TRUE(handler.Has(STREAM_ERROR));
  other.Close();
  close(pipeFds[1]);
}

TEST_F(SocketTest, UdpSendAndReceive) {
  std::unique_ptr<Transport> server(CreateTransport(nullptr, 0, TRANSPORT_UDP, true));
  ASSERT_TRUE(server);
  server->GetStream()->SetHandler(&handler);
  ASSERT_TRUE(server->Serve(0));
  ASSERT_NE(server->GetPort(), 0);
  std::unique_ptr<Transport> client(
      CreateTransport("127.0.0.1", server->GetPort(), TRANSPORT_UDP, true));
  ASSERT_TRUE(client);
  client->GetStream()->SetHandler(&handler);
  client->GetStream()->SetNonBlocking(true);
  server->GetStream()->SetNonBlocking(true);
  // A datagram socket "connects" at once, inside Connect.
  ASSERT_TRUE(client->Connect(5, nullptr, 0));
  // No pumping is needed: the event was delivered during Connect.
  EXPECT_TRUE(handler.Has(STREAM_CONNECTED, client->GetStream()));
  ASSERT_EQ(client->GetStream()->Write("datagram", 8, 0, 5), 8);
  ASSERT_GE(server->GetStream()->Read(1500, 0, 5), 0);
  ASSERT_TRUE(PumpUntil(&poller, [&] { return handler.received == "datagram"; }, 5000));
}

TEST_F(SocketTest, BindWithoutHostUsesLoopback) {
  struct {
    int family;
    const char* prefix;
  } cases[] = {{AF_INET, "127.0.0.1:"}, {AF_INET6, "::1:"}};
  for (const auto& c : cases) {
    std::unique_ptr<Socket> s(Socket::InitBaseSock(c.family, SOCK_STREAM, IPPROTO_TCP, -1, false));
    ASSERT_TRUE(s);
    // A host without IPv6 loopback skips the test; an IPv4 bind failure is a real failure.
    if (!s->Bind(nullptr, 0)) {
      if (c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL();
    }
    std::string text;
    SockAddrToText(s->GetLocalAddr(), &text, true);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_NE(text, std::string(c.prefix) + "0");  // the chosen port was read back
    s->Close();
  }
}

TEST_F(SocketTest, PortsOutsideRangeAreRefused) {
  // -1 and values above 65535 do not fit a 16-bit port; Connect records EINVAL and Bind refuses.
  for (int32_t port : {-1, 65536, 70000}) {
    std::unique_ptr<Transport> t(CreateTransport("127.0.0.1", port, TRANSPORT_TCP, true));
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->Connect(1, nullptr, 0)) << port;
    EXPECT_EQ(t->GetStream()->GetError().sysError, EINVAL) << port;
    std::unique_ptr<Socket> s(Socket::InitBaseSock(AF_INET, SOCK_STREAM, IPPROTO_TCP, -1, false));
    EXPECT_FALSE(s->Bind(nullptr, port)) << port;
    s->Close();
  }
}

TEST_F(SocketTest, ConnectWithoutHostAndCloseTwice) {
  std::unique_ptr<Socket> s(Socket::InitBaseSock(AF_INET, SOCK_STREAM, IPPROTO_TCP, -1, false));
  ASSERT_TRUE(s);
  // Connect without a host fails without leaving an error on the socket.
  EXPECT_FALSE(s->Connect(nullptr, 80, 1));
  EXPECT_FALSE(s->HasError());
  s->Close();
  EXPECT_EQ(s->GetFD(), -1);
  // The mode is saved to show that a second Close changes nothing.
  const uint64_t mode = s->GetMode();
  s->Close();  // nothing at all
  EXPECT_EQ(s->GetMode(), mode);
}

TEST_F(SocketTest, DescriptorZeroIsAdopted) {
  // Make descriptor 0 a socket (the test restores standard input after).
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(dup2(sv[0], 0), 0);
  close(sv[0]);
  // Descriptor 0 is passed as a real descriptor; the test checks it is kept rather than treated as
  // "no socket".
  Socket* s = Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, 0, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetFD(), 0);
  Transport t(s, TRANSPORT_UNIX);
  ASSERT_EQ(write(sv[1], "z", 1), 1);
  char c = 0;
  EXPECT_EQ(s->Recv(&c, 1, 0), 1);
  EXPECT_EQ(c, 'z');
  close(sv[1]);
  s->Close();
  // Puts standard input back before the saved copy is closed.
  dup2(saved, 0);
  close(saved);
}

TEST_F(SocketTest, UnixConnectAcceptAndPaths) {
  const std::string path = TempPath("srv");
  unlink(path.c_str());
  std::unique_ptr<Socket> server(Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, -1, false));
  server->SetHandler(&handler);
  ASSERT_TRUE(server->Bind(path.c_str(), 0));
  ASSERT_TRUE(server->Listen(2));
  // A Unix socket's local text is its path, with no port.
  EXPECT_EQ(server->GetLocalText(), path);

  std::unique_ptr<Transport> client(CreateTransport(path.c_str(), 0, TRANSPORT_UNIX, true));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->GetStream()->GetFamily(), AF_UNIX);
  client->GetStream()->SetHandler(&handler);
  ASSERT_TRUE(client->Connect(5, nullptr, 0));
  std::unique_ptr<Socket> accepted;
  // Accept runs inside the predicate here, once STREAM_ACCEPT has been recorded.
  ASSERT_TRUE(PumpUntil(&poller, [&] {
    if (handler.Has(STREAM_ACCEPT) && !accepted) accepted.reset(server->Accept());
    return accepted != nullptr;
  }, 5000));
  EXPECT_EQ(client->GetStream()->GetPeerText(), path);
  accepted->Close();

  // Binding again replaces the old socket file (it is a socket).
  server->Close();
  std::unique_ptr<Socket> again(Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, -1, false));
  // The old socket file left by the closed server is still on disk; the bind must replace it.
  EXPECT_TRUE(again->Bind(path.c_str(), 0));
  again->Close();
  unlink(path.c_str());

  // A regular file at the path is never removed: the bind fails.
  const std::string file = TempPath("file");
  { const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600); ASSERT_GE(fd, 0); close(fd); }
  std::unique_ptr<Socket> onFile(Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, -1, false));
  EXPECT_FALSE(onFile->Bind(file.c_str(), 0));
  // The refusal reads as an address already in use, and the file survives.
  EXPECT_EQ(onFile->GetError().sysError, EADDRINUSE);
  struct stat st;
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  onFile->Close();
  unlink(file.c_str());

  // A path that does not fit sun_path is refused, never cut.
  const std::string longPath = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  std::unique_ptr<Transport> tooLong(CreateTransport(longPath.c_str(), 0, TRANSPORT_UNIX, true));
  ASSERT_TRUE(tooLong);
  EXPECT_FALSE(tooLong->Connect(1, nullptr, 0));
  EXPECT_EQ(tooLong->GetStream()->GetError().sysError, ENAMETOOLONG);
  std::unique_ptr<Socket> longBind(Socket::InitBaseSock(AF_UNIX, SOCK_STREAM, 0, -1, false));
  EXPECT_FALSE(longBind->Bind(longPath.c_str(), 0));
  EXPECT_EQ(longBind->GetError().sysError, ENAMETOOLONG);
  longBind->Close();
}

TEST_F(SocketTest, SockoptFailureIsRecorded) {
  std::unique_ptr<Socket> s(Socket::InitBaseSock(AF_INET, SOCK_STREAM, IPPROTO_TCP, -1, false));
  int on = 1;
  EXPECT_EQ(s->SetSockopt(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)), 0);
  int got = 0;
  socklen_t len = sizeof(got);
  EXPECT_EQ(s->GetSockopt(SOL_SOCKET, SO_KEEPALIVE, &got, &len), 0);
  EXPECT_EQ(got, 1);
  // The kernel rejects the unknown option number, and the socket records ENOPROTOOPT as well as
  // returning -1.
  EXPECT_EQ(s->SetSockopt(SOL_SOCKET, 9999, &on, sizeof(on)), -1);
  EXPECT_EQ(s->GetError().sysError, ENOPROTOOPT);
  s->Close();
}

}  // namespace

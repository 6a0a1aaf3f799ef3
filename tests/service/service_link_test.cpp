// The service's link to a user interface played by a plain socket on this
// machine: framing, blocking questions asked on two threads at once, and the
// ends of the link. Every wait is bounded: the peer closes the link at its
// deadline, which ends every wait in the service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/transport.h"
#include "common/vqpoller.h"
#include "service/IpcBuffUtil.h"
#include "service/IpcUtil.h"
#include "service/QuorvaneConnectService.h"
#include "tests/service/session_support.h"

namespace {

using Clock = std::chrono::steady_clock;

Bytes Msg(IpcType type, uint16_t id, const std::string& text = "") {
  IpcElementList list;
  if (!text.empty()) list.AddText(1, text);
  StreamBuf b;
  BuildIpcMessage(&b, 0x10, type, id, list);
  return Bytes(b.Data(), b.Data() + b.Length());
}

std::string TextOf(std::span<const uint8_t> message) {
  std::string s;
  FindString(IpcMessageElements(message), 1, &s);
  return s;
}

// The user interface's end: a listener on 127.0.0.1 and the one connection.
class Peer {
 public:
  Peer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() {
    Close();
    if (listener_ >= 0) close(listener_);
  }
  bool Accept(int ms = 5000) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    conn_ = accept(listener_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void Write(const Bytes& b) { ASSERT_EQ(send(conn_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
  // The next whole message, or empty at the deadline or the end of the stream.
  Bytes ReadMsg(int ms = 5000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (buf_.size() >= 8) {
        uint32_t total = buf_[4] | buf_[5] << 8 | buf_[6] << 16 | buf_[7] << 24;
        if (total >= 8 && buf_.size() >= total) {
          Bytes m(buf_.begin(), buf_.begin() + total);
          buf_.erase(buf_.begin(), buf_.begin() + total);
          return m;
        }
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return {};
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, left) != 1) return {};
      uint8_t chunk[4096];
      ssize_t n = recv(conn_, chunk, sizeof(chunk), 0);
      if (n <= 0) return {};
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }
  // True when the service closed its end within the time.
  bool SeesEnd(int ms = 5000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        uint8_t c[512];
        ssize_t n = recv(conn_, c, sizeof(c), 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }
  void Close() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  uint16_t port = 0;

 private:
  int listener_ = -1;
  int conn_ = -1;
  Bytes buf_;
};

// The controller's side as the service sees it.
class Handler : public IpcHandler {
 public:
  explicit Handler(QuorvaneConnectService* s) : service(s), main(pthread_self()) {}
  VQPoller* GetCurrentPoller() override {
    return pthread_equal(main, pthread_self()) ? &mainPoller : &otherPoller;
  }
  void HandleIpc(std::span<const uint8_t> m) override {
    std::lock_guard<std::mutex> g(lock);
    types.push_back(m[1]);
    ids.push_back(static_cast<uint16_t>(m[2] | m[3] << 8));
    if (onIpc) {
      auto fn = onIpc;
      lock.unlock();
      fn(m);
      lock.lock();
    }
  }
  void PostPoll() override {}
  void Tick() override { ++ticks; }
  void Dispose(bool) override {
    ++disposed;
    service->SetDisconnected();
  }
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(event);
  }

  QuorvaneConnectService* service;
  pthread_t main;
  VQPoller mainPoller, otherPoller;
  std::mutex lock;
  std::vector<uint8_t> types;
  std::vector<uint16_t> ids;
  std::vector<std::string> events;
  std::function<void(std::span<const uint8_t>)> onIpc;
  std::atomic<int> ticks{0}, disposed{0};
};

struct Link {
  Link() {
    if (getenv("QV_TEST_DEBUG") != nullptr) Logger::Instance().SetLogLevel(LOG_D);
  }
  Peer peer;
  QuorvaneConnectService service;
  Handler handler{&service};
  bool Open() {
    Transport* t = CreateTransport(nullptr, peer.port, TRANSPORT_TCP, false);
    if (t == nullptr) return false;
    return service.OpenLink(&handler, t);
  }
};

TEST(ServiceLink, FramingAcrossWrites) {
  Link l;
  ASSERT_TRUE(l.Open());
  std::thread peer([&] {
    ASSERT_TRUE(l.peer.Accept());
    Bytes a = Msg(IpcType::Settings, 0, "split over three writes");
    l.peer.Write(Bytes(a.begin(), a.begin() + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    l.peer.Write(Bytes(a.begin() + 3, a.begin() + 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    l.peer.Write(Bytes(a.begin() + 12, a.end()));
    // Two in one write, then a third whose first 7 bytes come alone.
    Bytes two = Msg(IpcType::Init, 0) + Msg(IpcType::DoSi, 0, "x");
    l.peer.Write(two);
    Bytes c = Msg(IpcType::TunnelOff, 0);
    l.peer.Write(Bytes(c.begin(), c.begin() + 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    l.peer.Write(Bytes(c.begin() + 7, c.end()));
    // A header below 8 bytes cannot be framed: the service ends the link.
    l.peer.Write(Bytes{0x10, 14, 0, 0, 0, 0, 0, 0} + Msg(IpcType::Settings, 0));
    EXPECT_TRUE(l.peer.SeesEnd());
    l.peer.Close();
  });
  int rv = l.service.Run();
  peer.join();
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(l.handler.types, (std::vector<uint8_t>{14, 1, 9, 15}));
  EXPECT_EQ(l.handler.disposed, 1);
  EXPECT_FALSE(l.service.IsStartupFailed());
}

TEST(ServiceLink, AnnouncedLengthAboveTheLimitEndsTheLink) {
  // Only the header is sent: a service that waits to buffer the announced
  // bytes never ends the link by itself.
  for (uint32_t total : {kMaxIpcMessageSize + 1, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(total);
    Link l;
    ASSERT_TRUE(l.Open());
    std::atomic<bool> ended{false};
    std::thread peer([&] {
      ASSERT_TRUE(l.peer.Accept());
      l.peer.Write(Msg(IpcType::Init, 0));
      Bytes header = Msg(IpcType::Settings, 0, "the rest never comes");
      for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(total >> (8 * i));
      l.peer.Write(header);
      ended = l.peer.SeesEnd();
      l.peer.Close();
    });
    l.service.Run();
    peer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(l.handler.types, (std::vector<uint8_t>{1}));
  }
}

// Two questions at once, the main thread's nested in a request's handling and
// a second thread's, answered in one write in reverse order together with a
// further request.
TEST(ServiceLink, TwoQuestionsAnsweredInOneWrite) {
  Link l;
  ASSERT_TRUE(l.Open());
  std::thread asker;
  std::string mainAnswer, otherAnswer;
  std::atomic<bool> otherDone{false};
  l.handler.onIpc = [&](std::span<const uint8_t> m) {
    if (m[1] == static_cast<uint8_t>(IpcType::Settings)) {
      asker = std::thread([&] {
        Bytes q = Msg(IpcType::CertAccept, 0, "other");
        std::unique_ptr<StreamBuf> a = l.service.SendAndWait(q);
        if (a) otherAnswer = TextOf(a->View());
        l.handler.Note("other-answer");
        otherDone = true;
      });
      // Let the other question go out first, so the replies come reversed.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Bytes q = Msg(IpcType::ClientCert, 0, "main");
      std::unique_ptr<StreamBuf> a = l.service.SendAndWait(q);
      if (a) mainAnswer = TextOf(a->View());
      l.handler.Note("main-answer");
    } else if (m[1] == static_cast<uint8_t>(IpcType::KeyChainOperation)) {
      l.handler.Note("request");
      Bytes ack = Msg(IpcType::KeyChainOperation, 0, "done");
      l.service.Send(ack);
    }
  };
  std::thread peer([&] {
    ASSERT_TRUE(l.peer.Accept());
    l.peer.Write(Msg(IpcType::Settings, 0));
    Bytes first = l.peer.ReadMsg(), second = l.peer.ReadMsg();
    if (first.size() <= 8 || second.size() <= 8) {
      ADD_FAILURE() << "questions " << first.size() << " " << second.size();
      l.peer.Close();  // ends every wait in the service
      return;
    }
    uint16_t id1 = first[2] | first[3] << 8, id2 = second[2] | second[3] << 8;
    EXPECT_NE(id1, 0);
    EXPECT_NE(id2, 0);
    EXPECT_NE(id1, id2);
    // Replies in reverse order, then a further request, all in one write.
    l.peer.Write(Msg(static_cast<IpcType>(second[1]), id2, "to-" + TextOf(second)) +
                 Msg(static_cast<IpcType>(first[1]), id1, "to-" + TextOf(first)) +
                 Msg(IpcType::KeyChainOperation, 0));
    Bytes ack = l.peer.ReadMsg();
    EXPECT_EQ(TextOf(ack), "done");
    l.peer.Close();
  });
  int rv = l.service.Run();
  peer.join();
  if (asker.joinable()) asker.join();
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(mainAnswer, "to-main");
  EXPECT_EQ(otherAnswer, "to-other");
  // The replies never reach the handler; the request comes after the main
  // thread has its answer.
  EXPECT_EQ(l.handler.types, (std::vector<uint8_t>{14, 17}));
  ASSERT_EQ(l.handler.events.size(), 3u);
  auto pos = [&](const char* e) {
    return std::find(l.handler.events.begin(), l.handler.events.end(), e) - l.handler.events.begin();
  };
  EXPECT_LT(pos("main-answer"), pos("request"));
}

TEST(ServiceLink, QuestionOnOtherThreadEndsWhenLinkDrops) {
  Link l;
  ASSERT_TRUE(l.Open());
  std::thread asker;
  std::atomic<bool> gotNull{false};
  Clock::time_point closed{}, ended{};
  l.handler.onIpc = [&](std::span<const uint8_t>) {
    asker = std::thread([&] {
      Bytes q = Msg(IpcType::SignData, 0, "sign");
      gotNull = l.service.SendAndWait(q) == nullptr;
      ended = Clock::now();
    });
  };
  std::thread peer([&] {
    ASSERT_TRUE(l.peer.Accept());
    l.peer.Write(Msg(IpcType::Settings, 0));
    EXPECT_FALSE(l.peer.ReadMsg().empty());  // the question, never answered
    closed = Clock::now();
    l.peer.Close();
  });
  l.service.Run();
  peer.join();
  if (asker.joinable()) asker.join();
  EXPECT_TRUE(gotNull);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - closed).count(), 1500);
}

TEST(ServiceLink, NoListenerIsStartupFailure) {
  uint16_t port;
  {
    Peer gone;
    port = gone.port;
  }
  QuorvaneConnectService service;
  Handler handler(&service);
  Transport* t = CreateTransport(nullptr, port, TRANSPORT_TCP, false);
  ASSERT_NE(t, nullptr);
  if (service.OpenLink(&handler, t)) service.Run();
  EXPECT_TRUE(service.IsStartupFailed());
  EXPECT_EQ(handler.disposed, 0);
}

TEST(ServiceLink, ListenerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // Another user's listener on loopback.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 4) != 0) _exit(3);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t p = ntohs(a.sin_port);
    if (write(ready[1], &p, sizeof(p)) != sizeof(p)) _exit(4);
    pollfd pf{ready[1], 0, 0};
    poll(&pf, 1, 10000);  // until the parent closes its end (POLLERR) or 10 s
    _exit(0);
  }
  close(ready[1]);
  uint16_t port = 0;
  pollfd pr{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&pr, 1, 5000), 1);
  ASSERT_EQ(read(ready[0], &port, sizeof(port)), (ssize_t)sizeof(port));
  QuorvaneConnectService service;
  Handler handler(&service);
  Transport* t = CreateTransport(nullptr, port, TRANSPORT_TCP, false);
  ASSERT_NE(t, nullptr);
  if (service.OpenLink(&handler, t)) service.Run();
  EXPECT_TRUE(service.IsStartupFailed());
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A signal that cuts a question's wait short (the resolver watch's, say) is
// a wake-up: the question still gets its answer, on the main thread and off it.
TEST(ServiceLink, SignalsDuringQuestionsAreNoRefusal) {
  struct sigaction quiet {}, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);  // no SA_RESTART: sleeps and polls see EINTR
  sigaction(SIGUSR2, &quiet, &old);
  Link l;
  ASSERT_TRUE(l.Open());
  std::thread asker;
  std::atomic<pthread_t> askerId{};
  std::atomic<bool> askerSet{false}, stop{false}, otherDone{false};
  std::string mainAnswer, otherAnswer;
  l.handler.onIpc = [&](std::span<const uint8_t> m) {
    if (m[1] != static_cast<uint8_t>(IpcType::Settings)) return;
    asker = std::thread([&] {
      askerId = pthread_self();
      askerSet = true;
      Bytes q = Msg(IpcType::SignData, 0, "other");
      std::unique_ptr<StreamBuf> a = l.service.SendAndWait(q);
      if (a) otherAnswer = TextOf(a->View());
      otherDone = true;
    });
    Bytes q = Msg(IpcType::ClientCert, 0, "main");
    std::unique_ptr<StreamBuf> a = l.service.SendAndWait(q);
    if (a) mainAnswer = TextOf(a->View());
  };
  const pthread_t mainId = pthread_self();
  std::thread signaller([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      pthread_kill(mainId, SIGUSR2);
      if (askerSet) pthread_kill(askerId.load(), SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread peer([&] {
    ASSERT_TRUE(l.peer.Accept());
    l.peer.Write(Msg(IpcType::Settings, 0));
    Bytes first = l.peer.ReadMsg(), second = l.peer.ReadMsg();
    // Both waits go through several signals before the replies come.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (const Bytes& q : {first, second}) {
      if (q.size() <= 8) continue;
      l.peer.Write(Msg(static_cast<IpcType>(q[1]), static_cast<uint16_t>(q[2] | q[3] << 8),
                       "to-" + TextOf(q)));
    }
    for (int i = 0; i < 100 && !otherDone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l.peer.Close();
  });
  l.service.Run();
  peer.join();
  if (asker.joinable()) asker.join();
  stop = true;
  signaller.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(mainAnswer, "to-main");
  EXPECT_EQ(otherAnswer, "to-other");
}

}  // namespace

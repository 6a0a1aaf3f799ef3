// The tun interface against the kernel, inside the namespace sandbox: the
// device, its addresses, flags and MTU, the routes, the DNS files, and the
// host exactly as before after every way down (IffDown, a set-up failing
// part way, a daemon killed with the tunnel up).
#include "Linux/vpninterface.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "Linux/hostchange.h"
#include "Linux/hostfiles.h"
#include "Linux/linux_support.h"
#include "Linux/vpninterface_support.h"
#include "common/apputil.h"
#include "support/sandbox.h"

namespace {
using qvtest::FakeTunnelHost;

const qvtest::SandboxOptions kTun{2, true, 120};

// Everything of the host the tunnel may change.
std::string HostState() {
  std::string out, part;
  qvtest::Shell("ip -d route show table all; ip -6 -d route show table all; ip -d link; "
                "ip -d addr; stat -c '%A %s %N' /etc/resolv.conf; cat /etc/resolv.conf; "
                "ls -la --time-style=+ /etc/systemd/resolved.conf.d; ls /etc/resolv.conf.Vantorel",
                &out);
  return out;
}

std::string Sh(const std::string& cmd) {
  std::string out;
  qvtest::Shell(cmd, &out);
  return out;
}

// The sandbox child's own program directory and journal.
struct HostTestEnv {
  HostTestEnv() {
    AppUtil::Instance().appDir = dir.Path();
    HostJournal::SetPath(dir.Path() + "/journal");
    HostDns::SetReloadFn(nullptr);
  }
  ~HostTestEnv() {
    VpnInterface::SetFailAt(VpnInterface::Step::NONE);
    HostJournal::SetPath("");
  }
  void Marker(const char* name) { dir.Write(std::string("QuorvaneConnect/") + name, "1"); }
  qvtest::ScratchDir dir;
};

TEST(VpnInterface, UpWithAddressesRoutesAndDnsThenHostAsBefore) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    // An identical route the host had before us must survive our clean-up.
    ASSERT_EQ(qvtest::Shell("ip route add 198.18.0.0/24 via 192.0.2.1 dev lan0"), 0);
    const std::string before = HostState();
    FakeTunnelHost host;
    qvtest::FillHostTestConfig(&host);
    VpnInterface iff(&host);
    qvtest::LogCapture log;
    ASSERT_TRUE(iff.IffConfig());
    ASSERT_GE(iff.GetFD(), 0);
    const std::string name = iff.GetName();
    EXPECT_EQ(name.compare(0, 3, "tun"), 0) << name;
    EXPECT_GT(iff.GetIndex(), 0u);
    const std::string link = Sh("ip -d link show dev " + name);
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find("UP"), std::string::npos) << link;
    EXPECT_NE(link.find("NOARP"), std::string::npos) << link;
    const std::string addr = Sh("ip addr show dev " + name);
    EXPECT_NE(addr.find("inet 10.200.0.5/32"), std::string::npos) << addr;  // prefix 40 guarded
    EXPECT_NE(addr.find("inet6 fd00:200::5/128"), std::string::npos) << addr;
    EXPECT_NE(Sh("ip route show 10.200.0.0/16").find("dev " + name), std::string::npos);
    EXPECT_NE(Sh("ip route show 203.0.113.0/24").find("via 192.0.2.1 dev lan0"), std::string::npos);
    EXPECT_NE(Sh("ip -6 route show fd00:300::/64").find("dev " + name), std::string::npos);
    EXPECT_NE(Sh("ip -6 route show 2001:db8:9::/48").find("lan0"), std::string::npos);
    EXPECT_EQ(iff.GetInstalledLanRoutes().size(), 2u);  // the identical one is not ours
    EXPECT_TRUE(log.Contains("route-kept"));
    EXPECT_TRUE(host.config.IsVpnIffUp(0));
    EXPECT_TRUE(host.config.WaitForVpnIff(1, 0));
    EXPECT_FALSE(host.config.WaitForVpnIff(0, 0));  // no budget: not even one look
    EXPECT_TRUE(host.config.HasRoute(0xcb007100u));  // 203.0.113.0
    const std::string rc = Sh("cat /etc/resolv.conf");
    EXPECT_NE(rc.find("nameserver 10.200.0.53\n"), std::string::npos) << rc;
    EXPECT_NE(rc.find("search corp.example "), std::string::npos) << rc;
    EXPECT_EQ(rc.find("6.6.6.6"), std::string::npos) << rc;  // the unsafe suffix was refused
    EXPECT_TRUE(log.Contains("refused suffix<evil.example\\x0anameserver 6.6.6.6>"));
    EXPECT_NE(Sh("cat " + HostJournal::Path()).find("route 4 203.0.113.0 24 192.0.2.1 lan0"),
              std::string::npos);
    // Another process cannot own the host while the tunnel is up, and can
    // once it is down: an idle instance keeps nobody else's tunnel out.
    const std::string takeLock = "flock -n " + HostJournal::Path() + ".lock true";
    EXPECT_NE(qvtest::Shell(takeLock), 0);

    iff.UpdateMtu();
    iff.IffDown();
    EXPECT_EQ(qvtest::Shell(takeLock), 0);
    // Nothing of the gone device stays remembered (cycles keep memory flat).
    EXPECT_EQ(OSUtil::Instance().RouteRecordCount(), 0u);
    EXPECT_EQ(iff.GetFD(), -1);
    EXPECT_EQ(HostState(), before);
    EXPECT_FALSE(host.config.IsVpnIffUp(0));
    EXPECT_TRUE(host.config.lanRoutes.empty());
    EXPECT_TRUE(host.config.lanRoutes6.empty());
    EXPECT_NE(access(HostJournal::Path().c_str(), F_OK), 0);
    iff.IffDown();  // a second take-down only logs
    EXPECT_EQ(HostState(), before);
  });
}

// The packet filter's LAN host routes exist only while the interface is up:
// before IffConfig and after IffDown the owner's lock is not held, and
// neither a route nor a journal entry is made.
TEST(VpnInterface, NoLanHostRouteWithoutTheInterface) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    const std::string before = HostState();
    FakeTunnelHost host;
    qvtest::FillHostTestConfig(&host);
    VpnInterface iff(&host);
    const sockaddr_storage v4 = qvtest::AddrBuf("203.0.113.7").addr;
    const sockaddr_storage v6 = qvtest::AddrBuf("2001:db8:9::7").addr;
    for (const char* when : {"before IffConfig", "after IffDown"}) {
      if (std::string(when) == "after IffDown") {
        ASSERT_TRUE(iff.IffConfig());
        iff.IffDown();
      }
      EXPECT_FALSE(iff.RouteViaLAN(v4, 0xcb007107u)) << when;
      EXPECT_FALSE(iff.RouteViaLAN6(v6)) << when;
      EXPECT_EQ(HostState(), before) << when;
      EXPECT_NE(access(HostJournal::Path().c_str(), F_OK), 0) << when;
    }
  });
}

TEST(VpnInterface, SetUpFailingPartWayUndoesEverything) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    const std::string before = HostState();
    struct Case {
      VpnInterface::Step step;
      bool v4;
    } cases[] = {
        {VpnInterface::Step::ADDRESS, false},  // the IPv6 address alone fails
        {VpnInterface::Step::FLAGS, true},
        {VpnInterface::Step::MTU, true},
        {VpnInterface::Step::ROUTES, true},
        {VpnInterface::Step::DNS, true},
    };
    for (const auto& c : cases) {
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host, c.v4);
      VpnInterface iff(&host);
      VpnInterface::SetFailAt(c.step);
      EXPECT_FALSE(iff.IffConfig()) << static_cast<int>(c.step);
      EXPECT_EQ(iff.GetFD(), -1);
      EXPECT_EQ(HostState(), before) << static_cast<int>(c.step);
      EXPECT_TRUE(iff.GetInstalledLanRoutes().empty());
      EXPECT_EQ(qvtest::Shell("flock -n " + HostJournal::Path() + ".lock true"), 0)
          << static_cast<int>(c.step);
    }
    VpnInterface::SetFailAt(VpnInterface::Step::NONE);
    {
      // An undo that cannot be recorded (a directory that is not empty
      // where the journal goes): the LAN routes are not made.
      env.dir.Write("journal-dir/x", "");
      HostJournal::SetPath(env.dir.Path() + "/journal-dir");
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      VpnInterface iff(&host);
      EXPECT_FALSE(iff.IffConfig());
      EXPECT_EQ(HostState(), before);
      HostJournal::SetPath(env.dir.Path() + "/journal");
    }
    // Neither address: the device is opened and closed again.
    FakeTunnelHost none;
    VpnInterface iff(&none);
    EXPECT_FALSE(iff.IffConfig());
    EXPECT_EQ(HostState(), before);
  });
}

TEST(VpnInterface, MarkersChooseTheDropInOrNoDns) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    const std::string before = HostState();
    const std::string rc = Sh("cat /etc/resolv.conf");
    env.Marker("qrc.sddns");
    {
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      VpnInterface iff(&host);
      qvtest::LogCapture log;
      ASSERT_TRUE(iff.IffConfig());
      EXPECT_EQ(Sh("cat /etc/systemd/resolved.conf.d/tessarine.conf"),
                "[Resolve]\nDNS=10.200.0.53 \nDomains=corp.example \n");
      EXPECT_EQ(Sh("cat /etc/resolv.conf"), rc);
      // No systemd-resolved in the sandbox: said and passed over.
      EXPECT_TRUE(log.Contains("systemd-resolved not running"));
      iff.IffDown();
      EXPECT_EQ(HostState(), before);
    }
    env.Marker("qrc.nodns");
    {
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      VpnInterface iff(&host);
      ASSERT_TRUE(iff.IffConfig());
      EXPECT_EQ(Sh("cat /etc/resolv.conf"), rc);
      EXPECT_NE(access("/etc/systemd/resolved.conf.d/tessarine.conf", F_OK), 0);
      iff.IffDown();
      EXPECT_EQ(HostState(), before);
    }
  });
}

TEST(VpnInterface, KilledWithTheTunnelUpIsUndoneAtTheNextStart) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    // A resolv.conf that is a link, as on hosts with systemd-resolved.
    ASSERT_EQ(qvtest::Shell("cp /etc/resolv.conf /etc/resolv.real && rm /etc/resolv.conf && "
                            "ln -s /etc/resolv.real /etc/resolv.conf"),
              0);
    const std::string before = HostState();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      static VpnInterface* iff = new VpnInterface(&host);
      _exit(iff->IffConfig() ? 0 : 1);  // dies without IffDown
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(HostState(), before);  // the LAN routes and resolv.conf were left
    EXPECT_NE(Sh("ip route show 203.0.113.0/24").find("lan0"), std::string::npos);
    VpnInterface::RecoverHostState();
    EXPECT_EQ(HostState(), before);
    EXPECT_NE(access(HostJournal::Path().c_str(), F_OK), 0);
  });
}
// A tunnel up in a child process that holds it until killed (SIGKILL: no
// clean-up). The child's pid, after its set-up answered; -1 when it failed.
pid_t TunnelInChild() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    FakeTunnelHost host;
    qvtest::FillHostTestConfig(&host);
    static VpnInterface* iff = new VpnInterface(&host);
    char ok = iff->IffConfig() ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
    for (int i = 0; i < 1200; ++i) usleep(100 * 1000);  // bounded: the sandbox ends first
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  bool up = child > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
  if (!up && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return up ? child : -1;
}

void KillTunnel(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(VpnInterface, AnotherLiveInstancesChangesAreNeverTouched) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    const std::string before = HostState();
    pid_t a = TunnelInChild();
    ASSERT_GT(a, 0);
    const std::string up = HostState();
    const std::string journal = Sh("cat " + HostJournal::Path());
    ASSERT_NE(journal.find("route 4 203.0.113.0 24 192.0.2.1 lan0"), std::string::npos);
    {
      // A second start (any start runs the recovery), then its set-up.
      qvtest::LogCapture log;
      VpnInterface::RecoverHostState();
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      VpnInterface second(&host);
      EXPECT_FALSE(second.IffConfig());
      EXPECT_TRUE(log.Contains("held by another instance"));
      EXPECT_TRUE(log.Contains("tunnel interface refused"));
    }
    EXPECT_EQ(HostState(), up);
    EXPECT_EQ(Sh("cat " + HostJournal::Path()), journal);
    EXPECT_NE(Sh("ip route get 10.200.9.9").find("dev tun"), std::string::npos);
    // Once its owner is dead, the next start recovers.
    KillTunnel(a);
    VpnInterface::RecoverHostState();
    EXPECT_EQ(HostState(), before);
    EXPECT_NE(access(HostJournal::Path().c_str(), F_OK), 0);
  });
}

// Files the recovery finds: temporary files of writers that were killed
// go; a journal it cannot trust (its routes would be deleted on its word)
// stays where it is, and so does what it lists.
TEST(VpnInterface, RecoveryRemovesStaleTemporariesAndLeavesAnUntrustedJournal) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    const std::string journal = HostJournal::Path();
    const std::string route = "route 4 203.0.113.0 24 192.0.2.1 lan0 0 254\n";
    ASSERT_EQ(qvtest::Shell("ip route add 203.0.113.0/24 via 192.0.2.1 dev lan0"), 0);
    const std::string ours[] = {
        "/etc/resolv.conf.qvtmpAb12Cd",
        "/etc/resolv.conf.Vantorel.qvtmpEf34Gh",
        "/etc/resolv.conf.Vantorel.qvtmplink",
        "/etc/systemd/resolved.conf.d/tessarine.conf.qvtmpIj56Kl",
        journal + ".qvtmpMn78Op",
    };
    for (const auto& path : ours) ASSERT_EQ(qvtest::Shell("echo x > " + path), 0) << path;
    // Not ours: another name, and a look-alike of another user.
    ASSERT_EQ(qvtest::Shell("echo x > /etc/resolv.conf.keep && echo x > /etc/resolv.conf.qvtmpZz && "
                            "chown 65534 /etc/resolv.conf.qvtmpZz"),
              0);
    const struct {
      const char* name;
      std::string make;  // of the journal at $J
    } untrusted[] = {
        {"writable by others", "printf '" + route + "' > \"$J\" && chmod 0666 \"$J\""},
        {"past the bound",
         "{ printf '" + route + "'; head -c 1048576 /dev/zero | tr '\\0' x; } > \"$J\" && chmod 0600 \"$J\""},
    };
    for (const auto& c : untrusted) {
      // A journal (and owner's lock) of its own: each case is a first start.
      HostJournal::SetPath(journal + "-" + c.name);
      const std::string path = HostJournal::Path();
      ASSERT_EQ(qvtest::Shell("J='" + path + "'; " + c.make), 0) << c.name;
      const std::string bytes = Sh("md5sum '" + path + "'");
      qvtest::LogCapture log;
      VpnInterface::RecoverHostState();
      EXPECT_EQ(Sh("md5sum '" + path + "'"), bytes) << c.name;
      EXPECT_TRUE(log.Contains("E - hostchange.cpp:ReadLeftOver - journal[")) << c.name;
      EXPECT_TRUE(log.Contains("not trusted, left in place")) << c.name;
      EXPECT_NE(Sh("ip route show 203.0.113.0/24").find("via 192.0.2.1 dev lan0"), std::string::npos)
          << c.name;
    }
    HostJournal::SetPath(journal);
    // Trusted journals, with nothing listed: the recovery runs only when there is one.
    ASSERT_EQ(qvtest::Shell("for j in '" + journal + "' '" + HostJournal::ResolverPath() +
                            "'; do : > \"$j\" && chmod 0600 \"$j\"; done"),
              0);
    VpnInterface::RecoverHostState();
    for (const auto& path : ours) EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
    EXPECT_EQ(access("/etc/resolv.conf.keep", F_OK), 0);
    EXPECT_EQ(access("/etc/resolv.conf.qvtmpZz", F_OK), 0);
  });
}

// The host's own routes at the places of our include (fd00:300::/64) and
// our LAN exclusion (2001:db8:9::/48), at the metric NetworkManager gives
// wired links, are exactly as they were after every way down.
TEST(VpnInterface, HostRoutesAtOurPlacesSurviveEveryWayDown) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    ASSERT_EQ(qvtest::Shell("ip -6 route add fd00:300::/64 via 2001:db8:1::1 dev lan0 metric 100 && "
                            "ip -6 route add 2001:db8:9::/48 via 2001:db8:2::1 dev lan1 metric 100 && "
                            "ip -6 route add 2001:db8:9::77/128 via 2001:db8:2::1 dev lan1 metric 100"),
              0);
    const std::string before = HostState();
    const auto whileUp = [](const char* way) {
      EXPECT_NE(Sh("ip -6 route get fd00:300::1").find("dev tun"), std::string::npos) << way;
      EXPECT_NE(Sh("ip -6 route get 2001:db8:9::1").find("dev lan0"), std::string::npos) << way;
      EXPECT_NE(Sh("ip -6 route show fd00:300::/64").find("via 2001:db8:1::1 dev lan0"),
                std::string::npos)
          << way;
      EXPECT_NE(Sh("ip -6 route show 2001:db8:9::/48").find("via 2001:db8:2::1 dev lan1"),
                std::string::npos)
          << way;
    };
    // First, while this process is no owner yet: the killed one's lock is freed.
    pid_t killed = TunnelInChild();
    ASSERT_GT(killed, 0);
    whileUp("killed");
    KillTunnel(killed);
    VpnInterface::RecoverHostState();
    EXPECT_EQ(HostState(), before) << "killed, then the next start";
    {
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      VpnInterface iff(&host);
      ASSERT_TRUE(iff.IffConfig());
      whileUp("disconnect");
      EXPECT_NE(Sh("cat " + HostJournal::Path()).find("route 6 2001:db8:9:: 48 :: lan0 99 254"),
                std::string::npos);
      // A learnt LAN route beside a host route: made once, however often asked.
      const size_t lan = iff.GetInstalledLanRoutes().size();
      sockaddr_storage learnt = qvtest::AddrBuf("2001:db8:9::77").addr;
      EXPECT_TRUE(iff.RouteViaLAN6(learnt));
      EXPECT_TRUE(iff.RouteViaLAN6(learnt));
      EXPECT_EQ(iff.GetInstalledLanRoutes().size(), lan + 1);
      EXPECT_EQ(Sh("ip -6 route show 2001:db8:9::77/128 | grep -c 'dev lan0'"), "1\n");
      iff.IffDown();
      EXPECT_EQ(HostState(), before) << "disconnect";
    }
    {
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      VpnInterface iff(&host);
      VpnInterface::SetFailAt(VpnInterface::Step::DNS);
      EXPECT_FALSE(iff.IffConfig());
      VpnInterface::SetFailAt(VpnInterface::Step::NONE);
      EXPECT_EQ(HostState(), before) << "failed set-up";
    }
  });
}

// As in a set-user-id start: real and effective ids are the user's, the
// saved one root's. Raw system calls, so each thread sets its own.
constexpr uid_t kUser = 65534;
bool BecomeSetUidUser() {
  return syscall(SYS_setresuid, kUser, kUser, 0) == 0;
}
uid_t ThreadEuid() { return static_cast<uid_t>(syscall(SYS_geteuid)); }

TEST(VpnInterface, TunnelThreadRaisesOnlyItself) {
  QV_SANDBOX_RUN(kTun, [] {
    HostTestEnv env;
    const std::string before = HostState();
    AppUtil::Instance().savedEuid = 0;
    ASSERT_TRUE(BecomeSetUidUser());
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    std::thread tunnel([&] {
      if (!BecomeSetUidUser()) {
        result = -1;
        done = true;
        return;
      }
      FakeTunnelHost host;
      qvtest::FillHostTestConfig(&host);
      VpnInterface iff(&host);
      bool up = iff.IffConfig();
      sockaddr_storage hostAddr = qvtest::AddrBuf("203.0.113.77").addr;
      bool lan = up && iff.RouteViaLAN(hostAddr, 0xcb00714du);
      std::string rc, route;
      hostfiles::ReadFile("/etc/resolv.conf", &rc);
      qvtest::Shell("ip route show 203.0.113.77", &route);
      bool dropped = ThreadEuid() == kUser;
      iff.IffDown();
      result = up && lan && dropped && rc.find("nameserver 10.200.0.53") != std::string::npos &&
                       route.find("lan0") != std::string::npos && ThreadEuid() == kUser
                   ? 1
                   : 2;
      done = true;
    });
    int samples = 0;
    bool mainStayedUser = true;
    for (int i = 0; i < 200000 && !done.load(); ++i, ++samples) {
      if (ThreadEuid() != kUser) mainStayedUser = false;
      if (i % 64 == 0) usleep(100);
    }
    tunnel.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(mainStayedUser) << samples << " samples";
    EXPECT_GT(samples, 0);
    ASSERT_EQ(syscall(SYS_setresuid, 0, 0, 0), 0);
    EXPECT_EQ(HostState(), before);
  });
}
}  // namespace

// The systemd-resolved drop-in across a reboot with its tunnel up: /run (the
// resolver journal) is emptied, /etc (the drop-in, the user's saved one and
// the files' lock) is kept. The next start, or the next set-up, removes ours
// or puts the user's back; a drop-in written by someone else meanwhile is
// left alone; later tunnels never save ours as the user's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Linux/hostchange.h"
#include "Linux/hostdns.h"
#include "Linux/hostfiles.h"
#include "Linux/linux_support.h"
#include "support/sandbox.h"

namespace {
const qvtest::SandboxOptions kOneLan{1, false, 60};

bool NoReload() { return true; }

std::string Read(const std::string& path) {
  std::string s;
  hostfiles::ReadFile(path, &s);
  return s;
}

// A process of its own for each run of the service: body's checks count in
// the parent, and whatever body leaves undone stays as a kill leaves it.
void InChild(const std::string& what, const std::function<void()>& body) {
  const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  const int before = result->total_part_count();
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    bool failed = false;
    for (int i = before; i < result->total_part_count(); ++i)
      failed = failed || result->GetTestPartResult(i).failed();
    _exit(failed ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid) << what;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
}

// What a reboot does to the resolver files: /run emptied, /etc kept.
void Reboot() { ASSERT_EQ(qvtest::Shell("rm -f /run/QuorvaneConnect*"), 0); }

// The drop-in as a test sees it: missing, or its bytes, owner, group, mode.
std::string StateOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
         std::to_string(st.st_mode & 07777) + " " + Read(path);
}

TEST(HostDnsReboot, DropInOfARunThatEndedWithTheMachineIsNeverTakenForTheUsers) {
  QV_SANDBOX_RUN(kOneLan, [] {
    HostJournal::SetPath("");
    HostDns::SetReloadFn(&NoReload);
    const std::string dropIn = HostDns::DropInPath();
    const std::string backup = dropIn + ".Vantorel";
    const std::string lock = HostDns::BackupPath() + ".lock";
    const std::string users = "[Resolve]\nDNS=192.0.2.53\nDomains=home.example\n";
    const std::string boots = "[Resolve]\nDNS=192.0.2.54\n";
    const struct {
      const char* name;
      bool usersThere;    // the user's drop-in, 0:4343 0640, before the tunnel
      bool bootWritesOne;  // after the reboot, another program writes the drop-in
      bool start;          // a start runs before the next tunnel
    } cases[] = {
        {"none of the user's, then a start", false, false, true},
        {"none of the user's, the next set-up finds it", false, false, false},
        {"the user's, then a start", true, false, true},
        {"the user's, the next set-up finds it", true, false, false},
        {"none of the user's, the boot writes one", false, true, true},
    };
    for (const auto& c : cases) {
      unlink(dropIn.c_str());
      if (c.usersThere) {
        ASSERT_EQ(hostfiles::AtomicWrite(dropIn, users, 0640, hostfiles::Owner{0, 4343}), 0);
      }
      const std::string before = StateOf(dropIn);
      InChild(c.name, [] {
        static HostDns dns;  // left as a kill leaves it
        EXPECT_TRUE(dns.DoSystemDConf({"10.1.1.1"}, {"corp.example"}, false));
      });
      ASSERT_EQ(Read(dropIn), "[Resolve]\nDNS=10.1.1.1 \nDomains=corp.example \n") << c.name;
      Reboot();
      if (c.bootWritesOne) {
        ASSERT_EQ(hostfiles::AtomicWrite(dropIn, boots, 0644), 0);
      }
      const std::string found = StateOf(dropIn);
      // What the next start or set-up must leave, and every undo after it.
      const std::string expected = c.bootWritesOne ? found : before;
      if (c.start) {
        InChild(c.name, [&] {
          qvtest::LogCapture log;
          HostDns::RecoverAtStart();
          EXPECT_EQ(StateOf(dropIn), expected) << c.name;
          if (!c.bootWritesOne) {
            EXPECT_TRUE(log.Contains(" W - ") && log.Contains(dropIn)) << c.name << log.Text();
          }
        });
      }
      for (int tunnel = 0; tunnel < 2; ++tunnel) {
        InChild(c.name, [&] {
          HostDns dns;
          ASSERT_TRUE(dns.DoSystemDConf({"10.2.2.2"}, {}, false)) << c.name;
          EXPECT_EQ(Read(dropIn), "[Resolve]\nDNS=10.2.2.2 \n") << c.name;
          dns.Undo();
        });
        EXPECT_EQ(StateOf(dropIn), expected) << c.name << ", tunnel " << tunnel;
        EXPECT_EQ(hostfiles::KindOf(backup), hostfiles::Kind::MISSING) << c.name;
        EXPECT_EQ(hostfiles::KindOf(lock), hostfiles::Kind::MISSING) << c.name;
        EXPECT_EQ(hostfiles::KindOf(HostJournal::ResolverPath()), hostfiles::Kind::MISSING)
            << c.name;
      }
    }
  });
}

}  // namespace

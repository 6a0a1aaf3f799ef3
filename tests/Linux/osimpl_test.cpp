// The core of OSUtil: host facts, conversions, masks, the registry.
#include "Linux/osimpl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "Linux/linux_support.h"
#include "common/hostpaths.h"
#include "common/log.h"

namespace {

// One os-release file body with the OS name and version that should be reported once ApplyUname
// has supplied the uname fields.
struct OsReleaseCase {
  const char* text;
  const char* name;     // expected OS name ("" = the uname system name)
  const char* version;  // expected version ("" = the uname release)
};

TEST(OSUtilFacts, OsReleaseLines) {
  // The cases show the rule: only NAME and VERSION with a non-empty double-quoted value on an
  // LF-ended (or final) line count, the last such line wins, and anything else leaves the uname
  // values.
  const OsReleaseCase cases[] = {
      /*0*/ {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n", "Debian GNU/Linux",
             "12 (bookworm)"},
      /*1*/ {"NAME=Fedora\nVERSION=39\n", "", ""},                   // unquoted: ignored
      /*2*/ {"NAME=\"Debian\"\r\nVERSION=\"12\"\r\n", "", ""},       // CR ends no match
      /*3*/ {"NAME=\"a \"b\" c\"\n", "a \"b\" c", ""},               // inner quotes kept
      /*4*/ {"NAME=\"One\"\nNAME=\"Two\"\n", "Two", ""},             // later replaces
      /*5*/ {"PRETTY_NAME=\"X\"\nVERSION_ID=\"1\"\n", "", ""},       // other keys
      /*6*/ {"NAME=\"\"\n", "", ""},                                 // empty value: uname
      /*7*/ {"NAME=\"Arch\"", "Arch", ""},                           // no final newline
  };
  qvtest::ScratchDir dir;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string path = dir.Write("os-release", cases[i].text);
    // NoHostFacts is used so that only the scratch file and the ApplyUname arguments decide the
    // answers.
    OSUtil fromFile{OSUtil::NoHostFacts{}};
    fromFile.ParseOsRelease(path);
    // Arguments are system name, release, node name and machine, in that order; the os-release
    // values still win over the first two.
    fromFile.ApplyUname("Linux", "6.1.0-test", "node1", "x86_64");
    EXPECT_EQ(fromFile.GetOSName(), *cases[i].name ? cases[i].name : "Linux");
    EXPECT_EQ(fromFile.GetOSVersion(), *cases[i].version ? cases[i].version : "6.1.0-test");
    EXPECT_EQ(fromFile.GetKernelVersion(), "6.1.0-test");
    EXPECT_EQ(fromFile.GetMachineName(), "node1");
    EXPECT_EQ(fromFile.GetPlatform(), "Linux");
  }
}

TEST(OSUtilFacts, MachineFlagsAndIsOs) {
  struct {
    const char* machine;
    bool x86, arm;
  } const cases[] = {{"x86_64", true, false}, {"AMD64", true, false}, {"aarch64", false, true},
                     {"ARM64", false, true},  {"armv7l", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    OSUtil os{OSUtil::NoHostFacts{}};
    os.ApplyUname("Linux", "6.1", "n", c.machine);
    EXPECT_EQ(os.IsX86_64(), c.x86);
    EXPECT_EQ(os.IsArm64(), c.arm);
  }
  qvtest::ScratchDir dir;
  dir.Write("os-release", "NAME=\"Ubuntu\"\n");
  HostPaths::SetEtcRoot(dir.Path());  // the constructor reads it through the seam
  OSUtil os;
  // Reset straight after construction so that later tests read the real etc root again.
  HostPaths::SetEtcRoot("");
  EXPECT_EQ(os.GetOSName(), "Ubuntu");
  os.ApplyUname("Linux", "6.1", "n", "x86_64");
  // IsOs matches the platform or the os-release name without regard to case, and answers false for
  // nullptr.
  EXPECT_TRUE(os.IsOs("linux"));
  EXPECT_TRUE(os.IsOs("LiNuX"));
  EXPECT_TRUE(os.IsOs("ubuntu"));
  EXPECT_FALSE(os.IsOs("Debian"));
  EXPECT_FALSE(os.IsOs(nullptr));
  EXPECT_FALSE(os.IsSystemStore());
}

TEST(OSUtilFacts, TheProcessInstanceKnowsThisHost) {
  OSUtil& os = OSUtil::Instance();
  // Instance hands back one process-wide object, filled from this host's real facts.
  EXPECT_EQ(&os, &OSUtil::Instance());
  EXPECT_EQ(os.GetPlatform(), "Linux");
  EXPECT_FALSE(os.GetKernelVersion().empty());
  EXPECT_FALSE(os.GetOSName().empty());
}

// Formats by family only: anything not AF_INET is read as IPv6.
std::string MaskText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof(buf));
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof(buf));
  return buf;
}

TEST(OSUtilMasks, MakeNetMaskAndBack) {
  struct {
    uint16_t family;
    uint32_t prefix;
    const char* text;
  } const cases[] = {
      {AF_INET, 0, "0.0.0.0"},         {AF_INET, 1, "128.0.0.0"},
      {AF_INET, 24, "255.255.255.0"},  {AF_INET, 31, "255.255.255.254"},
      {AF_INET, 32, "255.255.255.255"}, {AF_INET6, 0, "::"},
      {AF_INET6, 64, "ffff:ffff:ffff:ffff::"}, {AF_INET6, 65, "ffff:ffff:ffff:ffff:8000::"},
      {AF_INET6, 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {AF_INET6, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage ss;
    // The 0xAB fill makes any byte that MakeNetMask fails to write show up in the printed mask.
    memset(&ss, 0xAB, sizeof(ss));
    OSUtil::MakeNetMask(c.family, c.prefix, &ss);
    EXPECT_EQ(ss.ss_family, c.family);
    EXPECT_EQ(MaskText(ss), c.text);
    // The round trip prefix to mask to prefix must give the starting prefix back.
    EXPECT_EQ(MaskToPrefix(reinterpret_cast<sockaddr*>(&ss)), c.prefix);
  }
  // Out-of-range prefixes are clamped, never written past the address.
  sockaddr_storage ss;
  OSUtil::MakeNetMask(AF_INET6, 200, &ss);
  // 200 comes back as 128 and 33 as 32.
  EXPECT_EQ(MaskToPrefix(reinterpret_cast<sockaddr*>(&ss)), 128);
  OSUtil::MakeNetMask(AF_INET, 33, &ss);
  EXPECT_EQ(MaskToPrefix(reinterpret_cast<sockaddr*>(&ss)), 32);
}

TEST(OSUtilMasks, NonContiguousMasksAnswerZeroWithWarning) {
  qvtest::LogCapture log;
  sockaddr_storage ss{};
  sockaddr_in& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "255.0.255.0", &sin.sin_addr);
  EXPECT_EQ(MaskToPrefix(reinterpret_cast<sockaddr*>(&ss)), 0);
  EXPECT_TRUE(log.Contains("MaskToPrefix - Invalid non-contiguous IPv4 mask: 0xFF00FF00"));

  sockaddr_in6& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "ffff:ff00:ff00::", &sin6.sin6_addr);
  EXPECT_EQ(MaskToPrefix(reinterpret_cast<sockaddr*>(&ss)), 0);
  // Bytes ff ff ff 00 ff: the prefix ends at 24 bits with byte 3 zero, yet byte 4 is 0xFF.
  EXPECT_TRUE(log.Contains("Invalid IPv6 mask - non-zero byte after prefix: byte[4]=0xFF"));
  inet_pton(AF_INET6, "ffff:a000::", &sin6.sin6_addr);
  EXPECT_EQ(MaskToPrefix(reinterpret_cast<sockaddr*>(&ss)), 0);
  // Byte 2 is 0xA0 (binary 10100000), whose set bits are not a run of leading ones.
  EXPECT_TRUE(log.Contains("Invalid non-contiguous IPv6 mask byte[2]: 0xA0"));
  EXPECT_EQ(MaskToPrefix(nullptr), 0);
}

TEST(OSUtilAddrs, MakeSockAddrClearsTheRest) {
  sockaddr_storage ss;
  memset(&ss, 0xEE, sizeof(ss));
  const uint8_t v4[4] = {192, 0, 2, 7};
  OSUtil::MakeSockAddr(AF_INET, v4, &ss);
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  EXPECT_EQ(sin.sin_family, AF_INET);
  EXPECT_EQ(sin.sin_port, 0);
  EXPECT_EQ(MaskText(ss), "192.0.2.7");
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&ss);
  // Bytes 8 to 15 of a sockaddr_in are sin_zero, which must be cleared after the 0xEE fill.
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(raw[i], 0) << i;

  memset(&ss, 0xEE, sizeof(ss));
  in6_addr a6;
  inet_pton(AF_INET6, "2001:db8::1", &a6);
  OSUtil::MakeSockAddr(AF_UNSPEC, &a6, &ss);  // any other family is IPv6
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  EXPECT_EQ(sin6.sin6_family, AF_INET6);
  EXPECT_EQ(sin6.sin6_port, 0);
  EXPECT_EQ(sin6.sin6_flowinfo, 0u);
  EXPECT_EQ(sin6.sin6_scope_id, 0u);
  EXPECT_EQ(MaskText(ss), "2001:db8::1");
}

TEST(OSUtilText, StrToU16AndU32) {
  qvtest::LogCapture log;
  // 70000 minus 65536 is 4464.
  EXPECT_EQ(StrToU16("70000", 10), 4464);  // cut to 16 bits
  EXPECT_EQ(StrToU16("443", 10), 443);
  EXPECT_EQ(StrToU16("0x1bb", 16), 443);
  EXPECT_EQ(StrToU16("12abc", 10), 12);  // trailing characters ignored
  EXPECT_EQ(StrToU32("4294967295", 10), 4294967295u);
  // On a 64-bit unsigned long, 4294967296 is no strtoul range error, so nothing is logged and the
  // value is cut to 0.
  EXPECT_EQ(StrToU32("4294967296", 10), 0u);  // cut to 32 bits
  EXPECT_EQ(StrToU32(nullptr, 10), 0u);
  // No digits at all gives 0, and that is not logged either, as the next check shows.
  EXPECT_EQ(StrToU16("letters", 10), 0);
  EXPECT_FALSE(log.Contains("strtoul hr error"));
  EXPECT_EQ(StrToU32("99999999999999999999999", 10), 0u);  // ERANGE
  EXPECT_TRUE(log.Contains("StrToU32 - strtoul hr error<"));
  // errno is 0 after the logged ERANGE case.
  EXPECT_EQ(errno, 0);
}

TEST(OSUtilText, UnTaintEnvSetsAllThree) {
  std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  EXPECT_TRUE(UnTaintEnv());
  EXPECT_STREQ(getenv("PATH"), "/sbin:/usr/sbin");
  EXPECT_STREQ(getenv("IFS"), "\n\t");
  EXPECT_STREQ(getenv("BASH_ENV"), "");
  // Puts back the caller's environment; an unset PATH comes back as an empty one.
  setenv("PATH", savedPath.c_str(), 1);
  unsetenv("IFS");
  unsetenv("BASH_ENV");
}

TEST(OSUtilRegistry, InsertLookupEraseByIdentity) {
  OSUtil os;
  // The registry keys on the pointer, so the static array's address is the identity and sameText,
  // with equal contents, is another key.
  static const char kKey[] = "vpnThisKey";
  char sameText[] = "vpnThisKey";  // equal text, other identity
  int a = 1, b = 2;
  EXPECT_EQ(os.RegistryLookup(kKey), nullptr);
  os.RegistryInsert(kKey, &a);
  EXPECT_EQ(os.RegistryLookup(kKey), &a);
  EXPECT_EQ(os.RegistryLookup(sameText), nullptr);
  os.RegistryInsert(kKey, &b);  // replaces
  EXPECT_EQ(os.RegistryLookup(kKey), &b);
  os.RegistryErase(sameText);  // missing: nothing
  EXPECT_EQ(os.RegistryLookup(kKey), &b);
  os.RegistryErase(kKey);
  EXPECT_EQ(os.RegistryLookup(kKey), nullptr);
}

TEST(OSUtilRegistry, ConcurrentUse) {
  OSUtil os;
  std::atomic<int> wrong{0};
  // Each thread keys on its own stack array, so keys never collide across threads, and every
  // lookup must return the value this thread stored in this round.
  auto worker = [&](int base) {
    int objects[64];
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < 64; ++i) os.RegistryInsert(&objects[i], &objects[(i + base) % 64]);
      for (int i = 0; i < 64; ++i) {
        if (os.RegistryLookup(&objects[i]) != &objects[(i + base) % 64]) ++wrong;
      }
      for (int i = 0; i < 64; ++i) os.RegistryErase(&objects[i]);
    }
  };
  std::thread t1(worker, 1), t2(worker, 2), t3(worker, 3);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OSUtilFixed, ConstantAnswersAndHooks) {
  int dummy = 0;
  // On this platform the certificate, key and socket hooks give fixed answers and leave the object
  // passed in untouched, so dummy stays 0.
  EXPECT_FALSE(OSUtil::IsTrustedByOS(&dummy, "host"));
  EXPECT_EQ(OSUtil::GetOSPublicCerts(&dummy), 0);
  EXPECT_EQ(OSUtil::FindOSClientCerts(&dummy, &dummy), 0);
  EXPECT_EQ(OSUtil::GetOSClientCert(&dummy, 4, &dummy, &dummy), 0);
  EXPECT_FALSE(OSUtil::HasOSPrivateKey(&dummy));
  EXPECT_EQ(OSUtil::LoadOSCertAndKey(), 0);
  EXPECT_EQ(OSUtil::KeyChainOperation(1u, "k", &dummy), 0);
  EXPECT_TRUE(OSUtil::SupportsNoRouteExcludes());
  EXPECT_TRUE(OSUtil::SupportsOverridePrimary());
  EXPECT_FALSE(OSUtil::SupportsSupplementalDns());
  EXPECT_EQ(OSUtil::InitSockHook(&dummy), 0);
  OSUtil::PollHook();
  EXPECT_EQ(dummy, 0);
}

TEST(OSUtilSockets, SockNoDF) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(OSUtil::SockNoDF(s), 0);
  int v = -1;
  socklen_t len = sizeof(v);
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
  // IP_PMTUDISC_DONT turns off path MTU discovery, so sent packets do not carry the don't-fragment
  // bit.
  EXPECT_EQ(v, IP_PMTUDISC_DONT);
  close(s);
  qvtest::LogCapture log;
  // After close the setsockopt call fails, SockNoDF answers -1 and logs the failure.
  EXPECT_EQ(OSUtil::SockNoDF(s), -1);  // closed descriptor
  EXPECT_TRUE(log.Contains("setsockopt-hdrincl<"));
}

TEST(OSUtilSockets, SockNoDFOnIPv6SocketTurnsOffBothDiscoveries) {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) GTEST_SKIP() << "no IPv6 sockets: " << strerror(errno);
  EXPECT_EQ(OSUtil::SockNoDF(s), 0);
  int v = -1;
  socklen_t len = sizeof(v);
  ASSERT_EQ(getsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, &len), 0);
  EXPECT_EQ(v, IPV6_PMTUDISC_DONT);
  len = sizeof(v);
  // On an IPv6 socket the IPv4-level option is set as well as the IPv6 one.
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
  EXPECT_EQ(v, IP_PMTUDISC_DONT);
  close(s);
}

// Without CAP_NET_ADMIN, two sockets asking for `ask` bytes: exits 0 when
// both got rmemMax and one W line told of it.
[[noreturn]] void ReceiveBuffersWithoutTheCapability(long rmemMax, int ask) {
  // Version 3 headers use two data structs covering 64 capability bits; CAP_NET_ADMIN (12) sits in
  // caps[0] at bit 12.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (syscall(SYS_capget, &header, caps) != 0) _exit(2);
  caps[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  caps[CAP_NET_ADMIN / 32].permitted &= ~(1u << (CAP_NET_ADMIN % 32));
  // Dropping it from the permitted set too keeps this child from raising it again.
  if (syscall(SYS_capset, &header, caps) != 0) _exit(3);
  qvtest::LogCapture log;
  int granted[2];
  // Two sockets, so that the check can show the warning is logged once per process and not once
  // per socket.
  for (int& g : granted) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    g = OSUtil::SockReceiveBuffer(s, ask);
    close(s);
  }
  const std::string line =
      "receive buffer<" + std::to_string(rmemMax) + "> of<" + std::to_string(ask) + ">";
  const std::string text = log.Text();
  const size_t first = text.find(line);
  // The line must be found and must not occur again after its first place.
  const bool once = first != std::string::npos && text.find(line, first + 1) == std::string::npos;
  // Exit codes 2 and 3 mean capget or capset failed, 1 a wrong size or a warning count other than
  // one.
  _exit(granted[0] == rmemMax && granted[1] == rmemMax && once ? 0 : 1);
}

TEST(OSUtilSockets, ReceiveBufferBelowTheAskIsToldOnceWithItsSize) {
  // More than net.core.rmem_max asked without CAP_NET_ADMIN (a set-user-id
  // install's lot): each socket gets rmem_max, and one W line of the process
  // says so with that size.
  std::ifstream limit("/proc/sys/net/core/rmem_max");
  long rmemMax = 0;
  // Skips an unreadable or implausible limit; the cap of 2^29 keeps the ask, one MiB more, within
  // an int.
  if (!(limit >> rmemMax) || rmemMax <= 0 || rmemMax > (1L << 29))
    GTEST_SKIP() << "no usable rmem_max";
  // The ask exceeds the limit by one MiB, e.g. rmem_max 212992 gives 212992 + 1048576 = 1261568.
  const int ask = static_cast<int>(rmemMax) + (1 << 20);
  // The body runs in a death-test child, so the dropped capability and the log redirect do not
  // reach the other tests.
  EXPECT_EXIT(ReceiveBuffersWithoutTheCapability(rmemMax, ask), testing::ExitedWithCode(0), "");
}

TEST(OSUtilSockets, GetSockMtuOnLoopback) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t mtu = GetSockMtu(s, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
  EXPECT_GT(mtu, 1000);  // lo: 65536 -> capped to 16 bits
  close(s);
  // A closed descriptor with no peer gives 0.
  EXPECT_EQ(GetSockMtu(s, nullptr, 0), 0);
}

TEST(OSUtilConsole, PrintsLetterAndText) {
  testing::internal::CaptureStdout();
  // Each line is the level letter, a colon, a space and the text, ending with a newline, on
  // stdout.
  OSUtil::ConsolePrint(LOG_W, "hello");
  OSUtil::ConsolePrint(LOG_P, "x");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "W: hello\nP: x\n");
}

}  // namespace

// TunnelConfig: the queries about the tun interface and the host's routes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Linux/osimpl.h"
#include "common/vqthread.h"
#include "tunnel/tunnelconfig.h"

// A failed or empty interface listing counts as down; the last argument is true only when a
// nonzero address was given.
bool TunnelConfig::IsVpnIffUp(uint32_t address) const {
  VQLOG(LOG_D, "dIp[%u.%u.%u.%u]", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
        address & 255);
  IffList list;
  if (!OSUtil::GetIffList(&list, true, address, address != 0) || list.empty()) return false;
  const bool v4 = vip4.Family() == AF_INET &&
                  reinterpret_cast<const sockaddr_in&>(vip4.addr).sin_addr.s_addr != 0;
  static const uint8_t kZero[16] = {};
  const uint8_t* v6raw = reinterpret_cast<const sockaddr_in6&>(vip6.addr).sin6_addr.s6_addr;
  const bool v6 = vip6.Family() == AF_INET6 && memcmp(v6raw, kZero, 16) != 0;
  bool found = false;
  // The scan stops at the first interface that carries either virtual address in its own family.
  for (const auto& e : list) {
    VQLOG(LOG_D, "checking iff[%s - %u]", e->name.c_str(), e->family == AF_INET6 ? 1u : 0u);
    if (e->family == AF_INET && v4 &&
        reinterpret_cast<const sockaddr_in&>(e->addr).sin_addr.s_addr ==
            reinterpret_cast<const sockaddr_in&>(vip4.addr).sin_addr.s_addr) {
      found = true;
    } else if (e->family == AF_INET6 && v6 &&
               memcmp(reinterpret_cast<const sockaddr_in6&>(e->addr).sin6_addr.s6_addr, v6raw,
                      16) == 0) {
      found = true;
    }
    if (found) break;
  }
  return found;
}

bool TunnelConfig::WaitForVpnIff(int seconds, uint32_t address, VQMutex* lock) const {
  using Clock = std::chrono::steady_clock;
  // The seconds are widened to 64 bits before the multiply, so a large count cannot overflow int.
  const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t{seconds} * 1000);
  while (Clock::now() < deadline) {
    // The lock is held only around each probe and never across the sleep, so other holders can run
    // between probes.
    if (lock != nullptr) lock->Lock();
    const bool up = IsVpnIffUp(address);
    if (lock != nullptr) lock->Unlock();
    if (up) return true;
    // Sleep the step or what is left of the budget; a signal does not end
    // the wait early, the deadline does.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    // Each step is the smaller of 100 ms and the time left; with 250 ms left the sleeps are 100,
    // 100 and 50 ms, and once nothing is left the loop ends with false.
    const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
    if (step.count() <= 0) break;
    timespec ts{static_cast<time_t>(step.count() / 1000000000),
                static_cast<long>(step.count() % 1000000000)};
    // On EINTR, nanosleep has written the unslept time back into ts, so the retry sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    VQLOG(LOG_D, "Waiting TL<%d>",
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - Clock::now())
                               .count()));
  }
  return false;
}

bool TunnelConfig::HasRoute(uint32_t address) const {
  VQLOG(LOG_D, "dIp[%u.%u.%u.%u]", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
        address & 255);
  RouteList routes;
  if (!OSUtil::GetRouteList(&routes)) return false;
  // The address arrives in host order and is turned to network order to compare with sin_addr;
  // only a route whose IPv4 destination equals it exactly counts.
  const uint32_t want = htonl(address);
  for (const auto& r : routes) {
    if (r->family == AF_INET && r->dest.ss_family == AF_INET &&
        reinterpret_cast<const sockaddr_in&>(r->dest).sin_addr.s_addr == want) {
      return true;
    }
  }
  return false;
}

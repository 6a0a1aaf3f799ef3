#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qvtest {

UniqueFd ListenOnLoopback(int backlog, uint16_t* port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(at);
  // Socket, bind, listen and getsockname run in that order and stop at the first failure.
  if (!fd.IsValid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      listen(fd.Get(), backlog) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return UniqueFd();
  *port = ntohs(at.sin_port);
  return fd;
}

}  // namespace qvtest

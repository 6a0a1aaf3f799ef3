// Whole-file operations on a scratch tree: reads, copies and writes in place
// never follow a link, never wait on a FIFO, and touch only the file that
// was probed.
#include "Linux/hostfiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "Linux/linux_support.h"

namespace {
// What body answers ("0" or the errno's text) in a child given 3 s: a call
// that waits on a FIFO is ended by the alarm and answers "hung".
std::string Bounded(const std::function<int()>& body) {
  // The pipe carries the body's int result back to the parent, and the child writes nothing else
  // into it.
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // SIGALRM's default action ends the child, so a body blocked opening a FIFO dies within 3 s
    // without writing a result.
    alarm(3);
    const int rc = body();
    // _exit skips exit handlers and gtest's teardown in the forked copy of the test process.
    _exit(write(fds[1], &rc, sizeof(rc)) == sizeof(rc) ? 0 : 1);
  }
  // Closing the parent's write end lets read see end-of-file when the child dies silently;
  // otherwise the read below would block forever.
  close(fds[1]);
  int rc = 0;
  const bool answered = read(fds[0], &rc, sizeof(rc)) == sizeof(rc);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by the alarm reads as "hung"; any other death or a short write reads as "no
  // answer".
  if (!answered) return WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "hung" : "no answer";
  // Results are negated errno values, so -rc gives strerror its positive code; for example, -ELOOP
  // becomes strerror(ELOOP).
  return rc == 0 ? "0" : strerror(-rc);
}

std::string Text(int rc) { return rc == 0 ? "0" : strerror(-rc); }

// The device and inode pair from lstat names the probed file. The cases pass it as expect and
// require -ESTALE when the opened file is a different one.
hostfiles::FileId IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

TEST(HostFiles, ReadsCopiesAndWritesInPlaceNeverFollowALinkNorWaitOnAFifo) {
  qvtest::ScratchDir dir;
  const std::string theirs = "nameserver 192.0.2.53\n";
  const std::string ours = "nameserver 10.1.1.1\n";
  const std::string target = dir.Write("target", theirs);
  const std::string other = dir.Write("other", "nameserver 192.0.2.54\n");
  const std::string link = dir.Path() + "/link";
  const std::string fifo = dir.Path() + "/fifo";
  const std::string copy = dir.Path() + "/copy";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const hostfiles::FileId targetId = IdOf(target);
  const hostfiles::FileId otherId = IdOf(other);
  enum Op { READ, COPY, WRITE };
  const struct {
    const char* name;
    Op op;
    std::string path;
    // Null means no identity check. Otherwise the call is given the FileId that the opened file
    // must match.
    const hostfiles::FileId* expect;
    int rc;
  } cases[] = {
      {"read through a link", READ, link, nullptr, -ELOOP},
      {"read a FIFO", READ, fifo, nullptr, -EINVAL},
      {"read another file than the one probed", READ, target, &otherId, -ESTALE},
      {"read the file probed", READ, target, &targetId, 0},
      {"copy through a link", COPY, link, nullptr, -ELOOP},
      {"copy a FIFO", COPY, fifo, nullptr, -EINVAL},
      {"copy another file than the one probed", COPY, target, &otherId, -ESTALE},
      {"copy the file probed", COPY, target, &targetId, 0},
      {"write in place through a link", WRITE, link, nullptr, -ELOOP},
      {"write in place into a FIFO nobody reads", WRITE, fifo, nullptr, -ENXIO},
      {"write in place into another file than the one probed", WRITE, target, &otherId, -ESTALE},
      {"write in place into the file probed", WRITE, target, &targetId, 0},
  };
  for (const auto& c : cases) {
    // Each case starts with no copy, so the check below expects MISSING unless this case's copy
    // succeeded.
    unlink(copy.c_str());
    const std::string answer = Bounded([&c, &copy, &ours] {
      std::string bytes;
      switch (c.op) {
        case READ: {
          const int rc = hostfiles::ReadFile(c.path, &bytes, c.expect);
          // A successful read of the wrong bytes becomes -EBADMSG, so the error texts differ
          // instead of the read passing.
          return rc == 0 && bytes != "nameserver 192.0.2.53\n" ? -EBADMSG : rc;
        }
        case COPY:
          return hostfiles::CopyFile(c.path, copy, c.expect);
        case WRITE:
          return hostfiles::WriteInPlace(c.path, ours, c.expect);
      }
      return -ENOSYS;
    });
    EXPECT_EQ(answer, Text(c.rc)) << c.name;
    const bool wrote = c.rc == 0 && c.op == WRITE;
    std::string now;
    EXPECT_EQ(hostfiles::ReadFile(target, &now), 0) << c.name;
    EXPECT_EQ(now, wrote ? ours : theirs) << c.name;
    EXPECT_EQ(hostfiles::KindOf(copy),
              c.rc == 0 && c.op == COPY ? hostfiles::Kind::FILE : hostfiles::Kind::MISSING)
        << c.name;
    if (wrote) {
      ASSERT_EQ(hostfiles::WriteInPlace(target, theirs), 0);
    }
    struct stat st {};
    // Every case must leave the FIFO a FIFO, never replaced by a regular file.
    EXPECT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name;
  }
  // What a resolver reads through its link, still never waiting.
  std::string bytes;
  // Unlike the cases above, ReadThroughLinks follows the link and returns target's bytes.
  EXPECT_EQ(hostfiles::ReadThroughLinks(link, &bytes), 0);
  EXPECT_EQ(bytes, theirs);
  // Even when following links, a FIFO is refused with -EINVAL; Bounded turns any wait into "hung".
  EXPECT_EQ(Bounded([&fifo] {
              std::string b;
              return hostfiles::ReadThroughLinks(fifo, &b);
            }),
            Text(-EINVAL));
}

}  // namespace

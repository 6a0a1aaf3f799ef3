// Download throughput of VQDownloader from the local HTTP test server, against
// `curl -o` of the same URL in the same run. Counters: vq_MBps, curl_MBps and
// ratio (VQDownloader's throughput over curl's; 1.0 = as fast as curl).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/vqcurl.h"
#include "common/vqdownloader.h"
#include "common/vqpoller.h"

// Passed to posix_spawn so the server inherits this process's environment.
extern char** environ;

namespace {

// The HTTP test server serving `bytes`, for one benchmark.
class Server {
 public:
  // Spawns the server with its stdout on a pipe and reads until the first newline; on any failure
  // port_ stays 0, which BM_Download treats as no server.
  explicit Server(int64_t bytes) {
    // The build compiles this file by its absolute path: tools/ sits beside bench/.
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));
    const std::string script = here + "/../tools/http_test_server.py";
    const std::string size = std::to_string(bytes);
    std::vector<std::string> args = {"/usr/bin/python3", script, "--mode", "ok", "--size", size, "--lifetime", "600"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its stdout into the pipe and closes its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once the child exits, which ends the loop
    // below.
    close(out[1]);
    std::string line;
    // At most 100 polls of 100 ms each, so startup waits about 10 s at most; an empty poll just
    // tries again.
    for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
      struct pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const size_t at = line.find("\"port\": ");
    // The offset 8 is the length of "port": followed by a space; for {"port": 8123} atoi reads
    // 8123 and stops at the brace.
    if (at != std::string::npos) port_ = atoi(line.c_str() + at + 8);
  }
  ~Server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Gives SIGTERM up to 300 × 10 ms = 3 s, then sends SIGKILL and blocks until the child is
    // reaped.
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Download(benchmark::State& state) {
  // The argument is in MiB: 10 << 20 is 10485760 bytes.
  const int64_t bytes = state.range(0) << 20;
  if (!VQCurl::IsReady() && !VQCurl::Initialize()) {
    state.SkipWithError("libcurl not ready");
    return;
  }
  Server server(bytes);
  if (server.port() == 0) {
    state.SkipWithError("no HTTP test server");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/big";
  const std::string path = "/tmp/qv_download_bench.out";
  const std::string curlCmd = "curl -s -o " + path + " " + url;
  VQPoller poller;
  double vqTotal = 0;
  double curlTotal = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      VQDownloader downloader(&poller, url, path);
      downloader.GetRequest()->SetMaxBodySize(static_cast<uint64_t>(bytes) * 2);
      if (!downloader.Download()) {
        state.SkipWithError("download failed");
        break;
      }
    }
    const double vq = Seconds(start);
    // With UseManualTime only the downloader's time is reported per iteration; curl's time reaches
    // just the counters.
    state.SetIterationTime(vq);
    vqTotal += vq;
    start = std::chrono::steady_clock::now();
    if (system(curlCmd.c_str()) != 0) {
      state.SkipWithError("curl -o failed");
      break;
    }
    curlTotal += Seconds(start);
  }
  unlink(path.c_str());
  const double mb = static_cast<double>(bytes) / (1 << 20) * static_cast<double>(state.iterations());
  // Skipped when a failed first iteration left a total at zero, which would divide by zero.
  if (vqTotal > 0 && curlTotal > 0) {
    state.counters["vq_MBps"] = mb / vqTotal;
    state.counters["curl_MBps"] = mb / curlTotal;
    // Above 1 means the downloader was faster: curl 2 s against 2.5 s gives 0.8.
    state.counters["ratio"] = curlTotal / vqTotal;
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Download)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

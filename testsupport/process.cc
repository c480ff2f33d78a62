#include "testsupport/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  path_ =
      std::filesystem::temp_directory_path() / ("gametest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::create_directories((path_ / name).parent_path());
  std::ofstream f(path_ / name, std::ios::binary);
  f << content;
}

std::string TempDir::read(const std::string& name) const { return slurp(path_ / name); }

Child::Child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& opts) {
  static int serial = 0;
  auto base = std::filesystem::temp_directory_path() /
              ("gamechild-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  outPath_ = base.string() + ".out";
  errPath_ = base.string() + ".err";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The test's own sockets (bus daemon, databases, streams) stay with the test.
    ::close_range(3, ~0U, 0);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(120);
    if (opts.removeCwdFirst && ::rmdir(opts.cwd.c_str()) != 0) ::_exit(121);
    for (const auto& e : opts.env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(program.c_str(), cargv.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(outPath_, ec);
  std::filesystem::remove(errPath_, ec);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// Whether every thread of process `pid` is stopped (state T or t in /proc).
bool allThreadsStopped(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  bool any = false;
  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(t.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any && !ec;
}

}  // namespace

void Child::signal(int sig) const {
  if (status_) return;
  ::kill(pid_, sig);
  if (sig != SIGSTOP) return;
  // The stop takes effect as each thread next enters the kernel, which may be after kill returns:
  // wait for it (at most 2 s), so that what a test does "while it is stopped" starts then.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!allThreadsStopped(pid_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string Child::out() const { return slurp(outPath_); }
std::string Child::err() const { return slurp(errPath_); }

std::string BuildDir() {
  const char* dir = std::getenv("GAME_BIN_DIR");
  return dir != nullptr && *dir != '\0' ? dir : GAME_TEST_BINARY_DIR;
}

std::string BuiltProgram(const std::string& relative) { return BuildDir() + "/" + relative; }

std::string SourceDir() {
  const char* dir = std::getenv("GAME_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : GAME_TEST_SOURCE_DIR;
}

namespace {

// Whether a listener could bind `port` on every address now (0: let the kernel choose); the port
// bound, or 0 when it could not.
int tryBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

// The lowest port the kernel hands to outgoing connections (ip_local_port_range).
int lowestEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 32768;
  return low;
}

}  // namespace

int FreePort() {
  // A port the kernel chose for a listener comes from the range it also gives outgoing
  // connections: between this check and the server's bind, any connect of a test running beside
  // (to the database, the bus, a gRPC server) may take it. Below that range only listeners take
  // ports, so one picked at random there and free now stays free.
  static std::mt19937 rng(static_cast<uint32_t>(::getpid()) * 2654435761u ^
                          static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static std::mutex mu;
  const int high = lowestEphemeralPort();
  constexpr int kLow = 10000;
  if (high - kLow >= 1000) {
    std::lock_guard lk(mu);
    std::uniform_int_distribution<int> pick(kLow, high - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = pick(rng);
      if (tryBind(port) == port) return port;
    }
  }
  return tryBind(0);
}

}  // namespace testsupport

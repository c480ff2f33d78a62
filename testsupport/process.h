// Test support: temporary folders, programs of this build run as child processes, the source tree
// and free ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A temporary folder removed, with everything in it, when this goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes the file `name` (a path inside the folder; missing folders on the way are made).
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

struct SpawnOptions {
  std::filesystem::path cwd{};
  bool removeCwdFirst = false;     // the child starts in a folder that no longer exists
  std::vector<std::string> env{};  // extra NAME=VALUE entries
};

// A child whose standard output and error go to files.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& opts);
  ~Child();  // kills the child if it still runs

  // Waits at most `limit`; the exit code (or 128 + signal), nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig) const;
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_, errPath_;
};

// The build folder of this tree (GAME_BIN_DIR when set).
std::string BuildDir();
// Path of a program built in this tree, e.g. "game/game".
std::string BuiltProgram(const std::string& relative);

// The source tree of this build (GAME_SOURCE_DIR when set): scripts/, the sample config/.
std::string SourceDir();

// A TCP port that was free on every address a moment ago, outside the range the kernel gives
// outgoing connections.
int FreePort();

}  // namespace testsupport

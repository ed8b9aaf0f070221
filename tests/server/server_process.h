// havrel-server as a child process for the server tests: started with chosen flags and
// environment, its output collected, found through the address it logs, stopped with signals.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace havrel::server::testing {

// The root account the process tests start their servers with.
inline constexpr const char* kRootEmail = "root@example.com";
inline constexpr const char* kRootPassword = "r00t-Passw0rd";

// The havrel-server of the same build: it is built in the folder of the test program. (Found at
// run time, so the tests' objects do not depend on where the build folder is.)
inline std::string serverBinary() {
  std::error_code ignored;
  return (std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "havrel-server")
      .string();
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    kill();
    if (!scratch_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
    }
  }

  // Starts the binary with `args` and `env` added to this process's environment, minus every
  // HAVREL_ variable it had, through `wrapper` (a command found on PATH that runs the rest of its
  // arguments) when one is given. Standard output and error are collected together. Unless the
  // caller names one (--store, HAVREL_STORE), the store is a SQLite file in a folder of this
  // object's own.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> envStrings = env;
    const auto names = [](const std::string& s, std::string_view what) {
      return s.starts_with(what);
    };
    const bool chosen =
        std::any_of(args.begin(), args.end(), [&](const auto& a) { return names(a, "--store"); }) ||
        std::any_of(env.begin(), env.end(),
                    [&](const auto& e) { return names(e, "HAVREL_STORE="); });
    if (!chosen) {
      if (scratch_.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "havrel-server-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        scratch_ = pattern;
      }
      envStrings.push_back("HAVREL_STORE=sqlite:" + (scratch_ / "havrel.db").string());
    }
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HAVREL_")) envStrings.emplace_back(*e);
    }
    std::vector<std::string> argStrings = wrapper;
    argStrings.push_back(serverBinary());
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    for (auto& e : envStrings) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        std::lock_guard lock(mu_);
        if (n > 0) output_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
    return true;
  }

  bool waitForOutput(std::string_view text, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] {
      return output_.find(text) != std::string::npos || eof_;
    }) && output_.find(text) != std::string::npos;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  // The port from the start-up line.
  std::optional<uint16_t> port() {
    if (!waitForOutput("havrel-server listening", 10s)) return std::nullopt;
    std::smatch m;
    const std::string out = output();
    if (!std::regex_search(out, m, std::regex(R"(address=127\.0\.0\.1:(\d+))"))) return {};
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit status (128 + N for death by signal N), once the process has ended and its output
  // is complete; nothing if it still runs after `within`.
  std::optional<int> waitExit(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    if (reader_.joinable()) reader_.join();
    return exitStatus_;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitExit(10s);
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::filesystem::path scratch_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace havrel::server::testing

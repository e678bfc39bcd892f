#include "harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

void Die(const std::string& message) {
  std::fprintf(stderr, "workload_bench: %s\n", message.c_str());
  std::exit(1);
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd, bool pipe_stdout,
                 const std::string& stdout_path, const std::string& stderr_path, int pass_fd,
                 const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (pipe_stdout) {
    if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    const std::string out = stdout_path.empty() ? "/dev/null" : stdout_path;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const std::string err = stderr_path.empty() ? "/dev/null" : stderr_path;
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Nothing else of ours leaks in: a listening socket held by a child would
  // show up as one of its ports.
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, pass_fd >= 0 ? 4 : 3);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  // posix_spawn returns once the child has run the program or failed to.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_stdout) {
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  if (rc != 0) Die("cannot start " + argv[0]);
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), out_fd_(other.out_fd_) {
  other.pid_ = -1;
  other.out_fd_ = -1;
}

Process::~Process() { Stop(); }

void Process::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

std::string Process::FirstLine() {
  std::string line;
  char c;
  while (::read(out_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string Process::ReadAll(int* status) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out_fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  int ws = 0;
  ::waitpid(pid_, &ws, 0);
  pid_ = -1;
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return text;
}

namespace {
// A "<key>: <n> kB" line of /proc/<pid>/status, in bytes.
long StatusBytes(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size()) * 1024;
  }
  return 0;
}
}  // namespace

long Process::PeakRss() const { return StatusBytes(pid_, "VmHWM:"); }
long Process::Rss() const { return StatusBytes(pid_, "VmRSS:"); }

namespace {

struct Sink {
  HttpResult* result;
  bool keep_body;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  sink->result->body_bytes += size * n;
  if (sink->keep_body) sink->result->body.append(data, size * n);
  return size * n;
}

}  // namespace

HttpClient::HttpClient() : handle_(curl_easy_init()) {
  CURL* h = static_cast<CURL*>(handle_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpResult HttpClient::Get(const std::string& url, bool keep_body) {
  CURL* h = static_cast<CURL*>(handle_);
  HttpResult r;
  Sink sink{&r, keep_body};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  double start = Now();
  CURLcode rc = curl_easy_perform(h);
  r.seconds = Now() - start;
  if (rc != CURLE_OK) return r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    r.location = location;
  }
  return r;
}

bool WaitUntilServing(const std::string& url, double seconds) {
  HttpClient client;
  double deadline = Now() + seconds;
  while (Now() < deadline) {
    if (client.Get(url).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace bench

// Real peers for the TLS and HTTP tests and the download benchmark: a test
// PKI made with openssl, child processes (openssl s_server, the Python peer,
// nginx) started and stopped by the test, and a loop that drives the task
// worker until a condition holds. Header-only so the benchmark can use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/StateMachineWorker.h"

namespace netpeers {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command with its output to log; true when it exits 0.
inline bool Shell(const std::string& command, const std::string& log = "/dev/null") {
  return std::system((command + " >>" + log + " 2>&1").c_str()) == 0;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// True once something accepts connections on 127.0.0.1:port (within ms).
inline bool WaitListening(int port, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child program with standard output and error in a log file; stopped
// (SIGCONT, SIGTERM, then SIGKILL) when the object goes.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& log) {
    log_ = log;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return true;
  }
  // The rest of the first log line that starts with marker ("" after ms).
  std::string WaitForLine(const std::string& marker, int ms = 10000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream lines(ReadAll(log_));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(marker, 0) == 0) return line.substr(marker.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::string Log() const { return ReadAll(log_); }
  // True while the program has not ended.
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// A test PKI in dir: "ca.pem" signs "server.pem" (key "server.key") for the
// DNS names 127.0.0.1 and "test.invalid" (and the address, for curl);
// "other-ca.pem" signs
// "other-server.pem" for 127.0.0.1 but is trusted by nobody. EC P-256 keys.
inline bool MakePKI(const std::string& dir) {
  const std::string log = dir + "/pki.log";
  auto ca = [&](const std::string& name) {
    return Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj /CN=" + name +
                     " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem",
                 log);
  };
  auto leaf = [&](const std::string& name, const std::string& issuer) {
    const std::string ext = dir + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=DNS:127.0.0.1,DNS:test.invalid,IP:127.0.0.1\n";
    return Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
                     dir + "/" + name + ".key -out " + dir + "/" + name + ".csr",
                 log) &&
           Shell("openssl x509 -req -days 3 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + issuer +
                     ".pem -CAkey " + dir + "/" + issuer + ".key -CAcreateserial -extfile " + ext + " -out " + dir +
                     "/" + name + ".pem",
                 log);
  };
  return ca("ca") && ca("other-ca") && leaf("server", "ca") && leaf("other-server", "other-ca");
}

// A fresh folder under /tmp, removed with its content at the end.
class Folder {
 public:
  Folder() {
    char templ[] = "/tmp/dorv-net-XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~Folder() { Shell("rm -rf '" + path_ + "'"); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// nginx in the foreground as one process, with its own configuration, logs and
// temporary paths under dir, serving dir/www on 127.0.0.1 over http and https.
class Nginx {
 public:
  // Ports are picked free and bound by nginx a moment later; when another
  // program took one in between, nginx ends and the next pair is tried.
  // extra goes into the server block, httpExtra (maps) into the http block.
  bool Start(const std::string& dir, const std::string& cert, const std::string& key, const std::string& extra = "",
             const std::string& httpExtra = "") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (StartOnce(dir, cert, key, extra, httpExtra)) return true;
      process_.Stop();
    }
    return false;
  }
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  void Stop() { process_.Stop(); }

 private:
  bool StartOnce(const std::string& dir, const std::string& cert, const std::string& key, const std::string& extra,
                 const std::string& httpExtra) {
    httpPort_ = FreePort();
    httpsPort_ = FreePort();
    Shell("mkdir -p " + dir + "/www " + dir + "/tmp");
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
         << "  access_log off;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << httpExtra << "  server {\n    listen 127.0.0.1:" << httpPort_ << ";\n    listen 127.0.0.1:" << httpsPort_
         << " ssl;\n    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
         << "    root " << dir << "/www;\n"
         << extra << "  }\n}\n";
    conf.close();
    if (!process_.Start({"nginx", "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out"))
      return false;
    return WaitListening(httpPort_) && WaitListening(httpsPort_) && process_.Running();
  }
  Process process_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

// Worker iterations until done() holds or ms of real time pass: true when it held.
template <class Done>
bool RunWorkerUntil(Done done, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    StateMachineWorker_Work();
  }
  return true;
}

}  // namespace netpeers

#pragma once
// Live-stream servers for the streaming tests, on this machine's loopback
// only, each on a free port, with its configuration, logs and what it
// received inside the test's folder, run as the test's user:
//   - nginx with Debian's RTMP module, keeping what it receives (record
//     all) and taking only keys that begin with "s3cr3tKey" (on_publish,
//     answered by the same nginx);
//   - srt-live-transmit as an SRT listener with a passphrase, writing what
//     it receives to its standard output;
//   - a TCP port that accepts and never reads, its receive buffer small.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "e2e/Process.h"

inline constexpr const char* kRtmpKey = "s3cr3tKey";
inline constexpr const char* kSrtPassphrase = "s3cr3tPassphrase";

// A port no one listens on now, of `type` (SOCK_STREAM, SOCK_DGRAM).
inline int freeLoopbackPort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool acceptsOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class RtmpServer {
 public:
  explicit RtmpServer(std::filesystem::path folder)
      : _folder(std::move(folder)), _port(freeLoopbackPort(SOCK_STREAM)), _httpPort(freeLoopbackPort(SOCK_STREAM)) {
    std::filesystem::create_directories(_folder / "received");
    std::filesystem::create_directories(_folder / "temp");
    const std::string f = _folder.string();
    std::ofstream(_folder / "nginx.conf")
        << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
           "daemon off;\nmaster_process off;\n"
           "pid " << f << "/nginx.pid;\nerror_log " << f << "/error.log info;\n"
           "events { worker_connections 64; }\n"
           "http {\n  access_log " << f << "/http.log;\n"
           "  client_body_temp_path " << f << "/temp; proxy_temp_path " << f << "/temp; fastcgi_temp_path " << f
        << "/temp; uwsgi_temp_path " << f << "/temp; scgi_temp_path " << f << "/temp;\n"
           "  server {\n    listen 127.0.0.1:" << _httpPort << ";\n"
           "    location /publish { if ($arg_name ~ \"^" << kRtmpKey << "\") { return 204; } return 403; }\n  }\n}\n"
           "rtmp {\n  access_log " << f << "/access.log;\n  server {\n    listen 127.0.0.1:" << _port << ";\n"
           "    application live {\n      live on;\n      record all;\n      record_path " << f << "/received;\n"
           "      record_unique on;\n      notify_method get;\n"
           "      on_publish http://127.0.0.1:" << _httpPort << "/publish;\n    }\n  }\n}\n";
  }

  // Starts nginx (again, after a kill); false when it does not take connections.
  bool start() {
    const std::string f = _folder.string();
    _process = std::make_unique<Process>("nginx -p " + f + " -c " + f + "/nginx.conf -e " + f + "/error.log",
                                         f + "/nginx-" + std::to_string(++_starts));
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      if (acceptsOn(_port)) return true;
    }
    return false;
  }
  // SIGSTOP: it takes connections (the kernel does) and reads nothing more.
  void pause() {
    if (_process) _process->signal(SIGSTOP);
  }
  void kill() {
    if (!_process) return;
    _process->signal(SIGKILL);
    _process->wait();
  }
  int port() const { return _port; }
  std::string address(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(_port) + "/live/" + key;
  }
  // What it kept of each stream it took, oldest first.
  std::vector<std::filesystem::path> received() const {
    std::vector<std::filesystem::path> found;
    for (auto& entry : std::filesystem::directory_iterator(_folder / "received")) found.push_back(entry.path());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
    });
    return found;
  }
  std::string logs() const {
    return (_process ? _process->err() : "") + Process::slurp((_folder / "access.log").string()) +
           Process::slurp((_folder / "error.log").string()) + Process::slurp((_folder / "http.log").string());
  }

 private:
  const std::filesystem::path _folder;
  const int _port, _httpPort;
  int _starts = 0;
  std::unique_ptr<Process> _process;
};

class SrtServer {
 public:
  explicit SrtServer(std::filesystem::path folder) : _folder(std::move(folder)), _port(freeLoopbackPort(SOCK_DGRAM)) {
    std::filesystem::create_directories(_folder);
  }
  void start() {
    _process = std::make_unique<Process>("srt-live-transmit -a no -q 'srt://127.0.0.1:" + std::to_string(_port) +
                                             "?mode=listener&passphrase=" + kSrtPassphrase + "' file://con",
                                         (_folder / "srt").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // UDP: nothing to connect to and see
  }
  // Waits for it to end (it does once its caller is gone), or ends it.
  void finish() {
    if (_process && _process->wait(std::chrono::seconds(10)) != 0) _process->signal(SIGINT);
    if (_process) _process->wait();
  }
  std::string address(const std::string& passphrase) const {
    return "srt://127.0.0.1:" + std::to_string(_port) + "?passphrase=" + passphrase;
  }
  std::filesystem::path received() const { return _folder / "srt.out"; }
  std::string logs() const { return Process::slurp((_folder / "srt.err").string()); }

 private:
  const std::filesystem::path _folder;
  const int _port;
  std::unique_ptr<Process> _process;
};

// Accepts connections on a loopback port and never reads from them.
class SilentServer {
 public:
  SilentServer() {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(_fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    ::listen(_fd, 16);  // the kernel accepts; nothing is ever read
  }
  ~SilentServer() { ::close(_fd); }
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

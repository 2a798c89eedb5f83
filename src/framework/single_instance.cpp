// One running process per user and data directory. The first process listens on a Unix socket;
// a later one connects, hands over its arguments and working directory as one JSON line, and
// ends. Only peers of the same user are listened to.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "framework/app.h"

namespace morva::framework {

namespace {

using boost::asio::local::stream_protocol;

constexpr std::size_t kMaxMessage = 1u << 20;

// The socket lives in the user's runtime directory (or a private folder under /tmp) and is
// named after the data directory, so separate data directories run separately.
std::optional<std::filesystem::path> socket_path(const std::filesystem::path& data_dir) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data_dir.string()) h = (h ^ c) * 1099511628211ull;
  char name[48];
  std::snprintf(name, sizeof name, "morva-%016llx.sock", static_cast<unsigned long long>(h));

  std::filesystem::path dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && rt[0] == '/') {
    dir = rt;
  } else {
    dir = "/tmp/morva-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
    return std::nullopt;  // not a private folder of ours: do not trust it
  return dir / name;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

class SingleInstanceListener : public std::enable_shared_from_this<SingleInstanceListener> {
 public:
  SingleInstanceListener(App& app, std::filesystem::path path)
      : app_(app), path_(std::move(path)), acceptor_(app.runtime().io()) {}
  ~SingleInstanceListener() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    ::unlink(path_.c_str());
  }

  bool listen() {
    boost::system::error_code ec;
    ::unlink(path_.c_str());  // a socket left by a process that died
    acceptor_.open(stream_protocol(), ec);
    // Child processes (the web engine's) must not hold it: while one did, a restarted or later
    // launch would hand over to a socket nobody answers, and end.
    if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor_.bind(stream_protocol::endpoint(path_.string()), ec);
    if (!ec) acceptor_.listen(8, ec);
    if (ec) return false;
    ::chmod(path_.c_str(), 0600);
    accept();
    return true;
  }

 private:
  void accept() {
    acceptor_.async_accept([weak = weak_from_this()](boost::system::error_code ec, stream_protocol::socket s) {
      auto self = weak.lock();
      if (!self || ec == boost::asio::error::operation_aborted) return;
      if (!ec && same_user(s.native_handle())) self->read(std::make_shared<stream_protocol::socket>(std::move(s)));
      self->accept();
    });
  }

  void read(std::shared_ptr<stream_protocol::socket> s) {
    auto buf = std::make_shared<boost::asio::streambuf>(kMaxMessage);
    boost::asio::async_read_until(*s, *buf, '\n', [this, s, buf, keep = shared_from_this()](
                                                      boost::system::error_code ec, std::size_t) {
      if (ec) return;
      std::string line(boost::asio::buffers_begin(buf->data()), boost::asio::buffers_end(buf->data()));
      auto msg = Json::parse(line, nullptr, false);
      if (!msg.is_object()) return;
      std::vector<std::string> args;
      std::string cwd;
      if (auto a = msg.find("args"); a != msg.end() && a->is_array())
        for (const auto& v : *a)
          if (v.is_string()) args.push_back(v.get<std::string>());
      if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) cwd = c->get<std::string>();
      app_.handle_second_instance(std::move(args), std::move(cwd));
    });
  }

  App& app_;
  std::filesystem::path path_;
  stream_protocol::acceptor acceptor_;
};

namespace {

// Hands the command line to a running process. True when one took it.
bool hand_over(const std::filesystem::path& path) {
  boost::asio::io_context io;
  stream_protocol::socket s(io);
  boost::system::error_code ec;
  s.connect(stream_protocol::endpoint(path.string()), ec);
  if (ec || !same_user(s.native_handle())) return false;
  std::error_code cwd_ec;
  Json msg{{"args", remembered_command_line()}, {"cwd", std::filesystem::current_path(cwd_ec).string()}};
  std::string line = dump_json(msg) + "\n";
  boost::asio::write(s, boost::asio::buffer(line), ec);
  return !ec;
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceCallback callback) {
  return Plugin{"single-instance", [callback](App& app) -> Result<> {
                  auto state = std::make_shared<SingleInstancePlugin>(callback, nullptr);
                  auto dir = app.data_dir();
                  auto path = dir ? socket_path(*dir) : std::nullopt;
                  if (path) {
                    if (hand_over(*path)) {
                      app.platform().about_to_exit(0, false);
                      std::fflush(nullptr);
                      std::_Exit(0);
                    }
                    auto listener = std::make_shared<SingleInstanceListener>(app, *path);
                    if (listener->listen()) state->listener = std::move(listener);
                  }
                  if (!state->listener) base::diag("[single-instance]", "not listening for a second launch");
                  app.manage(std::move(state));
                  return {};
                }, {}};
}

}  // namespace morva::framework

#pragma once
// A real HTTP CONNECT proxy on loopback for the proxy tests: Debian's tinyproxy, started in the
// foreground on a free port with a configuration of its own in a temporary directory, stopped
// when the object goes. Its log (level Connect) records each request, so a test counts the
// tunnels it opened to a given port.
//
//   TinyProxy proxy({"user", "pw"});   // BasicAuth; {} for none
//   ASSERT_TRUE(proxy.started()) << proxy.error();
//   client.setProxy(proxy.url());      // "http://user:pw@127.0.0.1:PORT"
//   EXPECT_GE(proxy.tunnelsTo(emulatorPort), 1u);

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackPort.h"

extern char** environ;

namespace rasr_test {

inline bool loopbackAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

struct TinyProxyOptions {
    std::string user;  // with a password: BasicAuth is required
    std::string password;
    int onlyConnectPort = 0;  // when set, CONNECT to any other port is refused (403)
};

class TinyProxy {
  public:
    using Options = TinyProxyOptions;

    explicit TinyProxy(Options options = Options()) : mOptions(std::move(options)) {
        char tmpl[] = "/tmp/rasr-tinyproxy-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            mError = "mkdtemp failed";
            return;
        }
        mDir = tmpl;
        // tinyproxy may drop to another user; its log must stay writable for it.
        std::filesystem::permissions(mDir, std::filesystem::perms::all);
        for (int attempt = 0; attempt < 5 && mPid <= 0; ++attempt) start();
    }
    ~TinyProxy() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
        std::error_code ec;
        if (!mDir.empty()) std::filesystem::remove_all(mDir, ec);
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool started() const { return mPid > 0; }
    const std::string& error() const { return mError; }
    int port() const { return mPort; }
    std::string url() const { return urlWith(mOptions.user, mOptions.password); }
    std::string urlWith(const std::string& user, const std::string& password) const {
        const std::string auth = user.empty() ? std::string() : user + ":" + password + "@";
        return "http://" + auth + "127.0.0.1:" + std::to_string(mPort);
    }

    std::string log() const {
        std::ifstream in(mDir + "/tinyproxy.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // CONNECT requests the proxy received for 127.0.0.1:`port`, granted or not.
    size_t tunnelsTo(int port) const {
        const std::string request = "CONNECT 127.0.0.1:" + std::to_string(port) + " ";
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(request); at != std::string::npos;
             at = text.find(request, at + 1))
            ++n;
        return n;
    }
    // Every request line the proxy logged, whatever its method.
    size_t requests() const {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find("Request (file descriptor"); at != std::string::npos;
             at = text.find("Request (file descriptor", at + 1))
            ++n;
        return n;
    }

  private:
    void writeConfig() {
        std::ofstream conf(mDir + "/tinyproxy.conf");
        conf << "Port " << mPort << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
             << "LogFile \"" << mDir << "/tinyproxy.log\"\nLogLevel Connect\nAllow 127.0.0.1\n";
        if (!mOptions.user.empty()) {
            conf << "BasicAuth " << mOptions.user << " " << mOptions.password << "\n";
        }
        if (mOptions.onlyConnectPort != 0)
            conf << "ConnectPort " << mOptions.onlyConnectPort << "\n";
    }

    void start() {
        mPort = unusedLoopbackPort();
        writeConfig();
        const std::string conf = mDir + "/tinyproxy.conf";
        const std::string out = mDir + "/stdout.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc =
            posix_spawn(&pid, "/usr/bin/tinyproxy", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            mError = "cannot run /usr/bin/tinyproxy (install it: ./dev setup)";
            return;
        }
        // Ready once it accepts; a bound against a proxy that never comes up (port taken).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                mError = "tinyproxy exited at start";
                return;
            }
            if (loopbackAccepts(mPort)) {
                mPid = pid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        mError = "tinyproxy did not listen within the bound";
    }

    Options mOptions;
    std::string mDir;
    std::string mError;
    int mPort = 0;
    pid_t mPid = -1;
};

}  // namespace rasr_test

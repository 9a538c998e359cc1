// The demo program end to end: started as a child process, stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path demo_binary() {
    const char* bin = std::getenv("TALORAN_BIN_DIR");
    return fs::path(bin ? bin : "build/bin") / "taloran-demo";
}

// A running demo whose standard error goes to a file of its own.
class Demo {
  public:
    Demo(std::vector<std::string> args, std::map<std::string, std::string> env) {
        std::string stem = "taloran-demo-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
        log_ = fs::temp_directory_path() / (stem + ".log");
        // The data sources go to a folder of this run, never into the source tree.
        data_ = fs::temp_directory_path() / (stem + "-data");
        for (const char* name : {"AUTH", "META", "DEMO"})
            env.try_emplace(std::string("TALORAN_DB_") + name + "_URL",
                            "sqlite:///" + (data_ / (std::string(name) + ".db")).string());
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            for (const char* name : {"TALORAN_CONFIG_DIR", "TALORAN_HOST", "TALORAN_PORT",
                                     "TALORAN_JWT_SECRET", "TALORAN_DEFAULT_ADMIN_PASSWORD"}) {
                ::unsetenv(name);
            }
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::string binary = demo_binary().string();
            std::vector<char*> argv{binary.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Demo() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove(log_);
        std::error_code ec;
        fs::remove_all(data_, ec);
    }

    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the log holds `text`, or the program ends, or 20 s pass.
    bool wait_for(const std::string& text) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline;) {
            if (log().find(text) != std::string::npos) return true;
            if (exited_ || poll_exit()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The exit status, or -1 when the program did not end within 20 s.
    int wait_exit() {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline;) {
            if (exited_ || poll_exit())
                return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    void signal(int sig) const { ::kill(pid_, sig); }

  private:
    bool poll_exit() {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }

    static inline int counter_ = 0;
    fs::path log_;
    fs::path data_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

TEST(Demo, StartsLogsAndStopsCleanlyOnASignal) {
    ASSERT_TRUE(fs::exists(demo_binary())) << demo_binary();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Demo demo({"--config-dir", "examples/demo/config"},
                  {{"TALORAN_PORT", "0"}, {"TALORAN_HOST", "127.0.0.9"}, {"TALORAN_JWT_SECRET", "from-env"}});
        ASSERT_TRUE(demo.wait_for("已启动")) << demo.log();
        demo.signal(sig);
        EXPECT_EQ(demo.wait_exit(), 0) << demo.log();
        std::string log = demo.log();
        EXPECT_NE(log.find("Velmaris:INFO   : Taloran Demo 0.1.0 已启动，地址 127.0.0.9:0"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Velmaris:INFO   : Taloran Demo 0.1.0 已停止"), std::string::npos) << log;
        // The missing admin password was made up, with a warning; the given secret was not, and neither
        // secret appears in the log.
        EXPECT_NE(log.find("auth.default_admin_password 未配置"), std::string::npos) << log;
        EXPECT_EQ(log.find("auth.jwt_secret"), std::string::npos) << log;
        EXPECT_EQ(log.find("from-env"), std::string::npos) << log;
    }
}

TEST(Demo, ConfigurationDirectoryFromTheEnvironment) {
    // Port 0 (any free port) keeps parallel test runs apart once the demo listens.
    Demo demo({}, {{"TALORAN_CONFIG_DIR", "examples/demo/config"}, {"TALORAN_PORT", "0"}});
    ASSERT_TRUE(demo.wait_for("已启动")) << demo.log();
    EXPECT_NE(demo.log().find("Taloran Demo 0.1.0 已启动，地址 127.0.0.1:0"), std::string::npos)
        << demo.log();
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(Demo, BadConfigurationOrArgumentsExitWithAClearMessage) {
    {
        Demo demo({"--config-dir", "no/such/dir"}, {});
        EXPECT_EQ(demo.wait_exit(), 2);
        EXPECT_NE(demo.log().find("taloran-demo: no/such/dir/app.yaml: cannot read the configuration file"),
                  std::string::npos)
            << demo.log();
    }
    {
        Demo demo({"--config-dir", "examples/demo/config"}, {{"TALORAN_PORT", "not-a-port"}});
        EXPECT_EQ(demo.wait_exit(), 2);
        EXPECT_NE(demo.log().find("key 'server.port'"), std::string::npos) << demo.log();
    }
    {
        Demo demo({"--bogus"}, {});
        EXPECT_EQ(demo.wait_exit(), 2);
        EXPECT_NE(demo.log().find("usage: taloran-demo"), std::string::npos);
    }
}

}  // namespace

#pragma once
// Shared fixture: an in-process emulator (probe engine) on a free loopback port, with
// throwaway certificates made once per process.
//
//   class MyTest : public EmulatorFixture {};
//   TEST_F(MyTest, X) {
//       wssHost();    // "wss://127.0.0.1:PORT"      caFile(): the CA to verify against
//       httpsBase();  // "https://127.0.0.1:PORT"    project(): "p1"
//       emulator().connections();
//       restart([](rasr_emulator::Config& c) { c.faults.replyDelayMs = 200; });
//       ASSERT_TRUE(waitFor([&] { return emulator().connections().size() == 1; }));
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Emulator.h"

class EmulatorFixture : public ::testing::Test {
  public:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "s3cret-pass";
    static constexpr const char* kDomain = "example-domain";
    static constexpr const char* kProject = "p1";
    static constexpr const char* kAk = "test-ak";
    static constexpr const char* kSk = "test-sk-secret";

    // Directory with ca.pem, server.pem/.key, otherhost.pem/.key; made once per process.
    static const std::string& certDir() {
        static const CertDir dir;
        return dir.path;
    }

    static rasr_emulator::Config defaultConfig() {
        rasr_emulator::Config c;
        c.certFile = certDir() + "/server.pem";
        c.keyFile = certDir() + "/server.key";
        c.wrongHostCertFile = certDir() + "/otherhost.pem";
        c.wrongHostKeyFile = certDir() + "/otherhost.key";
        c.accounts = {{kUser, kPassword, kDomain, kProject}};
        c.keys = {{kAk, kSk}};
        c.engine = rasr_emulator::Engine::Probe;
        // No idle timeout: a test's connection may wait on others for longer than any fixed
        // figure on a slow machine, and closing it there would change what the test sees. A
        // test of the timeout itself sets one.
        c.idleTimeoutMs = 0;
        return c;
    }

    // Polls `pred` until it holds or `timeout` passes; returns its last value.
    static bool waitFor(const std::function<bool()>& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return pred();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  protected:
    void SetUp() override { startWith(defaultConfig()); }
    void TearDown() override { mEmulator.reset(); }

    rasr_emulator::Emulator& emulator() { return *mEmulator; }
    const rasr_emulator::Config& config() const { return mConfig; }
    std::string caFile() const { return certDir() + "/ca.pem"; }
    std::string wssHost() const { return "wss://127.0.0.1:" + std::to_string(mEmulator->port()); }
    std::string httpsBase() const {
        return "https://127.0.0.1:" + std::to_string(mEmulator->port());
    }
    std::string project() const { return kProject; }
    std::string token() { return mEmulator->issueToken(kUser, 3600); }

    // Stops the emulator and starts a new one (new port unless the config names one).
    void startWith(const rasr_emulator::Config& config) {
        mEmulator.reset();
        mConfig = config;
        mEmulator = std::make_unique<rasr_emulator::Emulator>(config);
        std::string error;
        ASSERT_TRUE(mEmulator->start(&error)) << error;
    }
    void restart(const std::function<void(rasr_emulator::Config&)>& modify) {
        rasr_emulator::Config c = defaultConfig();
        modify(c);
        startWith(c);
    }

  private:
    struct CertDir {
        std::string path;
        CertDir() {
            char tmpl[] = "/tmp/rasr-emu-certs-XXXXXX";
            const char* made = mkdtemp(tmpl);
            if (made == nullptr) throw std::runtime_error("mkdtemp failed");
            path = made;
            std::string error;
            if (!rasr_emulator::makeCertificates(path, &error)) throw std::runtime_error(error);
        }
        ~CertDir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };

    rasr_emulator::Config mConfig;
    std::unique_ptr<rasr_emulator::Emulator> mEmulator;
};

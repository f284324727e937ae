#pragma once
// The emulators rasr-load starts for itself when no service host is named: K rasr-bench-emulator
// processes serving one set of throwaway certificates from a scratch directory. Stopped, and the
// directory removed, when the object goes.

#include <memory>
#include <string>
#include <vector>

#include "Child.h"
#include "LoadOptions.h"

namespace rasr_bench {

class PrivateEmulators {
  public:
    PrivateEmulators() = default;
    ~PrivateEmulators();
    PrivateEmulators(const PrivateEmulators&) = delete;
    PrivateEmulators& operator=(const PrivateEmulators&) = delete;

    // Generates the account password (and with --aksk the secret key) where the environment has
    // none, starts --emulators processes and appends their wss:// addresses to `hosts`. False
    // with the reason on stderr.
    bool start(const LoadOptions& o, std::vector<std::string>* hosts);
    // The CA that the emulators' certificates chain to.
    std::string caFile() const { return mDir + "/ca.pem"; }
    // CPU seconds used by all of them so far; -1 when unknown or none was started.
    double cpuSeconds() const;

  private:
    bool startOne(const LoadOptions& o, const std::string& exe, bool first,
                  std::vector<std::string>* hosts);

    std::vector<std::unique_ptr<Child>> mChildren;
    std::string mDir;
};

}  // namespace rasr_bench

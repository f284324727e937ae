#pragma once

#include <cstdlib>

namespace rasr_cli_test {

// Every variable rasr reads, so that a test sees only what it sets itself.
inline void clearRasrEnvironment() {
    for (const char* v : {"RASR_TOKEN", "RASR_ACCESS_KEY", "RASR_SECRET_KEY", "RASR_PASSWORD",
                          "RASR_SERVICE_HOST", "RASR_PROJECT", "RASR_CA_FILE", "RASR_IAM_URL",
                          "RASR_USER", "RASR_DOMAIN", "RASR_PROXY"}) {
        ::unsetenv(v);
    }
}

}  // namespace rasr_cli_test

#pragma once

// Credentials that a stream asks for before each connection attempt (RAsrClient::
// setCredentialsProvider), so that a stream outliving its token or keys keeps going.

#include <functional>
#include <string>

namespace com {
namespace vessik {
namespace speech {

/// One set of credentials: the access and secret keys when useAkSk, else the identity token.
/// A set whose chosen members are empty is not used (the stream keeps what it had).
struct Credentials {
    bool useAkSk = false;
    std::string accessKey;
    std::string secretKey;
    std::string token;
};

/// Called on the application's thread (inside start, startAKSK, writeAudio or close, whichever
/// launches the connection), or on a thread of the stream's own for a rebuild the continuity
/// policy starts by itself; should return quickly, e.g. a cached value (see TokenSource).
using CredentialsProvider = std::function<Credentials()>;

}  // namespace speech
}  // namespace vessik
}  // namespace com

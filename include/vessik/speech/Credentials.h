#pragma once

/// @file
/// Credentials that a stream asks for before each connection attempt (RAsrClient::
/// setCredentialsProvider), so that a stream outliving its token or keys keeps going.

#include <functional>
#include <string>

namespace com {
namespace vessik {
namespace speech {

/// One set of credentials: the access and secret keys when useAkSk, else the identity token.
/// A set whose chosen members are empty is not used (the stream keeps what it had).
struct Credentials {
    /// True: sign with accessKey and secretKey; false: present token.
    bool useAkSk = false;
    /// The access key (with useAkSk).
    std::string accessKey;
    /// The secret key (with useAkSk); never logged.
    std::string secretKey;
    /// The identity token (without useAkSk); never logged.
    std::string token;
};

/// Called on the application's thread (inside start, startAKSK, writeAudio or close, whichever
/// launches the connection), or on a thread of the stream's own for a rebuild the continuity
/// policy starts by itself; should return quickly, e.g. a cached value (see TokenSource).
using CredentialsProvider = std::function<Credentials()>;

}  // namespace speech
}  // namespace vessik
}  // namespace com

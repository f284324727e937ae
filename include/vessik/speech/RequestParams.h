#pragma once

/// @file
/// An HTTP request to be signed.

#include <set>
#include <string>

#include <vessik/speech/Export.h>
#include <vessik/speech/header.h>

/// An HTTP request to be signed: method, host, path, query, body and headers (at most one per
/// name, ignoring case). The creator owns it; signers and transports only borrow it.
class VESSIK_SPEECH_API RequestParams {
  public:
    RequestParams() = default;
    /// A request without a body: `method` ("GET", "POST", ...), `host` ("HOST[:PORT]"), `uri` (the
    /// path) and `queryParams` ("a=1&b=2", without "?").
    RequestParams(std::string method, std::string host, std::string uri, std::string queryParams);
    /// The same with the body `payload`.
    RequestParams(std::string method, std::string host, std::string uri, std::string queryParams,
                  std::string payload);
    virtual ~RequestParams();

    ///@{
    /// The parts as given to the constructor: method, host, path, query and body.
    const std::string getMethod() const { return mMethod; }
    const std::string getHost() const { return mHost; }
    const std::string getUri() const { return mUri; }
    const std::string getQueryParams() const { return mQueryParams; }
    const std::string getPayload() const { return mPayload; }
    ///@}
    /// The headers, in their signing order; owned by the request.
    const std::set<Header>* getHeaders() const { return &mHeaders; }

    ///@{
    /// Inserts a copy unless a header of the same name (ignoring case) is present: never replaces.
    void addHeader(Header& header);
    void addHeader(std::string key, std::string value);
    ///@}

    /// Adds "Host" and "X-Sdk-Date" (now, UTC) when missing; returns the request's date.
    std::string initHeaders();

  private:
    // The signer reads the payload in place: it may be a whole audio clip.
    friend class Signer;

    std::string mMethod;
    std::string mHost;
    std::string mUri;
    std::string mQueryParams;
    std::string mPayload;
    std::set<Header> mHeaders;
};

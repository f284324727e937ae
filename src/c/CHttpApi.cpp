// The C interface's HTTP and signing functions. One-shot recognition and the identity token run
// through RAsrHttpClient's transport operations rather than getRecog and getUserToken, because
// the caller needs the HTTP status and the service's error code, not only a text.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/StringUtil.h>
#include <vessik/speech/signer.h>
#include <vessik/speech/speech_c.h>

#include "c/CApiErrors.h"
#include "common/SecretMask.h"
#include "http/HttpReplies.h"
#include "protocol/WireTemplates.h"

using namespace com::vessik::speech;
using namespace com::vessik::speech::internal;

// The client is held by value, so it lives exactly as long as the handle and keeps its settings
// from one call to the next.
struct rasr_http {
    RAsrHttpClient client;
};

struct rasr_signer {
    rasr_signer(const std::string& ak, const std::string& sk) : signer(ak, sk) {}
    Signer signer;
};

namespace {

struct Reply {
    std::stringstream body;
    std::map<std::string, std::string> headers;
    // Zero stands for "no HTTP answer": refusedReply and rawReply both turn it into
    // RASR_ERR_TRANSFER, so it must start at 0 and not at some valid status.
    long httpCode = 0;
};

// The parts of "scheme://host[:port]/path[?query]" that a signature covers.
struct UrlParts {
    std::string host;
    std::string path;
    std::string query;
};

bool splitUrl(const std::string& url, UrlParts* parts) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const size_t hostStart = scheme + 3;
    const size_t pathStart = url.find('/', hostStart);
    // Without a path, pathStart is npos and the length is still huge after the subtraction; substr
    // clamps it to the end of the string, so the whole rest becomes the host.
    parts->host = url.substr(hostStart, pathStart - hostStart);
    // A URL that stops after the host is signed with the path "/", since a request line cannot
    // have an empty path.
    std::string rest = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    const size_t q = rest.find('?');
    if (q != std::string::npos) {
        parts->query = rest.substr(q + 1);
        rest.erase(q);
    }
    parts->path = rest;
    return !parts->host.empty();
}

// The status for a reply that is not the success the caller waited for, with the service's code
// and message when the body carries them.
rasr_status refusedReply(long httpCode, const std::string& body,
                         const std::vector<std::string>& secrets = {}) {
    if (httpCode == 0) return fail(RASR_ERR_TRANSFER, "the transfer failed (see run.log)");
    const RecogReply reply = parseRecogReply(httpCode, body, "text");
    std::string code;
    std::string message = "HTTP status " + std::to_string(httpCode);
    if (reply.kind == RecogReply::Error) {
        // An Error reply's text is read as "CODE message", split at the first space. With no
        // space, substr(0, npos) takes the whole text as the code and the message stays "HTTP
        // status N".
        const size_t space = reply.text.find(' ');
        code = maskSecrets(reply.text.substr(0, space), secrets);
        if (space != std::string::npos) message = reply.text.substr(space + 1);
    }
    // Masked before the cut, which could split an echoed credential and show its start.
    message = StringUtil::cutForMessage(maskSecrets(message, secrets));
    // Only 401 and 403 count as a credentials problem; a 400 or a 500 becomes RASR_ERR_SERVICE,
    // with the HTTP status passed along in both cases.
    const bool refused = httpCode == 401 || httpCode == 403;
    return fail(refused ? RASR_ERR_AUTH : RASR_ERR_SERVICE, message, httpCode, code);
}

// Gives the caller a copy of its own, because `text` dies with the calling function. When the copy
// fails, *out is left null and the status is RASR_ERR_NO_MEMORY.
rasr_status handOut(const std::string& text, char** out) {
    *out = copyForCaller(text);
    return *out != nullptr ? RASR_OK : fail(RASR_ERR_NO_MEMORY, "out of memory");
}

// `resultMember` names the JSON member that holds the result, which differs by service: the token
// call passes "text", the signed one "data". `secrets` are masked only on the refusal path.
rasr_status transcript(const Reply& r, const char* resultMember, char** out,
                       const std::vector<std::string>& secrets = {}) {
    const std::string body = r.body.str();
    // Any status but 200 goes to refusedReply, including 0 for a failed transfer and other 2xx
    // codes.
    if (r.httpCode != 200) return refusedReply(r.httpCode, body, secrets);
    const RecogReply reply = parseRecogReply(r.httpCode, body, resultMember);
    if (reply.kind != RecogReply::Text) {
        return fail(RASR_ERR_REPLY, "unreadable recognition reply" +
                                        (reply.reason.empty() ? "" : ": " + reply.reason));
    }
    return handOut(reply.text, out);
}

// The reply as the caller of a plain POST gets it.
rasr_status rawReply(const Reply& r, long* httpStatus, char** bodyOut) {
    if (r.httpCode == 0) return fail(RASR_ERR_TRANSFER, "the transfer failed (see run.log)");
    *httpStatus = r.httpCode;
    return handOut(r.body.str(), bodyOut);
}

// POSTs `content` to `url` signed by `signer` into `r`; false when the URL cannot be signed.
bool postSigned(RAsrHttpClient& c, const std::string& url, rasr_signer* signer,
                const std::string& content, Reply& r) {
    UrlParts parts;
    // The URL is checked for header breaks before it is split, because its host, path and query
    // all go into the signed request.
    if (breaksHeaderLine(url) || !splitUrl(url, &parts)) return false;
    RequestParams request("POST", parts.host, parts.path, parts.query, content);
    // The header has to be on the request before createSignature runs, so that the signer sees it.
    // The body handed to RequestParams and the one posted must be the same string, or the
    // signature would not match what is sent.
    request.addHeader("Content-Type", "application/json");
    signer->signer.createSignature(&request);
    c.postJsonWithAKSK(url, content, &request, r.body, r.headers, r.httpCode);
    return true;
}

// A request method as HTTP allows it: one token (letters, digits and a few marks), short.
bool validMethod(const std::string& method) {
    static const std::string kMarks = "!#$%&'*+-.^_`|~";
    if (method.empty() || method.size() > 32) return false;
    for (const char c : method) {
        // Plain ASCII ranges instead of isalnum: the answer does not depend on the locale, and a
        // negative char is no problem. "POST" passes, while "GET /" fails at the space.
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && kMarks.find(c) == std::string::npos) return false;
    }
    return true;
}

// "name[:port]" or "[v6][:port]", the port 1 to 65535 when given.
bool validHostPort(const std::string& host) {
    // An "@" would bring user information into the host, and a slash, backslash or space cannot be
    // part of a host name.
    if (host.empty() || host.find_first_of(" @/\\") != std::string::npos) return false;
    size_t colon = host.rfind(':');
    if (host[0] == '[') {
        const size_t close = host.find(']');
        // Refuses a bracket that is never closed and the empty "[]", where the closing bracket is
        // at 1.
        if (close == std::string::npos || close == 1) return false;
        if (close + 1 == host.size()) return true;
        if (host[close + 1] != ':') return false;
        // For "[::1]:8443" the closing bracket is at 4, so the port's colon is at 5 and the colons
        // inside the address are ignored.
        colon = close + 1;
    } else if (colon == std::string::npos) {
        return true;
    } else if (colon == 0 || host.find(':') != colon) {
        return false;
    }
    const std::string port = host.substr(colon + 1);
    // At most five digits reach std::stol, so its largest input is 99999 and it can neither throw
    // nor overflow. "host:" fails as empty, "host:70000" passes here but fails the range check
    // below.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long n = std::stol(port);
    return n >= 1 && n <= 65535;
}

// What rasr_signer_sign refuses before signing: every value that becomes part of a header line
// or of the request line the signature covers.
rasr_status checkSignRequest(const std::string& method, const UrlParts& parts,
                             const char* contentType) {
    if (!validMethod(method)) {
        return fail(RASR_ERR_INVALID_ARGUMENT, "the method must be an HTTP method such as POST");
    }
    if (breaksHeaderLine(parts.host) || !validHostPort(parts.host)) {
        return fail(RASR_ERR_INVALID_ARGUMENT,
                    "the URL's host must be HOST or HOST:PORT with a port from 1 to 65535");
    }
    // This form works because RASR_OK is zero: a non-zero status is a refusal and is returned as
    // it stands.
    if (rasr_status s = refuseHeaderBreak("the URL", parts.path + parts.query)) return s;
    // A null content type is allowed and means that no Content-Type header is signed.
    if (contentType == nullptr) return RASR_OK;
    return refuseHeaderBreak("content_type", contentType);
}

// With length 0 the pointer is not touched, so a null body is fine. The explicit length keeps zero
// bytes inside the body.
std::string bytes(const void* body, size_t length) {
    return length > 0 ? std::string(static_cast<const char*>(body), length) : std::string();
}

// Shared frame of the calls that take a client: it refuses a null handle before making a reference
// from it. As the function is noexcept, an exception that got out would end the process, so the
// work has to stay inside guarded.
template <typename Body>
rasr_status onHttp(rasr_http* http, const Body& body) noexcept {
    return guarded([&] {
        if (http == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no HTTP client");
        return body(http->client);
    });
}

}  // namespace

extern "C" {

// *out is written only once the client exists, so a failure leaves the caller's variable as it
// was. The handle belongs to the caller, who returns it through rasr_http_free.
rasr_status rasr_http_new(rasr_http** out) {
    return guarded([&] {
        if (out == nullptr) return fail(RASR_ERR_INVALID_ARGUMENT, "no place for the client");
        *out = new rasr_http();
        return RASR_OK;
    });
}

// Null is accepted, since deleting a null pointer does nothing. The handle must not be in use by
// another call.
void rasr_http_free(rasr_http* http) {
    guarded([&] {
        delete http;
        return RASR_OK;
    });
}

rasr_status rasr_http_set_ca_file(rasr_http* http, const char* path) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        c.setCaFile(orEmpty(path));
        return RASR_OK;
    });
}

rasr_status rasr_http_set_proxy(rasr_http* http, const char* url) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        // The client decides whether the URL is acceptable; refuseProxyUrl only builds the failure
        // for one that it turned down.
        if (c.setProxy(orEmpty(url))) return RASR_OK;
        return refuseProxyUrl(orEmpty(url));
    });
}

rasr_status rasr_http_set_call_timeout_ms(rasr_http* http, long milliseconds) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        c.setCallTimeoutMs(milliseconds);
        return RASR_OK;
    });
}

rasr_status rasr_http_set_reply_limits(rasr_http* http, size_t identity_body,
                                       size_t recognition_body, size_t header_bytes) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        c.setReplyLimits(identity_body, recognition_body, header_bytes);
        return RASR_OK;
    });
}

rasr_status rasr_http_get_token(rasr_http* http, const char* url, const char* user,
                                const char* password, const char* domain, const char* project,
                                char** token_out) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        if (url == nullptr || token_out == nullptr) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no token URL or no place for the token");
        }
        // Only the URL is checked for header breaks: user, password, domain and project travel in
        // the request body, not in a header line.
        if (rasr_status s = refuseHeaderBreak("the URL", url)) return s;
        const std::string body = identityRequestBody(orEmpty(user), orEmpty(password),
                                                     orEmpty(domain), orEmpty(project));
        Reply r;
        // The token argument is empty because this request is the one that fetches the token.
        c.postJsonWithToken(url, body, "", r.body, r.headers, r.httpCode);
        // The token comes from a response header, not from the body; the body is read only for the
        // error details of a refusal.
        const TokenReply reply = parseTokenReply(r.httpCode, r.headers);
        if (r.httpCode == 0 || reply.kind == TokenReply::HttpError) {
            // The password is passed as a secret, so that an error message echoing the request
            // does not show it.
            return refusedReply(r.httpCode, r.body.str(), {orEmpty(password)});
        }
        // The HTTP exchange itself worked, but the header is absent or unusable, so the status is
        // RASR_ERR_REPLY and not a service error.
        if (reply.kind != TokenReply::Token) {
            return fail(RASR_ERR_REPLY, "the identity reply carries no X-Subject-Token",
                        r.httpCode);
        }
        return handOut(reply.token, token_out);
    });
}

rasr_status rasr_http_recognize_token(rasr_http* http, const char* url, const char* token,
                                      const void* body, size_t length, char** text_out) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        // A null body is allowed when the length is 0; a null body with a length would make bytes
        // read from a null pointer.
        if (url == nullptr || text_out == nullptr || (body == nullptr && length > 0)) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no URL, body or place for the text");
        }
        // The token becomes part of a header line, so a line break in it is refused before any
        // request is sent.
        if (rasr_status s = refuseHeaderBreak("the token", orEmpty(token))) return s;
        if (rasr_status s = refuseHeaderBreak("the URL", url)) return s;
        Reply r;
        c.postJsonWithToken(url, bytes(body, length), orEmpty(token), r.body, r.headers,
                            r.httpCode);
        // The token goes along as a secret to mask, in case the service repeats it in its error
        // text.
        return transcript(r, "text", text_out, {orEmpty(token)});
    });
}

rasr_status rasr_http_post_json_token(rasr_http* http, const char* url, const char* token,
                                      const void* body, size_t length, long* http_status,
                                      char** body_out) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        if (url == nullptr || http_status == nullptr || body_out == nullptr ||
            (body == nullptr && length > 0)) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no URL, body or place for the reply");
        }
        if (rasr_status s = refuseHeaderBreak("the token", orEmpty(token))) return s;
        if (rasr_status s = refuseHeaderBreak("the URL", url)) return s;
        Reply r;
        c.postJsonWithToken(url, bytes(body, length), orEmpty(token), r.body, r.headers,
                            r.httpCode);
        // Unlike rasr_http_recognize_token, this returns the body unparsed, whatever the HTTP
        // status was.
        return rawReply(r, http_status, body_out);
    });
}

rasr_status rasr_http_post_json_signed(rasr_http* http, const char* url, rasr_signer* signer,
                                       const void* body, size_t length, long* http_status,
                                       char** body_out) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        Reply r;
        // The order matters: || stops at the first true test, so postSigned, which dereferences
        // the signer and makes a string of the URL, runs only after the null checks. The request
        // is sent inside this condition; a URL that cannot be signed ends in the same
        // RASR_ERR_INVALID_ARGUMENT.
        if (url == nullptr || signer == nullptr || http_status == nullptr || body_out == nullptr ||
            (body == nullptr && length > 0) ||
            !postSigned(c, url, signer, bytes(body, length), r)) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no URL, signer, body or place for the reply");
        }
        return rawReply(r, http_status, body_out);
    });
}

rasr_status rasr_http_recognize_signed(rasr_http* http, const char* url, rasr_signer* signer,
                                       const void* body, size_t length, char** text_out) {
    return onHttp(http, [&](RAsrHttpClient& c) {
        Reply r;
        // As in rasr_http_post_json_signed, the null checks must stay ahead of postSigned, which
        // does the sending.
        if (url == nullptr || signer == nullptr || text_out == nullptr ||
            (body == nullptr && length > 0) ||
            !postSigned(c, url, signer, bytes(body, length), r)) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no URL, signer, body or place for the text");
        }
        return transcript(r, "data", text_out);
    });
}

rasr_status rasr_signer_new(const char* access_key, const char* secret_key, rasr_signer** out) {
    return guarded([&] {
        // The pointers are tested before their first characters are read; an empty key is refused
        // here rather than at the first signature.
        if (out == nullptr || access_key == nullptr || secret_key == nullptr ||
            *access_key == '\0' || *secret_key == '\0') {
            return fail(RASR_ERR_INVALID_ARGUMENT, "empty access key or secret key");
        }
        *out = new rasr_signer(access_key, secret_key);
        return RASR_OK;
    });
}

void rasr_signer_free(rasr_signer* signer) {
    guarded([&] {
        delete signer;
        return RASR_OK;
    });
}

// Signs without sending: the caller gets the headers and makes the request with its own HTTP code.
// It must send the same method, URL and body bytes that it passed here, because the signature was
// computed from them.
rasr_status rasr_signer_sign(rasr_signer* signer, const char* method, const char* url,
                             const void* body, size_t length, const char* content_type,
                             char** headers_out) {
    return guarded([&] {
        UrlParts parts;
        if (signer == nullptr || method == nullptr || url == nullptr || headers_out == nullptr ||
            (body == nullptr && length > 0) || !splitUrl(url, &parts)) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no signer, method, URL or place for headers");
        }
        if (rasr_status s = checkSignRequest(method, parts, content_type)) return s;
        const std::string content = bytes(body, length);
        RequestParams request(method, parts.host, parts.path, parts.query, content);
        if (content_type != nullptr) request.addHeader("Content-Type", content_type);
        signer->signer.createSignature(&request);
        std::string lines;
        // createSignature adds its headers to the request, so the loop returns those together with
        // the Content-Type. Each one ends in CRLF, the last included, for example "Content-Type:
        // application/json\r\n".
        for (const Header& h : *request.getHeaders()) {
            lines += h.getKey() + ": " + h.getValue() + "\r\n";
        }
        return handOut(lines, headers_out);
    });
}
}

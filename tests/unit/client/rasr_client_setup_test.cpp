// The streaming client without a server: settings text, endpoint composition, argument checks and
// what it does when it holds no connection or cannot launch one.

#include <vessik/speech/RAsrClient.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/RunLog.h"

namespace {

using com::vessik::speech::RAsrClient;
using com::vessik::speech::STREAM_MODE;

using rasr_test::logHas;
using rasr_test::runLog;

// The settings text of the last setConfig, as its log line shows it.
std::string lastConfig() {
    const std::string log = runLog();
    const std::string marker = "Client start config ";
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + marker.size();
    return log.substr(begin, log.find('\n', begin) - begin);
}

const std::string kTemplate =
    "{                                          \"audio_format\": \"AUDIOFORMAT\",                 "
    "     \"property\": \"PROPERTY\",                             \"add_punc\": \"ADDPUNC\",     "
    "                         \"vad_head\": VADHEAD,                                  "
    "\"vad_tail\": VADTAIL,                                  \"max_seconds\": MAXSECONDS,      "
    "                      \"interim_results\": \"INTERIMRESULTS\"             }";

std::string expected(std::vector<std::pair<std::string, std::string>> substitutions) {
    std::string out = kTemplate;
    for (const auto& s : substitutions) {
        out.replace(out.find(s.first), s.first.size(), s.second);
    }
    return out;
}

TEST(ClientSettings, TemplateHasItsExactLength) {
    EXPECT_EQ(kTemplate.size(), 410u);
}

struct ConfigCase {
    const char* name;
    std::vector<std::string> args;  // the seven arguments
    std::vector<std::pair<std::string, std::string>> substitutions;
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTable, ComposesTheSettingsText) {
    const ConfigCase& c = GetParam();
    RAsrClient client("cfg");
    const auto& a = c.args;
    EXPECT_TRUE(client.setConfig(a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
    EXPECT_EQ(lastConfig(), expected(c.substitutions));
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigTable,
    ::testing::Values(
        ConfigCase{"defaults",
                   {"pcm16k16bit", "chinese_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                    "DEFAULT", "DEFAULT"},
                   {{"AUDIOFORMAT", "pcm16k16bit"},
                    {"PROPERTY", "chinese_16k_general"},
                    {"ADDPUNC", "no"},
                    {"VADHEAD", "10000"},
                    {"VADTAIL", "500"},
                    {"MAXSECONDS", "30"},
                    {"INTERIMRESULTS", "no"}}},
        ConfigCase{"explicit_values",
                   {"ulaw8k8bit", "english_8k_common", "yes", "3000", "800", "60", "yes"},
                   {{"AUDIOFORMAT", "ulaw8k8bit"},
                    {"PROPERTY", "english_8k_common"},
                    {"ADDPUNC", "yes"},
                    {"VADHEAD", "3000"},
                    {"VADTAIL", "800"},
                    {"MAXSECONDS", "60"},
                    {"INTERIMRESULTS", "yes"}}},
        ConfigCase{"default_marker_is_exact",
                   {"DEFAULT", "DEFAULT", "default", "DEFAULT", "DEFAULT", "DEFAULT", " DEFAULT"},
                   {{"AUDIOFORMAT", "DEFAULT"},
                    {"PROPERTY", "DEFAULT"},
                    {"ADDPUNC", "default"},
                    {"VADHEAD", "10000"},
                    {"VADTAIL", "500"},
                    {"MAXSECONDS", "30"},
                    {"INTERIMRESULTS", " DEFAULT"}}},
        ConfigCase{"empty_quoted_values_stay_empty",
                   {"", "", "", "0", "0", "0", ""},
                   {{"AUDIOFORMAT", ""},
                    {"PROPERTY", ""},
                    {"ADDPUNC", ""},
                    {"VADHEAD", "0"},
                    {"VADTAIL", "0"},
                    {"MAXSECONDS", "0"},
                    {"INTERIMRESULTS", ""}}},
        // Integers go in as written, whether or not the service will take them.
        ConfigCase{"integers_as_written",
                   {"f", "p", "no", "-1", "-0", "99999999999999999999", "no"},
                   {{"AUDIOFORMAT", "f"},
                    {"PROPERTY", "p"},
                    {"ADDPUNC", "no"},
                    {"VADHEAD", "-1"},
                    {"VADTAIL", "-0"},
                    {"MAXSECONDS", "99999999999999999999"},
                    {"INTERIMRESULTS", "no"}}},
        // A value naming a later placeholder is inserted as it is and captures nothing.
        ConfigCase{"placeholder_names_in_values",
                   {"PROPERTY", "VADHEAD", "INTERIMRESULTS", "1", "2", "3", "MAXSECONDS"},
                   {{"AUDIOFORMAT", "@1"},
                    {"PROPERTY", "@2"},
                    {"ADDPUNC", "@3"},
                    {"VADHEAD", "1"},
                    {"VADTAIL", "2"},
                    {"MAXSECONDS", "3"},
                    {"INTERIMRESULTS", "@4"},
                    {"@1", "PROPERTY"},
                    {"@2", "VADHEAD"},
                    {"@3", "INTERIMRESULTS"},
                    {"@4", "MAXSECONDS"}}},
        // Quoted members are JSON string content.
        ConfigCase{"quoted_members_escaped",
                   {"a\"b", "c\\d", "x\", \"evil\": \"1", "1", "500", "30", "line\nbreak\x01"},
                   {{"AUDIOFORMAT", "a\\\"b"},
                    {"PROPERTY", "c\\\\d"},
                    {"ADDPUNC", "x\\\", \\\"evil\\\": \\\"1"},
                    {"VADHEAD", "1"},
                    {"VADTAIL", "500"},
                    {"MAXSECONDS", "30"},
                    {"INTERIMRESULTS", "line\\nbreak\\u0001"}}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// The numbers go into the JSON bare, so only an integer (or DEFAULT) may stand there: anything
// else could end the member and add others. A refusal leaves the earlier settings in place.
TEST(ClientSettings, BareNumbersOtherThanIntegersAreRefusedAndTheEarlierSettingsStay) {
    const std::vector<std::string> refused = {"",
                                              " 1",
                                              "1 ",
                                              "+1",
                                              "01",
                                              "-",
                                              "--1",
                                              "-01",
                                              "1.5",
                                              "1e3",
                                              "0x10",
                                              "NaN",
                                              "Infinity",
                                              "1\n",
                                              "\t5",
                                              "default",
                                              " DEFAULT",
                                              "DEFAULT ",
                                              "１",
                                              "٣",
                                              "10}",
                                              "1/*",
                                              "1, \"x\": 1",
                                              std::string("1\0", 2),
                                              std::string(100000, 'x')};
    const char* const names[] = {"vadHead", "vadTail", "maxSeconds"};
    RAsrClient client("cfg-refused");
    ASSERT_TRUE(client.setConfig("f", "p", "no", "1", "2", "3", "no"));
    const std::string kept = lastConfig();
    for (const std::string& value : refused) {
        for (int at = 0; at < 3; ++at) {
            std::string v[3] = {"4", "5", "6"};
            v[at] = value;
            const size_t before = rasr_test::logCount(
                "Client cfg-refused refused the settings: " + std::string(names[at]) + " must be");
            EXPECT_FALSE(client.setConfig("g", "q", "yes", v[0], v[1], v[2], "yes"))
                << names[at] << " = " << value;
            EXPECT_EQ(rasr_test::logCount("Client cfg-refused refused the settings: " +
                                          std::string(names[at]) + " must be"),
                      before + 1)
                << names[at] << " = " << value;
        }
    }
    EXPECT_EQ(lastConfig(), kept);
    // The application's value is shown cut and escaped: never a 100 KB line, never a NUL.
    std::istringstream log(runLog());
    for (std::string line; std::getline(log, line);) {
        if (line.find("refused the settings") == std::string::npos) continue;
        EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
        EXPECT_EQ(line.find('\0'), std::string::npos);
    }
}

TEST(ClientSettings, HostileQuotedValuesCannotAddMembers) {
    RAsrClient client("cfg-json");
    const std::string hostile = "x\", \"max_seconds\": 99999, \"y\": \"\\";
    client.setConfig(hostile, hostile, hostile, "1", "2", "3", hostile + "\t\x7f\xe4");
    const std::string text = lastConfig();
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << text;
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(doc.MemberCount(), 7u);
    EXPECT_EQ(std::string(doc["audio_format"].GetString()), hostile);
    EXPECT_EQ(std::string(doc["add_punc"].GetString()), hostile);
    EXPECT_EQ(std::string(doc["interim_results"].GetString()), hostile + "\t\x7f\xe4");
    EXPECT_EQ(doc["max_seconds"].GetInt(), 3);
}

TEST(ClientSettings, LaterCallReplacesTheSettings) {
    RAsrClient client("cfg-twice");
    client.setConfig("a", "b", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT");
    client.setConfig("c", "d", "yes", "1", "2", "3", "yes");
    EXPECT_EQ(lastConfig(), expected({{"AUDIOFORMAT", "c"},
                                      {"PROPERTY", "d"},
                                      {"ADDPUNC", "yes"},
                                      {"VADHEAD", "1"},
                                      {"VADTAIL", "2"},
                                      {"MAXSECONDS", "3"},
                                      {"INTERIMRESULTS", "yes"}}));
}

// init's endpoint is visible in the line setMessageHandler writes.
std::string endpointOf(RAsrClient& client, const std::string& key) {
    client.setMessageHandler([](com::vessik::speech::RAsrEvent* e) { delete e; });
    const std::string log = runLog();
    const std::string marker = key + " Update message handler ";
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return "<none>";
    const size_t begin = at + marker.size();
    return log.substr(begin, log.find('\n', begin) - begin);
}

TEST(ClientInit, ComposesTheEndpointFromHostProjectAndMode) {
    struct Case {
        uint32_t mode;
        std::string host;
        std::string uri;
    };
    const std::vector<Case> cases = {
        {0, "wss://svc.example:443", "wss://svc.example:443/v1/proj/rasr/short-stream"},
        {1, "wss://svc.example", "wss://svc.example/v1/proj/rasr/continue-stream"},
        {2, "wss://svc.example", "wss://svc.example/v1/proj/rasr/sentence-stream"},
        {3, "wss://svc.example", "wss://svc.example/v1/proj/rasr/short-stream"},
        {77, "wss://svc.example", "wss://svc.example/v1/proj/rasr/short-stream"},
        {0, "wss://svc.example/", "wss://svc.example//v1/proj/rasr/short-stream"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string key = "ep" + std::to_string(n++);
        RAsrClient client(key);
        EXPECT_TRUE(client.init("ak", "sk", true, "", "proj", c.host, STREAM_MODE(c.mode)));
        EXPECT_EQ(endpointOf(client, key), c.uri) << c.mode;
        EXPECT_TRUE(logHas(key + " Get uri success " + c.uri));
    }
}

TEST(ClientInit, MissingCredentialsFailAndKeepTheEarlierEndpoint) {
    RAsrClient client("creds");
    ASSERT_TRUE(client.init("ak", "sk", true, "", "p1", "wss://a.example", STREAM_MODE::_SHORT));
    EXPECT_FALSE(client.init("ak", "", true, "", "p2", "wss://b.example", STREAM_MODE::_SHORT));
    EXPECT_TRUE(logHas("creds Get ak sk failed"));
    EXPECT_FALSE(client.init("", "sk", true, "", "p2", "wss://b.example", STREAM_MODE::_SHORT));
    EXPECT_FALSE(client.init("ak", "sk", false, "", "p2", "wss://b.example", STREAM_MODE::_SHORT));
    EXPECT_TRUE(logHas("creds Get token failed"));
    // A secret key the signer would cut short at its zero byte.
    EXPECT_FALSE(client.init("ak", std::string("SK-HEAD\0SK-TAIL", 15), true, "", "p2",
                             "wss://b.example", STREAM_MODE::_SHORT));
    EXPECT_TRUE(logHas("creds Get ak sk failed: the secret key contains a zero byte"));
    EXPECT_FALSE(logHas("SK-HEAD"));
    EXPECT_FALSE(logHas("SK-TAIL"));
    EXPECT_EQ(endpointOf(client, "creds"), "wss://a.example/v1/p1/rasr/short-stream");
    // The token mode needs only the token.
    EXPECT_TRUE(client.init("", "", false, "tok", "p3", "wss://c.example", STREAM_MODE::_SHORT));
}

TEST(ClientInit, ClientKeyIsReturnedUnchanged) {
    for (const std::string key : {"", "stream 1", "ключ"}) {
        RAsrClient client(key);
        EXPECT_EQ(client.getClientKey(), key);
    }
    EXPECT_TRUE(logHas("Construct stream 1"));
}

TEST(ClientAudio, BadArgumentsAreRejectedBeforeAnythingElse) {
    RAsrClient client("args");
    unsigned char buf[10] = {};
    client.writeAudio(buf, -1);
    client.writeAudio(static_cast<unsigned char*>(nullptr), 10);
    EXPECT_TRUE(logHas("Error write audio size -1"));
    EXPECT_TRUE(logHas("Error write audio size 10"));
    EXPECT_FALSE(logHas("args Client reconnecting..."));
}

TEST(ClientWithoutTransport, OperationsBeforeStartLogAndReturnWithoutConnecting) {
    RAsrClient client("idle");
    ASSERT_TRUE(client.init("ak", "sk", true, "", "p", "wss://127.0.0.1:1", STREAM_MODE::_SHORT));
    client.writeAudio(std::string(320, 'a'));
    client.send_end();
    client.close();
    const std::string log = runLog();
    EXPECT_NE(log.find("Client idle has no connection to write audio on"), std::string::npos);
    EXPECT_NE(log.find("Client idle has no connection to send end on"), std::string::npos);
    EXPECT_NE(log.find("Client idle has no connection to close"), std::string::npos);
    EXPECT_EQ(log.find("begin to build connection"), std::string::npos);
    EXPECT_EQ(log.find("Client reconnecting"), std::string::npos);
}

TEST(ClientLaunch, RefusedLaunchIsRebuiltOnTheNextWrite) {
    RAsrClient client("unlaunchable");
    ASSERT_TRUE(client.init("", "", false, "tok", "p", "not-a-uri", STREAM_MODE::_SHORT));
    client.setConfig("f", "p", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT");
    EXPECT_FALSE(client.start());
    EXPECT_TRUE(
        logHas("Client unlaunchable build connection failed not-a-uri/v1/p/rasr/short-stream"));
    client.writeAudio(std::string(10, 'a'));
    const std::string log = runLog();
    EXPECT_NE(log.find("Client unlaunchable at status -1 (not connection), restart it"),
              std::string::npos);
    EXPECT_NE(log.find("unlaunchable Client reconnecting..."), std::string::npos);
    EXPECT_NE(log.find("reconnect: Client unlaunchable may went wrong, need to destroy it and "
                       "build a new session"),
              std::string::npos);
    EXPECT_NE(log.find("unlaunchable start client failed"), std::string::npos);
}

TEST(ClientLaunch, SignedLaunchNeedsASchemeSeparator) {
    RAsrClient client("no-slashes");
    ASSERT_TRUE(client.init("ak", "sk", true, "", "p", "svc.example:443", STREAM_MODE::_SHORT));
    client.setConfig("f", "p", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT");
    EXPECT_FALSE(client.startAKSK());
    EXPECT_TRUE(logHas("Client no-slashes build connection failed svc.example:443/v1/p/rasr/"));
}

TEST(ClientSecrets, NeverReachTheLog) {
    // A bound, non-listening loopback port refuses the connection at once.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string host = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    {
        RAsrClient client("secrets");
        ASSERT_TRUE(
            client.init("AK-VISIBLE", "SK-NEVER-LOGGED", true, "", "p", host, STREAM_MODE::_SHORT));
        client.setConfig("f", "p", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT");
        EXPECT_TRUE(client.startAKSK());
        ASSERT_TRUE(
            client.init("", "", false, "TOKEN-NEVER-LOGGED", "p", host, STREAM_MODE::_SHORT));
        EXPECT_TRUE(client.start());
        client.writeAudio(std::string(10, 'a'));
    }
    ::close(fd);
    const std::string log = runLog();
    EXPECT_EQ(log.find("SK-NEVER-LOGGED"), std::string::npos);
    EXPECT_EQ(log.find("TOKEN-NEVER-LOGGED"), std::string::npos);
}

}  // namespace

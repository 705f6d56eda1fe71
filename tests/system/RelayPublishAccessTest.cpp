// PublishAccess of media_relay: every way to show a token, and what must not let anybody in. ffmpeg and curl
// are the publishers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_relay/http/BodyReader.h"
#include "media_relay/http/Credentials.h"
#include "media_relay/http/Digest.h"
#include "media_relay/http/PublishAccess.h"
#include "support/program/ChildProcess.h"
#include "support/program/TempFolder.h"

using namespace relay;
using Orvex::Testing::ChildProcess;
using Orvex::Testing::TempFolder;

namespace {

constexpr uint64_t kNow_us = 123456789;

HttpRequest publishRequest(const std::string& lines, const std::string& target = "/publish/cam") {
    HttpRequest request;
    EXPECT_EQ(200, parseRequest("PUT " + target + " HTTP/1.1\r\n" + lines + "\r\n", request));
    return request;
}

int rulingOn(PublishAccess& access, const std::string& lines, const std::string& target = "/publish/cam") {
    return access.check(publishRequest(lines, target), kNow_us).status;
}

/// What `name` is in the challenge with that algorithm.
std::string challenged(const PublishAccess::Ruling& ruling, const std::string& algorithm,
                       const std::string& name) {
    const size_t mark = ruling.fields.find("algorithm=" + algorithm);
    if (mark == std::string::npos) {
        return "no such algorithm";
    }
    const size_t begin = ruling.fields.rfind("Digest ", mark);
    Credentials challenge;
    EXPECT_TRUE(
        parseCredentials(ruling.fields.substr(begin, ruling.fields.find("\r\n", mark) - begin), challenge));
    return challenge.parameter(name);
}

/// An answer to a challenge, whose parts can be made wrong.
struct DigestAnswer {
    std::string algorithm = "MD5";
    std::string realm = "media_relay";
    std::string nonce;
    std::string uri = "/publish/cam";
    std::string method = "PUT";
    std::string user = "anybody";

    std::string line(const std::string& password) const {
        const std::string text = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
                                 nonce + "\", uri=\"" + uri + "\", algorithm=" + algorithm +
                                 ", qop=auth, nc=00000001, cnonce=\"c\"";
        Credentials credentials;
        EXPECT_TRUE(parseCredentials(text, credentials));
        return "Authorization: " + text + ", response=\"" + digestResponse(credentials, method, password) +
               "\"\r\n";
    }
};

DigestAnswer digestAnswerTo(PublishAccess& access, uint64_t now_us = kNow_us) {
    DigestAnswer answer;
    answer.nonce = challenged(access.check(publishRequest(""), now_us), "MD5", "nonce");
    return answer;
}

/// Takes what one publisher sends, over as many connections as it needs.
class Publication {
public:
    explicit Publication(PublishAccess& access) : m_access(access) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof local;
        EXPECT_EQ(0, bind(m_listener, reinterpret_cast<sockaddr*>(&local), size));
        EXPECT_EQ(0, listen(m_listener, 8));
        EXPECT_EQ(0, getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &size));
        port = std::to_string(ntohs(local.sin_port));
    }
    ~Publication() { close(m_listener); }
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    /// Until a body is whole, or has broken off, or three connections were refused.
    void take() {
        while (statuses.size() < 4 && (statuses.empty() || statuses.back() != 200)) {
            if (!isReady(m_listener)) {
                return;
            }
            const int peer = accept(m_listener, nullptr, nullptr);
            serve(peer);
            close(peer);
        }
    }

    std::string port;
    std::vector<int> statuses;  // what the connections were answered
    bool awaited = false;       // the last one waited to be asked for its body
    bool whole = false;
    std::string body;

private:
    static bool isReady(int fd) {
        pollfd wanted{fd, POLLIN, 0};
        const char* const factor = std::getenv("RETICOR_TEST_TIME_FACTOR");
        return poll(&wanted, 1, 30000 * (factor != nullptr ? std::atoi(factor) : 1)) == 1;
    }
    static std::string receiveFrom(int peer) {
        char bytes[16384];
        const ssize_t size = isReady(peer) ? recv(peer, bytes, sizeof bytes, 0) : 0;
        return {bytes, static_cast<size_t>(size > 0 ? size : 0)};
    }
    static void sendTo(int peer, const std::string& text) {
        EXPECT_EQ(static_cast<ssize_t>(text.size()), send(peer, text.data(), text.size(), MSG_NOSIGNAL));
    }

    void serve(int peer) {
        HttpReader reader;
        HttpRequest request;
        int status = 0;
        while (status == 0) {
            const std::string bytes = receiveFrom(peer);
            status = bytes.empty() ? 400 : reader.put(bytes.data(), bytes.size(), request);
        }
        BodyReader read;
        status = status == 200 ? read.begin(request) : status;
        PublishAccess::Ruling ruling{status, ""};
        if (status == 200) {
            ruling = m_access.check(request, kNow_us);
        }
        statuses.push_back(ruling.status);
        awaited = read.isAwaited();
        if (ruling.status == 200) {
            sendTo(peer, awaited ? "HTTP/1.1 100 Continue\r\n\r\n" : "");
            takeBody(peer, reader.takeRest(), read);
        }
        sendTo(peer, "HTTP/1.1 " + std::to_string(ruling.status) + " Decided\r\n" + ruling.fields +
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
        shutdown(peer, SHUT_WR);
        while (!receiveFrom(peer).empty()) {
        }
    }

    void takeBody(int peer, std::string bytes, BodyReader& reader) {
        do {
            std::string_view left = bytes;
            for (std::string_view piece = reader.take(left); !piece.empty(); piece = reader.take(left)) {
                body += piece;
            }
            bytes = reader.hasEnded() || reader.isBroken() ? "" : receiveFrom(peer);
        } while (!bytes.empty());
        whole = reader.finish();
    }

    PublishAccess& m_access;
    int m_listener = -1;
};

/// Publishes a second of pictures to `url`; `options` are ffmpeg's for HTTP.
std::vector<std::string> publishByFfmpeg(const std::string& url, const std::string& options = "") {
    return {"sh", "-c",
            "exec ffmpeg -v quiet -nostdin -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg2video "
            "-f mpegts -method PUT " +
                options + " '" + url + "'"};
}

void expectTransportStream(const std::string& bytes) {
    EXPECT_GT(bytes.size(), 188U * 20);
    EXPECT_EQ(0U, bytes.size() % 188);
    for (size_t at = 0; at < bytes.size(); at += 188) {
        ASSERT_EQ('G', bytes[at]) << at;
    }
}

}  // namespace

TEST(Credentials, ReadsParametersOfEveryForm) {
    Credentials credentials;
    ASSERT_TRUE(
        parseCredentials("DIGEST  Username=\"a \\\"b\\\\, c=\" ,qop = auth,, nc=1, empty=\"\"", credentials));
    EXPECT_EQ("digest", credentials.scheme);
    EXPECT_EQ("a \"b\\, c=", credentials.parameter("username"));
    EXPECT_EQ("auth", credentials.parameter("qop"));
    EXPECT_EQ("1", credentials.parameter("nc"));
    EXPECT_EQ(1U, credentials.parameters.count("empty"));
    EXPECT_EQ("", credentials.parameter("other"));
    ASSERT_TRUE(parseCredentials("bearer a.b=c, d=\"e", credentials));
    EXPECT_EQ("a.b=c, d=\"e", credentials.token);
    EXPECT_TRUE(credentials.parameters.empty());
}

TEST(Credentials, RefusesWhatCanBeReadInTwoWays) {
    Credentials credentials;
    for (const char* text :
         {"", " ", "Bearer", "Bearer ", "Digest a", "Digest a=1 b=2", "Digest =1", "Digest a=1, A=2",
          "Digest a=\"b", "Digest a=\"b\\", "Digest a=\"b\\\"", "Digest a=\"b\"c", "Digest a=b\"c\""}) {
        EXPECT_FALSE(parseCredentials(text, credentials)) << text;
    }
}

TEST(Credentials, FindsAnArgumentAndDecodesIt) {
    EXPECT_EQ("a b+c", findArgument("x=1&token=a%20b+c&token=d", "token"));
    EXPECT_EQ("", findArgument("xtoken=1&token&tokens=2&token=", "token"));
    EXPECT_EQ("%", findArgument("token=%", "token"));
    EXPECT_EQ("%2", findArgument("token=%2", "token"));
    EXPECT_EQ("%zz%-1/", findArgument("token=%zz%-1%2f", "token"));
}

TEST(Digest, AgreesWithTheStandardsExample) {
    const std::string text =
        "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
        "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth";
    Credentials credentials;
    ASSERT_TRUE(parseCredentials(text + ", algorithm=MD5", credentials));
    EXPECT_EQ("8ca523f5e9506fed4657c9700eebdbec", digestResponse(credentials, "GET", "Circle of Life"));
    ASSERT_TRUE(parseCredentials(text, credentials));
    EXPECT_EQ("8ca523f5e9506fed4657c9700eebdbec", digestResponse(credentials, "GET", "Circle of Life"));
    ASSERT_TRUE(parseCredentials(text + ", algorithm=SHA-256", credentials));
    EXPECT_EQ("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
              digestResponse(credentials, "GET", "Circle of Life"));
    ASSERT_TRUE(parseCredentials(text + ", algorithm=SHA-1", credentials));
    EXPECT_EQ("", digestResponse(credentials, "GET", "Circle of Life"));
    for (const char* protection : {"", "auth-int", "AUTH"}) {
        ASSERT_TRUE(parseCredentials(text, credentials));
        credentials.parameters["qop"] = protection;
        EXPECT_EQ("", digestResponse(credentials, "GET", "Circle of Life")) << protection;
    }
}

TEST(PublishAccess, TakesTheTokenFromHeadAndQuery) {
    PublishAccess access("se cret+%");
    EXPECT_EQ(200, rulingOn(access, "Authorization: Bearer se cret+%\r\n"));
    EXPECT_EQ(200, rulingOn(access, "X-Publish-Token: se cret+%\r\n"));
    EXPECT_EQ(200, rulingOn(access, "", "/publish/cam?a=b&token=se%20cret+%25"));
    EXPECT_EQ(401, rulingOn(access, ""));
    for (const char* wrong : {"s", "secret", "se cret+%2", "Se cret+%", "x"}) {
        EXPECT_EQ(401, rulingOn(access, std::string("Authorization: Bearer ") + wrong + "\r\n")) << wrong;
        EXPECT_EQ(401, rulingOn(access, std::string("X-Publish-Token: ") + wrong + "\r\n")) << wrong;
    }
    EXPECT_EQ(401, rulingOn(access, "", "/publish/cam?token=x"));
    EXPECT_EQ(401, rulingOn(access, "Authorization: Basic c2UgY3JldCsl\r\n"));
}

TEST(PublishAccess, LetsNobodyInWithoutAToken) {
    PublishAccess access("");
    const PublishAccess::Ruling ruling = access.check(publishRequest("X-Publish-Token:\r\n"), kNow_us);
    EXPECT_EQ(403, ruling.status);
    EXPECT_EQ("", ruling.fields) << "nothing could be shown that would help";
    EXPECT_EQ(403, rulingOn(access, "", "/publish/cam?token="));
    DigestAnswer answer;
    EXPECT_EQ(403, rulingOn(access, answer.line("")));
}

TEST(PublishAccess, TakesADigestOfEitherAlgorithm) {
    PublishAccess access("secret");
    for (const char* algorithm : {"MD5", "SHA-256"}) {
        DigestAnswer answer = digestAnswerTo(access);
        answer.algorithm = algorithm;
        EXPECT_EQ(401, rulingOn(access, answer.line("wrong"))) << algorithm;
        EXPECT_EQ(200, rulingOn(access, answer.line("secret"))) << algorithm;
    }
    DigestAnswer answer = digestAnswerTo(access);
    answer.uri = "/publish/cam?a=b";
    EXPECT_EQ(200, rulingOn(access, answer.line("secret"), "/publish/cam?a=b"));
}

TEST(PublishAccess, TakesADigestForItsRequestAlone) {
    PublishAccess access("secret");
    DigestAnswer answer = digestAnswerTo(access);
    EXPECT_EQ(401, rulingOn(access, answer.line("secret"), "/publish/other"));
    EXPECT_EQ(401, rulingOn(access, answer.line("secret"), "/publish/cam?a=b"));
    answer.method = "GET";
    EXPECT_EQ(401, rulingOn(access, answer.line("secret")));
    answer.method = "PUT";
    answer.realm = "another";
    EXPECT_EQ(401, rulingOn(access, answer.line("secret")));
    answer.realm = "media_relay";
    answer.algorithm = "SHA-1";
    EXPECT_EQ(401, rulingOn(access, answer.line("secret")));
    answer.algorithm = "MD5";
    EXPECT_EQ(200, rulingOn(access, answer.line("secret"))) << "the nonce is unused";
}

TEST(PublishAccess, TakesANonceOnce) {
    PublishAccess access("secret");
    const DigestAnswer answer = digestAnswerTo(access);
    EXPECT_EQ(200, rulingOn(access, answer.line("secret")));
    const PublishAccess::Ruling again = access.check(publishRequest(answer.line("secret")), kNow_us);
    EXPECT_EQ(401, again.status);
    EXPECT_EQ("true", challenged(again, "MD5", "stale"));
    EXPECT_NE(answer.nonce, challenged(again, "MD5", "nonce"));
    const PublishAccess::Ruling wrong = access.check(publishRequest(answer.line("wrong")), kNow_us);
    EXPECT_EQ("", challenged(wrong, "MD5", "stale")) << "only who knows the token need not ask for it";
}

TEST(PublishAccess, TakesANonceForAMinute) {
    PublishAccess access("secret");
    const DigestAnswer young = digestAnswerTo(access);
    const DigestAnswer old = digestAnswerTo(access);
    EXPECT_EQ(
        200,
        access.check(publishRequest(young.line("secret")), kNow_us + PublishAccess::NONCE_LIFE_US).status);
    const PublishAccess::Ruling late =
        access.check(publishRequest(old.line("secret")), kNow_us + PublishAccess::NONCE_LIFE_US + 1);
    EXPECT_EQ(401, late.status);
    EXPECT_EQ("true", challenged(late, "SHA-256", "stale"));
    EXPECT_EQ(
        401,
        access.check(publishRequest(young.line("secret")), kNow_us + PublishAccess::NONCE_LIFE_US + 1).status)
        << "it is forgotten that this one was used, since it is too old anyway";
}

TEST(PublishAccess, TakesNoNonceButItsOwn) {
    PublishAccess access("secret");
    PublishAccess other("secret");
    EXPECT_EQ(401, rulingOn(access, digestAnswerTo(other).line("secret")));
    DigestAnswer answer = digestAnswerTo(access);
    const std::string good = answer.nonce;
    for (size_t at : {size_t{3}, size_t{20}, good.size() - 1}) {
        answer.nonce = good;
        answer.nonce[at] = answer.nonce[at] == '1' ? '2' : '1';
        EXPECT_EQ(401, rulingOn(access, answer.line("secret"))) << at;
    }
    for (const std::string& nonce : {std::string(), good.substr(0, 32), good.substr(0, 5), good + "0"}) {
        answer.nonce = nonce;
        EXPECT_EQ(401, rulingOn(access, answer.line("secret"))) << nonce;
    }
}

TEST(PublishAccess, ReadsItsTokenFromAFile) {
    const TempFolder folder;
    const auto write = [&](const std::string& text) {
        std::ofstream(folder.file("token")) << text;
        return folder.file("token");
    };
    std::string token;
    EXPECT_EQ("", readToken(write("se cret\nmore\n"), token));
    EXPECT_EQ("se cret", token);
    EXPECT_EQ("", readToken(write("other \r\n"), token));
    EXPECT_EQ("other", token);
    EXPECT_NE("", readToken(write("\nsecret\n"), token));
    EXPECT_NE("", readToken(write(""), token));
    EXPECT_NE("", readToken(write(std::string(5000, 'x')), token));
    EXPECT_EQ("No such file or directory", readToken(folder.file("none"), token));
}

TEST(PublishAccess, LetsFfmpegInByItsUrl) {
    PublishAccess access("secret");
    Publication byQuery(access);
    ChildProcess first(publishByFfmpeg("http://127.0.0.1:" + byQuery.port + "/publish/cam?token=secret"));
    byQuery.take();
    EXPECT_EQ(std::vector<int>{200}, byQuery.statuses);
    EXPECT_TRUE(byQuery.whole);
    EXPECT_FALSE(byQuery.awaited);
    expectTransportStream(byQuery.body);
    EXPECT_EQ(0, first.wait(ChildProcess::WORK_LIMIT_MS));

    Publication byUser(access);
    ChildProcess second(publishByFfmpeg("http://me:secret@127.0.0.1:" + byUser.port + "/publish/cam?a=b"));
    byUser.take();
    EXPECT_EQ((std::vector<int>{401, 200}), byUser.statuses);
    EXPECT_TRUE(byUser.whole);
    expectTransportStream(byUser.body);
    EXPECT_EQ(0, second.wait(ChildProcess::WORK_LIMIT_MS));
}

TEST(PublishAccess, LetsFfmpegPublishUntilItsEnd) {
    PublishAccess access("secret");
    Publication publication(access);
    ChildProcess ffmpeg(publishByFfmpeg("http://127.0.0.1:" + publication.port + "/publish/cam",
                                        "-chunked_post 0 -headers 'X-Publish-Token: secret'"));
    publication.take();
    EXPECT_EQ(std::vector<int>{200}, publication.statuses);
    EXPECT_TRUE(publication.whole);
    expectTransportStream(publication.body);
}

TEST(PublishAccess, LetsCurlInByEveryWay) {
    PublishAccess access("secret");
    const TempFolder folder;
    const std::string bytes(3000000, 'x');
    std::ofstream(folder.file("film")) << bytes;
    const std::pair<std::vector<std::string>, std::vector<int>> ways[] = {
        {{"--oauth2-bearer", "secret"}, {200}},
        {{"-H", "X-Publish-Token: secret", "-H", "Transfer-Encoding: chunked"}, {200}},
        {{"--digest", "-u", "a \"user:secret"}, {401, 200}},
        {{"--anyauth", "-u", "user:secret", "-X", "POST"}, {401, 200}},
    };
    for (const auto& way : ways) {
        Publication publication(access);
        std::vector<std::string> command{"curl", "-s", "-m", "60", "-T", folder.file("film")};
        command.insert(command.end(), way.first.begin(), way.first.end());
        command.push_back("http://127.0.0.1:" + publication.port + "/publish/cam");
        ChildProcess curl(command);
        publication.take();
        EXPECT_EQ(way.second, publication.statuses) << way.first.front();
        EXPECT_TRUE(publication.whole) << way.first.front();
        EXPECT_TRUE(publication.awaited) << "curl asks before it sends so much";
        EXPECT_TRUE(bytes == publication.body) << publication.body.size();
        EXPECT_EQ(0, curl.wait());
    }
}

// Manifest references by the protocol's grammar, behind lighttpd: a tag is
// [a-zA-Z0-9_][a-zA-Z0-9._-]{0,127}, and <algorithm>:<encoded> is a digest
// reference, of sha256 or sha512 in lower case or else refused (400 on
// PUT, 404 on GET, HEAD and DELETE). Tags stored under the older, looser
// rule stay readable and deletable.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "e2e_server.h"

using namespace e2e;

namespace {

// Checks the manifest routes of repository ref/app against the reference grammar through the
// running server. put sends each manifest with the OCI manifest type; the table test computes
// digest references from each body, and the second test plants tag directories by hand to reach
// tags the current grammar would refuse. sha512_digest and upper build the digest and wrong-case
// references that the table needs.
class ReferenceTest : public LighttpdTest {
protected:
    ReferenceTest() { hold_named_blobs_ = true; }

    Response put(const std::string &ref, const std::string &body)
    {
        return http("PUT", "/v2/ref/app/manifests/" + ref, body, {std::string("Content-Type: ") + kOciType});
    }
};

// EVP_Digest fills 64 bytes and sets len to 64; each byte becomes two lower-case hex digits, high
// nibble first (0xab gives "ab"), so the result is "sha512:" and 128 digits.
std::string sha512_digest(const std::string &data)
{
    unsigned char md[64];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha512:";
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(ReferenceTest, AnswersByTheGrammar)
{
    enum RefKind { TAG, SHA256, SHA512, FIXED };
    struct Case {
        const char *label;
        RefKind kind;
        std::string ref; // FIXED and TAG: as given; otherwise made from the body
        int put, get, del;
    };
    const Case kCases[] = {
        {"tag", TAG, "latest", 201, 200, 202},
        {"one character", TAG, "a", 201, 200, 202},
        {"leading underscore", TAG, "_x", 201, 200, 202},
        {"dots and dashes", TAG, "v1.2-rc_3", 201, 200, 202},
        {"128 characters", TAG, std::string(128, 't'), 201, 200, 202},
        {"129 characters", TAG, std::string(129, 't'), 400, 404, 404},
        {"leading dot", TAG, ".x", 400, 404, 404},
        {"leading dash", TAG, "-x", 400, 404, 404},
        {"semicolon", TAG, "a;b", 400, 404, 404},
        {"less-than", TAG, "a%3Cb", 400, 404, 404},
        {"colon", TAG, "a:b", 400, 404, 404},
        {"sha256 digest", SHA256, "", 201, 200, 202},
        {"sha512 digest", SHA512, "", 201, 200, 202},
        {"sha384", FIXED, "sha384:" + std::string(96, 'a'), 400, 404, 404},
        {"blake3", FIXED, "blake3:" + std::string(64, 'a'), 400, 404, 404},
        {"upper-case algorithm", FIXED, "", 400, 404, 404},
        {"upper-case digits", FIXED, "", 400, 404, 404},
    };
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        // The numbered annotation makes every body distinct, so no case's digest matches a
        // manifest another case stored.
        const std::string body = manifest('a', ",\"annotations\":{\"n\":\"" + std::to_string(++n) + "\"}");
        std::string ref = c.ref;
        // Two FIXED cases, picked by label, take the real sha256 digest of the body and upper-case
        // only the algorithm or only the hex, so case alone makes them invalid.
        if (c.kind == SHA256)
            ref = sha256_digest(body);
        else if (c.kind == SHA512)
            ref = sha512_digest(body);
        else if (std::string(c.label) == "upper-case algorithm")
            ref = "SHA256:" + sha256_digest(body).substr(7);
        else if (std::string(c.label) == "upper-case digits")
            ref = "sha256:" + upper(sha256_digest(body).substr(7));
        const std::string target = "/v2/ref/app/manifests/" + ref;

        Response p = put(ref, body);
        EXPECT_EQ(p.status, c.put) << p.body;
        // A refused PUT must say MANIFEST_INVALID, not merely return 400.
        if (c.put == 400) {
            EXPECT_NE(p.body.find("\"MANIFEST_INVALID\""), std::string::npos) << p.body;
        }
        Response g = http("GET", target);
        EXPECT_EQ(g.status, c.get) << g.body;
        if (c.get == 200) {
            EXPECT_EQ(g.body, body);
        } else {
            EXPECT_NE(g.body.find("\"MANIFEST_UNKNOWN\""), std::string::npos) << g.body;
        }
        // HEAD carries no body, so only its status is compared with GET's.
        EXPECT_EQ(http("HEAD", target).status, c.get);
        EXPECT_EQ(http("DELETE", target).status, c.del);
        // Whether the reference was deleted or never stored, a later GET is 404.
        EXPECT_EQ(http("GET", target).status, 404) << "after the DELETE";
    }
    // Nothing refused was stored under another name either.
    EXPECT_EQ(http("GET", "/v2/ref/app/tags/list").body, "{\"name\":\"ref/app\",\"tags\":[]}\n");
}

// A tag the older rule let in (here 200 characters and one with a ';') is
// still served and deleted; pushing to it again is refused.
TEST_F(ReferenceTest, TagsStoredUnderTheOlderRuleStayReadableAndDeletable)
{
    const std::string body = manifest('b');
    ASSERT_EQ(put("kept", body).status, 201);
    // Writing the tag directories directly skips the grammar check that a PUT would apply.
    const std::string tags = root_ + "/repositories/ref/app/_manifests/tags/";
    for (const std::string &old : {std::string(200, 'o'), std::string("x;y")}) {
        SCOPED_TRACE(old);
        fs::create_directories(tags + old + "/current");
        // The link names the digest of the manifest stored as "kept", so the planted tag points at
        // a manifest that exists.
        std::ofstream(tags + old + "/current/link") << sha256_digest(body);
        EXPECT_EQ(http("GET", "/v2/ref/app/manifests/" + old).body, body);
        EXPECT_EQ(http("HEAD", "/v2/ref/app/manifests/" + old).status, 200);
        // Reading an old tag still works, but storing under it again goes through the new grammar.
        EXPECT_EQ(put(old, body).status, 400);
        EXPECT_EQ(http("DELETE", "/v2/ref/app/manifests/" + old).status, 202);
        EXPECT_EQ(http("GET", "/v2/ref/app/manifests/" + old).status, 404);
    }
    // Deleting the planted tags leaves the manifest and the tag "kept" in place.
    EXPECT_EQ(http("GET", "/v2/ref/app/manifests/kept").status, 200);
}

} // namespace

// A manifest is no proof of having the bytes it names, behind lighttpd with
// access rules: a user who may push one repository and knows the digest of
// another's layer cannot make the first serve it, neither by a manifest nor
// by an upgrade run afterwards, nor by a mount that names no source; and a
// blob DELETE racing a manifest PUT never leaves a stored manifest whose
// blob its repository stopped serving first.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_server.h"
#include "gc_client.h"
#include "subprocess.h"

using namespace e2e;

namespace {

// Anyone (the server authenticates nobody here) may push and pull team/,
// and push to secret/ and delete there, but not pull it.
constexpr const char kRules[] = "allow anonymous team/* pull,push,delete\n"
                                "allow anonymous secret/* push,delete\n";

class HoldsTest : public LighttpdTest {
protected:
    std::string access_file() override
    {
        const std::string rules = path("rules");
        std::ofstream(rules) << kRules;
        return rules;
    }

    std::string push_blob(const std::string &name, const std::string &data)
    {
        const std::string digest = sha256_digest(data);
        Response r = post(name, "?digest=" + digest, data);
        EXPECT_EQ(r.status, 201) << name << ": " << r.body;
        return digest;
    }

    static std::string image(const std::string &config, const std::string &layer_desc)
    {
        return std::string(R"({"schemaVersion":2,"mediaType":")") + kOciType +
               R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + config +
               R"(","size":2},"layers":[)" + layer_desc + "]}";
    }

    static std::string layer(const std::string &digest, const std::string &extra = "")
    {
        return R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + digest + R"(","size":1)" +
               extra + "}";
    }

    Response put_manifest(const std::string &name, const std::string &ref, const std::string &body,
                          const char *type = kOciType)
    {
        return http("PUT", "/v2/" + name + "/manifests/" + ref, body, {std::string("Content-Type: ") + type});
    }

    int blob_status(const std::string &name, const std::string &digest)
    {
        return http("HEAD", "/v2/" + name + "/blobs/" + digest).status;
    }

    cgitest::Outcome upgrade()
    {
        return cgitest::run_command({kAdmin, "--root", root_, "upgrade"}, {"PATH=/usr/bin:/bin"});
    }
};

// The breach as it was found: a layer of secret/app, named by a manifest
// pushed to team/app, and an upgrade after that.
TEST_F(HoldsTest, AManifestCannotClaimABlobOfAnotherRepository)
{
    const std::string secret = push_blob("secret/app", blob_bytes(3000, 11));
    const std::string config = push_blob("team/app", "{}");
    ASSERT_EQ(blob_status("team/app", secret), 404);
    EXPECT_EQ(http("GET", "/v2/secret/app/blobs/" + secret).status, 401) << "the rules let anyone pull secret/";

    for (const std::string &body : {image(config, layer(secret)), image(secret, "")}) {
        SCOPED_TRACE(body);
        Response r = put_manifest("team/app", "v1", body);
        expect_error(r, 400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to repository: " + secret);
        EXPECT_EQ(http("GET", "/v2/team/app/manifests/" + sha256_digest(body)).status, 404);
    }
    EXPECT_EQ(http("GET", "/v2/team/app/manifests/v1").status, 404);

    // A store that enforces holds gains none by an upgrade run again.
    cgitest::Outcome up = upgrade();
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_NE(up.out.find("0 holds added"), std::string::npos) << up.out;
    EXPECT_EQ(blob_status("team/app", secret), 404);
    EXPECT_EQ(http("GET", "/v2/team/app/blobs/" + secret).status, 404);
    EXPECT_EQ(blob_status("secret/app", secret), 401);
}

// A mount without "from" takes the blob from a repository that holds it and
// that the client may pull, never from one it may not.
TEST_F(HoldsTest, AMountWithoutSourceUsesOnlyHoldersTheClientMayPull)
{
    const std::string secret = push_blob("secret/app", blob_bytes(3000, 12));
    const std::string shared = push_blob("secret/app", blob_bytes(3000, 13));
    // team/src holds shared too: its list names both holders.
    ASSERT_EQ(push_blob("team/src", blob_bytes(3000, 13)), shared);

    struct Case {
        const char *label;
        std::string digest;
        int status;
    };
    const Case kCases[] = {
        {"held only where the client may not pull", secret, 202},
        {"held also where it may", shared, 201},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        Response r = post("team/dst", "?mount=" + c.digest);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(blob_status("team/dst", c.digest), c.status == 201 ? 200 : 404);
        if (c.status == 202) {
            EXPECT_NE(r.get("Location").find("/v2/team/dst/blobs/uploads/"), std::string::npos);
        }
    }
    // Named as the source, the repository the client may not pull gives
    // nothing either.
    EXPECT_EQ(post("team/dst", "?mount=" + secret + "&from=secret/app").status, 202);
    EXPECT_EQ(blob_status("team/dst", secret), 404);
    // Nor after an upgrade, which completes every blob's list of holders.
    cgitest::Outcome up = upgrade();
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(post("team/dst", "?mount=" + secret).status, 202);
}

// A manifest stored while its blob was held keeps no claim on the blob
// once the blob is deleted: neither an upgrade nor garbage collection
// gives it back, and the bytes go when nothing holds them.
TEST_F(HoldsTest, ADeletedBlobStaysDeletedWhateverNamesIt)
{
    const std::string config = push_blob("team/app", "{}");
    const std::string data = blob_bytes(5000, 12);
    const std::string blob = push_blob("team/app", data);
    const std::string body = image(config, layer(blob));
    ASSERT_EQ(put_manifest("team/app", "v1", body).status, 201);
    ASSERT_EQ(http("DELETE", "/v2/team/app/blobs/" + blob).status, 202);

    cgitest::Outcome up = upgrade();
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_NE(up.out.find("0 holds added"), std::string::npos) << up.out;
    EXPECT_EQ(blob_status("team/app", blob), 404);

    // Stored again by digest, it is refused: the blob is not held now.
    expect_error(put_manifest("team/app", "v2", body), 400, "MANIFEST_BLOB_UNKNOWN",
                 "blob unknown to repository: " + blob);
    // Pushed again, the blob is served and the manifest stored.
    EXPECT_EQ(push_blob("team/app", data), blob);
    EXPECT_EQ(put_manifest("team/app", "v2", body).status, 201);
}

// What a registry may lack: a non-distributable layer (it carries urls) and
// the subject, which may be pushed after its referrers. An index lists only
// manifests its repository stores.
TEST_F(HoldsTest, ExemptDescriptorsAndIndexEntries)
{
    const std::string config = push_blob("team/app", "{}");
    const std::string foreign = sha256_digest("bytes kept elsewhere");
    const std::string external = image(config, layer(foreign, R"(,"urls":["https://example.com/layer"])"));
    EXPECT_EQ(put_manifest("team/app", "external", external).status, 201);
    expect_error(put_manifest("team/app", "plain", image(config, layer(foreign))), 400, "MANIFEST_BLOB_UNKNOWN",
                 "blob unknown to repository: " + foreign);

    const std::string subject = sha256_digest("a manifest pushed later");
    const std::string referrer = image(config, "")
                                     .insert(1, R"("subject":{"mediaType":")" + std::string(kOciType) +
                                                    R"(","digest":")" + subject + R"(","size":9},)");
    EXPECT_EQ(put_manifest("team/app", "referrer", referrer).status, 201);

    // secret/app stores a manifest; team/app does not.
    const std::string secret_config = push_blob("secret/app", "{}");
    const std::string secret_body = image(secret_config, "");
    ASSERT_EQ(put_manifest("secret/app", "v1", secret_body).status, 201);
    auto index = [](const std::string &digest) {
        return std::string(R"({"schemaVersion":2,"mediaType":")") + kIndexType + R"(","manifests":[{"mediaType":")" +
               kOciType + R"(","digest":")" + digest + R"(","size":10}]})";
    };
    const std::string listed = sha256_digest(secret_body);
    expect_error(put_manifest("team/app", "index", index(listed), kIndexType), 400, "MANIFEST_UNKNOWN",
                 "manifest unknown to repository: " + listed);
    EXPECT_EQ(put_manifest("team/app", "index", index(sha256_digest(external)), kIndexType).status, 201);
}

// The issue's sequence, in rounds: a blob DELETE answered, then a manifest
// naming the blob. None may be stored.
TEST_F(HoldsTest, AManifestAfterItsBlobsDeletionIsRefused)
{
    const std::string config = push_blob("team/app", "{}");
    constexpr int kRounds = 20;
    int stored = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string blob = push_blob("team/app", blob_bytes(100, 100 + i));
        ASSERT_EQ(http("DELETE", "/v2/team/app/blobs/" + blob).status, 202);
        stored += put_manifest("team/app", "r" + std::to_string(i), image(config, layer(blob))).status == 201;
    }
    EXPECT_EQ(stored, 0) << "of " << kRounds << " rounds";
}

// A blob DELETE and a manifest PUT naming the blob, started together. Either
// order is an answer; what must never be seen: a manifest refused while its
// blob stays served, a manifest stored although the DELETE had answered
// before the PUT was sent, or a server fault.
TEST_F(HoldsTest, BlobDeleteRacingManifestPut)
{
    const std::string config = push_blob("team/app", "{}");
    constexpr int kRounds = 40;
    int anomalies = 0, puts_stored = 0, puts_refused = 0;
    std::string first;
    for (int i = 0; i < kRounds; ++i) {
        const std::string blob = push_blob("team/app", blob_bytes(200, 500 + i));
        const std::string body = image(config, layer(blob));
        std::atomic<bool> go{false};
        using clock = std::chrono::steady_clock;
        clock::time_point delete_done, put_sent;
        int delete_status = 0;
        std::thread deleter([&] {
            while (!go.load()) {
            }
            delete_status = http("DELETE", "/v2/team/app/blobs/" + blob).status;
            delete_done = clock::now();
        });
        go.store(true);
        put_sent = clock::now();
        Response put = put_manifest("team/app", "race" + std::to_string(i), body);
        deleter.join();
        const int held = blob_status("team/app", blob);
        std::string problem;
        if (delete_status != 202 || (put.status != 201 && put.status != 400))
            problem = "DELETE " + std::to_string(delete_status) + ", PUT " + std::to_string(put.status) + put.body;
        else if (put.status == 400 && (held != 404 || put.body.find("MANIFEST_BLOB_UNKNOWN") == std::string::npos))
            problem = "PUT refused while the blob answers " + std::to_string(held) + ": " + put.body;
        else if (put.status == 201 && delete_done < put_sent)
            problem = "manifest stored after its blob's DELETE had answered";
        else if (put.status == 201 && http("GET", "/v2/team/app/manifests/" + sha256_digest(body)).status != 200)
            problem = "manifest answered 201 and is not served";
        puts_stored += put.status == 201;
        puts_refused += put.status == 400;
        if (!problem.empty() && anomalies++ == 0)
            first = "round " + std::to_string(i) + ": " + problem;
    }
    EXPECT_EQ(anomalies, 0) << first;
    RecordProperty("rounds", kRounds);
    RecordProperty("stored", puts_stored);
    RecordProperty("refused", puts_refused);
    printf("[ rounds %d: %d stored, %d refused, %d anomalies ]\n", kRounds, puts_stored, puts_refused, anomalies);
}

} // namespace

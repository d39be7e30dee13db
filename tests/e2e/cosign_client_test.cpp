// cosign as a client, with a key pair the test makes (no transparency log,
// no network): images pushed with crane are signed in both of cosign's
// ways of storing a signature, the tag named after the image's digest and
// an OCI 1.1 referrer (a manifest whose subject is the image), and each
// signature verifies with the public key, and not with another key.
#include "container_clients.h"

using namespace e2e;

namespace {

class CosignTest : public ClientTest {
protected:
    std::vector<std::string> tools() const override { return {"cosign", "crane"}; }

    // cosign in the test's directory, with the empty password of its keys
    // and the registry's plain HTTP allowed.
    cgitest::Outcome cosign(const std::string &command, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {client_path("cosign"), command};
        if (command == "sign" || command == "verify")
            argv.insert(argv.end(), {"--allow-insecure-registry", "--allow-http-registry"});
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"COSIGN_PASSWORD=", "COSIGN_EXPERIMENTAL=1"}, "", dir_);
    }

    // A key pair in dir: dir/cosign.key and dir/cosign.pub.
    void make_keys(const std::string &dir)
    {
        fs::create_directories(dir);
        std::vector<std::string> argv = {client_path("cosign"), "generate-key-pair"};
        cgitest::Outcome r = run(argv, {"COSIGN_PASSWORD="}, "", dir);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // An image of one random layer, pushed with crane; its digest.
    std::string push_image(const std::string &repo_tag, unsigned seed)
    {
        put_file(path("layer.bin"), blob_bytes(100000, seed));
        cgitest::Outcome t = run({"/bin/tar", "-C", dir_, "-cf", path("layer.tar"), "layer.bin"});
        EXPECT_EQ(t.status, 0) << t.err;
        cgitest::Outcome r =
            run({client_path("crane"), "--insecure", "append", "-f", path("layer.tar"), "-t", host() + "/" + repo_tag});
        EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
        return digest_after(r.out, "@");
    }

    cgitest::Outcome verify(const std::string &keys, const std::string &image, const std::vector<std::string> &more)
    {
        std::vector<std::string> args = {"--key", keys + "/cosign.pub", "--insecure-ignore-tlog=true"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(image);
        return cosign("verify", args);
    }
};

TEST_F(CosignTest, SignAndVerifyByTagAndByReferrer)
{
    ASSERT_NO_FATAL_FAILURE(make_keys(path("keys")));
    ASSERT_NO_FATAL_FAILURE(make_keys(path("other")));

    // By tag: the signature is an image tagged sha256-<hex>.sig.
    const std::string digest = push_image("s/app:v1", 1);
    ASSERT_EQ(digest.size(), 71u);
    const std::string image = host() + "/s/app@" + digest;
    cgitest::Outcome r = cosign("sign", {"--key", path("keys/cosign.key"), "--tlog-upload=false", "--yes", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string sig_tag = "sha256-" + digest.substr(7) + ".sig";
    EXPECT_EQ(fetch("s/app", "tags/list").body, tags_body("s/app", {sig_tag, "v1"}));
    Response sig = manifest_of("s/app", sig_tag);
    ASSERT_EQ(sig.status, 200) << sig.body;
    EXPECT_NE(sig.body.find("application/vnd.dev.cosign.simplesigning.v1+json"), std::string::npos) << sig.body;
    const std::vector<std::string> payload = expect_blobs_whole("s/app", sig.body);
    ASSERT_EQ(payload.size(), 2u) << sig.body;
    EXPECT_NE(payload[1].find(digest), std::string::npos) << payload[1];

    r = verify(path("keys"), image, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_NE(r.out.find(digest), std::string::npos) << r.out;
    r = verify(path("other"), image, {});
    EXPECT_NE(r.status, 0) << "verified with another key";

    // As a referrer: no tag, a manifest whose subject is the image, which
    // the referrers API lists and verification finds there alone.
    const std::string second = push_image("s/app:v2", 2);
    ASSERT_EQ(second.size(), 71u);
    const std::string image2 = host() + "/s/app@" + second;
    r = cosign("sign", {"--key", path("keys/cosign.key"), "--tlog-upload=false", "--yes",
                        "--registry-referrers-mode=oci-1-1", image2});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_EQ(fetch("s/app", "tags/list").body, tags_body("s/app", {sig_tag, "v1", "v2"}));
    Response list = referrers_of("s/app", second);
    ASSERT_EQ(list.status, 200) << list.body;
    const std::vector<std::string> referrers = digests_in(list.body);
    ASSERT_EQ(referrers.size(), 1u) << list.body;
    EXPECT_NE(list.body.find("\"artifactType\":\"application/vnd.dev.cosign.artifact.sig.v1+json\""), std::string::npos)
        << list.body;
    Response referrer = expect_manifest("s/app", referrers[0], referrers[0]);
    EXPECT_NE(referrer.body.find("\"subject\""), std::string::npos) << referrer.body;
    EXPECT_NE(referrer.body.find(second), std::string::npos) << referrer.body;
    expect_blobs_whole("s/app", referrer.body);
    EXPECT_EQ(digests_in(referrers_of("s/app", digest).body), std::vector<std::string>{}) << "tag mode made a referrer";

    r = verify(path("keys"), image2, {"--experimental-oci11"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = verify(path("keys"), image2, {});
    EXPECT_NE(r.status, 0) << "found a signature by tag that was stored as a referrer";
    r = verify(path("other"), image2, {"--experimental-oci11"});
    EXPECT_NE(r.status, 0) << "verified with another key";
}

} // namespace

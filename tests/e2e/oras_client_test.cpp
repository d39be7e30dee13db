// oras as a client: an artifact of two files pushed and pulled back, a
// referrer attached to it and found again through the referrers API (and
// oras discover), and both copied to another repository with oras cp -r.
// oras asks the registry whether it keeps referrers itself (the
// OCI-Subject reply to a manifest with a subject); a registry that did not
// would get a fallback tag instead, which must not appear here.
#include "container_clients.h"

using namespace e2e;

namespace {

constexpr const char kBundleType[] = "application/vnd.halvane.test.bundle";
constexpr const char kSigType[] = "application/vnd.halvane.test.signature";

class OrasTest : public ClientTest {
protected:
    std::vector<std::string> tools() const override { return {"oras"}; }

    // oras in dir (its file names are relative to it).
    cgitest::Outcome oras(const std::vector<std::string> &args, const std::string &dir)
    {
        std::vector<std::string> argv = {client_path("oras")};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::create_directories(dir);
        return run(argv, {}, "", dir);
    }
};

TEST_F(OrasTest, PushAttachDiscoverCopy)
{
    const std::string work = path("work");
    fs::create_directories(work);
    const std::string readme = "an artifact of the oras client test\n";
    const std::string data = blob_bytes(300000, 7);
    put_file(work + "/readme.txt", readme);
    put_file(work + "/data.bin", data);

    cgitest::Outcome r = oras({"push", "--plain-http", "--artifact-type", kBundleType, ref("art/app:v1"),
                               "readme.txt:text/plain", "data.bin:application/octet-stream"},
                              work);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string digest = digest_after(r.out, "Digest: ");

    Response m = expect_manifest("art/app", "v1", digest);
    EXPECT_NE(m.body.find(std::string("\"artifactType\":\"") + kBundleType + "\""), std::string::npos) << m.body;
    const std::vector<std::string> blobs = expect_blobs_whole("art/app", m.body);
    EXPECT_NE(std::find(blobs.begin(), blobs.end(), data), blobs.end()) << "data.bin not stored as pushed";
    EXPECT_NE(std::find(blobs.begin(), blobs.end(), readme), blobs.end()) << "readme.txt not stored as pushed";

    r = oras({"pull", "--plain-http", ref("art/app:v1")}, path("pulled"));
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_EQ(slurp(path("pulled/readme.txt")), readme);
    EXPECT_EQ(slurp(path("pulled/data.bin")), data);

    // A referrer: a manifest whose subject is the artifact.
    put_file(work + "/sig.txt", "signed by the test\n");
    r = oras({"attach", "--plain-http", "--artifact-type", kSigType, ref("art/app:v1"), "sig.txt:text/plain"}, work);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string referrer = digest_after(r.out, "Digest: ");
    Response sig = expect_manifest("art/app", referrer, referrer);
    EXPECT_NE(sig.body.find("\"subject\":{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
                            digest + "\""),
              std::string::npos)
        << sig.body;
    expect_blobs_whole("art/app", sig.body);

    // The referrers API lists exactly it; no fallback tag was made.
    Response list = referrers_of("art/app", digest);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.get("Content-Type"), "application/vnd.oci.image.index.v1+json");
    EXPECT_EQ(digests_in(list.body), std::vector<std::string>{referrer}) << list.body;
    EXPECT_NE(list.body.find(std::string("\"artifactType\":\"") + kSigType + "\""), std::string::npos) << list.body;
    EXPECT_EQ(fetch("art/app", "tags/list").body, tags_body("art/app", {"v1"}));

    r = oras({"discover", "--plain-http", "-o", "json", ref("art/app:v1")}, work);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_NE(r.out.find(referrer), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kSigType), std::string::npos) << r.out;

    // Artifact and referrer copied together, byte for byte.
    r = oras({"cp", "-r", "--from-plain-http", "--to-plain-http", ref("art/app:v1"), ref("art/copy:v1")}, work);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_EQ(manifest_of("art/copy", "v1").body, m.body);
    EXPECT_EQ(manifest_of("art/copy", referrer).body, sig.body);
    expect_blobs_whole("art/copy", m.body);
    expect_blobs_whole("art/copy", sig.body);
    Response copied = referrers_of("art/copy", digest);
    EXPECT_EQ(digests_in(copied.body), std::vector<std::string>{referrer}) << copied.body;
    EXPECT_EQ(fetch("art/copy", "tags/list").body, tags_body("art/copy", {"v1"}));
}

} // namespace

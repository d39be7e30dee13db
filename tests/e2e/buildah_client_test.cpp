// buildah pushes an image whose layers it keeps uncompressed, compressing
// them as it sends: the upload bodies are chunked, their length unknown
// until they end. Behind every web server and mode the registry must store
// every byte of such a body (a body cut short would be taken for a blob of
// another digest): the layers it then serves decompress to the layers the
// image's config names.
#include "container_clients.h"

using namespace e2e;

namespace {

class BuildahTest : public ClientTest {
protected:
    std::vector<std::string> tools() const override { return {"buildah"}; }

    cgitest::Outcome buildah(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {
            client_path("buildah"), "--root", path("store/root"), "--runroot", path("store/run"),
            "--storage-driver",     "vfs"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(
            argv,
            {"CONTAINERS_CONF=" + path("containers.conf"), "CONTAINERS_REGISTRIES_CONF=" + path("registries.conf")}, "",
            dir_);
    }

    // The SHA-256 of a gzip stream's content.
    std::string gunzipped_digest(const std::string &gz)
    {
        put_file(path("blob.gz"), gz);
        cgitest::Outcome r = run({"/bin/sh", "-c", "gzip -dc \"$0\" | sha256sum", path("blob.gz")});
        EXPECT_EQ(r.status, 0) << r.err;
        return "sha256:" + r.out.substr(0, 64);
    }
};

// buildah compresses layers while sending them, in chunks without a
// length: the body reader must store them whole behind every server.
TEST_F(BuildahTest, PushCompressingOnTheFly)
{
    put_file(path("containers.conf"), "");
    put_file(path("registries.conf"), "");
    const std::string src = path("src");
    const std::string digest = make_layout(src, "v1", 2);
    const std::string src_manifest = layout_blob(src, digest);
    const std::string config_digest = sha256_refs(src_manifest)[0];
    const std::string config = layout_blob(src, config_digest);

    // Named after the layout's path, which must be lower case: relative.
    cgitest::Outcome r = buildah({"pull", "--signature-policy", policy_, "oci:src:v1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = buildah({"push", "--tls-verify=false", "--signature-policy", policy_, config_digest.substr(7),
                 "docker://" + host() + "/library/app:v1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();

    Response m = manifest_of("library/app", "v1");
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(sha256_digest(m.body), m.get("Docker-Content-Digest"));
    const std::vector<std::string> blobs = expect_blobs_whole("library/app", m.body);
    ASSERT_EQ(blobs.size(), 3u) << m.body;
    EXPECT_EQ(blobs[0], config);
    // The image's layers, as its config names them (diff_ids).
    const std::vector<std::string> diff_ids = sha256_refs(config);
    ASSERT_EQ(diff_ids.size(), 2u) << config;
    EXPECT_EQ(gunzipped_digest(blobs[1]), diff_ids[0]);
    EXPECT_EQ(gunzipped_digest(blobs[2]), diff_ids[1]);
}

} // namespace

// crane as a client: an image made by appending a layer file, a second one
// made from it by mutating its config, an index of both, and a copy of the
// index with its images into another repository. Every step is checked
// against what the registry then serves: the digests crane prints, the
// layer file byte for byte, the config and the index crane wrote.
#include "container_clients.h"

using namespace e2e;

namespace {

class CraneTest : public ClientTest {
protected:
    std::vector<std::string> tools() const override { return {"crane"}; }

    cgitest::Outcome crane(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {client_path("crane"), "--insecure"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

TEST_F(CraneTest, AppendMutateIndexAppendCopy)
{
    // A gzip layer file of random content: crane uploads it as it is.
    const std::string root = path("layer");
    fs::create_directories(root + "/data");
    put_file(root + "/data/random.bin", blob_bytes(250000, 3));
    cgitest::Outcome t = run({"/bin/tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                              "-C", root, "-czf", path("layer.tar.gz"), "data"});
    ASSERT_EQ(t.status, 0) << t.err;
    const std::string layer = slurp(path("layer.tar.gz"));

    cgitest::Outcome r = crane({"append", "-f", path("layer.tar.gz"), "-t", ref("c/app:base")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string base = digest_after(r.out, "@");
    Response m = expect_manifest("c/app", "base", base);
    std::vector<std::string> blobs = expect_blobs_whole("c/app", m.body);
    ASSERT_EQ(blobs.size(), 2u) << m.body;
    EXPECT_EQ(blobs[1], layer);
    r = crane({"digest", ref("c/app:base")});
    EXPECT_EQ(r.out, base + "\n") << r.err;

    // A label on the config: a new config, the same layer.
    r = crane({"mutate", ref("c/app:base"), "--label", "org.halvane.test=mutated", "-t", ref("c/app:labelled")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string labelled = digest_after(r.out, "@");
    Response m2 = expect_manifest("c/app", "labelled", labelled);
    blobs = expect_blobs_whole("c/app", m2.body);
    ASSERT_EQ(blobs.size(), 2u) << m2.body;
    EXPECT_NE(blobs[0].find("\"org.halvane.test\":\"mutated\""), std::string::npos) << blobs[0];
    EXPECT_EQ(blobs[1], layer);
    r = crane({"config", ref("c/app:labelled")});
    EXPECT_EQ(r.out, blobs[0]) << r.err;

    // An index of both.
    r = crane(
        {"index", "append", "-m", ref("c/app@" + base), "-m", ref("c/app@" + labelled), "-t", ref("c/app:index")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string index = digest_after(r.out, "@");
    Response idx = expect_manifest("c/app", "index", index);
    EXPECT_EQ(digests_in(idx.body), (std::vector<std::string>{base, labelled})) << idx.body;
    r = crane({"manifest", ref("c/app:index")});
    EXPECT_EQ(r.out, idx.body) << r.err;

    // Copied whole: the index, both images and their blobs, unchanged.
    r = crane({"copy", ref("c/app:index"), ref("c/copy:v1")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_EQ(manifest_of("c/copy", "v1").body, idx.body);
    for (const auto &[digest, body] : {std::pair{base, m.body}, std::pair{labelled, m2.body}}) {
        SCOPED_TRACE(digest);
        EXPECT_EQ(manifest_of("c/copy", digest).body, body);
        expect_blobs_whole("c/copy", body);
    }
    r = crane({"ls", ref("c/app")});
    EXPECT_EQ(r.out, "base\nindex\nlabelled\n") << r.err;
}

} // namespace

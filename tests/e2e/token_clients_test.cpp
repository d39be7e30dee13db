// Real clients against the registry as an operator runs it with tokens:
// token authentication with the built-in service, passwords, anonymous
// pull and access rules, over HTTPS with a test authority that each client
// is told to trust (a certificate directory for skopeo and podman,
// SSL_CERT_FILE for the Go clients oras, crane and cosign). What the other
// client suites check over plain HTTP is not repeated: here each client
// logs in through the token route over TLS, pushes and pulls with its
// tokens, reads anonymously where the rules let anyone, and carol, whom
// the rules keep below team/, is refused elsewhere.
#include "container_clients.h"

using namespace e2e;

namespace {

class TokenClientsTest : public ClientTest {
protected:
    static void SetUpTestSuite()
    {
        ClientTest::SetUpTestSuite();
        if (!s_error.empty())
            return;
        cgitest::Outcome cert = cgitest::run_command(
            {"/bin/sh", std::string(TESTS_E2E_DIR) + "/make_test_cert.sh", s_dir + "/certs"}, {"PATH=/usr/bin:/bin"});
        if (cert.status != 0)
            s_error = "make_test_cert.sh: " + cert.err;
        // What skopeo and podman trust: a directory holding the authority.
        fs::create_directory(s_dir + "/trust");
        fs::copy_file(s_dir + "/certs/ca.crt", s_dir + "/trust/ca.crt", fs::copy_options::overwrite_existing);
    }

    std::vector<std::string> tools() const override { return {"skopeo", "podman", "oras", "crane", "cosign"}; }
    ClientAuth auth() const override { return ClientAuth::token; }
    std::string tls_cert() override { return s_dir + "/certs/server.crt"; }
    std::string tls_key() override { return s_dir + "/certs/server.key"; }

    std::string trust_dir() const { return s_dir + "/trust"; }
    std::string docker_ref(const std::string &name) const { return "docker://" + ref(name); }

    cgitest::Outcome skopeo(const std::vector<std::string> &args, const std::string &input = "")
    {
        std::vector<std::string> argv = {client_path("skopeo"), "--policy", policy_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, input);
    }

    // podman's command on a store of its own, trusting the authority,
    // with that store's credentials file.
    cgitest::Outcome podman_tls(const std::string &store, const std::string &command,
                                const std::vector<std::string> &args, const std::string &input = "")
    {
        std::vector<std::string> argv = {command, "--cert-dir", trust_dir(), "--authfile", path(store + ".auth.json")};
        if (command != "login")
            argv.insert(argv.end(), {"--signature-policy", policy_});
        argv.insert(argv.end(), args.begin(), args.end());
        return podman(store, argv, input);
    }

    // A Go client trusting the authority; its credentials where docker's
    // are (HOME/.docker), which its login writes.
    cgitest::Outcome go_client(const std::string &tool, const std::vector<std::string> &args,
                               const std::string &input = "")
    {
        std::vector<std::string> argv = {client_path(tool)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"SSL_CERT_FILE=" + s_dir + "/certs/ca.crt", "COSIGN_PASSWORD=", "COSIGN_EXPERIMENTAL=1"},
                   input, dir_);
    }
};

TEST_F(TokenClientsTest, SkopeoAndPodmanLogInPushAndPullOverTls)
{
    const std::string src = path("src");
    const std::string digest = make_layout(src, "v1", 1);
    const std::string login_args = "--password-stdin";

    // skopeo: a wrong password gets no login; alice's pushes to team/.
    cgitest::Outcome r =
        skopeo({"login", "--cert-dir", trust_dir(), "--username", "alice", login_args, host()}, "wrong password\n");
    EXPECT_NE(r.status, 0) << "skopeo logged in with a wrong password";
    r = skopeo({"login", "--cert-dir", trust_dir(), "--username", "alice", login_args, host()},
               std::string(kClientAlice.password) + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = skopeo({"copy", "--dest-cert-dir", trust_dir(), "--preserve-digests", "oci:" + src + ":v1",
                docker_ref("team/app:v1")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();

    // podman: logged in, it pulls team/ and pushes the image to public/.
    r = podman_tls("client", "login", {"--username", "alice", login_args, host()},
                   std::string(kClientAlice.password) + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = podman_tls("client", "pull", {docker_ref("team/app:v1")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = podman_tls("client", "push", {ref("team/app:v1"), docker_ref("public/app:v1")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();

    // Without a login both pull public/ (anonymous tokens), not team/.
    put_file(path("auth.json"), "{\"auths\":{}}");
    r = skopeo({"copy", "--src-cert-dir", trust_dir(), "--preserve-digests", docker_ref("team/app:v1"),
                "oci:" + path("anonymous") + ":v1"});
    EXPECT_NE(r.status, 0) << "skopeo pulled team/ anonymously";
    r = skopeo({"copy", "--src-cert-dir", trust_dir(), "--preserve-digests", docker_ref("public/app:v1"),
                "oci:" + path("back") + ":v1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = skopeo({"inspect", "--cert-dir", trust_dir(), "--raw", docker_ref("public/app:v1")});
    EXPECT_EQ(sha256_digest(r.out), digest) << r.err;
    put_file(path("puller.auth.json"), "{\"auths\":{}}");
    r = podman_tls("puller", "pull", {docker_ref("public/app:v1")});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = podman_tls("puller", "pull", {docker_ref("team/app:v1")});
    EXPECT_NE(r.status, 0) << "podman pulled team/ anonymously";

    // carol pulls and pushes below team/ only.
    r = podman_tls("carol", "login", {"--username", "carol", login_args, host()},
                   std::string(kClientCarol.password) + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = podman_tls("carol", "pull", {docker_ref("team/app:v1")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = podman_tls("carol", "push", {ref("team/app:v1"), docker_ref("team/carol:v1")});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = podman_tls("carol", "push", {ref("team/app:v1"), docker_ref("secret/app:v1")});
    EXPECT_NE(r.status, 0) << "carol pushed outside team/";
    EXPECT_NE(r.err.find("403 (Forbidden)"), std::string::npos) << r.err;
}

TEST_F(TokenClientsTest, OrasCraneAndCosignLogInPushSignAndVerifyOverTls)
{
    // crane: a wrong password is refused at the token route; alice's
    // login pushes an image of one layer.
    cgitest::Outcome r = go_client("crane", {"auth", "login", host(), "-u", "alice", "-p", "wrong password"});
    ASSERT_EQ(r.status, 0) << r.err; // crane keeps the password unchecked
    put_file(path("layer.bin"), blob_bytes(100000, 3));
    ASSERT_EQ(run({"/bin/tar", "-C", dir_, "-cf", path("layer.tar"), "layer.bin"}).status, 0);
    r = go_client("crane", {"append", "-f", path("layer.tar"), "-t", ref("team/signed:v1")});
    EXPECT_NE(r.status, 0) << "crane pushed with a wrong password";
    r = go_client("crane", {"auth", "login", host(), "-u", "alice", "-p", kClientAlice.password});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = go_client("crane", {"append", "-f", path("layer.tar"), "-t", ref("team/signed:v1")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string digest = digest_after(r.out, "@");
    ASSERT_EQ(digest.size(), 71u) << r.out;
    r = go_client("crane", {"copy", ref("team/signed:v1"), ref("public/signed:v1")});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();

    // cosign signs with alice's login and verifies; another key does not.
    for (const char *keys : {"keys", "other"}) {
        fs::create_directories(path(keys));
        r = run({client_path("cosign"), "generate-key-pair"}, {"COSIGN_PASSWORD="}, "", path(keys));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const std::string image = ref("team/signed@" + digest);
    r = go_client("cosign", {"sign", "--key", path("keys/cosign.key"), "--tlog-upload=false", "--yes", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = go_client("cosign", {"verify", "--key", path("keys/cosign.pub"), "--insecure-ignore-tlog=true", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = go_client("cosign", {"verify", "--key", path("other/cosign.pub"), "--insecure-ignore-tlog=true", image});
    EXPECT_NE(r.status, 0) << "verified with another key";

    // oras: logged in as carol, it pushes an artifact below team/ and
    // pulls it back, and is refused outside team/.
    put_file(path("readme.txt"), "an artifact over TLS\n");
    r = go_client("oras", {"login", "-u", "carol", "--password-stdin", host()},
                  std::string(kClientCarol.password) + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = go_client("oras", {"push", ref("team/art:v1"), "readme.txt:text/plain"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    fs::create_directories(path("pulled"));
    r = run({client_path("oras"), "pull", ref("team/art:v1")}, {"SSL_CERT_FILE=" + s_dir + "/certs/ca.crt"}, "",
            path("pulled"));
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_EQ(slurp(path("pulled/readme.txt")), "an artifact over TLS\n");
    r = go_client("oras", {"push", ref("secret/art:v1"), "readme.txt:text/plain"});
    EXPECT_NE(r.status, 0) << "carol pushed outside team/";

    // Logged out, crane reads public/ anonymously and not team/.
    r = go_client("crane", {"auth", "logout", host()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = go_client("crane", {"digest", ref("public/signed:v1")});
    EXPECT_EQ(r.out, digest + "\n") << r.err << server_log();
    r = go_client("crane", {"digest", ref("team/signed:v1")});
    EXPECT_NE(r.status, 0) << "crane read team/ anonymously";
}

} // namespace

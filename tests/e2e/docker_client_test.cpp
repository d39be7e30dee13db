// docker as a client, with bearer tokens from the built-in token service:
// Debian's docker daemon, started here for the test program (vfs storage,
// no iptables, no bridge, data, state and socket in a temporary directory;
// never the machine's service), logs in, pushes an image it imported from a
// tarball, pulls it back by digest, and pulls anonymously where the rules
// let anyone. docker keeps the refresh token its login got and later asks
// the token service with it alone (the OAuth2 POST form without a password),
// so every push after the login goes that way.
#include <algorithm>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>

#include "container_clients.h"

using namespace e2e;

namespace {

class DockerTest : public ClientTest {
protected:
    static void SetUpTestSuite()
    {
        ClientTest::SetUpTestSuite();
        if (geteuid() != 0) {
            s_daemon_skip = "the docker daemon needs root to start; the docker suite runs as root only";
            return;
        }
        char tmpl[] = "/tmp/reg_docker.XXXXXX";
        if (!mkdtemp(tmpl)) {
            s_daemon_error = "mkdtemp failed";
            return;
        }
        s_daemon_dir = tmpl;
        const std::string d = s_daemon_dir;
        // Loopback registries are plain HTTP to docker anyway; said here
        // so that no default decides it.
        std::ofstream(d + "/daemon.json") << "{\"storage-driver\":\"vfs\",\"iptables\":false,\"ip6tables\":false,"
                                             "\"bridge\":\"none\",\"insecure-registries\":[\"127.0.0.0/8\"],"
                                             "\"data-root\":\""
                                          << d << "/data\",\"exec-root\":\"" << d << "/exec\",\"pidfile\":\"" << d
                                          << "/docker.pid\",\"hosts\":[\"unix://" << d << "/docker.sock\"]}\n";
        fflush(nullptr);
        s_daemon = fork();
        if (s_daemon < 0) {
            s_daemon_error = "fork failed";
            return;
        }
        if (s_daemon == 0) {
            // Ends with the test program, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int log = open((d + "/dockerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            const std::string conf = d + "/daemon.json";
            execl("/usr/sbin/dockerd", "dockerd", "--config-file", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600; i++) {
            int st;
            if (waitpid(s_daemon, &st, WNOHANG) == s_daemon) {
                s_daemon = -1;
                s_daemon_error = "dockerd exited: " + slurp(d + "/dockerd.log");
                return;
            }
            cgitest::Outcome v = cgitest::run_command(
                {"/usr/bin/docker", "-H", "unix://" + d + "/docker.sock", "version", "--format", "{{.Server.Version}}"},
                {"PATH=/usr/bin:/bin", "DOCKER_CONFIG=" + d + "/cli"});
            if (v.status == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        s_daemon_error = "dockerd does not answer: " + slurp(d + "/dockerd.log");
    }

    static void TearDownTestSuite()
    {
        if (s_daemon > 0) {
            kill(s_daemon, SIGTERM);
            int st;
            while (waitpid(s_daemon, &st, 0) < 0 && errno == EINTR) {
            }
            s_daemon = -1;
        }
        std::error_code ec;
        if (!s_daemon_dir.empty())
            fs::remove_all(s_daemon_dir, ec);
        ClientTest::TearDownTestSuite();
    }

    std::vector<std::string> tools() const override { return {"docker", "dockerd"}; }
    ClientAuth auth() const override { return ClientAuth::token; }

    void SetUp() override
    {
        if (!s_daemon_skip.empty())
            GTEST_SKIP() << s_daemon_skip;
        if (!s_daemon_error.empty())
            FAIL() << s_daemon_error;
        ClientTest::SetUp();
    }

    void TearDown() override
    {
        // The daemon outlives the test: the images this test made go.
        if (s_daemon > 0 && !HasFailure()) {
            cgitest::Outcome ids = docker({"images", "-aq"});
            std::vector<std::string> args = {"rmi", "-f"};
            for (size_t at = 0; at < ids.out.size();) {
                const size_t nl = ids.out.find('\n', at);
                args.push_back(ids.out.substr(at, nl - at));
                at = nl == std::string::npos ? ids.out.size() : nl + 1;
            }
            if (args.size() > 2)
                docker(args);
        }
        ClientTest::TearDown();
    }

    // The docker CLI of Debian against the test's daemon, with the test's
    // own client configuration (where a login keeps its credentials).
    cgitest::Outcome docker(const std::vector<std::string> &args, const std::string &input = "")
    {
        std::vector<std::string> argv = {"/usr/bin/docker", "-H", "unix://" + s_daemon_dir + "/docker.sock"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"DOCKER_CONFIG=" + path("docker-config")}, input);
    }

    cgitest::Outcome login(const ClientUser &u, const std::string &password)
    {
        return docker({"login", "--username", u.name, "--password-stdin", host()}, password + "\n");
    }

    // An image made from a tarball of random files (no network), tagged
    // name; the tarball's bytes.
    std::string import_image(const std::string &name, unsigned seed)
    {
        const std::string root = path("rootfs" + std::to_string(seed));
        fs::create_directories(root + "/data");
        put_file(root + "/data/random.bin", blob_bytes(200000, seed));
        put_file(root + "/data/README", "imported for the docker client test\n");
        cgitest::Outcome t = run({"/bin/tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                                  "-C", root, "-cf", root + ".tar", "data"});
        EXPECT_EQ(t.status, 0) << t.err;
        cgitest::Outcome imported = docker({"import", root + ".tar", name});
        EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
        return slurp(root + ".tar");
    }

    inline static pid_t s_daemon = -1;
    inline static std::string s_daemon_dir;
    inline static std::string s_daemon_skip;
    inline static std::string s_daemon_error;
};

TEST_F(DockerTest, LoginPushPullByDigestLogout)
{
    const std::string image = host() + "/team/app:v1";
    import_image(image, 1);

    // Without a login the push gets an anonymous token, which pushes
    // nothing; a wrong password gets no token at all.
    cgitest::Outcome r = docker({"push", image});
    EXPECT_NE(r.status, 0) << "pushed without logging in";
    r = login(kClientAlice, "wrong password");
    EXPECT_NE(r.status, 0) << "logged in with a wrong password";
    EXPECT_NE(r.err.find("unauthorized"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(slurp(path("docker-config/config.json")).find(host()), std::string::npos);

    r = login(kClientAlice, kClientAlice.password);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_NE(r.out.find("Login Succeeded"), std::string::npos) << r.out;
    // docker keeps the refresh token, not the password: what it pushes
    // with from now on.
    const std::string config = slurp(path("docker-config/config.json"));
    EXPECT_NE(config.find("\"identitytoken\""), std::string::npos) << config;
    EXPECT_EQ(config.find(base64(std::string("alice:") + kClientAlice.password)), std::string::npos) << config;

    r = docker({"push", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string digest = digest_after(r.out, "digest: ");

    // What the registry serves: the manifest docker pushed, by tag and by
    // digest, and blobs whose bytes hash to the digests it names; the
    // layer is the imported tarball, compressed.
    Response m = expect_manifest("team/app", "v1", digest);
    EXPECT_EQ(m.get("Content-Type"), "application/vnd.docker.distribution.manifest.v2+json");
    EXPECT_EQ(manifest_of("team/app", digest).body, m.body);
    const std::vector<std::string> blobs = expect_blobs_whole("team/app", m.body);
    ASSERT_EQ(blobs.size(), 2u) << m.body;
    const std::string config_digest = sha256_refs(m.body)[0];

    // Gone from the daemon, then back by digest: the same image.
    ASSERT_EQ(docker({"rmi", image}).status, 0);
    r = docker({"pull", host() + "/team/app@" + digest});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = docker({"image", "inspect", "--format", "{{.Id}}", host() + "/team/app@" + digest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, config_digest + "\n");

    // carol's rules keep her out of secret/: refused with the registry's
    // words, after the login that lets her read team/.
    ASSERT_EQ(docker({"tag", config_digest, host() + "/secret/app:v1"}).status, 0);
    ASSERT_EQ(docker({"push", host() + "/secret/app:v1"}).status, 0);
    r = docker({"logout", host()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("docker-config/config.json")).find(host()), std::string::npos);
    ASSERT_EQ(docker({"rmi", host() + "/secret/app:v1", host() + "/team/app@" + digest}).status, 0);
    ASSERT_EQ(login(kClientCarol, kClientCarol.password).status, 0);
    r = docker({"pull", host() + "/secret/app:v1"});
    EXPECT_NE(r.status, 0) << "carol pulled from secret/";
    EXPECT_NE(r.err.find("denied"), std::string::npos) << r.out << r.err;
    r = docker({"pull", host() + "/team/app:v1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
}

TEST_F(DockerTest, AnonymousPullWhereTheRulesAllow)
{
    const std::string image = host() + "/public/app:v1";
    import_image(image, 2);
    ASSERT_EQ(login(kClientAlice, kClientAlice.password).status, 0);
    cgitest::Outcome r = docker({"push", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string digest = digest_after(r.out, "digest: ");
    ASSERT_EQ(docker({"tag", image, host() + "/team/app:v1"}).status, 0);
    ASSERT_EQ(docker({"push", host() + "/team/app:v1"}).status, 0);
    ASSERT_EQ(docker({"logout", host()}).status, 0);
    ASSERT_EQ(docker({"rmi", image, host() + "/team/app:v1"}).status, 0);

    r = docker({"pull", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_NE(r.out.find("Digest: " + digest), std::string::npos) << r.out;
    r = docker({"pull", host() + "/team/app:v1"});
    EXPECT_NE(r.status, 0) << "pulled team/ without logging in";
}

// Over HTTPS: the realm is https, and the same steps hold. docker takes
// every loopback registry for an insecure one, so it speaks TLS here
// without checking the server's certificate (the TLS client suite checks
// that the other clients do).
class DockerTlsTest : public DockerTest {
protected:
    static void SetUpTestSuite()
    {
        DockerTest::SetUpTestSuite();
        if (!s_daemon_error.empty() || !s_daemon_skip.empty())
            return;
        cgitest::Outcome cert = cgitest::run_command(
            {"/bin/sh", std::string(TESTS_E2E_DIR) + "/make_test_cert.sh", s_dir + "/certs"}, {"PATH=/usr/bin:/bin"});
        if (cert.status != 0)
            s_daemon_error = "make_test_cert.sh: " + cert.err;
    }
    std::string tls_cert() override { return s_dir + "/certs/server.crt"; }
    std::string tls_key() override { return s_dir + "/certs/server.key"; }
};

TEST_F(DockerTlsTest, LoginPushPullByDigestAndAnonymousPull)
{
    const std::string image = host() + "/public/app:v1";
    import_image(image, 3);
    cgitest::Outcome r = login(kClientAlice, "wrong password");
    EXPECT_NE(r.status, 0) << "logged in with a wrong password";
    EXPECT_NE(r.err.find("unauthorized"), std::string::npos) << r.out << r.err;
    r = login(kClientAlice, kClientAlice.password);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    r = docker({"push", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string digest = digest_after(r.out, "digest: ");
    ASSERT_EQ(docker({"tag", image, host() + "/team/app:v1"}).status, 0);
    ASSERT_EQ(docker({"push", host() + "/team/app:v1"}).status, 0);
    ASSERT_EQ(docker({"rmi", image, host() + "/team/app:v1"}).status, 0);
    r = docker({"pull", host() + "/team/app@" + digest});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();

    // Logged out: public/ pulls, team/ does not.
    ASSERT_EQ(docker({"logout", host()}).status, 0);
    r = docker({"pull", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_NE(r.out.find("Digest: " + digest), std::string::npos) << r.out;
    r = docker({"pull", host() + "/team/app:v1"});
    EXPECT_NE(r.status, 0) << "pulled team/ without logging in";
}

// docker with passwords the web server checks (basic authentication),
// behind each server: a wrong password is reported with the registry's
// words, not as "EOF" (a 401 without the registry's lines, which docker
// takes for no registry at all) or as the server's HTML page; the right one
// logs in, pushes and pulls by digest.
class DockerBasicTest : public DockerTest {
protected:
    static void SetUpTestSuite()
    {
        DockerTest::SetUpTestSuite();
        // Apache's workers, another user when the tests run as root, read
        // the password file and the rules.
        chmod(s_dir.c_str(), 0711);
        for (const char *file : {"/htpasswd", "/rules"})
            chmod((s_dir + file).c_str(), 0644);
    }
    ClientAuth auth() const override { return ClientAuth::basic; }
    // Every request asks for the password, the API root's 401 included.
    bool anonymous_pull() override { return false; }
};

TEST_F(DockerBasicTest, LoginPushPullBehindTheServer)
{
    const std::string image = host() + "/team/app:v1";
    import_image(image, 3);
    cgitest::Outcome r = login(kClientAlice, "wrong password");
    EXPECT_NE(r.status, 0) << "logged in with a wrong password";
    std::string said = r.err;
    std::transform(said.begin(), said.end(), said.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(said.find("unauthorized"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("EOF"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('<'), std::string::npos) << r.err;

    r = login(kClientAlice, kClientAlice.password);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    EXPECT_NE(r.out.find("Login Succeeded"), std::string::npos) << r.out;
    r = docker({"push", image});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
    const std::string digest = digest_after(r.out, "digest: ");
    expect_manifest("team/app", "v1", digest);
    ASSERT_EQ(docker({"rmi", image}).status, 0);
    r = docker({"pull", host() + "/team/app@" + digest});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server_log();
}

} // namespace

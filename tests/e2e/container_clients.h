// Real container clients against the registry behind a web server: docker,
// buildah, podman, oras, cosign and crane, each run with a private HOME,
// TMPDIR and credentials file, bounded in time, over plain HTTP on the
// loopback interface. The fixture serves the registry open, behind passwords
// (basic) or with bearer tokens from the built-in token service, the last
// two with a rules file: alice may do anything, carol push and pull below
// team/, anyone pull below public/. A client that is missing fails the test:
// scripts/setup.sh clients (part of test) installs every one of them.
#ifndef TESTS_E2E_CONTAINER_CLIENTS_H
#define TESTS_E2E_CONTAINER_CLIENTS_H

#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e_server.h"

namespace e2e {

// Where a client lives: the Debian 12 packages in /usr/bin, the Debian 13
// ones scripts/setup.sh unpacks or builds in REG_CLIENTS_BIN (never the
// docker of /usr/local/bin, which is not Debian's).
inline std::string client_path(const std::string &tool)
{
    if (tool == "oras" || tool == "cosign" || tool == "crane")
        return std::string(REG_CLIENTS_BIN) + "/" + tool;
    if (tool == "dockerd")
        return "/usr/sbin/dockerd";
    return "/usr/bin/" + tool;
}

// Every "sha256:<hex>" of a text, in order: the digests a manifest names,
// however its JSON is spaced.
inline std::vector<std::string> sha256_refs(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t at = text.find("sha256:"); at != std::string::npos; at = text.find("sha256:", at + 7)) {
        const std::string d = text.substr(at, 71);
        if (d.size() == 71 && d.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
            out.push_back(d);
    }
    return out;
}

// The digest a client printed after marker (its last occurrence), as in
// "v1: digest: sha256:..." or "<host>/<name>@sha256:...".
inline std::string digest_after(const std::string &out, const std::string &marker)
{
    const size_t at = out.rfind(marker + "sha256:");
    return at == std::string::npos ? "<no " + marker + "digest in " + out + ">" : out.substr(at + marker.size(), 71);
}

enum class ClientAuth { open, basic, token };

struct ClientUser {
    const char *name;
    const char *password;
};
inline constexpr ClientUser kClientAlice{"alice", "alice pass: 1"};
inline constexpr ClientUser kClientCarol{"carol", "carol-pw"};

class ClientTest : public LighttpdTest {
protected:
    // The password file and the rules, made once for the test program.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/reg_clients.XXXXXX";
        if (!mkdtemp(tmpl)) {
            s_error = "mkdtemp failed";
            return;
        }
        s_dir = tmpl;
        s_error.clear();
        bool first = true;
        for (const ClientUser &u : {kClientAlice, kClientCarol}) {
            std::vector<std::string> argv = {"/usr/bin/htpasswd", "-B", "-b"};
            if (first)
                argv.push_back("-c");
            argv.insert(argv.end(), {s_dir + "/htpasswd", u.name, u.password});
            first = false;
            cgitest::Outcome o = cgitest::run_command(argv, {"PATH=/usr/bin:/bin"});
            if (o.status != 0) {
                s_error = "htpasswd: " + o.out + o.err;
                return;
            }
        }
        std::ofstream(s_dir + "/rules") << "allow alice * pull,push,delete\n"
                                           "allow carol team/* pull,push\n"
                                           "allow anonymous public/* pull\n";
    }

    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!s_dir.empty())
            fs::remove_all(s_dir, ec);
    }

    // The clients a suite runs; each must be installed.
    virtual std::vector<std::string> tools() const = 0;
    virtual ClientAuth auth() const { return ClientAuth::open; }

    std::string htpasswd_file() override { return auth() == ClientAuth::open ? "" : s_dir + "/htpasswd"; }
    bool anonymous_pull() override { return auth() != ClientAuth::open; }
    std::string access_file() override { return auth() == ClientAuth::open ? "" : s_dir + "/rules"; }
    bool token_auth() override { return auth() == ClientAuth::token; }

    void SetUp() override
    {
        if (!s_error.empty())
            FAIL() << s_error;
        for (const std::string &tool : tools())
            if (access(client_path(tool).c_str(), X_OK) != 0)
                FAIL() << client_path(tool) << " is missing (scripts/setup.sh clients installs it)";
        LighttpdTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        fs::create_directory(path("home"));
        policy_ = path("policy.json");
        put_file(policy_, "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}");
        put_file(path("auth.json"), "{\"auths\":{}}");
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // A reference as the clients write it: "<host>/<name>:<tag>" or "@<digest>".
    std::string ref(const std::string &name_and_reference) const { return host() + "/" + name_and_reference; }

    // A client run with a private HOME, TMPDIR and credentials
    // file (the containers tools read REGISTRY_AUTH_FILE), plus env.
    cgitest::Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                         const std::string &input = "", const std::string &cwd = "")
    {
        std::vector<std::string> argv = {"/usr/bin/timeout", "300"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + path("home"),
                                                "TMPDIR=" + dir_, "REGISTRY_AUTH_FILE=" + path("auth.json")};
        environment.insert(environment.end(), env.begin(), env.end());
        return cgitest::run_command(argv, environment, input, cwd);
    }

    // podman as root on a store of its own below the test's directory, with
    // empty configuration files instead of the machine's.
    cgitest::Outcome podman(const std::string &store, const std::vector<std::string> &args,
                            const std::string &input = "")
    {
        if (!fs::exists(path("containers.conf"))) {
            put_file(path("containers.conf"), "");
            put_file(path("registries.conf"), "");
        }
        std::vector<std::string> argv = {client_path("podman")};
        const std::vector<std::string> options = podman_store_options(path(store));
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return run(
            argv,
            {"CONTAINERS_CONF=" + path("containers.conf"), "CONTAINERS_REGISTRIES_CONF=" + path("registries.conf")},
            input);
    }

    // What the registry said while the client ran, for failure messages.
    std::string server_log() { return "\nserver: " + slurp(path("run/error.log")); }

    // The Authorization line a reader of repo needs: a token of the
    // built-in service for alice, her password, or nothing.
    std::vector<std::string> reader(const std::string &repo)
    {
        const std::string basic =
            "Authorization: Basic " + base64(std::string(kClientAlice.name) + ":" + kClientAlice.password);
        if (auth() == ClientAuth::open)
            return {};
        if (auth() == ClientAuth::basic)
            return {basic};
        Response r = http("GET", "/v2/token?service=" + host() + "&scope=repository:" + repo + ":pull", "", {basic});
        const std::string key = "\"token\":\"";
        const size_t at = r.body.find(key);
        EXPECT_EQ(r.status, 200) << r.body;
        if (at == std::string::npos)
            return {};
        const size_t start = at + key.size();
        return {"Authorization: Bearer " + r.body.substr(start, r.body.find('"', start) - start)};
    }

    // GET of a path below /v2/<repo>/ with a reader's rights.
    Response fetch(const std::string &repo, const std::string &rest, std::vector<std::string> headers = {})
    {
        std::vector<std::string> auth_line = reader(repo);
        headers.insert(headers.end(), auth_line.begin(), auth_line.end());
        return http("GET", "/v2/" + repo + "/" + rest, "", headers);
    }

    // The referrers of a manifest, as the registry lists them.
    Response referrers_of(const std::string &repo, const std::string &digest)
    {
        return fetch(repo, "referrers/" + digest);
    }

    // The stored manifest of a reference, as the registry serves it.
    Response manifest_of(const std::string &repo, const std::string &reference)
    {
        return fetch(repo, "manifests/" + reference,
                     {"Accept: application/vnd.oci.image.manifest.v1+json, "
                      "application/vnd.oci.image.index.v1+json, "
                      "application/vnd.docker.distribution.manifest.v2+json, "
                      "application/vnd.docker.distribution.manifest.list.v2+json"});
    }

    // The manifest a client wrote as digest, served by reference with that
    // digest and bytes that hash to it.
    Response expect_manifest(const std::string &repo, const std::string &reference, const std::string &digest)
    {
        Response m = manifest_of(repo, reference);
        EXPECT_EQ(m.status, 200) << m.body;
        EXPECT_EQ(m.get("Docker-Content-Digest"), digest);
        EXPECT_EQ(sha256_digest(m.body), digest);
        return m;
    }

    // Each blob a manifest names (its subject is a manifest) is served
    // whole: its bytes hash to its digest. The blobs' bytes, in order.
    std::vector<std::string> expect_blobs_whole(const std::string &repo, std::string manifest_body)
    {
        const size_t subject = manifest_body.find("\"subject\"");
        if (subject != std::string::npos)
            manifest_body.erase(subject, manifest_body.find('}', subject) + 1 - subject);
        std::vector<std::string> bodies;
        for (const std::string &d : sha256_refs(manifest_body)) {
            SCOPED_TRACE(d);
            Response b = fetch(repo, "blobs/" + d);
            EXPECT_EQ(b.status, 200) << b.body;
            EXPECT_EQ(sha256_digest(b.body), d);
            bodies.push_back(b.body);
        }
        return bodies;
    }

    // An OCI layout of one image of random tar+gzip layers, tagged tag
    // (make_oci_layout.sh); its manifest's digest.
    std::string make_layout(const std::string &dir, const std::string &tag, int layers)
    {
        cgitest::Outcome made =
            run({"/bin/bash", std::string(TESTS_E2E_DIR) + "/make_oci_layout.sh", dir, tag, std::to_string(layers)});
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out.substr(0, made.out.find('\n'));
    }

    static std::string layout_blob(const std::string &layout, const std::string &digest)
    {
        return slurp(layout + "/blobs/sha256/" + digest.substr(7));
    }

    inline static std::string s_dir;
    inline static std::string s_error;
    std::string policy_;
};

} // namespace e2e

#endif

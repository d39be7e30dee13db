// podman logs in and out, behind passwords (basic) and with bearer tokens
// from the built-in token service: a wrong password keeps no credentials, a
// login lets it push, a logout forgets the credentials and pushes fail
// again, and anyone pulls where the rules let anyone.
#include "container_clients.h"

using namespace e2e;

namespace {

// Drives podman against the registry as a logged-in client and as an anonymous one, with the
// authentication scheme picked by the subclass's auth(). The login and push helpers and logged_in
// share one auth.json in the test's directory, so what a login writes is what a push sends and
// what a logout removes is what logged_in sees. LoginPushLogout loads an OCI layout into the
// "client" store, then walks a failed login, a login, pushes, a logout and a refused push. It
// finishes with pulls into a separate "puller" store, so a pulled image can only have come from
// the registry.
class PodmanClientTest : public ClientTest {
protected:
    std::vector<std::string> tools() const override { return {"podman"}; }

    // The password goes in on standard input with a trailing newline, since --password-stdin reads
    // one line.
    cgitest::Outcome login(const ClientUser &u, const std::string &password)
    {
        return podman("client",
                      {"login", "--tls-verify=false", "--authfile", path("auth.json"), "--username", u.name,
                       "--password-stdin", host()},
                      password + "\n");
    }

    cgitest::Outcome push(const std::string &image, const std::string &dest)
    {
        return podman("client", {"push", "--tls-verify=false", "--signature-policy", policy_, "--authfile",
                                 path("auth.json"), image, "docker://" + host() + "/" + dest});
    }

    // Logged in means the auth file mentions this registry's host at all.
    bool logged_in() { return slurp(path("auth.json")).find(host()) != std::string::npos; }

    void LoginPushLogout()
    {
        const std::string src = path("src");
        // The first sha256 digest in the stored manifest gives the 64 hex characters used both to
        // name the loaded image for push and as the image ID the final inspect expects.
        const std::string digest = make_layout(src, "v1", 1);
        const std::string manifest_body = layout_blob(src, digest);
        const std::string image = manifest_body.substr(manifest_body.find("sha256:") + 7, 64);
        // podman load takes an archive, so the layout directory is packed as a tar first.
        cgitest::Outcome r = run({"/bin/tar", "-C", src, "-cf", path("src.tar"), "."});
        ASSERT_EQ(r.status, 0) << r.err;
        r = podman("client", {"load", "--input", path("src.tar")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        // Before any login a wrong password must fail and leave the auth file without the host, so
        // the push that follows has no credentials to send.
        r = login(kClientAlice, "wrong password");
        EXPECT_NE(r.status, 0) << "logged in with a wrong password";
        EXPECT_FALSE(logged_in()) << slurp(path("auth.json"));
        r = push(image, "team/app:v1");
        EXPECT_NE(r.status, 0) << "pushed without logging in";

        r = login(kClientAlice, kClientAlice.password);
        ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
        EXPECT_TRUE(logged_in());
        // Both repositories are pushed with the same credentials; public/ is the one pulled
        // anonymously at the end.
        for (const char *dest : {"team/app:v1", "public/app:v1"}) {
            r = push(image, dest);
            ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
        }
        Response stored = manifest_of("team/app", "v1");
        EXPECT_EQ(stored.status, 200);
        EXPECT_NE(stored.body.find("sha256:" + image), std::string::npos) << stored.body;
        expect_blobs_whole("team/app", stored.body);

        r = podman("client", {"logout", "--authfile", path("auth.json"), host()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(logged_in()) << slurp(path("auth.json"));
        r = push(image, "team/app:v2");
        EXPECT_NE(r.status, 0) << "pushed after logging out";
        // The tag list still holding only v1 shows that the refused push stored no tag.
        EXPECT_EQ(fetch("team/app", "tags/list").body, tags_body("team/app", {"v1"}));

        // Anyone pulls public/, into a store of its own: the same image.
        r = podman("puller", {"pull", "--tls-verify=false", "--signature-policy", policy_, "--authfile",
                              path("auth.json"), "docker://" + host() + "/public/app:v1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err << server_log();
        r = podman("puller", {"image", "inspect", "--format", "{{.Id}}", host() + "/public/app:v1"});
        EXPECT_EQ(r.out, image + "\n") << r.err;
        r = podman("puller", {"pull", "--tls-verify=false", "--signature-policy", policy_, "--authfile",
                              path("auth.json"), "docker://" + host() + "/team/app:v1"});
        // The same anonymous puller is refused team/, so the success on public/ comes from the
        // rules and not from open access.
        EXPECT_NE(r.status, 0) << "pulled team/ without logging in";
    }
};

// Runs the scenario with passwords sent as basic authentication.
class PodmanBasicTest : public PodmanClientTest {
protected:
    ClientAuth auth() const override { return ClientAuth::basic; }
};

// Runs the scenario with bearer tokens from the built-in token service.
class PodmanTokenTest : public PodmanClientTest {
protected:
    ClientAuth auth() const override { return ClientAuth::token; }
};

TEST_F(PodmanBasicTest, LoginPushLogout)
{
    LoginPushLogout();
}

TEST_F(PodmanTokenTest, LoginPushLogout)
{
    LoginPushLogout();
}

} // namespace

// The operator's view of a registry behind lighttpd: a failure of the
// store shows as one line in the server's error log and as a message
// without paths to the client; every request shows in the access log; the
// health and metrics routes answer without credentials; what the
// configuration file alone says reaches the server and its programs; a
// store copied while clients push is whole and serves again.
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e_server.h"

using namespace e2e;

namespace {

class OpsE2E : public LighttpdTest {};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(OpsE2E, AStoreFaultIsOneLineInTheServersLogAndNoPathToTheClient)
{
    ASSERT_EQ(http("GET", "/v2/").status, 200);
    // The directory of upload owners replaced by a file: no upload starts.
    const std::string owners = root_ + "/uploads/owners";
    fs::remove_all(owners);
    put_file(owners, "in the way");

    Response r = post("ops/app");
    ASSERT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body.find(root_), std::string::npos) << r.body;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(r.body, id, std::regex("\\(request ([0-9a-f]{16})\\)"))) << r.body;

    // lighttpd writes what a program says on its standard error to its
    // breakage log; the line is there once, whole.
    const std::string log = slurp(path("run/breakage.log"));
    EXPECT_EQ(count_of(log, "request=" + id[1].str()), 1u) << log;
    std::smatch line;
    ASSERT_TRUE(std::regex_search(log, line, std::regex("[^\\n]*request=" + id[1].str() + "[^\\n]*"))) << log;
    const std::string text = line.str();
    for (const std::string &part : {std::string("v2_upload: POST"), std::string("repository=ops/app"),
                                    std::string("status=500"), std::string("kind=io"), owners})
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;

    // The access log has every request, the failed one with its status, in
    // the combined format; lighttpd writes it out in its own time.
    const std::regex get_line("127\\.0\\.0\\.1 - - \\[[^\\]]+\\] \"GET /v2/ HTTP/1\\.0\" 200 3 \"-\" \"-\"\n");
    const std::regex post_line("127\\.0\\.0\\.1 - - \\[[^\\]]+\\] \"POST /v2/ops/app/blobs/uploads/ HTTP/1\\.0\" 500 ");
    std::string access;
    for (int i = 0; i < 100; ++i) {
        access = slurp(path("run/access.log"));
        if (std::regex_search(access, post_line))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(std::regex_search(access, get_line)) << access;
    EXPECT_TRUE(std::regex_search(access, post_line)) << access;
}

TEST_F(OpsE2E, HealthAndMetricsAnswerWithoutCredentials)
{
    Response live = http("GET", "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "ok\n");
    Response ready = http("GET", "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ok\n");
    Response metrics = http("GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("\nregistry_repositories 0\n"), std::string::npos) << metrics.body;
    // The health routes' 200s are no failures: nothing in the error log of
    // the programs.
    EXPECT_EQ(slurp(path("run/breakage.log")).find("ops_health:"), std::string::npos);
    EXPECT_EQ(http("GET", "/livez/more").status, 404);
    EXPECT_EQ(http("GET", "/other").status, 404);
}

// The server generated with nothing but REGISTRY_CONFIG: the limit, the
// counters file and the access rules are the file's, and the programs
// follow an edit of it without a new server configuration.
class ConfigFileE2E : public LighttpdTest {
protected:
    std::string metrics_file() override { return ""; }
    // Called as the server is generated, in the test's directory.
    std::vector<std::string> generator_env() override
    {
        fs::create_directory(path("conf"));
        put_file(path("conf/open"), "allow anonymous * pull,push,delete\n");
        put_file(path("conf/closed"), "allow anonymous * pull\n");
        write_config("open");
        return {"REGISTRY_CONFIG=" + path("conf/registry.conf")};
    }

    void write_config(const std::string &rules)
    {
        std::ofstream(path("conf/registry.conf.tmp"))
            << "# only here\nmax_upload_size = 1000\nmetrics_file = " << path("conf/counters")
            << "\naccess_file = " << path("conf/" + rules) << "\n";
        fs::rename(path("conf/registry.conf.tmp"), path("conf/registry.conf"));
    }
};

TEST_F(ConfigFileE2E, WhatOnlyTheFileSaysReachesTheProgramsBehindTheServer)
{
    const std::string small = blob_bytes(10);
    Response pushed = post("conf/app", "?digest=" + sha256_digest(small), small);
    EXPECT_EQ(pushed.status, 201) << pushed.body;
    const std::string large = blob_bytes(2000);
    EXPECT_EQ(post("conf/app", "?digest=" + sha256_digest(large), large).status, 413);

    Response metrics = http("GET", "/metrics");
    ASSERT_EQ(metrics.status, 200) << metrics.body;
    EXPECT_TRUE(fs::exists(path("conf/counters")));
    EXPECT_NE(metrics.body.find("registry_http_requests_total{route=\"v2_upload\",method=\"POST\",status=\"201\"} 1\n"),
              std::string::npos)
        << metrics.body;

    write_config("closed");
    const std::string more = blob_bytes(20, 3);
    Response refused = post("conf/app", "?digest=" + sha256_digest(more), more);
    EXPECT_EQ(refused.status, 401) << refused.body; // anonymous: asked to log in
    EXPECT_EQ(http("GET", "/v2/conf/app/blobs/" + sha256_digest(small)).status, 200);
}

// The backup procedure of the operations guide: scripts/backup_store.sh
// copies the store while clients push images, each copy passes
// registry-admin verify, and a copy restored into a new root does too.
TEST_F(OpsE2E, AStoreCopiedWhileClientsPushIsWholeAndRestoresWhole)
{
    if (server_mode() != "fastcgi")
        GTEST_SKIP() << "the copy does not depend on how the programs run";
    const std::string scripts = std::string(TESTS_E2E_DIR) + "/../../scripts/";
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; c++)
        clients.emplace_back([&, c] {
            const std::string name = "backup/app" + std::to_string(c);
            for (unsigned i = 0; !stop; i++) {
                const std::string config = "{\"client\":" + std::to_string(c) + ",\"n\":" + std::to_string(i) + "}";
                const std::string layer = blob_bytes(4096 + i, i * 2 + static_cast<unsigned>(c));
                const std::string manifest =
                    std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kOciType +
                    "\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
                    sha256_digest(config) + "\",\"size\":" + std::to_string(config.size()) +
                    "},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"" +
                    sha256_digest(layer) + "\",\"size\":" + std::to_string(layer.size()) + "}]}";
                const bool ok = post(name, "?digest=" + sha256_digest(config), config).status == 201 &&
                                post(name, "?digest=" + sha256_digest(layer), layer).status == 201 &&
                                http("PUT", "/v2/" + name + "/manifests/v" + std::to_string(i), manifest,
                                     {std::string("Content-Type: ") + kOciType})
                                        .status == 201;
                (ok ? pushed : failed)++;
            }
        });
    auto verify = [](const std::string &root) {
        return cgitest::run_command({REGISTRY_ADMIN_PATH, "--root", root, "verify"}, {"PATH=/usr/bin:/bin"});
    };
    for (int copy = 0; copy < 5; copy++) {
        SCOPED_TRACE(copy);
        const int before = pushed;
        for (int i = 0; i < 1000 && pushed < before + 3; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string dest = path("backup" + std::to_string(copy));
        cgitest::Outcome copied =
            cgitest::run_command({"/bin/bash", scripts + "backup_store.sh", root_, dest}, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(copied.status, 0) << copied.err;
        cgitest::Outcome checked = verify(dest);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
    stop = true;
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(pushed, 6);

    // Restored: the last copy, copied again into a new root.
    cgitest::Outcome restored = cgitest::run_command(
        {"/bin/bash", scripts + "backup_store.sh", path("backup4"), path("restored")}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    cgitest::Outcome checked = verify(path("restored"));
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("verify: 2 repositories,"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("; 0 findings"), std::string::npos) << checked.out;
}

} // namespace

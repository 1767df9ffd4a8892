// The static-files mount: files in the folder and its subfolders are served; nothing outside it
// is, however the path is written or wherever a symbolic link points.
#include "examples/run_frame/static_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "net/http_client.hpp"
#include "net/testing/async_test.hpp"

namespace tavren_agents::examples::run_frame {
namespace {

namespace fs = std::filesystem;

// Lays out a new folder tree for each test: `static` is the served root, and secret.txt lies
// beside it, so an answer of "outside" would show an escape. The links cover a file link leading
// out, a folder link leading out and a link that stays within.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; remove_all clears what
    // an earlier run under the same id may have left.
    base_ = fs::temp_directory_path() / ("static_files_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "static" / "css");
    // Each temporary stream closes at the end of its statement, so the content is written before a
    // test reads it.
    std::ofstream(base_ / "static" / "a.txt") << "top";
    std::ofstream(base_ / "static" / "css" / "site.css") << "body{}";
    std::ofstream(base_ / "secret.txt") << "outside";
    fs::create_symlink(base_ / "secret.txt", base_ / "static" / "leak.txt");
    fs::create_directory_symlink(base_, base_ / "static" / "up");
    // A relative target is resolved from the link's own folder, here to static/css/site.css.
    fs::create_symlink("css/site.css", base_ / "static" / "alias.css");
  }
  // remove_all deletes links without following them, so `up`, which points back at base_, makes no
  // loop.
  void TearDown() override { fs::remove_all(base_); }
  fs::path root() const { return base_ / "static"; }

  fs::path base_;
};

TEST_F(StaticFiles, ServesTheFolderAndNothingOutsideIt) {
  struct Case {
    std::string relative;
    int status;
    std::string body;
  };
  // "css/../a.txt" would end at a file inside the folder and is still refused, because a ".."
  // piece is enough. The explicit length 10 keeps the NUL and the four characters after it, which
  // a plain literal would lose.
  const std::vector<Case> cases = {
      {"a.txt", 200, "top"},
      {"css/site.css", 200, "body{}"},
      {"alias.css", 200, "body{}"},  // a link that stays inside
      {"../secret.txt", 404, ""},
      {"css/../../secret.txt", 404, ""},
      {"css/../a.txt", 404, ""},
      {"./a.txt", 404, ""},
      {"css//site.css", 404, ""},
      {"/etc/passwd", 404, ""},
      {std::string("a.txt\0.png", 10), 404, ""},
      {"leak.txt", 404, ""},
      {"up/secret.txt", 404, ""},
      {"css", 404, ""},
      {"missing.txt", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const net::ServerResponse response = static_file_response(root(), c.relative);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body);
    } else {
      EXPECT_EQ(response.body, R"({"detail":"Not Found"})");
    }
  }
}

// Goes through a real server and client, so percent-decoding is part of what is tested: %2e is a
// dot and %2f a slash, and "..%2fsecret.txt" stands for "../secret.txt".
TEST_F(StaticFiles, EncodedFormsThroughTheRouteStayInside) {
  struct Case {
    const char* path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/static/css/site.css", 200},    {"/static/%2e%2e/secret.txt", 404},
      {"/static/..%2fsecret.txt", 404}, {"/static/css%2F..%2F..%2Fsecret.txt", 404},
      {"/static/%2E%2E%2Fsecret.txt", 404}, {"/static/a.txt%00", 404},
      {"/static/up%2fsecret.txt", 404},
  };
  std::vector<int> statuses;
  std::string content_type;
  net::testing::run([&]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.add_route(static_files_route("/static", root()));
    // Port 0 lets the system choose a free port, which base_url() then carries.
    server.listen("127.0.0.1", 0);
    net::HttpClient client;
    for (const Case& c : cases) {
      net::Response response = co_await client.get(server.base_url() + c.path);
      statuses.push_back(response.status);
      // Only the style sheet is expected to give 200, so the type kept here is the one checked at
      // the end.
      if (response.status == 200) content_type = response.header("Content-Type").value_or("");
    }
    co_await server.stop();
  });
  // Stops the test on a mismatch, since the loop below indexes `statuses` by the number of cases.
  ASSERT_EQ(statuses.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(statuses[i], cases[i].status) << cases[i].path;
  EXPECT_EQ(content_type, "text/css; charset=utf-8");
}

}  // namespace
}  // namespace tavren_agents::examples::run_frame

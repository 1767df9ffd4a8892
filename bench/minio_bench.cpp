// The per-request costs of the S3 client that do not depend on the network: signing a request
// and reading a full listing page; and sequential blocking reads from a loopback store, each on a
// fresh loop (a new connection per call) or on kept loops (the connection reused).
#include <benchmark/benchmark.h>

#include "host/task.hpp"
#include "host/blocking_loops.hpp"
#include "net/testing/self_signed_cert.hpp"
#include "net/testing/threaded_peer.hpp"
#include "platform/minio/minio_client.hpp"
#include "platform/minio/sigv4.hpp"
#include "platform/minio/xml_reader.hpp"

namespace {

void BM_SignPut(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  const auto when = std::chrono::system_clock::now();
  for (auto _ : state) {
    const std::string hash = minio::sigv4::sha256_hex(body);
    minio::sigv4::RequestToSign request{"PUT", "/bucket/tool_outputs/thread%3A1:call_1", {},
                                        {{"host", "127.0.0.1:9000"},
                                         {"content-type", "application/octet-stream"},
                                         {"x-amz-content-sha256", hash},
                                         {"x-amz-date", minio::sigv4::amz_date(when)},
                                         {"x-amz-meta-format", "pickle"},
                                         {"x-amz-meta-storage_key", "thread:1:call_1"}},
                                        hash};
    benchmark::DoNotOptimize(minio::sigv4::authorization(request, {"access", "secret"}, "us-east-1", when));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignPut)->Arg(1024)->Arg(1 << 20);

void BM_ReadListingPage(benchmark::State& state) {
  std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>true</IsTruncated>";
  for (int i = 0; i < 1000; ++i)
    page += "<Contents><Key>tool_outputs/thread-" + std::to_string(i) +
            ":call</Key><Size>1234</Size><ETag>&quot;0123456789abcdef&quot;</ETag>"
            "<LastModified>2026-01-01T00:00:00.000Z</LastModified></Contents>";
  page += "<NextContinuationToken>token</NextContinuationToken></ListBucketResult>";
  for (auto _ : state) benchmark::DoNotOptimize(minio::parse_xml(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ReadListingPage);

// Arguments: https (0/1), kept loops (0/1).
void BM_SequentialGetObject(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  const bool kept = state.range(1) != 0;
  static const net::testing::SelfSignedCert cert;
  net::testing::ThreadedPeer store(
      {.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndata"}}, .close = true, .requests_per_connection = 1 << 30},
      secure ? net::testing::server_tls_context(cert.cert_file(), cert.key_file()) : nullptr);
  net::RequestOptions options = minio::Minio::default_request_options();
  options.ca_file = cert.cert_file();
  minio::Minio client("127.0.0.1:" + std::to_string(store.port()), "access", "secret", secure, "us-east-1", options);
  host::BlockingLoops loops;
  for (auto _ : state) {
    auto call = client.get_object("bucket", "tool_outputs/k");
    benchmark::DoNotOptimize(kept ? loops.run(std::move(call)) : host::run_blocking(std::move(call)));
  }
  state.counters["connections"] = store.connections();
}
BENCHMARK(BM_SequentialGetObject)->ArgNames({"https", "kept"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

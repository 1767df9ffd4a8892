// The per-request costs of the S3 client that do not depend on the network: signing a request
// and reading a full listing page.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();

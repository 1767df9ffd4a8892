#include "platform/minio/sigv4.hpp"

#include <gtest/gtest.h>

namespace minio::sigv4 {
namespace {

// The published examples of signature version 4 for S3 (bucket "examplebucket", 2013-05-24).
const Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const auto kWhen = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, SignsAGetWithARangeHeader) {
  RequestToSign request{"GET", "/test.txt", {},
                        {{"Host", "examplebucket.s3.amazonaws.com"},
                         {"Range", "bytes=0-9"},
                         {"x-amz-content-sha256", kEmptyHash},
                         {"x-amz-date", "20130524T000000Z"}},
                        kEmptyHash};
  EXPECT_EQ(authorization(request, kExample, "us-east-1", kWhen),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, SortsAndEncodesTheQuery) {
  RequestToSign request{"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
                        {{"host", "examplebucket.s3.amazonaws.com"},
                         {"x-amz-content-sha256", kEmptyHash},
                         {"x-amz-date", "20130524T000000Z"}},
                        kEmptyHash};
  EXPECT_NE(canonical_request(request).find("\nmax-keys=2&prefix=J\n"), std::string::npos);
  EXPECT_NE(authorization(request, kExample, "us-east-1", kWhen)
                .find("Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
            std::string::npos);
}

TEST(SigV4, PresignsAGet) {
  const std::string query =
      presigned_query("GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, kExample, "us-east-1", kWhen, 86400);
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, EncodesPathsAndValues) {
  EXPECT_EQ(uri_encode("a b/c:d%~_.-", false), "a%20b/c%3Ad%25~_.-");
  EXPECT_EQ(uri_encode("a/b"), "a%2Fb");
  EXPECT_EQ(uri_encode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace minio::sigv4

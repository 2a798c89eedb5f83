// The pq link forwarder's pure parts: reading the page's description, the headers it may send,
// and the reply frame.

#include <gtest/gtest.h>

#include "cloud/cloud_mode.h"
#include "cloud/commands.h"

namespace morva::cloud {
namespace {

using Headers = std::vector<http_client::Header>;

// Unknown keys such as extra are skipped, but the known ones must have exactly the right type.
TEST(PqMeta, ReadsOneObjectStrictly) {
  auto full = PqMeta::from_json(
      R"( {"method":"POST","path":"/pq/batch","headers":{"A":"b"},"timeout_ms":5,"target":"identity",)"
      R"("idempotent":true,"extra":[1]} )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->method, "POST");
  EXPECT_EQ(full->path, "/pq/batch");
  // The name keeps its case here; lower-casing happens later, in allowed_headers.
  EXPECT_EQ(full->headers, Headers({{"A", "b"}}));
  EXPECT_EQ(full->timeout_ms, 5u);
  EXPECT_EQ(full->target, Target::Identity);
  EXPECT_TRUE(full->idempotent);

  // For headers and timeout_ms, null means the same as leaving them out. Without a target the
  // request goes to the API, and it does not count as idempotent.
  auto plain = PqMeta::from_json(R"({"path":"/pq/advert","method":"GET","headers":null,"timeout_ms":null})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->headers, std::nullopt);
  EXPECT_EQ(plain->timeout_ms, std::nullopt);
  EXPECT_EQ(plain->target, Target::Api);
  EXPECT_FALSE(plain->idempotent);

  // Null is not accepted for target or idempotent, unlike the two fields above. A repeated path is
  // refused instead of letting one of the two values win, and so is a second object after the
  // first. Method and path are both required, and the array form is not read.
  for (std::string_view bad : {
           R"({"method":"POST"})",
           R"({"path":"/pq/batch"})",
           R"({"method":"POST","path":"/pq/batch","path":"/pq/0rtt"})",
           R"({"method":"POST","path":"/pq/batch","timeout_ms":-1})",
           R"({"method":"POST","path":"/pq/batch","timeout_ms":1.5})",
           R"({"method":"POST","path":"/pq/batch","timeout_ms":"5"})",
           R"({"method":"POST","path":"/pq/batch","idempotent":"true"})",
           R"({"method":"POST","path":"/pq/batch","idempotent":null})",
           R"({"method":"POST","path":"/pq/batch","target":"Identity"})",
           R"({"method":"POST","path":"/pq/batch","target":null})",
           R"({"method":"POST","path":"/pq/batch","headers":{"a":1}})",
           R"({"method":"POST","path":"/pq/batch","headers":[]})",
           R"({"method":"POST","path":"/pq/batch"} {})",
           R"(["POST","/pq/batch"])",
           R"({"method":5,"path":"/pq/batch"})",
           "",
       })
    EXPECT_FALSE(PqMeta::from_json(bad)) << bad;
}

TEST(AllowedHeaders, KeepsTwoNamesWithSafeValuesSorted) {
  // 128 bytes is the longest value kept, for both names; the cases with 129 lose the header.
  const std::string sid128(128, 's');
  // Names match in any case and come out in lower case, and other names such as Authorization are
  // dropped. A session id may not be empty or hold a dot, while a content type may keep its outer
  // blanks but no control character. The result is sorted by name and then by value, so b and a
  // come out as a and b; repeated names are not merged.
  const struct {
    std::optional<Headers> in;
    Headers out;
  } cases[] = {
      {std::nullopt, {}},
      {Headers{{"X-PQ-SID", "abc_-9"}, {"Authorization", "x"}, {"Content-Type", "application/octet-stream"}},
       {{"content-type", "application/octet-stream"}, {"x-pq-sid", "abc_-9"}}},
      {Headers{{"x-pq-sid", "a.b"}, {"x-pq-sid", sid128 + "s"}, {"x-pq-sid", ""}, {"content-type", "a\tb"}}, {}},
      {Headers{{"x-pq-sid", sid128}}, {{"x-pq-sid", sid128}}},
      {Headers{{"content-type", std::string(129, 'c')}}, {}},
      {Headers{{"content-type", "t\xc2\x85"}}, {}},  // U+0085 is a control character
      {Headers{{"content-type", " text/plain "}}, {{"content-type", " text/plain "}}},
      {Headers{{"content-type", "b"}, {"Content-Type", "a"}}, {{"content-type", "a"}, {"content-type", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_mode::allowed_headers(c.in), c.out);
}

TEST(FrameReply, IsTheLengthTheMetaAndTheBody) {
  const std::string meta = R"({"content_type":"application/octet-stream","status":200})";
  // Guards the 56 written by hand in the prefix below.
  ASSERT_EQ(meta.size(), 56u);
  // The prefix is four bytes, highest first, and counts only the meta; the body runs from there to
  // the end of the frame without a length of its own.
  framework::Bytes want{0, 0, 0, 56};
  want.insert(want.end(), meta.begin(), meta.end());
  want.insert(want.end(), {'a', 'b', 'c'});
  EXPECT_EQ(frame_reply(cloud_transport::BytesReply::of("abc", "application/octet-stream", 200)), want);

  // A missing content type is written as null, so the key is present in both frames.
  const std::string no_type = R"({"content_type":null,"status":302})";
  // One byte is enough because this meta is 34 bytes long; the cast is needed since braces do not
  // allow narrowing.
  framework::Bytes want2{0, 0, 0, static_cast<std::uint8_t>(no_type.size())};
  want2.insert(want2.end(), no_type.begin(), no_type.end());
  EXPECT_EQ(frame_reply(cloud_transport::BytesReply::of("", std::nullopt, 302)), want2);
}

}  // namespace
}  // namespace morva::cloud

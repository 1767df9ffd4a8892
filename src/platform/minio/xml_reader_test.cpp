#include "platform/minio/xml_reader.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace minio {
namespace {

TEST(XmlReader, ReadsAListingWithPrefixesEntitiesAndCdata) {
  const XmlElement root = parse_xml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- listing -->\n"
      "<s3:ListBucketResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a &amp; b &lt;c&gt; &#x263A;&#65;</Key><Size>12</Size></Contents>"
      "<Contents><Key><![CDATA[x<y>]]></Key></Contents><Empty/>"
      "</s3:ListBucketResult>");
  EXPECT_EQ(root.name, "ListBucketResult");
  EXPECT_EQ(root.child_text("IsTruncated"), "true");
  const auto contents = root.children_named("Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->child_text("Key"), "a & b <c> \u263A" "A");
  EXPECT_EQ(contents[0]->child_text("Size"), "12");
  EXPECT_EQ(contents[1]->child_text("Key"), "x<y>");
  EXPECT_EQ(root.child_text("Missing", "fallback"), "fallback");
  ASSERT_NE(root.child("Empty"), nullptr);
  EXPECT_EQ(root.child("Empty")->text, "");
}

TEST(XmlReader, RefusesMalformedDocuments) {
  const char* cases[] = {
      "",
      "text only",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a/><b/>",
      "<a>&unknown;</a>",
      "<a>&#xD800;</a>",
      "<a>&amp</a>",
      "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
      "<a><!ENTITY x \"y\"></a>",
      "<a b=c></a>",
      "<a><![CDATA[x</a>",
  };
  for (const char* doc : cases) EXPECT_THROW(parse_xml(doc), host::ValueError) << doc;
}

TEST(XmlReader, BoundsNesting) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  EXPECT_THROW(parse_xml(deep), host::ValueError);
}

}  // namespace
}  // namespace minio

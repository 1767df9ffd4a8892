// A small reader for the XML documents an S3 server answers with (error replies, bucket
// listings): elements, their text and their children. Attributes are read past and dropped,
// entity and character references are decoded, comments, processing instructions and CDATA are
// understood. Document type declarations are refused, so no entity can be defined by the peer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace minio {

struct XmlElement {
  std::string name;  // local name: a namespace prefix ("s3:Key") is removed
  std::string text;  // the character data directly inside the element, joined
  std::vector<XmlElement> children;

  // The first child with that local name, or nullptr.
  const XmlElement* child(std::string_view child_name) const;
  // The text of the first child with that name, or `fallback` when there is none.
  std::string child_text(std::string_view child_name, std::string fallback = {}) const;
  std::vector<const XmlElement*> children_named(std::string_view child_name) const;
};

// Parses a whole document and returns its root element. Malformed input (unclosed or mismatched
// tags, bad references, more than one root, nesting deeper than 64) raises host::ValueError.
XmlElement parse_xml(std::string_view document);

}  // namespace minio

#include "platform/minio/xml_reader.hpp"

#include <cstdint>

#include "host/errors.hpp"

namespace minio {

const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children)
    if (c.name == child_name) return &c;
  return nullptr;
}

std::string XmlElement::child_text(std::string_view child_name, std::string fallback) const {
  const XmlElement* c = child(child_name);
  return c ? c->text : std::move(fallback);
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view child_name) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children)
    if (c.name == child_name) out.push_back(&c);
  return out;
}

namespace {

constexpr int kMaxDepth = 64;

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) {}

  XmlElement document() {
    skip_misc();
    if (at_end() || peek() != '<') fail("no root element");
    XmlElement root = element(0);
    skip_misc();
    if (!at_end()) fail("content after the root element");
    return root;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw host::ValueError("Malformed XML: " + std::string(what) + " (offset " + std::to_string(pos_) + ")");
  }
  bool at_end() const { return pos_ >= doc_.size(); }
  char peek() const { return doc_[pos_]; }
  bool starts_with(std::string_view s) const { return doc_.substr(pos_, s.size()) == s; }
  void expect(std::string_view s) {
    if (!starts_with(s)) fail("expected '" + std::string(s) + "'");
    pos_ += s.size();
  }
  void skip_until(std::string_view end, std::string_view what) {
    const auto at = doc_.find(end, pos_);
    if (at == std::string_view::npos) fail(what);
    pos_ = at + end.size();
  }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // White space, comments and processing instructions around the root element.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (starts_with("<?")) {
        skip_until("?>", "unterminated processing instruction");
      } else if (starts_with("<!--")) {
        skip_until("-->", "unterminated comment");
      } else if (starts_with("<!")) {
        fail("document type declarations are not accepted");
      } else {
        return;
      }
    }
  }

  std::string name() {
    const auto start = pos_;
    while (!at_end() && is_name_char(peek())) ++pos_;
    if (pos_ == start) fail("expected a name");
    return std::string(doc_.substr(start, pos_ - start));
  }

  static std::string local_name(const std::string& qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
  }

  void reference(std::string& out) {
    ++pos_;  // '&'
    const auto end = doc_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 10) fail("unterminated reference");
    const std::string_view ref = doc_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) fail("empty character reference");
      std::uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else fail("bad character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        if (cp > 0x10FFFF) fail("character reference out of range");
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) fail("character reference out of range");
      append_utf8(out, cp);
    } else {
      fail("unknown entity '" + std::string(ref) + "'");
    }
  }

  void skip_attributes() {
    for (;;) {
      skip_space();
      if (at_end()) fail("unterminated start tag");
      if (peek() == '>' || peek() == '/') return;
      name();
      skip_space();
      expect("=");
      skip_space();
      if (at_end() || (peek() != '"' && peek() != '\'')) fail("expected a quoted attribute value");
      const char quote = peek();
      ++pos_;
      const auto end = doc_.find(quote, pos_);
      if (end == std::string_view::npos) fail("unterminated attribute value");
      pos_ = end + 1;
    }
  }

  XmlElement element(int depth) {
    if (depth >= kMaxDepth) fail("elements nested too deeply");
    expect("<");
    XmlElement out;
    const std::string qualified = name();
    out.name = local_name(qualified);
    skip_attributes();
    if (starts_with("/>")) {
      pos_ += 2;
      return out;
    }
    expect(">");
    for (;;) {
      if (at_end()) fail("unclosed element <" + qualified + ">");
      if (starts_with("</")) {
        pos_ += 2;
        if (name() != qualified) fail("mismatched closing tag for <" + qualified + ">");
        skip_space();
        expect(">");
        return out;
      }
      if (starts_with("<!--")) {
        skip_until("-->", "unterminated comment");
      } else if (starts_with("<![CDATA[")) {
        pos_ += 9;
        const auto end = doc_.find("]]>", pos_);
        if (end == std::string_view::npos) fail("unterminated CDATA section");
        out.text.append(doc_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (starts_with("<?")) {
        skip_until("?>", "unterminated processing instruction");
      } else if (starts_with("<!")) {
        fail("declarations are not accepted inside elements");
      } else if (peek() == '<') {
        out.children.push_back(element(depth + 1));
      } else if (peek() == '&') {
        reference(out.text);
      } else {
        out.text += peek();
        ++pos_;
      }
    }
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
};

}  // namespace

XmlElement parse_xml(std::string_view document) { return Parser(document).document(); }

}  // namespace minio

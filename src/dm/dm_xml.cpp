#include "dm/dm_xml.h"

#include <libxml/parser.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/mem.h"

namespace kv::dm {
namespace {

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlCharFree>;

}  // namespace

RequestDocument::RequestDocument(Mc mc) : doc_(xmlNewDoc(x("1.0"))) {
  if (!doc_) return;
  xmlNode* root = xmlNewNode(nullptr, x("Request"));
  if (root == nullptr) return;
  xmlDocSetRootElement(doc_.get(), root);
  root_ = root;
  if (mc == Mc::first) add_mc();
}

xmlNode* RequestDocument::add(const char* name, const char* text, xmlNode* parent) {
  if (root_ == nullptr || name == nullptr || text == nullptr) return nullptr;
  return xmlNewTextChild(parent != nullptr ? parent : root_, nullptr, x(name), x(text));
}

xmlNode* RequestDocument::add(const char* name, int value, xmlNode* parent) {
  return add(name, std::to_string(value).c_str(), parent);
}

xmlNode* RequestDocument::add_element(const char* name, xmlNode* parent) {
  if (root_ == nullptr || name == nullptr) return nullptr;
  return xmlNewTextChild(parent != nullptr ? parent : root_, nullptr, x(name), nullptr);
}

std::string RequestDocument::serialise() const {
  if (root_ == nullptr) return {};
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc_.get(), &memory, &size, "UTF-8");
  const XmlText owner(memory);
  if (memory == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
}

XmlDoc parse_reply(const char* text) {
  if (text == nullptr) return nullptr;
  return XmlDoc(
      xmlReadDoc(x(text), nullptr, nullptr,
                 XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

xmlNode* response_root(xmlDoc* doc) {
  if (doc == nullptr) return nullptr;
  xmlNode* root = xmlDocGetRootElement(doc);
  return node_is(root, "Response") ? root : nullptr;
}

bool node_is(const xmlNode* node, const char* name) {
  return node != nullptr && node->name != nullptr && xmlStrcmp(node->name, x(name)) == 0;
}

std::string node_text(const xmlNode* node) {
  if (node == nullptr) return {};
  const XmlText text(xmlNodeGetContent(node));
  return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

char* node_text_dup(const xmlNode* node) { return KV_STRDUP(node_text(node).c_str()); }

int number_of(const char* text) {
  if (text == nullptr) return 0;
  const char* at = text;
  while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  // Gathered as a negative number, whose range reaches INT_MIN.
  long long value = 0;
  const long long floor = static_cast<long long>(INT_MIN);
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = std::max(value * 10 - (*at - '0'), floor);
  }
  if (!negative) value = std::min(-value, static_cast<long long>(INT_MAX));
  return static_cast<int>(value);
}

int node_number(const xmlNode* node) { return number_of(node_text(node).c_str()); }

}  // namespace kv::dm

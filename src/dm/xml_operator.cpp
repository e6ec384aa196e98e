#include "dm/xml_operator.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dm/dm_xml.h"
#include "foundation/mem.h"

namespace {

using kv::dm::XmlDoc;

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

struct TypeRow {
  int code;
  const char* text;
  bool built;        // the builder writes this text for the code
  bool sessioncode;  // and a "sessioncode" element with it
};

// One row per "type" text; the parse-only alias follows the text the builder writes.
// clang-format off
constexpr TypeRow kTypes[] = {
    {XML_MESSAGE_TYPE_MESSAGE,         "MESSAGE",         true,  true},
    {XML_MESSAGE_TYPE_MESSAGE,         "PRESENT_SENT",    false, false},
    {XML_MESSAGE_TYPE_IPA,             "IPA",             true,  true},
    {XML_MESSAGE_TYPE_PICTURE,         "PICTURE",         true,  true},
    {XML_MESSAGE_TYPE_ACTION,          "ACTION",          true,  true},
    {XML_MESSAGE_TYPE_RELATION_INVITE, "RELATION_INVITE", true,  false},
    {XML_MESSAGE_TYPE_RELATION_ACCEPT, "RELATION_ACCEPT", true,  false},
    {XML_MESSAGE_TYPE_RELATION_REJECT, "RELATION_REJECT", true,  false},
    {XML_MESSAGE_TYPE_CHANNEL_APPLY,   "CHANNEL_APPLY",   false, false},
    {XML_MESSAGE_TYPE_CHANNEL_BLACK,   "CHANNEL_BLACK",   false, false},
    {XML_MESSAGE_TYPE_NEWS,            "NEWS_UPDATE",     false, false},
};
// clang-format on

const TypeRow* built_row(int type) {
  for (const TypeRow& row : kTypes) {
    if (row.built && row.code == type) return &row;
  }
  return nullptr;
}

// The text elements of a "message" body, in the order of the parser's outputs.
enum Field { sessioncode, content, vexoid, displayname, photo, date, croomid, croomname, fields };
constexpr std::array<const char*, fields> kFieldElements = {
    "sessioncode", "content", "vexoid", "displayname", "photo", "date", "croomid", "croomname"};

constexpr const char* kResourceListsNs = "urn:ietf:params:xml:ns:resource-lists";
constexpr const char* kOmaNs = "urn:oma:params:ns:resource-list:oma-uriusage";

// The characters XML 1.0 can carry; libxml2 drops the others silently or writes them
// out raw, and the receiver would get a different text or no document at all.
bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. NULL passes.
bool xml_text(const char* text) {
  if (text == nullptr) return true;
  constexpr std::array<std::uint32_t, 4> kLeast = {0, 0x80, 0x800, 0x10000};
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned lead = *p++;
    std::uint32_t c = 0;
    std::size_t extra = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07;
      extra = 3;
    } else {
      return false;
    }
    for (std::size_t i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;  // the terminating NUL stops here too
      c = (c << 6) | (*p & 0x3F);
    }
    if (c < kLeast[extra] || !xml_char(c)) return false;
  }
  return true;
}

struct XmlBufferFree {
  void operator()(xmlChar* buffer) const { xmlFree(buffer); }
};
using XmlBuffer = std::unique_ptr<xmlChar, XmlBufferFree>;

// Unindented, with the declaration and "UTF-8"; the buffer is libxml2's.
char* serialise(xmlDoc* doc) {
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &memory, &size, "UTF-8");
  XmlBuffer owner(memory);
  if (!owner || size <= 0) return nullptr;
  return reinterpret_cast<char*>(owner.release());
}

// xmlNewTextChild keeps the text raw, so the serialiser escapes it; a NULL text makes an
// empty element.
bool add_text(xmlNode* parent, xmlNs* ns, const char* name, const char* text) {
  return xmlNewTextChild(parent, ns, x(name), x(text)) != nullptr;
}

// The text below `node`, taken from text and CDATA nodes only: an entity reference
// stays unexpanded (xmlNodeGetContent would walk into its declaration).
void append_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content != nullptr) out += reinterpret_cast<const char*>(child->content);
    } else if (child->type == XML_ELEMENT_NODE) {
      append_text(child, out);  // nesting is bounded by the parser's depth limit
    }
  }
}

std::string element_text(const xmlNode* node) {
  std::string text;
  append_text(node, text);
  return text;
}

struct KvFree {
  void operator()(char* block) const { KV_FREE(block); }
};
using Copy = std::unique_ptr<char, KvFree>;

Copy copy_of(const std::string& text) {
  Copy copy(static_cast<char*>(KV_MALLOC(text.size() + 1)));
  if (copy) std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

char* xmlOperator_buildMessage(int type, const char* sessioncode_text, const char* content_text,
                               const char* vexoid_text, const char* displayname_text,
                               const char* photo_text) {
  for (const char* text :
       {sessioncode_text, content_text, vexoid_text, displayname_text, photo_text}) {
    if (!xml_text(text)) return nullptr;
  }
  const XmlDoc doc(xmlNewDoc(x("1.0")));
  if (!doc) return nullptr;
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("message"), nullptr);
  if (root == nullptr) return nullptr;
  xmlDocSetRootElement(doc.get(), root);
  bool ok = add_text(root, nullptr, "vexoid", vexoid_text) &&
            add_text(root, nullptr, "displayname", displayname_text) &&
            add_text(root, nullptr, "photo", photo_text);
  if (const TypeRow* row = built_row(type); ok && row != nullptr) {
    ok = add_text(root, nullptr, "type", row->text) &&
         (!row->sessioncode || add_text(root, nullptr, "sessioncode", sessioncode_text));
  }
  if (ok && content_text != nullptr) ok = add_text(root, nullptr, "content", content_text);
  return ok ? serialise(doc.get()) : nullptr;
}

void xmlOperator_parseMessage(const char* body, char** sessioncode_out, int* type_out,
                              char** content_out, char** vexoid_out, char** displayname_out,
                              char** photo_out, char** date_out, char** croomid_out,
                              char** croomname_out) {
  if (body == nullptr) return;
  (void)xmlOperator_parseMessage(body, std::strlen(body), sessioncode_out, type_out, content_out,
                                 vexoid_out, displayname_out, photo_out, date_out, croomid_out,
                                 croomname_out);
}

bool xmlOperator_parseMessage(const char* body, std::size_t length, char** sessioncode_out,
                              int* type_out, char** content_out, char** vexoid_out,
                              char** displayname_out, char** photo_out, char** date_out,
                              char** croomid_out, char** croomname_out) {
  if (body == nullptr || length == 0 || length > INT_MAX) return false;
  // No network, no entity substitution, no DTD loading: a body from a peer reads only
  // its own bytes.
  const XmlDoc doc(xmlReadMemory(
      body, static_cast<int>(length), nullptr, nullptr,
      XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!kv::dm::node_is(root, "message")) return false;

  std::array<Copy, fields> texts;
  std::optional<int> type;
  bool copied = true;
  kv::dm::for_each_element(root, [&](const xmlNode* child) {
    if (kv::dm::node_is(child, "type")) {
      type = xmlOperator_getMessageType(element_text(child).c_str());
      return;
    }
    for (std::size_t field = 0; field < fields; ++field) {
      if (kv::dm::node_is(child, kFieldElements[field])) {
        texts[field] = copy_of(element_text(child));  // a repeat replaces the earlier copy
        copied = copied && texts[field] != nullptr;
        return;
      }
    }
  });
  if (!copied) return false;

  const std::array<char**, fields> outputs = {sessioncode_out, content_out,  vexoid_out,
                                              displayname_out, photo_out,    date_out,
                                              croomid_out,     croomname_out};
  for (std::size_t field = 0; field < fields; ++field) {
    if (texts[field] && outputs[field] != nullptr) *outputs[field] = texts[field].release();
  }
  if (type && type_out != nullptr) *type_out = *type;
  return true;
}

int xmlOperator_getMessageType(const char* type_text) {
  if (type_text == nullptr) return 0;
  for (const TypeRow& row : kTypes) {
    if (std::strcmp(row.text, type_text) == 0) return row.code;
  }
  return 0;
}

char* xmlOperator_buildResourceLists(const char* const* uris, int count) {
  if (count < 0 || (count > 0 && uris == nullptr)) return nullptr;
  const std::span<const char* const> entries(uris, static_cast<std::size_t>(count));
  for (const char* uri : entries) {
    if (uri == nullptr || !xml_text(uri)) return nullptr;
  }
  const XmlDoc doc(xmlNewDoc(x("1.0")));
  if (!doc) return nullptr;
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("resource-lists"), nullptr);
  if (root == nullptr) return nullptr;
  xmlDocSetRootElement(doc.get(), root);
  xmlNs* ns = xmlNewNs(root, x(kResourceListsNs), nullptr);
  if (ns == nullptr || xmlNewNs(root, x(kOmaNs), x("oma")) == nullptr) return nullptr;
  xmlSetNs(root, ns);
  xmlNode* list = xmlNewTextChild(root, ns, x("list"), nullptr);
  if (list == nullptr) return nullptr;
  for (const char* uri : entries) {
    xmlNode* entry = xmlNewTextChild(list, ns, x("entry"), nullptr);
    if (entry == nullptr || xmlNewProp(entry, x("uri"), x(uri)) == nullptr) return nullptr;
  }
  return serialise(doc.get());
}

// The "Request" documents the service builds and the "Response" documents it reads.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>

namespace kv::dm {

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// A "Request" document; children are text children, so user text is escaped.
class RequestDocument {
 public:
  enum class Mc { first, later };  // "later": the family adds "mc" itself with add_mc()
  explicit RequestDocument(Mc mc = Mc::first);

  bool ok() const { return root_ != nullptr; }
  xmlNode* root() const { return root_; }
  // <name>text</name> under `parent` (the root by default); a NULL text adds nothing.
  xmlNode* add(const char* name, const char* text, xmlNode* parent = nullptr);
  xmlNode* add(const char* name, int value, xmlNode* parent = nullptr);
  // An element for children of its own.
  xmlNode* add_element(const char* name, xmlNode* parent = nullptr);
  xmlNode* add_mc() { return add("mc", "1"); }
  // With the XML declaration and the encoding "UTF-8", unindented; empty on failure.
  std::string serialise() const;

 private:
  XmlDoc doc_;
  xmlNode* root_ = nullptr;
};

// Parses a reply text without network access or entity expansion.
XmlDoc parse_reply(const char* text);
// The root element when it is named "Response", else nullptr.
xmlNode* response_root(xmlDoc* doc);

bool node_is(const xmlNode* node, const char* name);
std::string node_text(const xmlNode* node);
// A malloc'd copy of the node's text (never NULL unless memory ran out).
char* node_text_dup(const xmlNode* node);
// The leading decimal number of `text` as atoi reads it (blanks, a sign, digits), but
// held at INT_MIN or INT_MAX instead of overflowing; 0 for NULL or no number.
int number_of(const char* text);
// number_of the node's text.
int node_number(const xmlNode* node);

// Calls `visit(child)` for every element child of `parent`, in document order.
template <class Visit>
void for_each_element(const xmlNode* parent, Visit visit) {
  if (parent == nullptr) return;
  for (xmlNode* child = xmlFirstElementChild(const_cast<xmlNode*>(parent)); child != nullptr;
       child = xmlNextElementSibling(child)) {
    visit(child);
  }
}

}  // namespace kv::dm

#include "outbound/xml_parse_guard.hpp"

namespace dossierxml {

thread_local XmlParseGuard* XmlParseGuard::active_ = nullptr;

XmlParseGuard::XmlParseGuard(xmlParserCtxt* ctxt, XmlFirstError& first) noexcept
    : ctxt_(ctxt),
      first_(first),
      start_(ctxt->sax->startElementNs),
      end_(ctxt->sax->endElementNs),
      get_entity_(ctxt->sax->getEntity) {
    ctxt->sax->startElementNs = &on_start;
    ctxt->sax->endElementNs = &on_end;
    ctxt->sax->getEntity = &on_get_entity;
    active_ = this;
}

XmlParseGuard::~XmlParseGuard() {
    active_ = nullptr;
    ctxt_->sax->startElementNs = start_;
    ctxt_->sax->endElementNs = end_;
    ctxt_->sax->getEntity = get_entity_;
}

// Stops the parse as a fatal error with `message`, reported at the parser's current line.
void XmlParseGuard::fail(const char* message) noexcept {
    if (!first_.seen || !first_.fatal) {
        first_.seen = true;
        first_.fatal = true;
        first_.line = ctxt_->input != nullptr ? ctxt_->input->line : 0;
        try {
            first_.message = message;
        } catch (...) {
            first_.message.clear();  // out of memory: the line alone will have to do
        }
    }
    ctxt_->wellFormed = 0;
    xmlStopParser(ctxt_);
}

void XmlParseGuard::on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                             const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                             int nb_attributes, int nb_defaulted,
                             const xmlChar** attributes) noexcept {
    XmlParseGuard* guard = active_;
    if (guard == nullptr)
        return;
    // The element is still handed on, so that the tree being built (which the failed parse then
    // discards) stays consistent with the ends to come.
    if (++guard->depth_ == kMaxXmlElementDepth + 1)
        guard->fail("Excessive depth in document");
    if (guard->start_ != nullptr) {
        guard->start_(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                      nb_defaulted, attributes);
    }
}

void XmlParseGuard::on_end(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                           const xmlChar* uri) noexcept {
    XmlParseGuard* guard = active_;
    if (guard == nullptr)
        return;
    --guard->depth_;
    if (guard->end_ != nullptr)
        guard->end_(ctx, localname, prefix, uri);
}

xmlEntity* XmlParseGuard::on_get_entity(void* ctx, const xmlChar* name) noexcept {
    XmlParseGuard* guard = active_;
    if (guard == nullptr || guard->get_entity_ == nullptr)
        return nullptr;
    if (++guard->entity_lookups_ > kMaxXmlEntityLookups) {
        if (guard->entity_lookups_ == kMaxXmlEntityLookups + 1)
            guard->fail("Too many entity references");
        return nullptr;  // every expansion still under way ends at once
    }
    return guard->get_entity_(ctx, name);
}

}  // namespace dossierxml

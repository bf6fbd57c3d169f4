// The tax payment stub lookup: the taxes of a declaration's first payment stub, asked of the
// companion stub service with the broker's credentials in the "User-Agent" header, written as
// tax elements into the dossier document. A service that cannot be reached or refuses the
// request leaves the taxes section empty.
#include <stdexcept>
#include <vector>

#include "config/diagnostics.hpp"
#include "outbound/answer_readers.hpp"
#include "outbound/http.hpp"
#include "outbound/outbound_api.hpp"
#include "outbound/service_calls.hpp"
#include "outbound/xml_node.hpp"
#include "util/base64.hpp"
#include "util/encoding.hpp"
#include "util/number_format.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

// ISO-8859-1 bytes of a UTF-8 text, one byte per character; a character beyond U+00FF, which
// that code page lacks, becomes "?".
std::string latin1_bytes(std::string_view utf8) {
    const std::u16string units = utf8_to_utf16(utf8);
    std::string bytes;
    bytes.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        const char32_t c = next_utf16_char(units, i);
        bytes += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return bytes;
}

// The stub numbered 1 among the children of `talones`; the last of them when several carry that
// number; null when none does.
IXMLNode first_payment_stub(IXMLNode talones) {
    IXMLNode chosen = nullptr;
    for (IXMLNode stub = talones->children; stub != nullptr; stub = stub->next) {
        if (IXmlValorInt(stub, "Numero") == 1)
            chosen = stub;
    }
    return chosen;
}

// The seven lines of tax number `n`, `tax` being any child node of Tributos. Service texts are
// escaped like every other text of the document.
void append_tax(LineList& l, std::int32_t n, IXMLNode tax) {
    l.numbered_start("Impuesto", n);
    l.text_element("Concepto", IXmlValorStr(tax, "Descripcion"));
    l.text_element("Codigo", IXmlValorStr(tax, "Codigo"));
    l.text_element("CodigoDNA", IXmlValorStr(tax, "CodigoDNA"));
    l.add("<Moneda>1</Moneda>");
    l.element("Importe", fixed_point(IXmlValorReal(tax, "Monto"), 2));
    l.add("</Impuesto>");
}

// The number of child nodes of `parent`, counting no further than `limit` + 1.
std::size_t child_count_up_to(IXMLNode parent, std::size_t limit) {
    std::size_t count = 0;
    for (IXMLNode child = parent->children; child != nullptr && count <= limit;
         child = child->next) {
        ++count;
    }
    return count;
}

}  // namespace

void read_tax_stub_answer(std::string_view body, LineList& l) {
    const XmlDocument xml = XmlDocument::parse(body);
    const IXMLNode talones = IXMLFind_Child_Node(xml.document_element(), "Talones");
    if (talones == nullptr)
        return;
    const IXMLNode stub = first_payment_stub(talones);
    if (stub == nullptr)
        return;
    const IXMLNode tributos = IXMLFind_Child_Node(stub, "Tributos");
    if (tributos == nullptr)
        return;
    // Checked before anything is added, so that a refused answer leaves no tax behind.
    if (child_count_up_to(tributos, kMaxTaxesPerStub) > kMaxTaxesPerStub) {
        throw OutsideAnswerTooLarge("the stub lists more than " + std::to_string(kMaxTaxesPerStub) +
                                    " taxes");
    }
    // Every child node is a tax, whatever its name or kind.
    std::int32_t n = 0;
    for (IXMLNode tax = tributos->children; tax != nullptr; tax = tax->next) {
        append_tax(l, ++n, tax);
    }
}

std::string stub_url(const std::string& address, const std::string& dua, const std::string& ano) {
    // The values are digits or empty, so they need no URL encoding; an empty year still sends
    // its key.
    return address + kTaxStubPath + "?dua=" + dua + "&ano=" + ano;
}

std::string stub_user_agent(const std::string& user, const std::string& password) {
    // The service reads the credentials from the User-Agent line; no Authorization header.
    return "User-Agent: BASIC " + base64_encode(latin1_bytes(user + ":" + password));
}

std::vector<std::string> stub_fields_found(std::string_view body) {
    const XmlDocument xml = XmlDocument::parse(body);
    std::vector<std::string> found;
    const IXMLNode talones = IXMLFind_Child_Node(xml.document_element(), "Talones");
    if (talones == nullptr)
        return found;
    found.emplace_back("Talones");
    const IXMLNode stub = first_payment_stub(talones);
    if (stub == nullptr)
        return found;
    found.emplace_back("stub 1");
    const IXMLNode tributos = IXMLFind_Child_Node(stub, "Tributos");
    if (tributos != nullptr) {
        found.push_back(std::to_string(child_count_up_to(tributos, kMaxTaxesPerStub)) + " taxes");
    }
    return found;
}

TaxStubCall::TaxStubCall(const std::string& dua, const std::string& ano, const std::string& user,
                         const std::string& password) {
    try {
        const std::string address = service_address(Setting::TaxStubUrl);
        permit_.emplace(OutsideService::TaxStubs, address);
        client_.emplace(http_limits_from_settings(), THttpsClient::RequestStyle::Plain);
        client_->AddHeaderLine(stub_user_agent(user, password));
        transfer_.emplace(client_->PrepareGet(stub_url(address, dua, ano)), *permit_);
    } catch (const std::exception& e) {
        // Reported when the answer is taken, where the failure of a call that was made is.
        failure_ = e.what();
        if (failure_.empty())
            failure_ = "the call could not be started";
    }
}

void TaxStubCall::take(LineList& l) {
    try {
        if (!failure_.empty())
            throw std::runtime_error(failure_);
        const CURLcode code = transfer_->wait();
        try {
            client_->Complete(code);
            require_success(client_->httpRes());
        } catch (const HttpError& e) {
            permit_->ended(&e);
            throw;
        }
        permit_->ended(nullptr);
    } catch (const std::exception& e) {
        // Unreachable, refused, redirected, too slow, too large, not configured, or out of
        // memory on the way: the taxes section stays empty and the document goes on.
        log_failure(std::string("tax payment stub lookup: ") + e.what());
        return;
    }

    // A success answer that is not XML is not excused: the request ends with the error page.
    // The raw bytes, so that the document is decoded as its own declaration says.
    try {
        read_tax_stub_answer(client_->body_bytes(), l);
    } catch (const OutsideAnswerTooLarge& e) {
        log_failure(std::string("tax payment stub lookup: ") + e.what());
    }
}

void tax_stub_lines(const std::string& dua, const std::string& ano, const std::string& user,
                    const std::string& password, LineList& l) {
    TaxStubCall(dua, ano, user, password).take(l);
}

}  // namespace dossierxml

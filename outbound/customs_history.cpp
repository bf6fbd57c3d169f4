// The customs authority's dossier-history lookup: the clearance date, state and inspection
// channel of one customs declaration, asked over HTTPS with the broker's Basic credentials.
#include <optional>

#include "config/diagnostics.hpp"
#include "outbound/answer_readers.hpp"
#include "outbound/http.hpp"
#include "outbound/https_client.hpp"
#include "outbound/outbound_api.hpp"
#include "outbound/service_calls.hpp"
#include "outbound/xml_node.hpp"
#include "util/datetime.hpp"
#include "util/encoding.hpp"
#include "util/number_format.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

// The digits of `piece`, one field of a date, as a number when it holds between `min_digits` and
// `max_digits` ASCII digits and nothing else; nullopt otherwise. (util's digits_value reads a
// setting's bytes and has no least length; a date's fields are counted in UTF-16 characters.)
std::optional<int> date_field_value(std::u16string_view piece, std::size_t min_digits,
                                    std::size_t max_digits) {
    if (piece.size() < min_digits || piece.size() > max_digits)
        return std::nullopt;
    int value = 0;
    for (const char16_t c : piece) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Characters `first` to `last` (from 1) of `text`; only those that exist.
std::u16string_view characters(std::u16string_view text, std::size_t first, std::size_t last) {
    if (first > text.size())
        return {};
    return text.substr(first - 1, last - first + 1);
}

// The clearance date of a PRDFRECTI text at 00:00: day in characters 9-10, month in 6-7, year
// in 1-4, as in "yyyy-mm-dd" (characters 5 and 8 and anything after 10 are not read). Day and
// month must be one or two digits, the year four, and together a real calendar date; nullopt
// otherwise ("15/03/2019", "20190315", "2019-02-31").
std::optional<double> clearance_date(const std::string& prdfrecti) {
    const std::u16string text = utf8_to_utf16(trim(prdfrecti));
    const auto day = date_field_value(characters(text, 9, 10), 1, 2);
    const auto month = date_field_value(characters(text, 6, 7), 1, 2);
    const auto year = date_field_value(characters(text, 1, 4), 4, 4);
    if (!day || !month || !year)
        return std::nullopt;
    CivilDateTime date;
    date.year = *year;
    date.month = *month;
    date.day = *day;
    return encode_datetime(date);
}

}  // namespace

HistoryAnswer read_history_answer(std::string_view body) {
    const XmlDocument xml = XmlDocument::parse(body);
    const IXMLNode root = xml.document_element();
    HistoryAnswer answer;
    answer.http_status = 200;
    answer.cumplido = clearance_date(IXmlValorStr(root, "PRDFRECTI"));
    answer.estado = IXmlValorStr(root, "EST_DUA");
    answer.canal = IXmlValorStr(root, "TIPO_AFORO");
    for (const char* name : {"PRDFRECTI", "EST_DUA", "TIPO_AFORO"}) {
        // Found as IXmlValorStr finds it.
        if (find_node(root, name) != nullptr || IXMLFind_Child_Node(root, name) != nullptr)
            answer.fields_found.emplace_back(name);
    }
    return answer;
}

std::string history_url(const std::string& address, std::int32_t aduana, std::int32_t ano,
                        std::int32_t dua) {
    // Three bare values and no names, as the service expects: 001,2019,000123.
    return address + kHistoryPath + "?" + zero_padded(aduana, 3) + "," + right_aligned(ano, 4) +
           "," + zero_padded(dua, 6);
}

HistoryCall::HistoryCall(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                         const std::string& user, const std::string& password)
    : client_(http_limits_from_settings()) {
    address_ = service_address(Setting::HistoryUrl);
    permit_.emplace(OutsideService::History, address_);
    client_.SetCredentials(user, password);
    transfer_.emplace(client_.PrepareGet(history_url(address_, aduana, ano, dua)), *permit_);
}

HistoryAnswer HistoryCall::take() {
    // A failure to call or to parse is not the lookup's to excuse: it ends the request with the
    // error page.
    const CURLcode code = transfer_->wait();
    try {
        client_.Complete(code);
    } catch (const HttpError& e) {
        permit_->ended(&e);
        throw;
    }
    permit_->ended(nullptr);
    if (client_.httpRes() != 200) {
        log_failure("customs history lookup: the service answered status " +
                    std::to_string(client_.httpRes()));
        HistoryAnswer refused;
        refused.http_status = client_.httpRes();
        return refused;
    }
    // The raw bytes, so that the document is decoded as its own declaration says.
    HistoryAnswer answer = read_history_answer(client_.body_bytes());
    if (answer.fields_found.empty()) {
        // Most likely another service at that address: the document goes on without the data.
        log_failure(
            "customs history lookup: answer without the expected fields (PRDFRECTI, "
            "EST_DUA, TIPO_AFORO) from " +
            address_);
    }
    return answer;
}

HistoryAnswer customs_history(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                              const std::string& user, const std::string& password) {
    return HistoryCall(aduana, ano, dua, user, password).take();
}

}  // namespace dossierxml

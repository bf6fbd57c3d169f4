// The readers of the two outside services' answer bodies, apart from the calls that fetch them,
// so that the same code reads a live answer, a test's and a fuzzer's.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "outbound/outbound_api.hpp"
#include "util/line_list.hpp"

namespace dossierxml {

// An outside answer that is well-formed but asks for more output than any real answer does.
class OutsideAnswerTooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The most child nodes of one stub's "Tributos" that are read as taxes: a real stub lists a
// handful, and each one becomes seven answer lines.
inline constexpr std::size_t kMaxTaxesPerStub = 1000;

// The clearance date, state and channel of a 200 history answer `body` (http_status is 200).
// Missing elements read as empty texts and no date. Throws XmlError when `body` is not a
// well-formed XML document.
HistoryAnswer read_history_answer(std::string_view body);

// Appends the taxes of the first payment stub of stub answer `body` to `l`: one tax for every
// child node of its "Tributos". Adds nothing when the answer has no stub numbered 1 or that stub
// no "Tributos". Throws XmlError when `body` is not a well-formed XML document, and
// OutsideAnswerTooLarge, having added nothing, when "Tributos" has more than kMaxTaxesPerStub
// child nodes.
void read_tax_stub_answer(std::string_view body, LineList& l);

}  // namespace dossierxml

// The cleaning rule of the listing's client names and of numbers read from outside answers
// (EscXml), written once and used by both of its writers: the answer writer, which cleans the
// driver's UTF-16 straight into the answer's bytes, and EscXml, which cleans UTF-8 text.
//
// EscXml's replacements are applied one after the other over the whole text; their effect per
// character is: "<" and ">" vanish first (so the characters on either side meet), "&" becomes
// "&amp;", accented letters lose their accent, "Ã" followed by one of the four misread second
// characters becomes that letter, CR, LF and U+0081 vanish only after those pairs were looked for
// (so they keep "Ã" and its partner apart), and a remaining "Ã" becomes "A". Trimming blanks at
// the ends is the writers' part: EscXml cuts the text to a length before it trims.
#pragma once

namespace dossierxml {
namespace cleaning_detail {

// The plain letter of an accented Spanish letter; 0 for any other character.
constexpr char plain_letter(char32_t c) {
    switch (c) {
        case U'\u00C1':
            return 'A';
        case U'\u00C9':
            return 'E';
        case U'\u00CD':
            return 'I';
        case U'\u00D3':
            return 'O';
        case U'\u00DA':
            return 'U';
        case U'\u00E1':
            return 'a';
        case U'\u00E9':
            return 'e';
        case U'\u00ED':
            return 'i';
        case U'\u00F3':
            return 'o';
        case U'\u00FA':
            return 'u';
        case U'\u00D1':
            return 'N';
        case U'\u00F1':
            return 'n';
        default:
            return 0;
    }
}

// The letter a UTF-8 text misread as Latin-1 shows as "Ã" followed by `c`; 0 when "Ã" and `c`
// form no such pair.
constexpr char misread_letter(char32_t c) {
    switch (c) {
        case U'\u00B1':
            return 'n';
        case U'\u00B3':
            return 'o';
        case U'\u00AD':
            return 'i';
        case U'\u2018':
            return 'N';
        default:
            return 0;
    }
}

}  // namespace cleaning_detail

// Cleans the characters that `reader` gives (done() and next(), as the answer writers' readers)
// and hands each character of the result to `emit`, in order. A value that next() gives and that
// is no Unicode character (above U+10FFFF) is kept as it is, so a reader can pass raw bytes
// through. Untrimmed.
template <class Reader, class Emit>
void clean_text(Reader& reader, Emit&& emit) {
    using cleaning_detail::misread_letter;
    using cleaning_detail::plain_letter;
    bool pending_a = false;  // an "Ã" whose partner is not yet known
    while (!reader.done()) {
        const char32_t c = reader.next();
        if (c == U'<' || c == U'>')
            continue;
        if (pending_a) {
            pending_a = false;
            if (const char letter = misread_letter(c)) {
                emit(static_cast<char32_t>(letter));
                continue;
            }
            emit(U'A');
        }
        if (c == U'&') {
            for (const char32_t e : {U'&', U'a', U'm', U'p', U';'})
                emit(e);
        } else if (c == U'\n' || c == U'\r' || c == U'\u0081') {
            continue;
        } else if (c == U'\u00C3') {
            pending_a = true;
        } else if (const char letter = plain_letter(c)) {
            emit(static_cast<char32_t>(letter));
        } else {
            emit(c);
        }
    }
    if (pending_a)
        emit(U'A');
}

}  // namespace dossierxml

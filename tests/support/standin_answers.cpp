/*
 * Builds canned XML answers with status 200. The two fixed answers pass their body through
 * xml_answer, which puts the XML declaration in front, so a body given to it starts at its root
 * element and must not carry a declaration of its own.
 */
#include "tests/support/standin_answers.hpp"

namespace dossierxml::testing {

test_support::StandinAnswer xml_answer(const std::string& body) {
    return test_support::StandinAnswer(200, "application/xml", "<?xml version=\"1.0\"?>\n" + body);
}

test_support::StandinAnswer cleared_history() {
    return xml_answer(
        "<DUA><ADUANA>001</ADUANA><PRDFRECTI>2019-03-20</PRDFRECTI><EST_DUA>CANCELADO</EST_DUA>"
        "<TIPO_AFORO>VERDE</TIPO_AFORO></DUA>");
}

test_support::StandinAnswer one_tax_stub() {
    return xml_answer(
        "<TalonesDua><Talones><Talon><Numero>1</Numero><Tributos><Tributo><Descripcion>IVA-sur"
        "</Descripcion><Codigo>IVA</Codigo><CodigoDNA>016</CodigoDNA><Monto>11220.03</Monto>"
        "</Tributo></Tributos></Talon></Talones></TalonesDua>");
}

}  // namespace dossierxml::testing

// Reference lookups of the dossier document: broker credentials, country codes, supplier,
// warehouse code, transport and dispatch-type names. A missing row gives the lookup's default.
#include "dossier/web_module.hpp"

namespace dossierxml {
std::int32_t TWebModule1::doy_pais(std::int32_t cod, const std::string& campo) {
    // `campo` is always one of the two fixed column names of the callers.
    cons1.set_statement({"select " + campo + " from dua00015", "where cod=?"});
    cons1.bind_int(cod);
    cons1.open();
    return cons1.eof() ? 0 : cons1.int_field(campo);
}

void TWebModule1::datos_proveedor(std::int32_t cp, std::string& nombre, std::int32_t& pais) {
    nombre = "--";
    pais = 0;
    cons1.set_statement({"select nombre,pais from d0000007", "where codigo=?"});
    cons1.bind_int(cp);
    cons1.open();
    if (!cons1.eof()) {
        nombre = cons1.text_field("nombre");
        pais = cons1.int_field("pais");
    }
}

std::int32_t TWebModule1::doy_cod_depo(const std::string& nombre) {
    if (!can_equal_stored_text(nombre))
        return 0;
    consDNA.set_statement({"select codigo from dua00014", "where nombre = ?"});
    consDNA.bind(nombre);
    consDNA.open();
    return consDNA.eof() ? 0 : consDNA.int_field("codigo");
}

std::string TWebModule1::doy_Transporte(std::int32_t cod) {
    consDNA.set_statement({"select nombre from dua00003", "where codigo = ?"});
    consDNA.bind_int(cod);
    consDNA.open();
    return consDNA.eof() ? std::string() : consDNA.text_field("nombre");
}

std::string TWebModule1::doy_TipoDespacho(std::int32_t cod) {
    consDNA.set_statement({"select nombre from dua00078", "where codigo = ?"});
    consDNA.bind_int(cod);
    consDNA.open();
    return consDNA.eof() ? std::string() : consDNA.text_field("nombre");
}

TWebModule1::Credentials TWebModule1::Cargo_user_Pass(std::int32_t cod) {
    cons.set_statement({"select d.cct,d.cttpass from d0000001 d, d0000006 o",
                        "where o.cod=?", "and o.despachante=d.codigo"});
    cons.bind_int(cod);
    cons.open();
    if (cons.eof())
        return {};
    return {cons.text_field("cct"), cons.text_field("cttpass")};
}

}  // namespace dossierxml

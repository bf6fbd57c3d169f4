// The dossier listing: the dossiers from a given code upward, optionally of one client only.
#include "dossier/web_module.hpp"
#include "util/lenient_number.hpp"

namespace dossierxml {

void TWebModule1::WebModule1ListadoAction(const CgiRequest& Request, CgiResponse& Response,
                                          bool& /*Handled*/) {
    const std::int32_t desde = lenient_int(Request.field("DESDE"));
    const std::string Id = Request.field("ID");

    LineList l;
    l.add("<Root>");
    // An identifier holding a NUL is carried by no client; asked, a database would compare it
    // cut at the NUL and could list another client's dossiers.
    if (can_equal_stored_text(Id))
        list_dossiers(l, desde, Id);
    end_reads();
    l.add("</Root>");

    Response.body = l.take();
    Response.content_type = "text/xml";
}

void TWebModule1::list_dossiers(LineList& l, std::int32_t desde, const std::string& Id) {
    cons.close();
    cons.clear_sql();
    cons.add("select numero,cod,tipo_oper,importador from d0000006");
    cons.add("where cod>=?");
    cons.bind_int(desde);
    if (!Id.empty()) {
        // The client identifier is outside input: it travels as a bound value, never as SQL.
        cons.add("and importador in (select nombre from dua00004 where codigo=?)");
        cons.bind(Id);
    }
    cons.add("order by cod");
    cons.open();
    if (cons.eof())
        return;

    const std::size_t col_cod = cons.column("cod");
    const std::size_t col_numero = cons.column("numero");
    const std::size_t col_importador = cons.column("importador");
    const std::size_t col_tipo_oper = cons.column("tipo_oper");
    std::int32_t i = 0;
    while (!cons.eof()) {
        ++i;
        const std::int32_t cod = cons.as_int(col_cod);
        // The texts go from the driver's UTF-16 straight into the answer's bytes.
        l.numbered_start("Record", i);
        l.element("Codigo", cod);
        l.text_element("Carpeta", cons.as_utf16(col_numero));
        l.text_element("Operacion", cons.as_utf16(col_tipo_oper));
        l.cleaned_element("Cliente", cons.as_utf16(col_importador));
        l.add("</Record>");
        cons.next();
    }
}

}  // namespace dossierxml

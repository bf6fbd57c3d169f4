// The dossier listing: the dossiers from a given code upward, optionally of one client only.
#include "service/web_module.hpp"
#include "util/lenient_number.hpp"
#include "util/strings.hpp"

namespace dossierxml {

void TWebModule1::WebModule1ListadoAction(const CgiRequest& Request, CgiResponse& Response,
                                          bool& /*Handled*/) {
    const std::int32_t desde = lenient_int(Request.field("DESDE"));
    const std::string Id = Request.field("ID");

    LineList l;
    l.add("<Root>");
    std::int32_t i = 0;

    cons.close();
    cons.clear_sql();
    cons.add("select numero,cod,tipo_oper,importador from d0000006");
    cons.add("where cod>=" + std::to_string(desde));
    if (!Id.empty()) {
        // The client identifier is outside input: it travels as a bound value, never as SQL.
        cons.add("and importador in (select nombre from dua00004 where codigo=?)");
        cons.bind(Id);
    }
    cons.add("order by cod");
    cons.open();

    if (!cons.eof()) {
        const std::size_t col_cod = cons.column("cod");
        const std::size_t col_numero = cons.column("numero");
        const std::size_t col_importador = cons.column("importador");
        const std::size_t col_tipo_oper = cons.column("tipo_oper");
        while (!cons.eof()) {
            ++i;
            const std::int32_t cod = cons.as_int(col_cod);
            const std::string carpeta = cons.as_text(col_numero);
            const std::string cliente = cons.as_text(col_importador);
            const std::string tipo_oper = cons.as_text(col_tipo_oper);
            l.numbered_start("Record", i);
            l.element("Codigo", cod);
            l.text_element("Carpeta", carpeta);
            l.text_element("Operacion", tipo_oper);
            l.element("Cliente", EscXml(cliente, 0));
            l.add("</Record>");
            cons.next();
        }
    }
    l.add("</Root>");

    Response.body = l.take();
    Response.content_type = "text/xml";
}

}  // namespace dossierxml

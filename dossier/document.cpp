// The dossier document: every datum of one dossier, from the dossier row, its detail tables, the
// reference database and the two outside services. The databases are read first, in the order of
// the answer, while the outside calls are on their way; their answers are put in after the reads
// have ended. This file holds the action and the header sections; document_details.cpp the
// detail sections.
#include "dossier/document_rules.hpp"
#include "dossier/web_module.hpp"
#include "util/datetime.hpp"
#include "util/lenient_number.hpp"
#include "util/number_format.hpp"
#include "util/strings.hpp"

namespace dossierxml {

void TWebModule1::WebModule1DatosAction(const CgiRequest& Request, CgiResponse& Response,
                                        bool& /*Handled*/) {
    const std::int32_t cod = lenient_int(Request.field("CODIGO"));
    DocumentDraft draft;
    // The reads end before any wait on an outside service: a transaction held through that
    // wait would keep the broker's own program from writing (SQLite's shared lock).
    std::exception_ptr failure;
    try {
        read_document(cod, draft);
        end_reads();
    } catch (...) {
        failure = std::current_exception();
        // Its failure decides nothing: the first one is answered.
        end_reads_quietly();
    }
    Response.body = finish_document(draft, failure);
    Response.content_type = "text/xml";
}

void TWebModule1::read_document(std::int32_t cod, DocumentDraft& d) {
    const Credentials credentials = Cargo_user_Pass(cod);
    user_dna = credentials.user;
    pass_dna = credentials.password;
    LineList& l = d.l;
    l.add("<Root>");

    cons.set_statement({"select * from d0000006", "where cod=?"});
    cons.bind_int(cod);
    cons.open();
    if (cons.eof()) {
        l.add("</Root>");
        return;
    }
    const std::int32_t dossier = write_dossier_header(d, cons);
    // The detail sections in the order of the answer; the taxes come from the stub service.
    using SectionWriter = void (*)(LineList&, Query&, std::int32_t);
    const struct {
        const char* tag;
        SectionWriter write;
    } sections[] = {{"Facturas", &write_invoices},       {"Contenedores", &write_containers},
                    {"Bultos", &write_package_kinds},    {"Impuestos", nullptr},
                    {"Partidas", &write_tariff_lines},   {"Stocks", &write_stock_movements}};
    for (const auto& section : sections) {
        l.add(std::string("<") + section.tag + ">");
        if (section.write != nullptr)
            section.write(l, cons1, dossier);
        else
            d.leave_room(OutsidePart::TaxStubs);
        l.add(std::string("</") + section.tag + ">");
    }
    d.leave_room(OutsidePart::Status);
    l.add("</Root>");
}

bool TWebModule1::DocumentDraft::has_room(OutsidePart part) const {
    for (const auto& place : places)
        if (place.first == part)
            return true;
    return false;
}

ByteBuffer TWebModule1::finish_document(DocumentDraft& d, const std::exception_ptr& failure) {
    // The order in which the answers were taken while the document was written section by
    // section: the history in the header (any read that failed came after it), the stubs
    // between the package kinds and the tariff lines.
    const HistoryFields history = Datos_Hist();
    if (failure && !d.has_room(OutsidePart::TaxStubs))
        std::rethrow_exception(failure);
    LineList stubs;
    if (d.has_room(OutsidePart::TaxStubs))
        cargo_impuestos(d.sdua, d.sano, stubs);
    if (failure)
        std::rethrow_exception(failure);

    LineList answer;
    const std::string_view read = d.l.bytes();
    std::size_t from = 0;
    for (const auto& [part, at] : d.places) {
        answer.add_bytes(read.substr(from, at - from));
        write_outside_part(answer, part, history, stubs);
        from = at;
    }
    answer.add_bytes(read.substr(from));
    return answer.take();
}

void TWebModule1::write_outside_part(LineList& l, OutsidePart part, const HistoryFields& history,
                                     LineList& stubs) const {
    switch (part) {
    case OutsidePart::Cumplido:
        if (date_present(history.cumplido))
            l.element("Cumplido", compact_date(history.cumplido));
        break;
    case OutsidePart::Estado:
        l.text_element("Estado", history.estado);
        break;
    case OutsidePart::Canal:
        l.text_element("Canal", history.canal);
        break;
    case OutsidePart::TaxStubs:
        l.add_bytes(stubs.bytes());
        break;
    case OutsidePart::Status:
        l.element("Status", history.status);
        break;
    }
}

std::int32_t TWebModule1::write_dossier_header(DocumentDraft& d, const Query& cons) {
    const HeaderRow row = read_header_row(cons);
    d.sdua = zero_padded(row.dua, 6);
    write_identity(d.l, row, d.sdua);
    d.sano = write_declaration_dates(d, row);
    write_dispatch_and_places(d.l, cons, row);
    write_weights_and_values(d.l, cons, cons1, row);
    write_header_closing(d, cons);
    return row.cod;
}

TWebModule1::HeaderRow TWebModule1::read_header_row(const Query& cons) {
    HeaderRow row;
    row.cod = cons.int_field("cod");
    row.carpeta = cons.text_field("numero");
    row.tipo_oper = cons.text_field("tipo_oper");
    row.carpetacli = cons.text_field("carpeta");
    row.cliente = cons.text_field("importador");
    row.dua = cons.int_field("dua");
    row.numerado = cons.datetime_field("numerado");
    row.aduana = cons.int_field("aduana");
    row.transporte = cons.int_field("transporte");
    row.cp = cons.int_field("proveedor");
    return row;
}

void TWebModule1::write_identity(LineList& l, const HeaderRow& row, const std::string& sdua) {
    l.add("<TipoRegistro>A</TipoRegistro>");
    l.element("Codigo", row.cod);
    l.text_element("Carpeta", row.carpeta);
    l.text_element("CarpetaCliente", row.carpetacli);
    l.text_element("Cliente", row.cliente);
    l.element("Dua", sdua);
}

std::string TWebModule1::write_declaration_dates(DocumentDraft& d, const HeaderRow& row) {
    LineList& l = d.l;
    if (!date_present(row.numerado)) {
        l.add("<Ano></Ano>");
        l.add("<Numerado></Numerado>");
        return {};
    }
    const std::string sano = year_text(row.numerado);
    l.element("Ano", sano);
    l.element("Numerado", compact_date(row.numerado));
    start_outside_calls(row.aduana, lenient_int(sano), row.dua, zero_padded(row.dua, 6), sano);
    d.leave_room(OutsidePart::Cumplido);
    return sano;
}

void TWebModule1::write_dispatch_and_places(LineList& l, const Query& cons, const HeaderRow& row) {
    l.text_element("Regimen", row.tipo_oper);
    const std::int32_t tipo_despacho = cons.int_field("tipo_despacho");
    l.element("TipoDespacho", tipo_despacho);
    l.text_element("TipoDespachoNombre", doy_TipoDespacho(tipo_despacho));
    l.element("Transporte", row.transporte);
    l.text_element("TransporteNombre", doy_Transporte(row.transporte));
    l.element("PaisOrigen", zero_padded(doy_pais(row.cod, "pais_orige"), 3));
    std::string proveedor;
    std::int32_t paisProv = 0;
    datos_proveedor(row.cp, proveedor, paisProv);
    l.element("Procedencia", zero_padded(paisProv, 3));
    l.element("PaisDestino", zero_padded(doy_pais(row.cod, "puer_embar"), 3));
    l.text_element("Proveedor", proveedor);
    l.element("Deposito", zero_padded(doy_cod_depo(cons.text_field("deposito")), 4));
    l.element("Aduana", zero_padded(row.aduana, 3));

    if (row.tipo_oper == "80") {
        l.element("DepositoDestino", zero_padded(doy_cod_depo(cons.text_field("calmdest")), 4));
        l.element("Receptoria", zero_padded(cons.int_field("receptoria"), 3));
        l.text_element("Transportista", cons.text_field("emp_transp"));
    }
}

std::string TWebModule1::folio_of(Query& cons1, const std::string& carpeta) {
    if (!can_equal_stored_text(carpeta))
        return {};
    // The folder number travels as a bound value, never as SQL text.
    cons1.set_statement({"select f.numero from lg000006 f, lg000007 i", "where i.numero=?",
                         "and i.folio=f.codigo"});
    cons1.bind(carpeta);
    cons1.open();
    return cons1.eof() ? std::string() : cons1.as_text(0);
}

void TWebModule1::write_weights_and_values(LineList& l, const Query& cons, Query& cons1,
                                           const HeaderRow& row) {
    l.element("Bruto", fixed_point_trimmed(cons.double_field("bruto"), 3));
    l.element("Neto", fixed_point_trimmed(cons.double_field("neto"), 3));

    l.text_element("Folio", folio_of(cons1, row.carpeta));

    cons1.set_statement(
        {"select sum(cif), sum(vna) from dua00015", "where cod=?"});
    cons1.bind_int(row.cod);
    cons1.open();
    const double sum_cif = cons1.eof() ? 0.0 : cons1.as_double(0);
    const double sum_vna = cons1.eof() ? 0.0 : cons1.as_double(1);
    l.element(row.tipo_oper == "40" ? "FOB" : "CIF", fixed_point_trimmed(sum_cif, 3));
    l.element("VNA", fixed_point_trimmed(sum_vna, 3));
}

void TWebModule1::write_header_closing(DocumentDraft& d, const Query& cons) {
    LineList& l = d.l;
    l.text_element("Observaciones",
                   join_observations(cons.text_field("obs1"), cons.text_field("obs2"),
                                     cons.text_field("obs3"), cons.text_field("obs4")));
    d.leave_room(OutsidePart::Estado);
    l.element("TC", fixed_point_trimmed(cons.double_field("tipo_camb"), 5));
    const double embarque = cons.datetime_field("embarque");
    if (date_present(embarque))
        l.element("Embarque", compact_date(embarque));
    d.leave_room(OutsidePart::Canal);
}

}  // namespace dossierxml

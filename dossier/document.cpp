// The dossier document: every datum of one dossier, from the dossier row, its detail tables, the
// reference database and the two outside services.
#include <algorithm>

#include "dossier/document_rules.hpp"
#include "service/web_module.hpp"
#include "util/datetime.hpp"
#include "util/lenient_number.hpp"
#include "util/number_format.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {}  // namespace

void TWebModule1::WebModule1DatosAction(const CgiRequest& Request, CgiResponse& Response,
                                        bool& /*Handled*/) {
    LineList l;
    const std::int32_t cod = lenient_int(Request.field("CODIGO"));
    Cargo_user_Pass(cod);
    status = 0;
    l.add("<Root>");

    cons.set_statement({"select * from d0000006", "where cod=" + std::to_string(cod)});
    cons.open();
    if (!cons.eof()) {
        const DossierKeys keys = write_dossier_header(l);
        write_dossier_details(l, keys);
    }

    l.add("</Root>");
    Response.body = l.take();
    Response.content_type = "text/xml";
}

TWebModule1::DossierKeys TWebModule1::write_dossier_header(LineList& l) {
    DossierKeys keys;
    keys.cod = cons.int_field("cod");
    const std::string carpeta = cons.text_field("numero");
    const std::string tipo_oper = cons.text_field("tipo_oper");
    const std::string carpetacli = cons.text_field("carpeta");
    const std::string cliente = cons.text_field("importador");
    const std::int32_t dua = cons.int_field("dua");
    const double numerado = cons.datetime_field("numerado");
    const std::int32_t aduana = cons.int_field("aduana");
    const std::int32_t transporte = cons.int_field("transporte");
    const std::int32_t cp = cons.int_field("proveedor");
    const std::int32_t cod = keys.cod;
    keys.sdua = zero_padded(dua, 6);

    l.add("<TipoRegistro>A</TipoRegistro>");
    l.element("Codigo", cod);
    l.text_element("Carpeta", carpeta);
    l.text_element("CarpetaCliente", carpetacli);
    l.text_element("Cliente", cliente);
    l.element("Dua", keys.sdua);

    if (date_present(numerado)) {
        keys.sano = year_text(numerado);
        l.element("Ano", keys.sano);
        const std::int32_t ano = lenient_int(keys.sano);
        l.element("Numerado", compact_date(numerado));
        Datos_Hist(aduana, ano, dua);
        if (date_present(cumplido))
            l.element("Cumplido", compact_date(cumplido));
    } else {
        l.add("<Ano></Ano>");
        l.add("<Numerado></Numerado>");
    }

    l.text_element("Regimen", tipo_oper);
    const std::int32_t tipo_despacho = cons.int_field("tipo_despacho");
    l.element("TipoDespacho", tipo_despacho);
    l.text_element("TipoDespachoNombre", doy_TipoDespacho(tipo_despacho));
    l.element("Transporte", transporte);
    l.text_element("TransporteNombre", doy_Transporte(transporte));
    l.element("PaisOrigen", zero_padded(doy_pais(cod, "pais_orige"), 3));
    std::string proveedor;
    std::int32_t paisProv = 0;
    datos_proveedor(cp, proveedor, paisProv);
    l.element("Procedencia", zero_padded(paisProv, 3));
    l.element("PaisDestino", zero_padded(doy_pais(cod, "puer_embar"), 3));
    l.text_element("Proveedor", proveedor);
    l.element("Deposito", zero_padded(doy_cod_depo(cons.text_field("deposito")), 4));
    l.element("Aduana", zero_padded(aduana, 3));

    if (tipo_oper == "80") {
        l.element("DepositoDestino", zero_padded(doy_cod_depo(cons.text_field("calmdest")), 4));
        l.element("Receptoria", zero_padded(cons.int_field("receptoria"), 3));
        l.text_element("Transportista", cons.text_field("emp_transp"));
    }

    l.element("Bruto", fixed_point_trimmed(cons.double_field("bruto"), 3));
    l.element("Neto", fixed_point_trimmed(cons.double_field("neto"), 3));

    // The folder number travels as a bound value, never as SQL text.
    cons1.set_statement({"select f.numero from lg000006 f, lg000007 i", "where i.numero=?",
                         "and i.folio=f.codigo"});
    cons1.bind(carpeta);
    cons1.open();
    const std::string folio = cons1.eof() ? std::string() : cons1.as_text(0);
    l.text_element("Folio", folio);

    cons1.set_statement(
        {"select sum(cif), sum(vna) from dua00015", "where cod=" + std::to_string(cod)});
    cons1.open();
    const double sum_cif = cons1.eof() ? 0.0 : cons1.as_double(0);
    const double sum_vna = cons1.eof() ? 0.0 : cons1.as_double(1);
    l.element(tipo_oper == "40" ? "FOB" : "CIF", fixed_point_trimmed(sum_cif, 3));
    l.element("VNA", fixed_point_trimmed(sum_vna, 3));

    l.text_element("Observaciones",
                   join_observations(cons.text_field("obs1"), cons.text_field("obs2"),
                                     cons.text_field("obs3"), cons.text_field("obs4")));
    l.text_element("Estado", estado);
    l.element("TC", fixed_point_trimmed(cons.double_field("tipo_camb"), 5));
    const double embarque = cons.datetime_field("embarque");
    if (date_present(embarque))
        l.element("Embarque", compact_date(embarque));
    l.text_element("Canal", canal);
    return keys;
}

void TWebModule1::write_dossier_details(LineList& l, const DossierKeys& keys) {
    const std::string where_cod = "where cod=" + std::to_string(keys.cod);
    std::int32_t i = 0;

    l.add("<Facturas>");
    cons1.set_statement({"select f.numero, f.fecha, f.condicion from d0000002 f, d0000005 a",
                         "where a.cod=" + std::to_string(keys.cod), "and a.factura=f.codigo",
                         "group by f.numero, f.fecha, f.condicion"});
    cons1.open();
    for (; !cons1.eof(); cons1.next()) {
        l.numbered_start("Factura", ++i);
        l.text_element("Numero", cons1.as_utf16(0));
        // No presence test here: a missing date shows as day 0, 18991230.
        l.element("Fecha", compact_date(cons1.as_datetime(1)));
        l.text_element("Condicion", cons1.as_utf16(2));
        l.add("</Factura>");
    }
    l.add("</Facturas>");

    l.add("<Contenedores>");
    i = 0;
    cons1.set_statement({"select * from dua00021", where_cod});
    cons1.open();
    if (!cons1.eof()) {
        const std::size_t marcas = cons1.column("marcas"), tamano = cons1.column("tamano"),
                          pre1 = cons1.column("pre1"), pre2 = cons1.column("pre2"),
                          pre3 = cons1.column("pre3");
        for (; !cons1.eof(); cons1.next()) {
            l.numbered_start("Contenedor", ++i);
            l.text_element("Numero", cons1.as_utf16(marcas));
            l.element("Tamano", cons1.as_int(tamano));
            l.text_element("Precinto1", cons1.as_utf16(pre1));
            l.text_element("Precinto2", cons1.as_utf16(pre2));
            l.text_element("Precinto3", cons1.as_utf16(pre3));
            l.add("</Contenedor>");
        }
    }
    l.add("</Contenedores>");

    l.add("<Bultos>");
    i = 0;
    cons1.set_statement(
        {"select clase_bultos,sum(cant_bultos) from dua00015", where_cod, "group by clase_bultos"});
    cons1.open();
    for (; !cons1.eof(); cons1.next()) {
        l.numbered_start("Bulto", ++i);
        l.text_element("Codigo", cons1.as_utf16(0));
        l.element("Cantidad", fixed_point_trimmed(cons1.as_double(1), 3));
        l.add("</Bulto>");
    }
    l.add("</Bultos>");

    l.add("<Impuestos>");
    cargo_impuestos(keys.sdua, keys.sano, l);
    l.add("</Impuestos>");

    l.add("<Partidas>");
    cons1.set_statement(
        {"select * from dua00015", "where cod = " + std::to_string(keys.cod), "order by orden"});
    cons1.open();
    if (!cons1.eof()) {
        const std::size_t orden = cons1.column("orden"), posicion = cons1.column("posicion"),
                          desc1 = cons1.column("desc1"), cant_com = cons1.column("cant_com"),
                          fas = cons1.column("fas"), cif = cons1.column("cif"),
                          vna = cons1.column("vna"), netos = cons1.column("netos"),
                          brutos = cons1.column("brutos"), marcas_a = cons1.column("marcas_a"),
                          cant_uvf = cons1.column("cant_uvf"), cod_uvf = cons1.column("cod_uvf"),
                          tima = cons1.column("tima"), trmi = cons1.column("TRMI"),
                          trad = cons1.column("trad"), iva = cons1.column("iva"),
                          ant = cons1.column("ant"), cod_exo = cons1.column("cod_exo"),
                          estado_linea = cons1.column("ESTADO");
        auto money = [&](std::size_t column) {
            return fixed_point_trimmed(cons1.as_double(column), 2);
        };
        for (; !cons1.eof(); cons1.next()) {
            l.add("<Partida>");
            l.element("Numero", std::int64_t{cons1.as_int(orden)} + 1);
            l.element("NCM", tariff_position(cons1.as_text(posicion)));
            l.text_element("Descripcion", cons1.as_utf16(desc1));
            l.element("CantComercial", fixed_point_trimmed(cons1.as_double(cant_com), 3));
            l.element("ValorOrigen", money(fas));
            l.element("CIF", money(cif));
            l.element("VNA", money(vna));
            l.element("Netos", money(netos));
            l.element("Brutos", money(brutos));
            l.text_element("Marcas", cons1.as_utf16(marcas_a));
            l.element("CantUVF", money(cant_uvf));
            l.element("CodUVF", cons1.as_int(cod_uvf));
            l.element("Imaduni", money(tima));
            l.element("Recargo",
                      fixed_point_trimmed(cons1.as_double(trmi) + cons1.as_double(trad), 2));
            l.element("Iva", money(iva));
            l.element("AntIva", money(ant));
            l.element("Exoneracion", cons1.as_int(cod_exo));
            l.element("Estado", cons1.as_int(estado_linea));
            l.add("</Partida>");
        }
    }
    l.add("</Partidas>");

    l.add("<Stocks>");
    cons1.set_statement({"select deposito,movimiento,ano_mov,sum(bultos) as bultos from dua00185",
                         "where cod = " + std::to_string(keys.cod),
                         "group by deposito,movimiento,ano_mov"});
    cons1.open();
    if (!cons1.eof()) {
        const std::size_t deposito = cons1.column("deposito"),
                          movimiento = cons1.column("movimiento"),
                          ano_mov = cons1.column("ano_mov"), bultos = cons1.column("bultos");
        for (; !cons1.eof(); cons1.next()) {
            l.add("<Stock>");
            l.text_element("Deposito", cons1.as_utf16(deposito));
            // These three keep their blanks: fixed-width columns for the readers of the answer.
            l.element("Movimiento", fixed_point(cons1.as_double(movimiento), 0));
            l.element("Ano", right_aligned(cons1.as_int(ano_mov), 4));
            l.element("Bultos", fixed_point(cons1.as_double(bultos), 3));
            l.add("</Stock>");
        }
    }
    l.add("</Stocks>");

    l.element("Status", status);
}

}  // namespace dossierxml

// The detail sections of the dossier document: invoices, containers, package kinds, tariff lines
// and stock movements, each read with its own statement on the module's second query. The caller
// writes each section's enclosing element.
#include <optional>
#include "dossier/document_rules.hpp"

#include "dossier/web_module.hpp"
#include "util/datetime.hpp"
#include "util/number_format.hpp"

namespace dossierxml {

// Writes one Factura per distinct number, date and condition among the invoices linked to the
// dossier. The grouping folds repeated links: an invoice linked twice in d0000005 appears once. No
// order is asked for, so the running number follows whatever order the database returns.
void TWebModule1::write_invoices(LineList& l, Query& cons1, std::int32_t cod) {
    std::int32_t i = 0;
    cons1.set_statement({"select f.numero, f.fecha, f.condicion from d0000002 f, d0000005 a",
                         "where a.cod=?", "and a.factura=f.codigo",
                         "group by f.numero, f.fecha, f.condicion"});
    cons1.bind_int(cod);
    cons1.open();
    for (; !cons1.eof(); cons1.next()) {
        l.numbered_start("Factura", ++i);
        // The three values are read by position, so 0, 1 and 2 must keep matching the order of the
        // select list above.
        l.text_element("Numero", cons1.as_utf16(0));
        // No presence test here: a missing date shows as day 0, 18991230.
        l.element("Fecha", compact_date(cons1.as_datetime(1)));
        l.text_element("Condicion", cons1.as_utf16(2));
        l.add("</Factura>");
    }
}

// Writes the dossier's containers, numbered from 1 in the order the rows arrive. A dossier without
// containers adds nothing to the list.
void TWebModule1::write_containers(LineList& l, Query& cons1, std::int32_t cod) {
    std::int32_t i = 0;
    cons1.set_statement({"select * from dua00021", "where cod=?"});
    cons1.bind_int(cod);
    cons1.open();
    if (cons1.eof())
        return;
    // With "select *" the positions depend on the table, so the columns are found by name, once
    // before the loop rather than on every row.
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

void TWebModule1::write_package_kinds(LineList& l, Query& cons1, std::int32_t cod) {
    std::int32_t i = 0;
    cons1.set_statement({"select clase_bultos,sum(cant_bultos) from dua00015", "where cod=?",
                         "group by clase_bultos"});
    cons1.bind_int(cod);
    cons1.open();
    for (; !cons1.eof(); cons1.next()) {
        l.numbered_start("Bulto", ++i);
        l.text_element("Codigo", cons1.as_utf16(0));
        l.element("Cantidad", fixed_point_trimmed(cons1.as_double(1), 3));
        l.add("</Bulto>");
    }
}

namespace {

// The columns of the tariff lines that the answer shows, found once per statement.
struct TariffColumns {
    explicit TariffColumns(const Query& q)
        : orden(q.column("orden")),
          posicion(q.column("posicion")),
          desc1(q.column("desc1")),
          cant_com(q.column("cant_com")),
          fas(q.column("fas")),
          cif(q.column("cif")),
          vna(q.column("vna")),
          netos(q.column("netos")),
          brutos(q.column("brutos")),
          marcas_a(q.column("marcas_a")),
          cant_uvf(q.column("cant_uvf")),
          cod_uvf(q.column("cod_uvf")),
          tima(q.column("tima")),
          trmi(q.column("TRMI")),
          trad(q.column("trad")),
          iva(q.column("iva")),
          ant(q.column("ant")),
          cod_exo(q.column("cod_exo")),
          estado_linea(q.column("ESTADO")) {}
    std::size_t orden, posicion, desc1, cant_com, fas, cif, vna, netos, brutos, marcas_a, cant_uvf,
        cod_uvf, tima, trmi, trad, iva, ant, cod_exo, estado_linea;
    // The engine's own TRMI + trad, where the statement asks for it (see write_tariff_lines).
    bool engine_adds = false;
    std::size_t engine_recargo = 0;
};

// The surcharge: TRMI + trad as stored. Both are read (a value that is no number fails) even
// where the engine's sum is taken.
double recargo(const Query& cons1, const TariffColumns& c) {
    const double trmi = cons1.as_double(c.trmi);
    const double trad = cons1.as_double(c.trad);
    return c.engine_adds ? cons1.as_double(c.engine_recargo) : trmi + trad;
}

void write_tariff_line(LineList& l, const Query& cons1, const TariffColumns& c) {
    auto money = [&](std::size_t column) {
        return fixed_point_trimmed(cons1.as_double(column), 2);
    };
    l.add("<Partida>");
    l.element("Numero", std::int64_t{cons1.as_int(c.orden)} + 1);
    l.element("NCM", tariff_position(cons1.as_text(c.posicion)));
    l.text_element("Descripcion", cons1.as_utf16(c.desc1));
    l.element("CantComercial", fixed_point_trimmed(cons1.as_double(c.cant_com), 3));
    l.element("ValorOrigen", money(c.fas));
    l.element("CIF", money(c.cif));
    l.element("VNA", money(c.vna));
    l.element("Netos", money(c.netos));
    l.element("Brutos", money(c.brutos));
    l.text_element("Marcas", cons1.as_utf16(c.marcas_a));
    l.element("CantUVF", money(c.cant_uvf));
    l.element("CodUVF", cons1.as_int(c.cod_uvf));
    l.element("Imaduni", money(c.tima));
    l.element("Recargo", fixed_point_trimmed(recargo(cons1, c), 2));
    l.element("Iva", money(c.iva));
    l.element("AntIva", money(c.ant));
    l.element("Exoneracion", cons1.as_int(c.cod_exo));
    l.element("Estado", cons1.as_int(c.estado_linea));
    l.add("</Partida>");
}

}  // namespace

// Where the driver hands floating-point values over rounded (SQLite's: 15 digits), the sum of two
// of them is not the sum of the stored values (1.2345678901234567e17 - 283.25 would come out as
// 123456789012346000.00): there the engine adds them, the same IEEE addition as here, and its
// 15-digit text of the sum is all that the answer's 15-digit rounding needs. Elsewhere the program
// adds (PostgreSQL would refuse a sum that overflows, which here is an infinity).
void TWebModule1::write_tariff_lines(LineList& l, Query& cons1, std::int32_t cod) {
    const bool engine_adds = !cons1.reals_whole();
    cons1.set_statement({engine_adds ? "select *, coalesce(TRMI, 0) + coalesce(trad, 0) as "
                                       "recargo_sum from dua00015"
                                     : "select * from dua00015",
                         "where cod = ?", "order by orden"});
    cons1.bind_int(cod);
    cons1.open();
    if (cons1.eof())
        return;
    TariffColumns columns(cons1);
    if (engine_adds) {
        columns.engine_adds = true;
        columns.engine_recargo = cons1.column("recargo_sum");
    }
    for (; !cons1.eof(); cons1.next())
        write_tariff_line(l, cons1, columns);
}

void TWebModule1::write_stock_movements(LineList& l, Query& cons1, std::int32_t cod) {
    cons1.set_statement({"select deposito,movimiento,ano_mov,sum(bultos) as bultos from dua00185",
                         "where cod = ?", "group by deposito,movimiento,ano_mov"});
    cons1.bind_int(cod);
    cons1.open();
    if (cons1.eof())
        return;
    const std::size_t deposito = cons1.column("deposito"), movimiento = cons1.column("movimiento"),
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

}  // namespace dossierxml

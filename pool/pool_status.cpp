/*
 * Turns the scoreboard into the two forms of the status page. Both forms take the counters and
 * gauges from the board and walk the slots that hold a worker; the Prometheus form adds the
 * histograms and gives workers by state instead of one by one. The name tables at the top tie enum
 * values to the words on the page, so a change to those enums has to be carried into them. Each
 * figure comes from its own call to the board, and nothing here holds the board still between two
 * calls.
 */
#include "pool/pool_status.hpp"

#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "outbound/outbound_api.hpp"
#include "pool/program_image.hpp"
#include "util/datetime.hpp"
#include "util/duration_text.hpp"

namespace dossierxml {
namespace {

// The slots that hold a worker, in slot order.
std::vector<SlotView> live_slots(const Scoreboard& board) {
    std::vector<SlotView> live;
    for (std::size_t i = 0; i < Scoreboard::kSlots; ++i) {
        // The slot is read once and the copy is both tested and kept, so the state that was
        // checked is the state that is shown.
        SlotView view = board.slot(i);
        if (view.state != WorkerState::Empty)
            live.push_back(std::move(view));
    }
    return live;
}

// The outside services as the status names them, by their index in the scoreboard.
struct NamedService {
    OutsideService service;
    const char* text;   // in the text form
    const char* label;  // in the Prometheus form
};
// Each loop over the services, in both forms, runs over this list, so a service without an entry
// appears nowhere on the page. The order here is only the order of the lines: the board and the
// metrics are indexed by the enum value in each entry.
constexpr NamedService kNamedServices[] = {{OutsideService::History, "history", "history"},
                                           {OutsideService::TaxStubs, "tax stub", "tax_stubs"}};

// Indexed by the numeric value of RequestKind, the same index that picks the histogram, so the
// order must follow the enum or the series carry each other's names. A kind added without a label
// leaves a null pointer at the end, which histograms() would then append to a string.
constexpr const char* kKindLabels[kRequestKinds] = {"listing", "document", "status"};
// Indexed by call outcome in the order of the metrics' own outcome index; the rule of kKindLabels
// holds here too.
constexpr const char* kOutcomeLabels[kCallOutcomes] = {"answered", "failed", "refused"};

// One histogram's sample lines in the Prometheus text format, `labels` (name="value" pairs, comma
// separated) on each.
std::string histogram_samples(const char* name, const std::string& labels,
                              const HistogramReading& reading) {
    std::string text;
    for (std::size_t i = 0; i < reading.cumulative.size(); ++i) {
        // The format ends a histogram's buckets with le="+Inf". An index past the last of
        // kBucketBounds keeps this initial text; a smaller one overwrites it, "%g" writing a bound
        // of 0.5 as "0.5" and one of 10 as "10".
        char bound[32] = "+Inf";
        if (i < kBucketBounds.size())
            std::snprintf(bound, sizeof bound, "%g", kBucketBounds[i]);
        text += std::string(name) + "_bucket{" + labels + ",le=\"" + bound + "\"} " +
                std::to_string(reading.cumulative[i]) + "\n";
    }
    char sum[64];
    // Fixed notation with six decimals, so 1.5 seconds is written 1.500000 and small sums never
    // turn into exponents.
    std::snprintf(sum, sizeof sum, "%.6f", reading.sum_seconds);
    text += std::string(name) + "_sum{" + labels + "} " + sum + "\n";
    text += std::string(name) + "_count{" + labels + "} " + std::to_string(reading.count()) + "\n";
    return text;
}

// Kept apart from the samples because the format allows one HELP and one TYPE line per metric
// name, while a histogram here has a set of samples for each combination of labels.
std::string histogram_head(const char* name, const char* help) {
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " histogram\n";
}

std::string histograms(const PoolMetrics& metrics) {
    std::string text = histogram_head("dossierxml_request_duration_seconds",
                                      "Time from a request's start to its answer, by kind and "
                                      "outcome (failed: a 5xx status or no answer).");
    for (std::size_t kind = 0; kind < kRequestKinds; ++kind) {
        // The second index of metrics.requests is 0 for answered requests and 1 for failed ones.
        // Both series are written for each kind, also when nothing was measured, so the set of
        // series stays the same from one reading to the next.
        for (std::size_t failed = 0; failed < 2; ++failed) {
            text += histogram_samples("dossierxml_request_duration_seconds",
                                      std::string("kind=\"") + kKindLabels[kind] + "\",outcome=\"" +
                                          (failed ? "failed" : "ok") + "\"",
                                      metrics.requests[kind][failed].read());
        }
    }
    text += histogram_head("dossierxml_request_database_seconds",
                           "Time a listing or document spent connecting to the databases and in "
                           "its statements.");
    // The kinds are named rather than counted through because the status kind gets no database
    // series.
    for (const RequestKind kind : {RequestKind::Listing, RequestKind::Document}) {
        const auto k = static_cast<std::size_t>(kind);
        text += histogram_samples("dossierxml_request_database_seconds",
                                  std::string("kind=\"") + kKindLabels[k] + "\"",
                                  metrics.database[k].read());
    }
    text += histogram_head("dossierxml_outside_call_duration_seconds",
                           "Time of the calls to the outside services, by service and outcome "
                           "(refused: paused, or no MaxWaiting place).");
    for (const NamedService& named : kNamedServices) {
        // The metrics are indexed by the enum value, not by the position in kNamedServices.
        const auto service = static_cast<std::size_t>(named.service);
        for (std::size_t outcome = 0; outcome < kCallOutcomes; ++outcome) {
            text += histogram_samples("dossierxml_outside_call_duration_seconds",
                                      std::string("service=\"") + named.label + "\",outcome=\"" +
                                          kOutcomeLabels[outcome] + "\"",
                                      metrics.calls[service][outcome].read());
        }
    }
    return text;
}

// Both forms of the page take the figure from here, so they cannot count it differently.
unsigned waiting_on(const Scoreboard& board, OutsideService service) {
    return board.services_in_use(static_cast<std::size_t>(service));
}

}  // namespace

std::string status_text(const Scoreboard& board) {
    // Taken once for the totals and the worker lines below, so the total always equals the number
    // of lines.
    const std::vector<SlotView> live = live_slots(board);
    std::size_t busy = 0, idle = 0;
    for (const SlotView& view : live) {
        // Starting and stopping workers count only in the total: of 8 workers with 5 busy and 2
        // idle, the eighth is in one of those states.
        busy += view.state == WorkerState::Busy ? 1 : 0;
        idle += view.state == WorkerState::Idle ? 1 : 0;
    }
    const PoolCounters counters = board.counters();
    std::string text =
        "started: " + utc_time_stamp(board.started()) +
        "\ngeneration: " + std::to_string(board.generation()) +
        "\nprogram: " + running_program_text() + "\nworkers: " + std::to_string(live.size()) +
        " total, " + std::to_string(busy) + " busy, " + std::to_string(idle) +
        " idle\nconnections: " + std::to_string(board.connections_held()) + " held, " +
        std::to_string(board.connections_answering()) +
        " being answered\nconnections handed: " + std::to_string(counters.handed) +
        "\nrequests served: " + std::to_string(counters.served) +
        "\nrequests failed: " + std::to_string(counters.failed) +
        "\nrequests killed by RequestTimeout: " + std::to_string(counters.killed) +
        "\nrequests slow: " + std::to_string(counters.slow) +
        "\nworkers restarted: " + std::to_string(counters.restarted) +
        "\noutside calls refused by MaxWaiting: " + std::to_string(counters.waits_refused) + "\n";
    for (const NamedService& named : kNamedServices) {
        text += std::string("workers waiting on a slow ") + named.text +
                " service: " + std::to_string(waiting_on(board, named.service)) + "\n";
    }
    for (const SlotView& view : live) {
        text += "worker " + std::to_string(view.pid) + " generation " +
                std::to_string(view.generation) + " " + state_name(view.state) + " requests " +
                std::to_string(view.requests);
        // Path and duration belong to a request in progress, so the line of any other worker ends
        // after its request count.
        if (view.state == WorkerState::Busy)
            text += " " + view.path + " " + seconds_text(view.busy_seconds, 1);
        text += "\n";
    }
    return text;
}

std::string status_prometheus(const Scoreboard& board) {
    const PoolCounters counters = board.counters();
    std::string text;
    // Writes a metric that has a single sample without labels. Metrics with labels cannot go
    // through it: they need one head followed by several samples, and are written out where they
    // occur.
    const auto metric = [&](const char* name, const char* type, const char* help,
                            const std::string& value) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type +
                "\n" + name + " " + value + "\n";
    };
    metric("dossierxml_requests_total", "counter", "Requests answered.",
           std::to_string(counters.served));
    metric("dossierxml_requests_failed_total", "counter",
           "Requests answered with a 5xx status or not answered.", std::to_string(counters.failed));
    metric("dossierxml_requests_killed_total", "counter",
           "Requests whose worker was killed past RequestTimeout.",
           std::to_string(counters.killed));
    metric("dossierxml_requests_slow_total", "counter", "Requests that took longer than SlowLog.",
           std::to_string(counters.slow));
    metric("dossierxml_workers_restarted_total", "counter",
           "Workers started in place of one that exited or died.",
           std::to_string(counters.restarted));
    metric("dossierxml_outside_calls_refused_total", "counter",
           "Outside calls refused because MaxWaiting workers waited on the service already.",
           std::to_string(counters.waits_refused));
    text +=
        "# HELP dossierxml_outside_waiting Workers waiting on a slow outside service "
        "(at most MaxWaiting each).\n# TYPE dossierxml_outside_waiting gauge\n";
    for (const NamedService& named : kNamedServices) {
        text += std::string("dossierxml_outside_waiting{service=\"") + named.label + "\"} " +
                std::to_string(waiting_on(board, named.service)) + "\n";
    }
    metric("dossierxml_generation", "gauge", "Settings generation (1 at start, +1 per reload).",
           std::to_string(board.generation()));
    // The cast settles which std::to_string is called, whatever arithmetic type time_t is on the
    // platform.
    metric("dossierxml_start_time_seconds", "gauge", "When the pool started, Unix time.",
           std::to_string(static_cast<long long>(board.started())));
    metric("dossierxml_connections", "gauge",
           "Web server connections the pool holds open, kept ones and those being closed included.",
           std::to_string(board.connections_held()));
    metric("dossierxml_connections_answering", "gauge",
           "Web server connections whose request a worker is answering.",
           std::to_string(board.connections_answering()));
    metric("dossierxml_connections_handed_total", "counter",
           "Connections passed between a worker and the supervisor (a request handed to a worker, "
           "a connection given back).",
           std::to_string(counters.handed));
    // Each state starts at 0 so that its line is there even when no worker is in it; otherwise a
    // monitoring system would see the series vanish instead of drop to zero. The keys must match
    // what state_name returns, or a state would be listed twice, once stuck at 0. The map also
    // sorts the lines by name: busy, idle, starting, stopping.
    std::map<std::string, int> states{{"starting", 0}, {"idle", 0}, {"busy", 0}, {"stopping", 0}};
    for (const SlotView& view : live_slots(board))
        ++states[state_name(view.state)];
    text += histograms(board.metrics());
    text +=
        "# HELP dossierxml_workers Worker processes by state.\n"
        "# TYPE dossierxml_workers gauge\n";
    for (const auto& [state, count] : states)
        text += "dossierxml_workers{state=\"" + state + "\"} " + std::to_string(count) + "\n";
    return text;
}

}  // namespace dossierxml

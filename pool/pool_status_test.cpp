// The status page against the documents: the README's table of Prometheus metrics is the list
// the page itself gives (names, types, labels and their values, help texts), so that a metric
// added, renamed or relabelled cannot go undocumented. DOSSIERXML_WRITE_DOCS=1 rewrites it.
#include "pool/pool_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/document_part.hpp"
#include "tests/support/engines.hpp"

namespace dossierxml {
namespace {

// What the page says of one metric. The type stays empty until a "# TYPE" line fills it, which is
// how the test finds a metric that has none.
struct Metric {
    std::string type;
    std::string help;
    // Each label with its values in the order seen; pids and bucket bounds are not listed.
    std::vector<std::pair<std::string, std::vector<std::string>>> labels;
};

// Called for each label of each sample line, so repeated values are dropped: kind="listing" stands
// on every bucket line but is listed once. "le" is left out altogether, while "pid" keeps its name
// without values.
void add_label(Metric& metric, const std::string& key, const std::string& value) {
    if (key == "le")
        return;
    auto found = metric.labels.begin();
    while (found != metric.labels.end() && found->first != key)
        ++found;
    // The insertion may move the vector's elements, so the iterator it returns replaces the old
    // one.
    if (found == metric.labels.end())
        found = metric.labels.insert(found, {key, {}});
    if (key == "pid" || std::find(found->second.begin(), found->second.end(), value) !=
                            found->second.end())
        return;
    found->second.push_back(value);
}

// The metrics of a Prometheus page, in the order of their "# HELP" lines.
std::vector<std::pair<std::string, Metric>> metrics_of(const std::string& page) {
    std::vector<std::pair<std::string, Metric>> metrics;
    // Holds positions, not pointers, because the vector may move its elements as it grows.
    std::map<std::string, std::size_t> index;
    const std::regex help(R"(^# HELP (\S+) (.*)$)"), type(R"(^# TYPE (\S+) (\S+)$)");
    // A metric name with a digit or capital does not match and is reported below. The label
    // pattern contains a parenthesis followed by a quote, which would end a plain raw string,
    // hence the "re" delimiter.
    const std::regex sample(R"(^([a-z_]+)(\{([^}]*)\})? \S+$)"), label(R"re((\w+)="([^"]*)")re");
    std::istringstream lines(page);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, help)) {
            index[match[1]] = metrics.size();
            metrics.push_back({match[1], Metric{"", match[2], {}}});
        } else if (std::regex_match(line, match, type)) {
            // A TYPE or sample line that comes before its metric's HELP line makes at() throw,
            // which fails the test.
            metrics.at(index.at(match[1])).second.type = match[2];
        } else if (std::regex_match(line, match, sample)) {
            std::string name = match[1];
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                const std::string ending = suffix;
                // Histogram samples carry a suffix their HELP line lacks. The name is looked up
                // first, so a metric whose own name ends in "_count" is not cut.
                if (!index.contains(name) && name.ends_with(ending))
                    name.resize(name.size() - ending.size());
            }
            Metric& metric = metrics.at(index.at(name)).second;
            // A named string, since the iterator below points into it; without labels it is empty
            // and the loop does nothing.
            const std::string labels = match[3];
            for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end;
                 ++it)
                add_label(metric, (*it)[1], (*it)[2]);
        } else {
            ADD_FAILURE() << "not a line of the text format: " << line;
        }
    }
    return metrics;
}

std::string markdown_table(const std::vector<std::pair<std::string, Metric>>& metrics) {
    std::string text = "| metric | type | labels | meaning |\n|---|---|---|---|\n";
    for (const auto& [name, metric] : metrics) {
        std::string labels;
        for (const auto& [key, values] : metric.labels) {
            // Gives, for example, `kind`: `listing`, `document`; `outcome`: `ok`, `failed`.
            labels += (labels.empty() ? "`" : "; `") + key + "`";
            for (std::size_t i = 0; i < values.size(); ++i)
                labels += (i == 0 ? ": `" : ", `") + values[i] + "`";
        }
        text += "| `" + name + "` | " + metric.type + " | " + labels + " | " + metric.help + " |\n";
    }
    return text;
}

TEST(PoolStatus, TheReadmeListsExactlyTheMetricsOfThePage) {
    Scoreboard board;
    board.set_pid(board.claim_slot(1), 4242);
    const std::string page = status_prometheus(board);
    const auto metrics = metrics_of(page);
    // Stops here, so that an empty table never reaches the README step.
    ASSERT_FALSE(metrics.empty()) << page;
    for (const auto& [name, metric] : metrics)
        EXPECT_FALSE(metric.type.empty()) << name << " has no # TYPE line";
    testing::expect_document_part(testing::source_dir() + "/README.md",
                                  "<!-- metrics table: begin -->", "<!-- metrics table: end -->",
                                  markdown_table(metrics), "the status page's metrics");
}

}  // namespace
}  // namespace dossierxml

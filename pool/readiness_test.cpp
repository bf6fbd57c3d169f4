/*
 * Takes one record through the outcomes a pool can meet and checks the answer after each: 503
 * before any check, 200 after a check without a problem, 503 with the reason after a failed one.
 * No checker process runs here, so each answer follows directly from the publish before it.
 */
#include "pool/readiness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dossierxml {
namespace {

std::string whole(const Answer& answer) {
    return answer.head;
}

TEST(Readiness, AnswersTheLastCheckAndNothingElse) {
    ReadinessRecord record;
    EXPECT_EQ(readiness_answer(record).status, 503);
    EXPECT_NE(whole(readiness_answer(record))
                  .find("\r\n\r\nunready: the data sources were not "
                        "checked yet\n"),
              std::string::npos);
    record.publish(std::nullopt);
    const Answer ready = readiness_answer(record);
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(whole(ready),
              "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nready\n");
    record.publish(std::string("data source DUA: cannot connect: refused"));
    const Answer unready = readiness_answer(record);
    EXPECT_EQ(unready.status, 503);
    // rfind limited to position 0 matches only at the start, so the status line must come first in
    // the head.
    EXPECT_EQ(whole(unready).rfind("Status: 503 Service Unavailable\r\n", 0), 0u);
    EXPECT_NE(whole(unready).find("\r\n\r\nunready: data source DUA: cannot connect: refused\n"),
              std::string::npos);
    // A reason past the record's room is cut, never written beyond it.
    record.publish(std::string(1000, 'x'));
    EXPECT_EQ(record.read().reason, std::string(255, 'x'));
    EXPECT_FALSE(record.read().ready);
    EXPECT_LT(record.read().age_seconds, 1.0);
}

}  // namespace
}  // namespace dossierxml

/*
 * Checks the stage names and the database stages against written-out lists, then checks that an
 * observer hears stages from the moment it is set until it is replaced. The second test changes
 * the process-wide observer and puts the earlier one back.
 */
#include "config/request_stage.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace dossierxml {
namespace {

TEST(RequestStage, EachStageHasItsOwnNameAndOnlyConnectAndStatementAreTheDatabases) {
    std::set<std::string> names;
    std::vector<RequestStage> database;
    // Relies on the enumerators running from 0 to kRequestStages - 1; two stages sharing a name
    // would leave the set one short.
    for (std::size_t i = 0; i < kRequestStages; ++i) {
        const auto stage = static_cast<RequestStage>(i);
        names.insert(stage_name(stage));
        if (is_database_stage(stage))
            database.push_back(stage);
    }
    EXPECT_EQ(names, (std::set<std::string>{"start", "connect", "statement", "history call",
                                            "stub call", "writing"}));
    EXPECT_EQ(database,
              (std::vector<RequestStage>{RequestStage::Connect, RequestStage::Statement}));
}

struct Recorder final : StageObserver {
    std::vector<RequestStage> seen;
    void stage_entered(RequestStage stage) noexcept override { seen.push_back(stage); }
};

TEST(RequestStage, TheObserverSetHearsEachStageAndNoneOnceRemoved) {
    Recorder recorder;
    StageObserver* const before = set_stage_observer(&recorder);
    enter_stage(RequestStage::Connect);
    enter_stage(RequestStage::Statement);
    // Put back before the recorder goes out of scope, so no pointer to it stays behind.
    EXPECT_EQ(set_stage_observer(before), &recorder);
    enter_stage(RequestStage::Writing);
    EXPECT_EQ(recorder.seen,
              (std::vector<RequestStage>{RequestStage::Connect, RequestStage::Statement}));
}

}  // namespace
}  // namespace dossierxml

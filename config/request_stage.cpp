/*
 * Keeps the process's one stage observer in an atomic pointer: set_stage_observer swaps it, and
 * enter_stage calls it on the thread that announces the stage.
 */
#include "config/request_stage.hpp"

#include <atomic>

namespace dossierxml {
namespace {

std::atomic<StageObserver*> observer{nullptr};

}  // namespace

const char* stage_name(RequestStage stage) noexcept {
    switch (stage) {
        case RequestStage::Start:
            return "start";
        case RequestStage::Connect:
            return "connect";
        case RequestStage::Statement:
            return "statement";
        case RequestStage::HistoryCall:
            return "history call";
        case RequestStage::StubCall:
            return "stub call";
        case RequestStage::Writing:
            return "writing";
    }
    return "unknown";
}

StageObserver* set_stage_observer(StageObserver* next) noexcept {
    return observer.exchange(next);
}

void enter_stage(RequestStage stage) noexcept {
    // Loaded once into a local, so that the null test and the call see the same pointer.
    if (StageObserver* const current = observer.load(std::memory_order_relaxed))
        current->stage_entered(stage);
}

}  // namespace dossierxml

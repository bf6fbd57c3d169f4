/*
 * Keeps one process-wide observer in an atomic pointer; enter_stage loads it once, so the pointer
 * tested is the pointer called.
 */
#include "config/request_stage.hpp"

#include <atomic>

namespace dossierxml {
namespace {

std::atomic<StageObserver> observer{nullptr};

}  // namespace

StageObserver set_stage_observer(StageObserver next) noexcept {
    return observer.exchange(next);
}

void enter_stage(const char* stage) noexcept {
    if (const StageObserver current = observer.load(std::memory_order_relaxed))
        current(stage);
}

}  // namespace dossierxml

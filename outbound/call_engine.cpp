#include "outbound/call_engine.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "outbound/ca_store.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

struct ShareDeleter {
    void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// The process's handles. The share handle is declared first so that it outlives the multi
// handle, whose kept connections may still refer to it while they close.
struct ProcessHandles {
    std::unique_ptr<CURLSH, ShareDeleter> share;
    std::unique_ptr<CURLM, MultiDeleter> multi;
};

void check_multi(CURLMcode code) {
    if (code != CURLM_OK)
        throw HttpError(CURLE_FAILED_INIT, std::string("libcurl: ") + curl_multi_strerror(code));
}

void check_share(CURLSHcode code) {
    if (code != CURLSHE_OK)
        throw HttpError(CURLE_FAILED_INIT, std::string("libcurl: ") + curl_share_strerror(code));
}

ProcessHandles make_process_handles() {
    ProcessHandles handles;
    handles.share.reset(curl_share_init());
    handles.multi.reset(curl_multi_init());
    if (handles.share == nullptr || handles.multi == nullptr)
        throw HttpError(CURLE_FAILED_INIT, "libcurl could not create its shared handles");
    check_share(
        curl_share_setopt(handles.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    check_share(curl_share_setopt(handles.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    // Two services, one connection each, with room for a call that is abandoned half-way.
    check_multi(curl_multi_setopt(handles.multi.get(), CURLMOPT_MAXCONNECTS, 8L));
    return handles;
}

// The transfers on the multi handle now, for the places that fall due while any one waits.
std::vector<RunningTransfer*>& running_transfers() {
    static std::vector<RunningTransfer*> running;
    return running;
}

ProcessHandles& process_handles() {
    // Created at the first call; a failure throws and the next call tries again. A reload of the
    // settings starts afresh once no transfer runs: its kept connections and TLS sessions were
    // made with the settings before (a resumed session is not checked against a replaced CAFile).
    static std::unique_ptr<ProcessHandles> handles;
    static unsigned long made_for = 0;
    const unsigned long generation = settings_generation();
    if (handles != nullptr && made_for != generation && running_transfers().empty())
        handles.reset();
    if (handles == nullptr) {
        handles = std::make_unique<ProcessHandles>(make_process_handles());
        made_for = generation;
    }
    return *handles;
}

// The longest a wait sleeps without looking at the clock.
constexpr std::chrono::milliseconds kLongestPoll{1000};

}  // namespace

long keep_alive_seconds() {
    return setting_number(Setting::KeepAlive);
}

// Marks every transfer that the multi handle reports as ended.
void note_ended_transfers(CURLM* multi) noexcept {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        void* owner = nullptr;
        if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner) == CURLE_OK &&
            owner != nullptr) {
            auto* transfer = static_cast<RunningTransfer*>(owner);
            transfer->ended_ = true;
            transfer->result_ = message->data.result;
        }
    }
}

RunningTransfer::RunningTransfer(CurlEasy& easy, CallPermit& permit)
    : multi_(process_handles().multi.get()), handle_(easy.handle()), permit_(permit) {
    ProcessHandles& handles = process_handles();
    easy.set(CURLOPT_PRIVATE, static_cast<void*>(this));
    easy.set(CURLOPT_SHARE, handles.share.get());
    const long keep_alive = keep_alive_seconds();
    if (keep_alive == 0) {
        easy.set(CURLOPT_FRESH_CONNECT, 1L);
        easy.set(CURLOPT_FORBID_REUSE, 1L);
    } else {
        easy.set(CURLOPT_MAXAGE_CONN, keep_alive);
    }
    use_process_ca_store(easy);
    easy.begin();
    running_transfers().reserve(running_transfers().size() + 1);
    check_multi(curl_multi_add_handle(multi_, handle_));
    running_transfers().push_back(this);
}

RunningTransfer::~RunningTransfer() {
    std::vector<RunningTransfer*>& running = running_transfers();
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
    if (!refused_)
        curl_multi_remove_handle(multi_, handle_);
    // The handle may be cleaned up or reused alone from here on.
    curl_easy_setopt(handle_, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(handle_, CURLOPT_SHARE, nullptr);
}

void RunningTransfer::abandon() noexcept {
    curl_multi_remove_handle(multi_, handle_);
    refused_ = true;
    ended_ = true;
}

namespace {

// Gives each running transfer whose place is due its place, or abandons it when none is left.
// Returns how long the wait may sleep before the next place falls due (kLongestPoll at most).
std::chrono::milliseconds settle_due_places() {
    using std::chrono::milliseconds;
    const auto now = CallPermit::Clock::now();
    auto sleep = kLongestPoll;
    for (RunningTransfer* transfer : running_transfers()) {
        if (transfer->ended())
            continue;
        const auto due = transfer->place_due();
        if (!due)
            continue;
        if (*due <= now) {
            transfer->take_place_or_abandon();
        } else {
            // Rounded up, so that the wake comes at or after the due moment.
            sleep = std::min(sleep, std::chrono::ceil<milliseconds>(*due - now));
        }
    }
    return sleep;
}

}  // namespace

std::optional<CallPermit::Clock::time_point> RunningTransfer::place_due() const noexcept {
    return permit_.place_due();
}

void RunningTransfer::take_place_or_abandon() noexcept {
    if (!permit_.hold_place())
        abandon();
}

CURLcode RunningTransfer::wait() {
    while (!ended_) {
        int running = 0;
        check_multi(curl_multi_perform(multi_, &running));
        note_ended_transfers(multi_);
        if (ended_)
            break;
        const std::chrono::milliseconds sleep = settle_due_places();
        if (ended_)
            break;
        // Wakes on socket activity, libcurl's next timeout or the next place due, whichever is
        // first.
        check_multi(curl_multi_poll(multi_, nullptr, 0, static_cast<int>(sleep.count()), nullptr));
    }
    if (refused_)
        throw permit_.refusal();
    return result_;
}

}  // namespace dossierxml

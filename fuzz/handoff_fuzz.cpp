// The reader of the messages a pool's supervisor and workers send each other, over any bytes cut
// into reads anywhere, and every message it accepts read back: a frame the reader gives is whole
// and within its limit, the fields of each kind either read or are refused with HandoffError, and
// what is encoded again reads back the same.
//
// Input: a byte choosing the read sizes (from single bytes up), then the bytes of the socket.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fastcgi_host/handoff.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

namespace {

constexpr std::size_t kMaxBody = 4096;

void check_frame(const Frame& frame) {
    require(frame.body.size() <= kMaxBody, "a frame stays within its limit");
    require(encode_frame(frame.kind, frame.body).size() == frame.body.size() + 5,
            "a frame is its body and five bytes");
    try {
        switch (frame.kind) {
            case HandoffKind::Serve: {
                const ServeOrder order = decode_serve(frame.body, kMaxBody);
                const std::string again =
                    encode_serve(order.connection, order.with_descriptor, order.request);
                FrameReader reader(kMaxBody + 16);
                reader.add(again);
                const auto back = reader.next();
                require(back && back->kind == HandoffKind::Serve, "a request reads back");
                const ServeOrder twice = decode_serve(back->body, kMaxBody);
                require(twice.connection == order.connection &&
                            twice.request.id() == order.request.id() &&
                            twice.request.keep_connection() == order.request.keep_connection() &&
                            twice.request.params().bytes() == order.request.params().bytes(),
                        "a request reads back the same");
                break;
            }
            case HandoffKind::Done: {
                const DoneReport done = decode_done(frame.body);
                FrameReader reader(16);
                reader.add(encode_done(done));
                const DoneReport back = decode_done(reader.next()->body);
                require(back.connection == done.connection && back.keep == done.keep &&
                            back.retiring == done.retiring,
                        "a report reads back the same");
                break;
            }
            case HandoffKind::AskBack:
                decode_connection(frame.body);
                break;
            case HandoffKind::GiveBack: {
                const GiveBackNotice notice = decode_give_back(frame.body);
                FrameReader reader(16 + notice.arrived.size());
                reader.add(encode_give_back(notice));
                const GiveBackNotice back = decode_give_back(reader.next()->body);
                require(back.connection == notice.connection && back.close == notice.close &&
                            back.arrived == notice.arrived,
                        "a connection given back reads back the same");
                break;
            }
            default:
                break;
        }
    } catch (const HandoffError&) {
        // Refused: the only failure there may be.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    FrameReader reader(kMaxBody);
    try {
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            reader.add(bytes.substr(at, step));
            while (const auto frame = reader.next())
                check_frame(*frame);
        }
    } catch (const HandoffError&) {
        // A frame the reader refuses ends the socket it came on.
    }
    return 0;
}
